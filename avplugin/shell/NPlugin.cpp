// The library's exports: everything else in the module is hidden.
#include "NPlugin.h"

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browserFuncs) {
    // InitPlugin runs only once NPBrowserKeep has answered NPERR_NO_ERROR; any other answer goes
    // back to the browser unchanged.
    NPError kept = NPBrowserKeep(browserFuncs);
    if (kept != NPERR_NO_ERROR) return kept;
    // The browser calls in through a C interface, so an exception ends here as a generic error.
    try {
        return InitPlugin();
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
    if (!pluginFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
    InitPluginDescriptor(pluginFuncs);
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown() {
    try {
        return ShutdownPlugin();
    } catch (...) {
        return NPERR_GENERIC_ERROR;
    }
}

NP_EXPORT(const char*) NP_GetMIMEDescription() {
    return GetPluginMimeType();
}
