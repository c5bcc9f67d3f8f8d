/*
 * Writes and reads values that are plain bytes: the length field keeps the true length while the
 * buffer is padded, so a 5-byte name gives length 5 in 12 bytes.
 */
#include "BytesAttributes.h"

#include "StunBytes.h"

const char* const UsernameAttribute::NAME = "USERNAME";
const char* const RealmAttribute::NAME = "REALM";
const char* const NonceAttribute::NAME = "NONCE";

std::vector<unsigned char> BytesAttribute::Encode() {
    const uint16_t length = GetDataLength();
    auto b = stunbytes::Header(GetAttributeType(), length, stunbytes::Padded(length));
    std::copy(m_value.begin(), m_value.end(), b.begin() + HEADER_LENGTH);
    return b;
}

void BytesAttribute::DecodeAttributeBody(const unsigned char* value, uint16_t length) {
    m_value.assign(reinterpret_cast<const char*>(value), length);
}
