// A plug-in stand-in for the bridge's fuzzer: loaded through the real NPAPI host, it answers every
// scripting method at once with a result picked from the method and its arguments (void, flag,
// number, text echoing an argument, or failure), so that every reply path of the dispatch is reached
// without a real engine. It reads every byte it is handed and refuses to be given a gain that is not
// finite; it counts the calls it receives so the fuzzer can tell whether a line ran anything.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "npfunctions.h"

namespace {

NPNetscapeFuncs* g_browser = nullptr;
NPObject* g_object = nullptr;
NPIdentifier g_version = nullptr;
NPIdentifier g_iceCallback = nullptr;
NPIdentifier g_amplification = nullptr;
unsigned long g_calls = 0;

void answer(const std::string& text, NPVariant* result) {
    auto* chars = static_cast<NPUTF8*>(g_browser->memalloc(static_cast<uint32_t>(text.size())));
    if (!text.empty()) std::memcpy(chars, text.data(), text.size());
    STRINGN_TO_NPVARIANT(chars, static_cast<uint32_t>(text.size()), *result);
}

bool invoke(NPObject*, NPIdentifier id, const NPVariant* args, uint32_t argc, NPVariant* result);

bool hasMethod(NPObject*, NPIdentifier) {
    return true;
}

bool setProperty(NPObject*, NPIdentifier, const NPVariant*) {
    return true;
}

NPClass g_class = {NP_CLASS_STRUCT_VERSION,
                   nullptr,
                   nullptr,
                   nullptr,
                   hasMethod,
                   invoke,
                   nullptr,
                   nullptr,
                   nullptr,
                   setProperty,
                   nullptr,
                   nullptr,
                   nullptr};

bool invoke(NPObject*, NPIdentifier id, const NPVariant* args, uint32_t argc, NPVariant* result) {
    ++g_calls;
    if (id == g_version) return answer("1.0.0.1", result), true;
    if (id == g_iceCallback) return true;
    unsigned long seed = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(id));
    std::string echo;
    for (uint32_t i = 0; i < argc; ++i) {
        if (NPVARIANT_IS_STRING(args[i])) {
            const NPString& s = args[i].value.stringValue;
            std::string text(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length);
            for (char c : text) seed = seed * 31 + static_cast<unsigned char>(c);
            if (echo.empty()) echo = text;
        } else if (NPVARIANT_IS_DOUBLE(args[i])) {
            if (id == g_amplification && !std::isfinite(args[i].value.doubleValue)) std::abort();
            seed = seed * 31 + static_cast<unsigned long>(args[i].value.doubleValue != 0);
        } else if (NPVARIANT_IS_INT32(args[i])) {
            seed = seed * 31 + static_cast<unsigned long>(args[i].value.intValue);
        }
    }
    switch (seed % 8) {
        case 0:
            return true;
        case 1:
            BOOLEAN_TO_NPVARIANT((seed & 16) != 0, *result);
            return true;
        case 2:
            INT32_TO_NPVARIANT(static_cast<int32_t>(seed), *result);
            return true;
        case 3:
            DOUBLE_TO_NPVARIANT(static_cast<double>(seed % 1000) / 7.0, *result);
            return true;
        case 4:
            return answer("", result), true;
        case 5:
            return answer(echo.empty() ? "<sdp/>" : "<sdp>" + echo, result), true;
        case 6:
            return answer(echo, result), false;
        default:
            return false;
    }
}

NPError nppNew(NPMIMEType, NPP npp, uint16_t, int16_t, char**, char**, NPSavedData*) {
    g_object = g_browser->createobject(npp, &g_class);
    // The host destroys only an instance that keeps data of its own.
    npp->pdata = g_object;
    return g_object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

NPError nppDestroy(NPP npp, NPSavedData**) {
    if (g_object) g_browser->releaseobject(g_object);
    g_object = nullptr;
    npp->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError nppSetWindow(NPP, NPWindow*) {
    return NPERR_NO_ERROR;
}

NPError nppGetValue(NPP, NPPVariable variable, void* value) {
    if (variable != NPPVpluginScriptableNPObject || !g_object) return NPERR_GENERIC_ERROR;
    *static_cast<NPObject**>(value) = g_browser->retainobject(g_object);
    return NPERR_NO_ERROR;
}

}  // namespace

NP_EXPORT(unsigned long) StandInCalls() {
    return g_calls;
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browser) {
    g_browser = browser;
    return browser ? NPERR_NO_ERROR : NPERR_INVALID_FUNCTABLE_ERROR;
}

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* funcs) {
    funcs->newp = nppNew;
    funcs->destroy = nppDestroy;
    funcs->setwindow = nppSetWindow;
    funcs->getvalue = nppGetValue;
    g_version = g_browser->getstringidentifier("GetVersion");
    g_iceCallback = g_browser->getstringidentifier("SetIceCallback");
    g_amplification = g_browser->getstringidentifier("SetVolumeAmplification");
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown() {
    return NPERR_NO_ERROR;
}
