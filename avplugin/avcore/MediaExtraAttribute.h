#pragma once

#include <memory>
#include <string>

#include "CQvtSmartPtr.h"

namespace ticpp {
class Element;
}

class Candidate;
class IceMediaStream;
class RemoteCandidate;

namespace quorvant::avcore {

class MediaExtraAttribute;
using MediaExtraAttributePtr = std::shared_ptr<MediaExtraAttribute>;

// A name/value attribute of a description or of one of its media sections.
class MediaExtraAttribute {
  public:
    static const char* const CANDIDATE;
    static const char* const ICE_PWD;
    static const char* const ICE_UFRAG;
    static const char* const SRTP_CRYPTO;

    // Throws std::runtime_error when either pointer is null.
    MediaExtraAttribute(const char* name, const char* value);
    MediaExtraAttribute(std::string name, std::string value);
    // From an "attr" element; throws std::runtime_error for any other element or a missing name.
    explicit MediaExtraAttribute(const ticpp::Element* element);
    virtual ~MediaExtraAttribute() = default;

    const std::string& name() const { return m_name; }
    const std::string& value() const { return m_value; }

    // A new "attr" element holding this attribute.
    std::unique_ptr<ticpp::Element> AsDOM() const;

    static MediaExtraAttributePtr CreateIceUfrag(const std::string& ufrag);
    static MediaExtraAttributePtr CreateIcePwd(const std::string& password);
    static MediaExtraAttributePtr CreateCandidate(const Candidate& candidate);
    // `key` holds at least 30 bytes; format 1 is AES_CM_128_HMAC_SHA1_80, anything else _32. An
    // answer carries the tag of the offer's line it accepts; an offer numbers its only line 1.
    static MediaExtraAttributePtr CreateCrypto(const std::string& key, int format, unsigned tag = 1);
    // Reads a peer's candidate line into a remote candidate of the stream's component it names and
    // adds it there. Null, with nothing added, for a line that is too short, names no component of
    // the stream, or gives an address or related address that is not numeric. Unknown transports
    // and candidate types throw std::runtime_error.
    static CQvtSmartPtr<RemoteCandidate> ParseCandidate(const std::string& text,
                                                        const CQvtSmartPtr<IceMediaStream>& stream);

  private:
    std::string m_name;
    std::string m_value;
};

}  // namespace quorvant::avcore
