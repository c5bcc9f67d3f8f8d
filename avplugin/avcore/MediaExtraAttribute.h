#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ticpp {
class Element;
}

namespace quorvant::avcore {

struct IceCandidateLine;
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
    static MediaExtraAttributePtr CreateCandidate(const IceCandidateLine& candidate);
    // `key` holds at least 30 bytes; format 1 is AES_CM_128_HMAC_SHA1_80, anything else _32.
    static MediaExtraAttributePtr CreateCrypto(const std::string& key, int format);
    // Reads a peer's candidate line for a stream with the given component ids. Null for a line
    // that is too short, names no such component, or gives an address that is not numeric.
    // Unknown transports and candidate types throw std::runtime_error.
    static std::shared_ptr<IceCandidateLine> ParseCandidate(const std::string& text,
                                                            const std::vector<int>& componentIds);

private:
    std::string m_name;
    std::string m_value;
};

} // namespace quorvant::avcore
