/*
 * Moves the 64-bit tie-breaker to and from its 8 bytes on the wire, high half first.
 */
#include "IceControlAttribute.h"

#include "StunBytes.h"

std::vector<unsigned char> IceControlAttribute::Encode() {
    auto b = stunbytes::Header(GetAttributeType(), 8, 8);
    // Unsigned, so the shift works on the plain bit pattern: -1 goes out as eight 0xFF bytes.
    const auto value = static_cast<uint64_t>(m_tieBreaker);
    stunbytes::Put32(b, 4, static_cast<uint32_t>(value >> 32));
    stunbytes::Put32(b, 8, static_cast<uint32_t>(value));
    return b;
}

void IceControlAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    CheckValue(value, length);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t tieBreaker =
        (static_cast<uint64_t>(stunbytes::Get32(value)) << 32) | stunbytes::Get32(value + 4);
    m_tieBreaker = static_cast<int64_t>(tieBreaker);
}

bool IceControlAttribute::Equals(const IceControlAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && m_controlling == other.m_controlling &&
           other.GetDataLength() == 8 && m_tieBreaker == other.m_tieBreaker;
}
