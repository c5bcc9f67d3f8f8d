#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>

#include "MediaDesc.h"

namespace quorvant::avcore {

class sdp_parsing_exception : public std::exception {
  public:
    const char* what() const noexcept override { return "Error parsing SDP"; }
};

// A codec whose payload type RTP cannot carry (7 bits): said as such, since the engine's own
// refusal, met later, tells the page nothing.
class sdp_payload_exception : public sdp_parsing_exception {
  public:
    explicit sdp_payload_exception(int payload)
        : m_text("Payload type " + std::to_string(payload) + " is out of range") {}
    const char* what() const noexcept override { return m_text.c_str(); }

  private:
    std::string m_text;
};

class SessionDesc;
using SessionDescPtr = std::shared_ptr<SessionDesc>;

// One side's description of a call leg's media.
class SessionDesc {
  public:
    SessionDesc(ViECodecPtr videoCodec, util::SocketAddressPtr ip, util::SocketAddressPtr origIP,
                uint32_t sessionId, uint32_t sessionVersion, AVQuality audioQuality, AVQuality videoQuality,
                const PayloadOrder& audioOrder, const PayloadOrder& videoOrder);
    SessionDesc(ViECodecPtr videoCodec, util::SocketAddressPtr ip, util::SocketAddressPtr origIP,
                std::string sessionId, std::string sessionVersion, AVQuality audioQuality,
                AVQuality videoQuality, const PayloadOrder& audioOrder, const PayloadOrder& videoOrder);
    virtual ~SessionDesc() = default;

    const util::SocketAddressPtr& ip() const { return m_ip; }
    const util::SocketAddressPtr& origIP() const { return m_origIP; }
    // The leg moves its description when its channel's local address changes.
    void setIp(util::SocketAddressPtr ip) { m_ip = std::move(ip); }
    void setOrigIP(util::SocketAddressPtr ip) { m_origIP = std::move(ip); }
    const std::string& sessionId() const { return m_sessionId; }
    const std::string& sessionVersion() const { return m_sessionVersion; }
    const std::list<MediaDescPtr>& media() const { return m_media; }
    AVQuality audioQuality() const { return m_audioQuality; }
    AVQuality videoQuality() const { return m_videoQuality; }
    const PayloadOrder& audioPayloadOrder() const { return m_audioOrder; }
    const PayloadOrder& videoPayloadOrder() const { return m_videoOrder; }
    const AttributeList& attributes() const { return m_attributes; }
    ViECodecPtr videoCodec() const { return m_videoCodec; }

    // The first RTP/AVP or RTP/SAVP section of that type; throws std::runtime_error for audio and
    // video when there is none, null for other type values.
    MediaDescPtr mediaFor(int type) const;
    // Replaces any section of the same type and protocol (our own descriptions have one of each).
    void addMediaDesc(const MediaDescPtr& media);
    // All sections at once, in this order: an answer has one for each offered section, in the
    // offer's order, whatever their types.
    void setMedia(std::list<MediaDescPtr> media) { m_media = std::move(media); }

    void putAttr(const MediaExtraAttributePtr& attribute);
    // Takes the place of the first attribute of the same name, keeping the order; appended when there
    // is none.
    void setAttr(const MediaExtraAttributePtr& attribute);
    bool hasAttr(const std::string& name) const;
    std::string getAttr(const std::string& name) const;
    bool hasRtcpPing() const;
    void updateSessionVersion(uint32_t version);

    // Only the XML form (format 0) is accepted; any failure is sdp_parsing_exception. Every
    // section is kept, in the text's order.
    static SessionDescPtr fromString(ViECodecPtr videoCodec, const std::string& text, int format);
    std::string asXML() const;

  private:
    static SessionDescPtr fromXML(ViECodecPtr videoCodec, const std::string& text);

    util::SocketAddressPtr m_ip;
    util::SocketAddressPtr m_origIP;
    std::string m_sessionId;
    std::string m_sessionVersion;
    std::list<MediaDescPtr> m_media;
    AVQuality m_audioQuality;
    AVQuality m_videoQuality;
    PayloadOrder m_audioOrder;
    PayloadOrder m_videoOrder;
    AttributeList m_attributes;
    ViECodecPtr m_videoCodec;
};

}  // namespace quorvant::avcore
