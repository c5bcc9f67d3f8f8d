// Arbitrary bytes through the SDP reader; whatever it accepts goes through the writer and is read
// again. Memory errors and undefined behaviour are the findings.
#include "OSThread.h"
#include "VSDP.h"
#include "ZBData.h"
#include "ZTCharset.h"

#include <cstddef>
#include <cstdint>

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

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    ZTString const* error = nullptr;
    VSDP* sdp = VSDP::parse(reinterpret_cast<char const*>(data), size, error);
    if (!sdp) return 0;
    ZBInetAddr replacement;
    replacement.setIPv4(0xCB007105);
    for (int mode = -1; mode <= 1; ++mode) {
        ZBMutableData text;
        sdp->composeText(text, mode ? &replacement : nullptr, mode);
        if (VSDP* again = VSDP::parse(text.chars(), text.length, error)) {
            again->isEqualTo(sdp);
            again->release();
        }
    }
    ZBMutableData dump;
    sdp->dumpAsText(dump);
    VSDP* copy = sdp->makeCopy();
    copy->updateWith(sdp, true);
    bool moh = false;
    copy->isAVHold(&moh);
    copy->release();
    sdp->release();
    return 0;
}
