/*
 * Converts between script values and C++ types. The getters throw a cast exception when the
 * variant holds another type, and setString stores a copy of the text in the browser's memory.
 */
#include "NPVariantExt.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "NPBrowser.h"

int32_t NPDoubleToInt32(double value) {
    // A plain cast of a value outside the range, or of NaN, is undefined behaviour.
    if (std::isnan(value)) return 0;
    // Values out of range clamp, infinities included, and the cast below cuts toward zero:
    // 3000000000 gives 2147483647 and -1.7 gives -1.
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::string NPVariantExt::getString() const {
    if (!NPVARIANT_IS_STRING(*this)) throw cast_exception_String();
    const NPString& s = value.stringValue;
    if (!s.UTF8Characters || s.UTF8Length == 0) return std::string();
    return std::string(s.UTF8Characters, s.UTF8Length);
}

int32_t NPVariantExt::getNumber() const {
    if (NPVARIANT_IS_INT32(*this)) return value.intValue;
    if (NPVARIANT_IS_DOUBLE(*this)) return NPDoubleToInt32(value.doubleValue);
    throw cast_exception_Number();
}

bool NPVariantExt::getBool() const {
    if (!NPVARIANT_IS_BOOLEAN(*this)) throw cast_exception_Bool();
    return value.boolValue;
}

NPObject* NPVariantExt::getObject() const {
    if (!NPVARIANT_IS_OBJECT(*this)) throw cast_exception_Object();
    return value.objectValue;
}

void NPVariantExt::setString(const std::string& text) {
    auto length = static_cast<uint32_t>(text.size());
    // The bytes come from the browser's allocator because the browser frees them when the variant
    // is released. No terminating zero is written, so the length must travel with them. Empty text
    // may get a null pointer, which getString reads back as empty.
    auto* bytes = static_cast<NPUTF8*>(NPN_MemAlloc(length));
    if (!bytes && length != 0) throw out_of_memory();
    if (length != 0) std::memcpy(bytes, text.data(), length);
    STRINGN_TO_NPVARIANT(bytes, length, *this);
}
