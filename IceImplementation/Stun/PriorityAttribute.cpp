/*
 * Encodes, decodes and range-checks a four-byte priority that is held in 64 bits.
 */
#include "PriorityAttribute.h"

#include <stdexcept>

#include "StunBytes.h"

std::vector<unsigned char> PriorityAttribute::Encode() {
    auto b = stunbytes::Header(GetAttributeType(), 4, 4);
    // Narrowing keeps the low 32 bits, so a negative priority read from the wire encodes back to
    // the same four bytes.
    stunbytes::Put32(b, 4, static_cast<uint32_t>(m_priority));
    return b;
}

void PriorityAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    CheckValue(value, length);
    // Going through int32_t makes 80 00 00 00 read as -2147483648 instead of 2147483648.
    m_priority = static_cast<int32_t>(stunbytes::Get32(value));
}

bool PriorityAttribute::Equals(const PriorityAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           m_priority == other.m_priority;
}

void PriorityAttribute::SetPriority(int64_t priority) {
    if (priority < 1 || priority > 0x7FFFFFFF) {
        throw std::runtime_error("Priority must be between 0 and (2**31 - 1)");
    }
    m_priority = priority;
}
