/*
 * Matches the codecs of two media descriptions with the engine's records and moves settings
 * between format texts and those records. VideoDescFromFormat is the common step: it turns a
 * codec's text into a descriptor, from which UpdateCodecInfo fills an engine record and
 * NegotiatedEntry writes the text of an answer. H264Frame picks the picture size for both, so the
 * level we announce and the size we send come from the same calculation. Codec identity ignores
 * case, while the tests for a codec family look for upper-case substrings.
 */
#include "VideoCodecChoice.h"

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "QvtVideoHelper.h"

namespace quorvant::avcore {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Substring test, so a name such as "H263-1998" belongs to the family too; it is case-sensitive,
// unlike sameName.
bool isH263Family(const std::string& name) {
    return contains(name, "H263") || contains(name, "H261");
}

bool sameCodec(const CodecDesc& a, const CodecDesc& b) {
    return sameName(a.name, b.name) && a.rate == b.rate;
}

}  // namespace

std::string CodecName(const GIPSVideoCodec& record) {
    return std::string(record.plName, strnlen(record.plName, sizeof record.plName));
}

bool updateCodecsFromRemoteSDP(const MediaDesc* remote, CodecList& local) {
    if (!remote) return false;
    for (const auto& wanted : remote->codecs()) {
        for (auto it = local.begin(); it != local.end(); ++it) {
            if (!sameCodec(*wanted, **it)) continue;
            // The peer's first common codec decides. If it already leads our list, the search ends
            // here instead of going on to a less preferred one.
            if (it == local.begin()) return false;
            // Only two entries trade places: with A, B, C and a match on C the list becomes C, B,
            // A.
            std::swap(*it, local.front());
            return true;
        }
    }
    throw std::runtime_error("Cannot match available codec for remote SDP");
}

CodecList WithLocalVideoFormats(const CodecList& codecs, GIPSVideoSize target) {
    CodecList out;
    for (const auto& codec : codecs) {
        // A new CodecDesc for each entry, because the list holds shared pointers and writing the
        // format through them would change the caller's entries.
        auto copy = std::make_shared<CodecDesc>(*codec);
        std::string text;
        try {
            if (isH263Family(copy->name))
                text = CVideoH263QualityDescriptor(target, 384).AsText();
            else if (contains(copy->name, "H264"))
                text = CVideoH264QualityDescriptor(target).AsText();
        } catch (const std::exception&) {
            // No size to describe (a render without one): the engine's own format stays.
        }
        if (!text.empty()) copy->format = istring(text.data(), text.size());
        out.push_back(copy);
    }
    return out;
}

std::shared_ptr<CVideoQualityDescriptor> VideoDescFromFormat(const std::string& name,
                                                             const std::string& format) {
    if (format.empty() && !contains(name, "H264")) return nullptr;
    const std::list<std::string> parameters = CVideoQualityDescriptor::SplitFormat(format);
    try {
        if (isH263Family(name)) return std::make_shared<CVideoH263QualityDescriptor>(name, parameters);
        if (contains(name, "H264")) return std::make_shared<CVideoH264QualityDescriptor>(name, parameters);
    } catch (const std::exception&) {
        // A peer's text that cannot be read leaves the record as the engine made it.
    }
    return nullptr;
}

std::optional<CVideoFrameDescriptor> GetMaxPossibleSize(const std::list<CVideoFrameDescriptor>& frames,
                                                        std::optional<GIPSVideoSize> limit) {
    if (limit) {
        // The first frame that fits is returned, so the order of the list decides. H.264
        // descriptors list theirs by falling area.
        const auto [maxWidth, maxHeight] = GetSizeForResolution(*limit);
        for (const auto& frame : frames) {
            const auto [width, height] = frame.GetPixelSize();
            if (width <= maxWidth && height <= maxHeight) return frame;
        }
        return std::nullopt;
    }
    std::optional<CVideoFrameDescriptor> kept;
    // Walks from the back and replaces the kept frame only when the next is strictly wider or
    // taller. For CIF, QCIF it keeps QCIF first and then CIF; of two equal sizes the one nearer
    // the back stays.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        const auto [width, height] = it->GetPixelSize();
        if (!kept || width > kept->GetPixelSize().first || height > kept->GetPixelSize().second) kept = *it;
    }
    return kept;
}

namespace {

// The section's entry for an engine record: the one of its payload type when that has the record's
// name (a section may list H.264 under several payload types, each with its own text), else the
// first of its name.
CodecDescPtr EntryFor(const MediaDesc& media, const GIPSVideoCodec& record) {
    const std::string name = CodecName(record);
    for (const auto& codec : media.codecs()) {
        // The payload is narrowed to the 8 bits of plType before comparing. The name must match as
        // well, since the peer may use the same number for another codec.
        if (static_cast<uint8_t>(codec->payload) == record.plType && sameName(codec->name, name))
            return codec;
    }
    return media.getCodecByPayload(record.plType, name);
}

// The frame an H.264 record carries: sending, the largest of the camera's shape that the level
// allows; receiving, the largest the level allows.
std::optional<CVideoFrameDescriptor> H264Frame(const CVideoH264QualityDescriptor& descriptor, bool limit,
                                               GIPSVideoSize targetSize) {
    if (limit) {
        const auto [width, height] = GetSizeForResolution(targetSize);
        return descriptor.SendFrame(width, height);
    }
    std::list<CVideoFrameDescriptor> frames;
    descriptor.GetAvailableFrameSize(frames);
    return GetMaxPossibleSize(frames, std::nullopt);
}

}  // namespace

GIPSVideoSize UpdateCodecInfo(const MediaDesc& media, GIPSVideoCodec& record, bool limit,
                              GIPSVideoSize targetSize) {
    const auto codec = EntryFor(media, record);
    // Without an entry, or later without a descriptor, the record is left exactly as the caller
    // passed it.
    if (!codec) return kViESizeNone;
    // LSVX has no descriptor, so the size comes straight from the target. The result is
    // kViESizeNone although the record now has dimensions.
    if (contains(codec->name, "LSVX")) {
        const auto [width, height] = GetSizeForResolution(targetSize);
        record.width = static_cast<unsigned short>(width);
        record.height = static_cast<unsigned short>(height);
        record.codecSpecific.generic.word[1] = 2;
        record.maxFramerate = 30;
        return kViESizeNone;
    }
    const auto descriptor =
        VideoDescFromFormat(codec->name, std::string(codec->format.data(), codec->format.size()));
    if (!descriptor) return kViESizeNone;
    // Set before a frame is looked for, so the bit rate limit applies even when no frame is found
    // and the size stays unchanged.
    record.maxBitrate = static_cast<unsigned int>(descriptor->GetMaxBitrate());
    auto* h264 = dynamic_cast<CVideoH264QualityDescriptor*>(descriptor.get());
    std::optional<CVideoFrameDescriptor> frame;
    if (h264) {
        frame = H264Frame(*h264, limit, targetSize);
    } else {
        std::list<CVideoFrameDescriptor> frames;
        // GetAvailableFrameSize returns true when the list is empty, hence the negation.
        if (!descriptor->GetAvailableFrameSize(frames))
            frame = GetMaxPossibleSize(frames, limit ? std::optional(targetSize) : std::nullopt);
    }
    GIPSVideoSize result = kViESizeNone;
    if (frame) {
        const auto [width, height] = frame->GetPixelSize();
        record.width = static_cast<unsigned short>(width);
        record.height = static_cast<unsigned short>(height);
        record.maxFramerate = static_cast<unsigned char>(frame->GetFPS());
        // A frame given by XMAX and YMAX or by SendFrame has only dimensions, so its name is
        // looked up from them.
        result = frame->GetVideoSize() != kViESizeNone ? frame->GetVideoSize()
                                                       : VideoSizeForDimensions(width, height);
    }
    if (h264) {
        record.codecSpecific.H264.level = static_cast<unsigned char>(h264->EncoderLevel());
        // Throws unless the record's codecType is one of the H.264 types, so a record matched by
        // name must also have the right type.
        h264->UpdateConfigParameters(record);
        record.codecSpecific.H264.packetization = static_cast<unsigned char>(h264->GetPacketizationMode());
    }
    return result;
}

CodecDescPtr NegotiatedEntry(const CodecDesc& peer, GIPSVideoSize target) {
    auto entry = std::make_shared<CodecDesc>(peer);
    if (!contains(peer.name, "H264")) return entry;
    const auto descriptor = std::dynamic_pointer_cast<CVideoH264QualityDescriptor>(
        VideoDescFromFormat(peer.name, std::string(peer.format.data(), peer.format.size())));
    if (!descriptor) return entry;
    // 0 stands for no known level and makes AnswerProfileLevelId keep the peer's own.
    int sent = 0;
    if (auto frame = H264Frame(*descriptor, true, target)) {
        const auto [width, height] = frame->GetPixelSize();
        // For a peer's 42E01F (level 3.1) and a 640x480 target, the frame is 1200 macroblocks at
        // 30 a second. That is 36000 a second, which level 3.0 is the lowest to carry, so the
        // answer says 42E01E.
        sent = CVideoH264QualityDescriptor::LevelFor(width, height, frame->GetFPS());
    }
    const int id = descriptor->AnswerProfileLevelId(sent);
    // The text is written anew from the id and the mode, so other parameters of the peer's text
    // are not repeated in the entry.
    const std::string text = CVideoH264QualityDescriptor(id, descriptor->GetPacketizationMode()).AsText();
    entry->format = istring(text.data(), text.size());
    return entry;
}

std::optional<EngineCodecMatch> MatchEngineCodec(const MediaDesc& remote,
                                                 const std::list<GIPSVideoCodec>& engine) {
    for (const auto& wanted : remote.codecs()) {
        for (const auto& record : engine) {
            // Skipped before the name test, so a peer that lists redundancy first still gets a
            // picture codec.
            if (record.codecType == kVideoCodecRED || record.codecType == kVideoCodecULPFEC) continue;
            if (!sameName(CodecName(record), wanted->name)) continue;
            // The format belongs to the peer's entry, so no other engine record could help. The
            // break moves on to the peer's next entry, which may be H.264 again in another mode.
            if (!IsCarriedVideoFormat(wanted->name,
                                      std::string(wanted->format.data(), wanted->format.size())))
                break;
            return EngineCodecMatch{record, wanted};
        }
    }
    return std::nullopt;
}

GIPSVideoCodec SendRecordFor(const GIPSVideoCodec& engine, GIPSVideoSize captureSize) {
    GIPSVideoCodec record = engine;
    const std::string name = CodecName(record);
    // rfind with position 0 tests for a prefix, so names with a suffix after "LSVX" or "H264"
    // qualify as well.
    const bool lsvx = name.rfind("LSVX", 0) == 0;
    if (lsvx) {
        record.codecSpecific.generic.word[0] = 0;
        record.codecSpecific.generic.word[1] = 2;
    }
    if (lsvx || name.rfind("H264", 0) == 0) {
        const auto [width, height] = GetSizeForResolution(captureSize);
        record.width = static_cast<unsigned short>(width);
        record.height = static_cast<unsigned short>(height);
    }
    return record;
}

}  // namespace quorvant::avcore
