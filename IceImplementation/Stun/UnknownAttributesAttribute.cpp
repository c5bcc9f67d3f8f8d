/*
 * Holds a list of distinct attribute codes and converts it to and from 16-bit wire fields.
 * Encoding fills an odd list up with a repeated code, and decoding loses that filler again because
 * adding a code skips duplicates.
 */
#include "UnknownAttributesAttribute.h"

#include <algorithm>
#include <stdexcept>

#include "StunBytes.h"

const char* const UnknownAttributesAttribute::NAME = "UNKNOWN-ATTRIBUTES";

uint16_t UnknownAttributesAttribute::GetDataLength() const {
    // Rounds the count up to an even number: 3 codes give 4 slots and 8 bytes, 2 codes give 2
    // slots and 4 bytes.
    const size_t words = (m_codes.size() + 1) / 2 * 2;
    return static_cast<uint16_t>(2 * words);
}

std::vector<unsigned char> UnknownAttributesAttribute::Encode() {
    const uint16_t length = GetDataLength();
    auto b = stunbytes::Header(GetAttributeType(), length, length);
    size_t at = HEADER_LENGTH;
    for (uint16_t code : m_codes) {
        stunbytes::Put16(b, at, code);
        at += 2;
    }
    if (m_codes.size() % 2 == 1) {
        // An odd count means at least one code, so front() has an element to return.
        stunbytes::Put16(b, at, m_codes.front());
    }
    return b;
}

void UnknownAttributesAttribute::CheckValue(const unsigned char*, uint16_t length) {
    if (length % 2 != 0) {
        throw std::runtime_error(
            "Attribute IDs are 2 bytes long and the passed binary array has an odd length value.");
    }
}

void UnknownAttributesAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    CheckValue(value, length);
    // The even length also ends this loop: with 65535 the 16-bit index would wrap from 65534 to 0.
    // Codes already in the list stay, and new ones are appended.
    for (uint16_t at = 0; at < length; at += 2) {
        AddAttributeID(stunbytes::Get16(value + at));
    }
}

bool UnknownAttributesAttribute::Equals(const UnknownAttributesAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           m_codes == other.m_codes;
}

void UnknownAttributesAttribute::AddAttributeID(uint16_t code) {
    if (!Contains(code)) {
        m_codes.push_back(code);
    }
}

bool UnknownAttributesAttribute::Contains(uint16_t code) const {
    return std::find(m_codes.begin(), m_codes.end(), code) != m_codes.end();
}
