/*
 * Converts booleans to text and back, and reads boolean properties through the same strict parser.
 */
#include "QvtBoolean.h"

#include "System.h"

const std::string QvtBoolean::TrueValue = "true";
const std::string QvtBoolean::FalseValue = "false";

std::string QvtBoolean::ToString(bool value) {
    return value ? "true" : "false";
}

bool QvtBoolean::ParseBoolean(const std::string& text) {
    static const char kTrue[] = "true";
    // `sizeof` includes the terminating zero, hence 5 - 1 = 4; text with surrounding blanks fails
    // here.
    if (text.size() != sizeof(kTrue) - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

bool QvtBoolean::GetBoolean(const std::string& key) {
    return ParseBoolean(System::GetProperty(key));
}
