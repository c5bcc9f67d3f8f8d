#include "SessionDesc.h"

#include <stdexcept>

#include "consts.h"

namespace quorvant::avcore {

SessionDesc::SessionDesc(ViECodecPtr videoCodec, util::SocketAddressPtr ip, util::SocketAddressPtr origIP,
                         uint32_t sessionId, uint32_t sessionVersion, AVQuality audioQuality,
                         AVQuality videoQuality, const PayloadOrder& audioOrder,
                         const PayloadOrder& videoOrder)
    : SessionDesc(videoCodec, std::move(ip), std::move(origIP), std::to_string(sessionId),
                  std::to_string(sessionVersion), audioQuality, videoQuality, audioOrder, videoOrder) {}

SessionDesc::SessionDesc(ViECodecPtr videoCodec, util::SocketAddressPtr ip, util::SocketAddressPtr origIP,
                         std::string sessionId, std::string sessionVersion, AVQuality audioQuality,
                         AVQuality videoQuality, const PayloadOrder& audioOrder,
                         const PayloadOrder& videoOrder)
    : m_ip(std::move(ip)),
      m_origIP(std::move(origIP)),
      m_sessionId(std::move(sessionId)),
      m_sessionVersion(std::move(sessionVersion)),
      m_audioQuality(audioQuality),
      m_videoQuality(videoQuality),
      m_audioOrder(audioOrder),
      m_videoOrder(videoOrder),
      m_videoCodec(videoCodec) {}

MediaDescPtr SessionDesc::mediaFor(int type) const {
    for (const auto& media : m_media) {
        if (media->type() == type &&
            (media->protocol() == MEDIA_PROTOCOL || media->protocol() == MEDIA_SRTP_PROTOCOL))
            return media;
    }
    if (type == MEDIA_TYPE_VIDEO) throw std::runtime_error("No video media found");
    if (type == MEDIA_TYPE_AUDIO) throw std::runtime_error("No audio media found");
    return nullptr;
}

void SessionDesc::addMediaDesc(const MediaDescPtr& media) {
    try {
        mediaFor(media->type());
        m_media.remove_if([&](const MediaDescPtr& existing) {
            return existing->type() == media->type() && existing->protocol() == media->protocol();
        });
    } catch (const std::runtime_error&) {
        // No section of this kind yet.
    }
    m_media.push_back(media);
}

void SessionDesc::putAttr(const MediaExtraAttributePtr& attribute) {
    m_attributes.push_back(attribute);
}

void SessionDesc::setAttr(const MediaExtraAttributePtr& attribute) {
    for (auto& existing : m_attributes) {
        if (existing && existing->name() == attribute->name()) {
            existing = attribute;
            return;
        }
    }
    m_attributes.push_back(attribute);
}

bool SessionDesc::hasAttr(const std::string& name) const {
    for (const auto& attribute : m_attributes) {
        if (attribute && attribute->name() == name) return true;
    }
    return false;
}

std::string SessionDesc::getAttr(const std::string& name) const {
    for (const auto& attribute : m_attributes) {
        if (attribute && attribute->name() == name) return attribute->value();
    }
    return {};
}

bool SessionDesc::hasRtcpPing() const {
    for (const auto& media : m_media) {
        if (media->rtcpping() && !media->rtcpping()->empty()) return true;
    }
    return false;
}

void SessionDesc::updateSessionVersion(uint32_t version) {
    m_sessionVersion = std::to_string(version);
}

}  // namespace quorvant::avcore
