// The hooks that a program linking the foundation library must define, in the plain form that the
// library's own tests, fuzzers and benchmarks use: the plug-in's delayed release becomes a release,
// its text conversion a copy, and descriptor marking does nothing.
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
char const* OSProcess::productName = "KestrelvaneAV-tests";
