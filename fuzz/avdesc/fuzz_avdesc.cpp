// A peer's description in XML form, as arbitrary bytes. The reader must refuse what it cannot read
// with sdp_parsing_exception only (anything else escaping ends the run); what it accepts is written
// out and must read back, settling on one text; every media section then takes
// its SRTP state from its crypto attributes and every codec format goes through the video quality
// descriptors. Memory errors and undefined behaviour are the other findings.
#include "QvtVideoHelper.h"
#include "SessionDesc.h"
#include "VideoQualityDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <string>

using namespace quorvant::avcore;

namespace {

quorvant::avcore::SessionDescPtr read(const std::string& text) {
    try {
        return SessionDesc::fromString(ViECodecPtr(), text, SDP_FORMAT_XML);
    } catch (const sdp_parsing_exception&) {
        return nullptr;
    }
}

void exerciseFormats(const MediaDesc& media) {
    for (const auto& codec : media.codecs()) {
        std::list<std::string> parameters;
        SplitToStrings(std::string(codec->format.begin(), codec->format.end()), parameters, ";", false,
                       false);
        const CVideoH263QualityDescriptor h263(codec->name, parameters);
        const CVideoH264QualityDescriptor h264(codec->name, parameters);
        std::list<CVideoFrameDescriptor> frames;
        h263.GetAvailableFrameSize(frames);
        for (const auto& frame : frames) (void)frame.GetPixelSize();
        (void)h263.AsText();
        (void)h264.AsText();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto description = read(text);
    if (!description) return 0;
    // What we write we must read back. The XML parser folds runs of white space in texts and
    // drops malformed entities, so a peer's text may change once; after that it must be stable.
    const auto again = read(description->asXML());
    if (!again) std::abort();
    const std::string normal = again->asXML();
    const auto third = read(normal);
    if (!third || third->asXML() != normal) std::abort();
    for (const auto& media : description->media()) {
        exerciseFormats(*media);
        media->applyCryptoAttributes();
        (void)media->isEnableSRTP();
        (void)media->getTelephoneEvent();
    }
    (void)description->hasRtcpPing();
    return 0;
}
