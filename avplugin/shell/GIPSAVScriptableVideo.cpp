// Scripting methods for video and display.
#include "GIPSAVScriptable.h"

std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::videoBindings() {
    return {};
}
