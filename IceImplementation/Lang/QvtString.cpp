/*
 * Copies bytes into strings and back one for one, zero bytes included; the UTF-8 variants forward
 * to the plain ones, so no encoding is checked or changed.
 */
#include "QvtString.h"

std::string QvtString::ToString(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string QvtString::ToStringUtf8(const std::vector<unsigned char>& bytes) {
    return ToString(bytes);
}

std::string QvtString::Trim(const std::string& text) {
    static const char kWhite[] = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(kWhite);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(kWhite);
    // For " ab " first is 1 and last is 2, so the length is 2 - 1 + 1 = 2.
    return text.substr(first, last - first + 1);
}

std::vector<unsigned char> QvtString::GetBytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> QvtString::GetUtf8Bytes(const std::string& text) {
    return GetBytes(text);
}

std::vector<unsigned char> QvtString::GetBytes() const {
    return GetBytes(static_cast<const std::string&>(*this));
}
