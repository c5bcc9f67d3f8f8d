#include "AIRNumbers.h"

#include <Poco/NumberParser.h>

namespace quorvant::airplugin {
namespace {

// Poco skips its separator wherever it appears; a NUL can never be in the C string it reads, so
// with it no separator is recognised. The C string would also end at a NUL inside the token, which
// must then be refused rather than cut.
constexpr char kNoSeparator = '\0';

bool wholeText(const std::string& text) {
    return text.find('\0') == std::string::npos;
}

}  // namespace

bool ParseInt(const std::string& text, int& value) {
    return wholeText(text) && Poco::NumberParser::tryParse(text, value, kNoSeparator);
}

bool ParseCount(const std::string& text, unsigned long& value) {
    unsigned count = 0;
    if (!wholeText(text) || !Poco::NumberParser::tryParseUnsigned(text, count, kNoSeparator)) return false;
    value = count;
    return true;
}

}  // namespace quorvant::airplugin
