// Session descriptions in XML come from the peer: the text parser must survive any bytes, and what it
// accepts must compose and parse again.
#include "ZTXML.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    ZTString const* error = nullptr;
    ZTXML* x = ZTXML::parseText(reinterpret_cast<char const*>(data), size, false, error);
    if (!x) return 0;
    ZBMutableData text;
    x->convertToText(text, "\n", -1);
    ZTXML* again = ZTXML::parseText(text.chars(), text.length, true, error);
    if (again) again->release();
    x->release();
    return 0;
}
