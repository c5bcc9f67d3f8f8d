// The entry points of a plug-in linked into the test program itself, for FakeBrowser::load.
#pragma once

#include "FakeBrowser.h"

extern "C" NPError NP_Initialize(NPNetscapeFuncs*);
extern "C" NPError NP_GetEntryPoints(NPPluginFuncs*);
extern "C" NPError NP_Shutdown();
extern "C" const char* NP_GetMIMEDescription();

namespace kvtest {

inline PluginEntryPoints linkedInPlugin() {
    return {&NP_Initialize, &NP_GetEntryPoints, &NP_Shutdown, &NP_GetMIMEDescription};
}

}  // namespace kvtest
