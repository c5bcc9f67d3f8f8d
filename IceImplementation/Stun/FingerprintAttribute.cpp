/*
 * Computes the masked CRC-32 of a message and compares received values with it. The pointer form
 * of XorCrc does the arithmetic; the vector form adds a range check, and Encode, ChecksumMatches
 * and CalculateXorCRC32 go through it. ValueMatches calls the pointer form directly, which lets
 * Message::DecodeAttributes test a value before any attribute object exists. The message header is
 * part of the input, so its length field must hold the final value before Encode is called.
 */
#include "FingerprintAttribute.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "StunBytes.h"

const char* const FingerprintAttribute::NAME = "FINGERPRINT";

namespace {

// The CRC-32 of ISO 3309 (reflected polynomial 0xEDB88320), eight bytes per step: table k gives the
// remainder of a byte followed by k zero bytes, so eight lookups replace eight dependent table walks.
// Every received message with a FINGERPRINT is checked with it, and zlib's general-purpose version
// spends most of its time on set-up for inputs of a hundred bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
    CrcTables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            // In reflected order the lowest bit is handled first; when it is set, the polynomial
            // is folded in after the shift.
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        tables[0][byte] = crc;
    }
    for (size_t k = 1; k < tables.size(); ++k) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t previous = tables[k - 1][byte];
            // Appends one more zero byte to the remainder in the table before: the low byte is
            // shifted out and its effect is folded back in through table 0.
            tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

// Being constexpr, the tables are computed at compile time, so no code can run before they are
// filled.
constexpr CrcTables kCrcTables = MakeCrcTables();

// Puts the number together byte by byte, so the result depends neither on the host's byte order
// nor on the alignment of p.
uint32_t LittleEndian32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t XorCrc(const unsigned char* content, size_t length) {
    const auto& t = kCrcTables;
    uint32_t crc = 0xFFFFFFFFu;
    for (; length >= 8; content += 8, length -= 8) {
        // The running CRC is 32 bits wide and so affects just the first four bytes of the block.
        const uint32_t low = LittleEndian32(content) ^ crc;
        const uint32_t high = LittleEndian32(content + 4);
        // The first byte of the block has seven bytes after it and uses table 7; the last has none
        // and uses table 0.
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    // Takes the up to seven bytes left over. A 20-byte header, for instance, is two blocks of
    // eight and then four single steps.
    for (; length > 0; ++content, --length) {
        crc = (crc >> 8) ^ t[0][(crc ^ *content) & 0xFF];
    }
    // The inversion finishes the CRC-32 and the mask comes after it. With no input, 0xFFFFFFFF
    // inverts to 0 and the result is the mask itself.
    return ~crc ^ FingerprintAttribute::XOR_MASK;
}

uint32_t XorCrc(const std::vector<unsigned char>& content, int offset, int length);

}  // namespace

void FingerprintAttribute::CheckValue(const unsigned char*, uint16_t length) {
    if (length != 4) {
        throw std::runtime_error("length invalid");
    }
}

void FingerprintAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    CheckValue(value, length);
    std::copy_n(value, 4, m_checksum.begin());
    m_hasChecksum = true;
}

// `value` must have 4 readable bytes, as no length is passed for it; Message::DecodeAttributes
// runs the value check before it calls this.
bool FingerprintAttribute::ValueMatches(const unsigned char* value, const unsigned char* content,
                                        size_t length) {
    return stunbytes::Get32(value) == XorCrc(content, length);
}

bool FingerprintAttribute::ChecksumMatches(const std::vector<unsigned char>& content, int offset,
                                           int length) const {
    const uint32_t value = XorCrc(content, offset, length);
    unsigned char expected[4] = {static_cast<unsigned char>(value >> 24),
                                 static_cast<unsigned char>(value >> 16),
                                 static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    // Without a decoded value the answer is false, even if the zero-filled array happened to equal
    // the checksum.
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
    // Negative numbers are refused before the casts, which would turn them into huge sizes. Adding
    // as size_t keeps the sum of two large ints from overflowing.
    if (offset < 0 || length < 0 ||
        static_cast<size_t>(offset) + static_cast<size_t>(length) > content.size()) {
        throw std::runtime_error("FINGERPRINT range outside the message");
    }
    return XorCrc(content.data() + offset, static_cast<size_t>(length));
}

}  // namespace

std::vector<unsigned char> FingerprintAttribute::CalculateXorCRC32(const std::vector<unsigned char>& content,
                                                                   int offset, int length) {
    std::vector<unsigned char> out(4);
    stunbytes::Put32(out, 0, XorCrc(content, offset, length));
    return out;
}
