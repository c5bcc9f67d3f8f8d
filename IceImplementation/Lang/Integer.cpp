/*
 * Converts integers to decimal text and back, and reads integer properties through the same
 * lenient parser.
 */
#include "Integer.h"

#include <limits>

#include "System.h"

int32_t Integer::ParseInt(const std::string& text) {
    std::string packed;
    packed.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\n' && c != '\t') packed += c;
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < packed.size() && (packed[pos] == '-' || packed[pos] == '+')) {
        negative = packed[pos] == '-';
        ++pos;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // The negative side reaches one further, so "-2147483648" parses exactly.
    const int64_t limit = negative ? kMax + 1 : kMax;
    int64_t value = 0;
    for (; pos < packed.size() && packed[pos] >= '0' && packed[pos] <= '9'; ++pos) {
        value = value * 10 + (packed[pos] - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits;
        // "99999999999" ends at 2147483647.
        if (value > limit) value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

std::string Integer::ToString(int32_t value) {
    return std::to_string(value);
}

std::string Integer::ToString(int64_t value) {
    return std::to_string(value);
}

int32_t Integer::GetInteger(const std::string& key, int32_t fallback) {
    std::string value = System::GetProperty(key);
    if (value.empty()) return fallback;
    // A non-empty value without leading digits gives 0, not `fallback`.
    return ParseInt(value);
}
