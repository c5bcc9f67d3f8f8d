// The hooks that a program linking the foundation library must define, as every program here
// defines them (the plug-in bundle, tests, fuzzers, benchmarks): delayed release is a release,
// text conversion a copy, and descriptor marking does nothing. Each program names itself for the
// system log (`OSProcess::productName`) in a file of its own.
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
