#pragma once

#include <string>

namespace quorvant::avcore {

extern const char* const base64_chars;

// Standard Base64 without line breaks.
std::string base64_encode(const std::string& bytes);
// Skips line feeds; stops at the first "=" or other character outside the alphabet.
std::string base64_decode(const std::string& text);

}  // namespace quorvant::avcore
