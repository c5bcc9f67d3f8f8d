// Scripting methods for calls and legs.
#include "GIPSAVScriptable.h"

std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::callBindings() {
    return {};
}
