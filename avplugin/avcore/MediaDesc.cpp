/*
 * Implements the media section's codec list, attribute list and comparisons with another section.
 * Codecs enter through addCodecDesc or addCodecDescs, which can trigger SortForPriority, and the
 * order it leaves matters afterwards: GetCodec tries codecs from the front, and compare looks at
 * the front codec alone. Codec and attribute lists hold shared pointers, so the objects handed out
 * are the section's own.
 */
#include "MediaDesc.h"

#include <algorithm>
#include <cstring>

#include "VideoQualityDescriptor.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

// Payload numbers are compared by their low 8 bits, so 300 and 44 count as the same type.
bool samePayload(int a, int b) {
    return static_cast<uint8_t>(a) == static_cast<uint8_t>(b);
}

// The size test comes first so that a name which is a mere prefix of the other does not count as
// equal.
bool equalNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

MediaDesc::MediaDesc(ViECodecPtr videoCodec, _sdp_media_type type, _spd_media_direction direction,
                     std::string protocol, util::SocketAddressPtr address,
                     std::shared_ptr<const std::string> rtcpping, AVQuality quality,
                     PayloadOrder payloadOrder)
    : m_type(type),
      m_rtcpping(std::move(rtcpping)),
      m_protocol(std::move(protocol)),
      m_address(std::move(address)),
      m_direction(direction),
      m_quality(quality),
      m_payloadOrder(std::move(payloadOrder)),
      m_videoCodec(videoCodec) {}

// Passes null for rtcpping, which means absent and differs from an empty string in
// compare_rtcpping.
MediaDesc::MediaDesc(ViECodecPtr videoCodec, _sdp_media_type type, _spd_media_direction direction,
                     std::string protocol, util::SocketAddressPtr address, AVQuality quality,
                     PayloadOrder payloadOrder)
    : MediaDesc(videoCodec, type, direction, std::move(protocol), std::move(address), nullptr, quality,
                std::move(payloadOrder)) {}

std::string MediaDesc::getMediaType() const {
    return format_sdp_media_type(m_type);
}

// Sorting follows at once. With a quality that has a preference table, an audio codec outside
// INITIAL_CODECS can therefore be gone again when this returns.
void MediaDesc::addCodecDesc(const CodecDescPtr& codec) {
    m_codecs.push_back(codec);
    SortForPriority();
}

// The new codecs go in front of the existing ones in their given order, so without sorting they
// take precedence over what was there.
void MediaDesc::addCodecDescs(const CodecList& list, bool sort) {
    m_codecs.insert(m_codecs.begin(), list.begin(), list.end());
    if (sort) SortForPriority();
}

bool MediaDesc::GetCodec(GIPSVideoCodec& codec) const {
    std::memset(&codec, 0, sizeof codec);
    if (!m_videoCodec) return false;
    const int engineCount = m_videoCodec->GIPSViE_NumberOfCodecs();
    // The section's order decides, not the engine's: the engine's whole list is searched for one
    // wanted codec before the next is tried.
    for (const auto& wanted : m_codecs) {
        // The engine takes the index as an unsigned char, so the loop stops after 255 instead of
        // wrapping round to 0.
        for (int i = 0; i < engineCount && i <= UINT8_MAX; ++i) {
            GIPSVideoCodec offered;
            std::memset(&offered, 0, sizeof offered);
            if (m_videoCodec->GIPSViE_GetCodec(static_cast<unsigned char>(i), offered) != 0) continue;
            // The engine's name need not be terminated within its 32 bytes.
            const std::string name(offered.plName, strnlen(offered.plName, sizeof offered.plName));
            if (name != wanted->name) continue;
            // The format belongs to the wanted codec, so further engine entries cannot help; break
            // moves on to the section's next codec.
            if (!IsCarriedVideoFormat(name, std::string(wanted->format.data(), wanted->format.size()))) break;
            codec = offered;
            // RTP payload types have 7 bits: a larger number from a peer would arrive truncated
            // to some other type, so the engine's own type is kept for it.
            if (wanted->payload >= 96 && wanted->payload <= 127 && wanted->payload != offered.plType)
                codec.plType = static_cast<unsigned char>(wanted->payload);
            return true;
        }
    }
    return false;
}

// Either a name or a payload match is enough, and the first codec in list order wins. With PCMU at
// 0 ahead of ISAC at 103, asking for payload 0 and name "ISAC" returns PCMU.
CodecDescPtr MediaDesc::getCodecByPayload(int payload, const std::string& name) const {
    for (const auto& codec : m_codecs) {
        if ((!name.empty() && codec->name == name) || samePayload(codec->payload, payload)) return codec;
    }
    return nullptr;
}

std::string MediaDesc::getCodecNameByPayload(int payload) const {
    for (const auto& codec : m_codecs) {
        if (samePayload(codec->payload, payload)) return codec->name;
    }
    return {};
}

// Returns the last match. SortForPriority moves the entry it updates to the end, so after a sort
// that is the one found here.
CodecDescPtr MediaDesc::getTelephoneEvent() const {
    CodecDescPtr found;
    for (const auto& codec : m_codecs) {
        if (codec->name == "telephone-event") found = codec;
    }
    return found;
}

void MediaDesc::addExtraAttribute(const MediaExtraAttributePtr& attribute) {
    if (attribute) m_attributes.push_back(attribute);
}

// On false the caller's list stays as it was; on true its contents are replaced, not extended.
bool MediaDesc::GetExtraAttributes(AttributeList& list) const {
    if (m_attributes.empty()) return false;
    list = m_attributes;
    return true;
}

// Repeated names are normal, for instance one attribute per candidate, so all values are collected
// in section order. Unlike GetExtraAttributes, this empties the output even when nothing matches.
void MediaDesc::getAttrs(const std::string& name, std::list<std::string>& values) const {
    values.clear();
    for (const auto& attribute : m_attributes) {
        if (attribute->name() == name) values.push_back(attribute->value());
    }
}

bool MediaDesc::compare_ip_port(const MediaDesc& other) const {
    // With at least one address missing, the pointers are equal just when both are null.
    if (!m_address || !other.m_address) return m_address == other.m_address;
    return m_address->ip() == other.m_address->ip() && m_address->port() == other.m_address->port();
}

bool MediaDesc::compare_rtcpping(const MediaDesc& other) const {
    if (!m_rtcpping || !other.m_rtcpping) return !m_rtcpping && !other.m_rtcpping;
    return *m_rtcpping == *other.m_rtcpping;
}

bool MediaDesc::compare(const std::shared_ptr<const MediaDesc>& other) const {
    // A peer may send a section without codecs; such a section never equals one in use.
    if (!other || m_codecs.empty() || other->m_codecs.empty()) return false;
    const auto& mine = *m_codecs.front();
    const auto& theirs = *other->m_codecs.front();
    // Payloads are compared in full here, not by their low 8 bits, and names without regard to
    // case. A change in direction, attributes or later codecs does not make two sections differ.
    return compare_ip_port(*other) && mine.payload == theirs.payload && equalNoCase(mine.name, theirs.name) &&
           compare_rtcpping(*other);
}

}  // namespace quorvant::avcore
