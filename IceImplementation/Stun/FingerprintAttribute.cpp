#include "FingerprintAttribute.h"

#include <cryptopp/crc.h>

#include <algorithm>
#include <stdexcept>

#include "StunBytes.h"

const char* const FingerprintAttribute::NAME = "FINGERPRINT";

namespace {
uint32_t XorCrc(const std::vector<unsigned char>& content, int offset, int length);
}

void FingerprintAttribute::DecodeAttributeBody(const std::vector<unsigned char>& bytes, int offset, uint16_t length)
{
    if (length != 4) {
        throw std::runtime_error("length invalid");
    }
    std::copy_n(bytes.begin() + offset, 4, m_checksum.begin());
    m_hasChecksum = true;
}

bool FingerprintAttribute::ChecksumMatches(const std::vector<unsigned char>& content, int offset, int length) const
{
    const uint32_t value = XorCrc(content, offset, length);
    unsigned char expected[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return m_hasChecksum && std::equal(m_checksum.begin(), m_checksum.end(), expected);
}

std::vector<unsigned char> FingerprintAttribute::Encode(CredentialsLookup*, const std::vector<unsigned char>& content,
                                                        int offset, int length)
{
    const uint32_t crc = XorCrc(content, offset, length);
    auto b = stunbytes::Header(GetAttributeType(), 4, 4);
    stunbytes::Put32(b, HEADER_LENGTH, crc);
    return b;
}

namespace {

uint32_t XorCrc(const std::vector<unsigned char>& content, int offset, int length)
{
    if (offset < 0 || length < 0 || static_cast<size_t>(offset) + static_cast<size_t>(length) > content.size()) {
        throw std::runtime_error("FINGERPRINT range outside the message");
    }
    // One engine per thread, kept: Final leaves it reset for the next message.
    thread_local CryptoPP::CRC32 crc;
    crc.Update(content.data() + offset, static_cast<size_t>(length));
    // The engine hands the register out least significant byte first.
    unsigned char raw[4];
    crc.Final(raw);
    const uint32_t value = (static_cast<uint32_t>(raw[0]) | (static_cast<uint32_t>(raw[1]) << 8) |
                            (static_cast<uint32_t>(raw[2]) << 16) | (static_cast<uint32_t>(raw[3]) << 24)) ^
                           FingerprintAttribute::XOR_MASK;
    return value;
}

}  // namespace

std::vector<unsigned char> FingerprintAttribute::CalculateXorCRC32(const std::vector<unsigned char>& content,
                                                                   int offset, int length)
{
    std::vector<unsigned char> out(4);
    stunbytes::Put32(out, 0, XorCrc(content, offset, length));
    return out;
}
