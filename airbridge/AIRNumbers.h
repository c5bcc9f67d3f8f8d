// Numbers in request lines. The whole token is the number: no thousands separators, nothing after
// the digits, so "1,000" is refused rather than read as 1000.
#pragma once

#include <string>

namespace quorvant::airplugin {

// A signed decimal int (optional sign, digits); false when the text is anything else or out of range.
bool ParseInt(const std::string& text, int& value);
// An unsigned decimal count (optional plus sign, digits); false when the text is anything else or
// does not fit in 32 bits.
bool ParseCount(const std::string& text, unsigned long& value);

}  // namespace quorvant::airplugin
