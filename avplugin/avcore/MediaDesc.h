#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CodecDesc.h"
#include "MediaExtraAttribute.h"
#include "SdpTypes.h"
#include "SocketAddress.h"
#include "ViEInterface.h"

namespace quorvant::avcore {

using ViECodecPtr = vie_interface_auto_ptr<GIPSViECodec>;

using CodecList = std::list<CodecDescPtr>;
using AttributeList = std::list<MediaExtraAttributePtr>;
using PayloadOrder = std::list<int>;

// One media section of a description. Shared between its description and the channel that uses
// it, so a change made through either is seen by both.
class MediaDesc {
  public:
    // `videoCodec` may be empty when there is no video engine; only GetCodec needs it.
    MediaDesc(ViECodecPtr videoCodec, _sdp_media_type type, _spd_media_direction direction,
              std::string protocol, util::SocketAddressPtr address,
              std::shared_ptr<const std::string> rtcpping, AVQuality quality, PayloadOrder payloadOrder);
    MediaDesc(ViECodecPtr videoCodec, _sdp_media_type type, _spd_media_direction direction,
              std::string protocol, util::SocketAddressPtr address, AVQuality quality,
              PayloadOrder payloadOrder);

    _sdp_media_type type() const { return m_type; }
    std::string getMediaType() const;
    _spd_media_direction direction() const { return m_direction; }
    void setDirection(_spd_media_direction direction) { m_direction = direction; }
    const std::string& protocol() const { return m_protocol; }
    void setProtocol(std::string protocol) { m_protocol = std::move(protocol); }
    const util::SocketAddressPtr& address() const { return m_address; }
    void setAddress(util::SocketAddressPtr address) { m_address = std::move(address); }
    // Null when absent; absent and empty are different states.
    const std::shared_ptr<const std::string>& rtcpping() const { return m_rtcpping; }
    void setRtcpping(std::shared_ptr<const std::string> rtcpping) { m_rtcpping = std::move(rtcpping); }
    AVQuality quality() const { return m_quality; }
    const PayloadOrder& payloadOrder() const { return m_payloadOrder; }
    ViECodecPtr videoCodec() const { return m_videoCodec; }

    // Codecs.
    const CodecList& codecs() const { return m_codecs; }
    void addCodecDesc(const CodecDescPtr& codec);
    void addCodecDescs(const CodecList& list, bool sort);
    void resetCodecList() { m_codecs.clear(); }
    CodecDescPtr getCodecByPayload(int payload, const std::string& name) const;
    std::string getCodecNameByPayload(int payload) const;
    CodecDescPtr getTelephoneEvent() const;
    void SortForPriority();
    void StripOutgoingCodecs(CodecList& list) const;
    // Fills `codec` with the video engine's codec of the first section codec (in section order)
    // that the engine offers under exactly that name and can carry (not H.264 in a packetization
    // mode the engine lacks), carrying over the section's dynamic payload type. Returns false,
    // with `codec` cleared, when the engine offers none of them.
    bool GetCodec(GIPSVideoCodec& codec) const;

    // Extra attributes.
    void addExtraAttribute(const MediaExtraAttributePtr& attribute);
    void clearExtraAttributes() { m_attributes.clear(); }
    const AttributeList& extraAttributes() const { return m_attributes; }
    bool GetExtraAttributes(AttributeList& list) const;
    void getAttrs(const std::string& name, std::list<std::string>& values) const;

    // SRTP: on exactly when a key is set and the format is not SRTP_FORMAT_NONE.
    bool isEnableSRTP() const;
    const std::string& getSRTPKey() const { return m_srtpKey; }
    _srtp_format getSRTPFormat() const { return m_srtpFormat; }
    // `tag` numbers the crypto line written for a new key: an answer echoes the offer's tag.
    void enableSRTP(bool on, int format, unsigned tag = 1);
    void clearSRTPAttributes();
    // Takes the SRTP state of a section read from a peer from its "crypto" attributes: the first
    // line of a known suite whose key parameters the engines can use gives key, format and tag.
    // When lines of a known suite were there and none was usable, SRTP stays off and
    // cryptoError() says why (the leg refuses such a description); otherwise it is empty.
    void applyCryptoAttributes();
    unsigned getSRTPTag() const { return m_srtpTag; }
    const std::string& cryptoError() const { return m_cryptoError; }

    // Comparisons of a new peer description with the one in use.
    bool compare_ip_port(const MediaDesc& other) const;
    bool compare_rtcpping(const MediaDesc& other) const;
    bool compare(const std::shared_ptr<const MediaDesc>& other) const;

  private:
    _sdp_media_type m_type;
    std::shared_ptr<const std::string> m_rtcpping;
    std::string m_protocol;
    util::SocketAddressPtr m_address;
    _spd_media_direction m_direction;
    CodecList m_codecs;
    AttributeList m_attributes;
    AVQuality m_quality;
    PayloadOrder m_payloadOrder;
    ViECodecPtr m_videoCodec;
    std::string m_srtpKey;
    _srtp_format m_srtpFormat = SRTP_FORMAT_NONE;
    unsigned m_srtpTag = 1;
    std::string m_cryptoError;
};

using MediaDescPtr = std::shared_ptr<MediaDesc>;

}  // namespace quorvant::avcore
