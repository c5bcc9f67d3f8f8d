/*
 * Moves an attribute's raw value between wire bytes and m_body without interpreting it, and writes
 * the value without padding.
 */
#include "OptionalAttribute.h"

#include <stdexcept>

#include "StunBytes.h"

std::vector<unsigned char> OptionalAttribute::Encode() {
    auto b = stunbytes::Header(GetAttributeType(), GetDataLength(), m_body.size());
    std::copy(m_body.begin(), m_body.end(), b.begin() + HEADER_LENGTH);
    return b;
}

void OptionalAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    m_body.assign(value, value + length);
}

void OptionalAttribute::SetBody(const std::vector<unsigned char>& bytes, int offset, int length) {
    // The signs are checked before the casts, so the sum is taken in size_t and cannot overflow
    // the way an int sum could.
    if (offset < 0 || length < 0 ||
        static_cast<size_t>(offset) + static_cast<size_t>(length) > bytes.size()) {
        throw std::out_of_range("OptionalAttribute::SetBody outside the given bytes");
    }
    m_body.assign(bytes.begin() + offset, bytes.begin() + offset + length);
}
