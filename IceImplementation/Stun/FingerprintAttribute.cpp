#include "FingerprintAttribute.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "StunBytes.h"

const char* const FingerprintAttribute::NAME = "FINGERPRINT";

namespace {
uint32_t XorCrc(const std::vector<unsigned char>& content, int offset, int length);
}

void FingerprintAttribute::DecodeAttributeBody(const std::vector<unsigned char>& bytes, int offset,
                                               uint16_t length) {
    if (length != 4) {
        throw std::runtime_error("length invalid");
    }
    std::copy_n(bytes.begin() + offset, 4, m_checksum.begin());
    m_hasChecksum = true;
}

bool FingerprintAttribute::ChecksumMatches(const std::vector<unsigned char>& content, int offset,
                                           int length) const {
    const uint32_t value = XorCrc(content, offset, length);
    unsigned char expected[4] = {static_cast<unsigned char>(value >> 24),
                                 static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return m_hasChecksum && std::equal(m_checksum.begin(), m_checksum.end(), expected);
}

std::vector<unsigned char> FingerprintAttribute::Encode(CredentialsLookup*,
                                                        const std::vector<unsigned char>& content, int offset,
                                                        int length) {
    const uint32_t crc = XorCrc(content, offset, length);
    auto b = stunbytes::Header(GetAttributeType(), 4, 4);
    stunbytes::Put32(b, HEADER_LENGTH, crc);
    return b;
}

namespace {

uint32_t XorCrc(const std::vector<unsigned char>& content, int offset, int length) {
    if (offset < 0 || length < 0 ||
        static_cast<size_t>(offset) + static_cast<size_t>(length) > content.size()) {
        throw std::runtime_error("FINGERPRINT range outside the message");
    }
    // zlib's CRC-32 is the one of ISO 3309 that the fingerprint asks for, and works on several
    // bytes per step instead of a table walk per byte.
    const uLong crc = crc32_z(crc32_z(0L, Z_NULL, 0), content.data() + offset, static_cast<z_size_t>(length));
    return static_cast<uint32_t>(crc) ^ FingerprintAttribute::XOR_MASK;
}

}  // namespace

std::vector<unsigned char> FingerprintAttribute::CalculateXorCRC32(const std::vector<unsigned char>& content,
                                                                   int offset, int length) {
    std::vector<unsigned char> out(4);
    stunbytes::Put32(out, 0, XorCrc(content, offset, length));
    return out;
}
