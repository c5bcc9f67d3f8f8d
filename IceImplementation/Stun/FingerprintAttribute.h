#pragma once

#include <array>
#include <cstddef>

#include "Attribute.h"
#include "ContentDependentAttribute.h"

// FINGERPRINT: CRC-32 of the message up to this attribute, XORed with 0x5354554E.
class FingerprintAttribute : public Attribute, public ContentDependentAttribute {
  public:
    static const char* const NAME;
    static constexpr uint32_t XOR_MASK = 0x5354554E;

    FingerprintAttribute() : Attribute(FINGERPRINT) {}

    uint16_t GetDataLength() const override { return 4; }
    std::string GetName() const override { return NAME; }
    void DecodeAttributeBody(const unsigned char* value, uint16_t length) override;
    // Throws "length invalid" for a value other than 4 bytes.
    static void CheckValue(const unsigned char*, uint16_t length);
    // Whether the 4-byte `value` is the checksum of the `length` bytes at `content`.
    static bool ValueMatches(const unsigned char* value, const unsigned char* content, size_t length);

    std::vector<unsigned char> Encode(CredentialsLookup* keys, const std::vector<unsigned char>& content,
                                      int offset, int length) override;
    using Attribute::Encode;

    // Any two FINGERPRINT attributes are equal: the checksum belongs to the message, not the attribute.
    bool Equals(const FingerprintAttribute& other) const {
        return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength();
    }
    using Attribute::Equals;

    // Empty until a value has been decoded.
    std::vector<unsigned char> GetChecksum() const {
        return m_hasChecksum ? std::vector<unsigned char>(m_checksum.begin(), m_checksum.end())
                             : std::vector<unsigned char>();
    }
    // Whether the decoded value is the checksum of content[offset, offset + length); throws as
    // CalculateXorCRC32 does for a range outside `content`.
    bool ChecksumMatches(const std::vector<unsigned char>& content, int offset, int length) const;

    static std::vector<unsigned char> CalculateXorCRC32(const std::vector<unsigned char>& content, int offset,
                                                        int length);

  private:
    std::array<unsigned char, 4> m_checksum{};
    bool m_hasChecksum = false;
};
