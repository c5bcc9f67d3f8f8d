#pragma once

#include <array>

#include "Attribute.h"
#include "ContentDependentAttribute.h"

// MESSAGE-INTEGRITY: HMAC-SHA1 over the message up to this attribute, keyed for the user name.
class MessageIntegrityAttribute : public Attribute, public ContentDependentAttribute {
  public:
    static const char* const NAME;
    static constexpr uint16_t DATA_LENGTH = 20;

    MessageIntegrityAttribute() : Attribute(MESSAGE_INTEGRITY) {}

    uint16_t GetDataLength() const override { return DATA_LENGTH; }
    std::string GetName() const override { return NAME; }
    // Always throws: the value depends on the message around it.
    std::vector<unsigned char> Encode() override;
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;

    // Requests are signed with the peer's key, responses with ours. Throws when no key is known (an
    // indication has none), so nothing leaves signed with an empty key.
    std::vector<unsigned char> Encode(CredentialsLookup* keys, const std::vector<unsigned char>& content,
                                      int offset, int length) override;

    bool Equals(const MessageIntegrityAttribute& other) const;
    using Attribute::Equals;

    void SetUsername(const std::string& username) { m_username = username; }
    std::string GetUsername() const { return m_username; }
    void SetMedia(const std::string& media) { m_media = media; }
    std::vector<unsigned char> GetHmacSha1Content() const;

    // Throws "Could not create HMAC-SHA1 request encoding: <cause>" when the range or the engine fails.
    static std::vector<unsigned char> CalculateHmacSha1(const std::vector<unsigned char>& content, int offset,
                                                        int length, const std::vector<unsigned char>& key);

    // Checks a decoded MESSAGE-INTEGRITY of the message that starts at `messageOffset` in `bytes`: the
    // HMAC over the message up to the attribute, with the length field covering the attribute, must equal
    // the received value. False for an empty key and for any failure while computing.
    static bool Verify(const std::vector<unsigned char>& bytes, int messageOffset,
                       const MessageIntegrityAttribute& received, const std::vector<unsigned char>& key);

  private:
    // A value of the usual 20 bytes is kept in place; one of another length, which can never verify, apart.
    std::array<unsigned char, DATA_LENGTH> m_digest{};
    std::vector<unsigned char> m_otherContent;
    bool m_hasDigest = false;
    std::string m_username;
    std::string m_media;
};
