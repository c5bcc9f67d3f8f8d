/*
 * Packs two flags into the last byte of a 4-byte value and unpacks them again: 0x04 asks for
 * another address and 0x02 for another port, so both together give 0x06.
 */
#include "ChangeRequestAttribute.h"

#include "StunBytes.h"

const char* const ChangeRequestAttribute::NAME = "CHANGE-REQUEST";

std::vector<unsigned char> ChangeRequestAttribute::Encode() {
    auto b = stunbytes::Header(GetAttributeType(), 4, 4);
    b[7] = static_cast<unsigned char>((m_changeIp ? 0x04 : 0) | (m_changePort ? 0x02 : 0));
    return b;
}

void ChangeRequestAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    // Must come first, because value[3] is read below without a check of its own.
    CheckValue(value, length);
    m_changeIp = (value[3] & 0x04) != 0;
    m_changePort = (value[3] & 0x02) != 0;
}

bool ChangeRequestAttribute::Equals(const ChangeRequestAttribute& other) const {
    return GetAttributeType() == other.GetAttributeType() && GetDataLength() == other.GetDataLength() &&
           m_changeIp == other.m_changeIp && m_changePort == other.m_changePort;
}
