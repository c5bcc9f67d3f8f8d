// The plug-in's identity in the system log; its other foundation hooks are the shared ones
// (foundation/HostHooks.cpp).
#include "OSThread.h"

char const* OSProcess::productName = "KestrelvaneAV";
