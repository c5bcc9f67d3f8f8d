/*
 * Stores a user name and password as bytes, whether they are given as bytes or as text. The text
 * forms go through QvtString's one-to-one copying, so a password's bytes are kept exactly as
 * supplied.
 */
#include "LongTermCredential.h"

#include "QvtString.h"

LongTermCredential::LongTermCredential(const std::vector<unsigned char>& username,
                                       const std::vector<unsigned char>& password)
    : m_password(password), m_username(username) {}

LongTermCredential::LongTermCredential(const std::string& username, const std::string& password)
    : m_password(GetBytes(password)), m_username(GetBytes(username)) {}

std::vector<unsigned char> LongTermCredential::GetBytes(const std::string& text) {
    return QvtString::GetUtf8Bytes(text);
}

std::string LongTermCredential::ToString(const std::vector<unsigned char>& bytes) {
    return QvtString::ToStringUtf8(bytes);
}
