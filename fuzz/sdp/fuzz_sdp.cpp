// Arbitrary bytes through the SDP reader; whatever it accepts goes through the writer and is read
// again, and through the XML form and back. The same bytes go through the XML reader as an XML form,
// whatever it accepts through the SDP writer. Memory errors and undefined behaviour are the findings.
#include "OSThread.h"
#include "VSDP.h"
#include "ZBData.h"
#include "ZTCharset.h"
#include "ZTXML.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OSThread::allowHighPriority = false;
    OSProcess::initLibrary();
    return 0;
}

namespace {
ZBInetAddr const replacement = [] {
    ZBInetAddr a;
    a.setIPv4(0xCB007105);
    return a;
}();

// The media client's path for a description in XML form.
void readXML(char const* text, unsigned long length) {
    ZTString const* error = nullptr;
    ZTXML* element = ZTXML::parseText(text, length, true, error);
    if (!element) return;
    if (VSDP* sdp = VSDP::convertFromXML(element)) {
        ZBMutableData out;
        sdp->composeText(out, &replacement, 0);
        if (VSDP* again = VSDP::parse(out.chars(), out.length, error)) again->release();
        sdp->release();
    }
    element->release();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    readXML(reinterpret_cast<char const*>(data), size);
    ZTString const* error = nullptr;
    VSDP* sdp = VSDP::parse(reinterpret_cast<char const*>(data), size, error);
    if (!sdp) return 0;
    {
        ZTXML* element = sdp->convertToXML(&replacement);
        ZBMutableData xml;
        element->convertToText(xml, nullptr, 0);
        element->release();
        readXML(xml.chars(), xml.length);
    }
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
