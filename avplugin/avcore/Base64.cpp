/*
 * Encodes through Crypto++ and decodes by hand: the lenient decoder keeps the bytes before the
 * first foreign character, the strict one checks the whole text and then passes its bare digits to
 * the lenient one.
 */
#include "Base64.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <cstring>

namespace quorvant::avcore {

const char* const base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const std::string& bytes) {
    std::string text;
    // The source pumps all its input while being constructed and owns the attached filters, so the
    // text is complete here.
    CryptoPP::StringSource source(bytes, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
    return text;
}

std::string base64_decode(const std::string& text) {
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '\n') continue;
        // strchr would also match the alphabet's terminating null.
        const char* at = c != '\0' ? std::strchr(base64_chars, c) : nullptr;
        if (at == nullptr) break;
        value = (value << 6) | static_cast<unsigned>(at - base64_chars);
        bits += 6;
        // "TWE" gives 77 after 12 bits and 97 after 10; the last 2 bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::optional<std::string> base64_decode_whole(const std::string& text) {
    std::string digits;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '\n' || c == '\r') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        // A digit after padding, or a character outside the alphabet.
        if (padding > 0 || c == '\0' || std::strchr(base64_chars, c) == nullptr) return std::nullopt;
        digits.push_back(c);
    }
    // One digit left over carries no whole byte; padding only fills the last group of four.
    if (digits.empty() || digits.size() % 4 == 1 || padding > 2) return std::nullopt;
    // Padding may be missing, but "TWE==" fails, as 3 + 2 fills no group.
    if (padding > 0 && (digits.size() + padding) % 4 != 0) return std::nullopt;
    return base64_decode(digits);
}

}  // namespace quorvant::avcore
