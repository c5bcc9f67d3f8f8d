// Scripting methods for audio, network and engine settings.
#include "AvLog.h"
#include "GIPSAV.h"
#include "GIPSAVScriptable.h"

using quorvant::avcore::LogInfo;

bool GIPSAVScriptable::GetVersion(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogInfo("GIPSAVScriptable::GetVersion\n");
    result.setString(m_facade->GetVersion());
    return true;
}

std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::settingsBindings() {
    using Method = NPScriptableEntry::Method;
    return {
        {"GetVersion", static_cast<Method>(&GIPSAVScriptable::GetVersion)},
    };
}
