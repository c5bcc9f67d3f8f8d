// The library start for the fuzzers.
#include "OSThread.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OSThread::allowHighPriority = false;
    OSProcess::initLibrary();
    return 0;
}
