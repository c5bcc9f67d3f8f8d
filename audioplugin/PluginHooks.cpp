// The hooks the foundation library expects from the program it is linked into, as the plug-in
// bundle defines them: delayed release is a release, text conversion a copy, descriptor marking
// nothing, and the identity in the system log is the product's.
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
char const* OSProcess::productName = "KestrelvaneAV";
