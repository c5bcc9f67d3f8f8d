#pragma once

#include <optional>
#include <string>

namespace quorvant::avcore {

extern const char* const base64_chars;

// Standard Base64 without line breaks.
std::string base64_encode(const std::string& bytes);
// Skips line feeds; stops at the first "=" or other character outside the alphabet.
std::string base64_decode(const std::string& text);
// The bytes of a text that is Base64 throughout (line breaks aside, "=" only as the final
// padding); nothing for any other text, and for one that holds no bytes.
std::optional<std::string> base64_decode_whole(const std::string& text);

}  // namespace quorvant::avcore
