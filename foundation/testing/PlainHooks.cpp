// The name under which the foundation's tests, fuzzers and benchmarks write to the system log; the
// other hooks are the shared ones (HostHooks.cpp).
#include "OSThread.h"

char const* OSProcess::productName = "KestrelvaneAV-tests";
