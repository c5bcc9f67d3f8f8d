// Hooks that a program linking the foundation library defines, and the library start for the fuzzers.
#include "OSThread.h"
#include "ZBData.h"
#include "ZTCharset.h"

void ZTObject::delayedRelease(ZTObject* obj) {
  if (obj) obj->release();
}
bool ZTCharset::toUTF8(ZBData const& in, ZTString const*, ZBMutableData& out) {
  out.setBytes(in.bytes, in.length);
  return true;
}
void ZTMarkOpenFD(int) {}
void ZTMarkCloseFD(int) {}
void ZTCloseAllFDs() {}
char const* OSProcess::productName = "KestrelvaneAV-fuzz";

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OSThread::allowHighPriority = false;
  OSProcess::initLibrary();
  return 0;
}
