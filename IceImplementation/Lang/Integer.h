#pragma once

#include <cstdint>
#include <string>

class Integer {
  public:
    Integer() = delete;

    // Blanks, tabs and line feeds anywhere are ignored; then an optional sign and the leading digits.
    // No digits gives 0; a value beyond 32 bits saturates.
    static int32_t ParseInt(const std::string& text);
    static std::string ToString(int32_t value);
    static std::string ToString(int64_t value);
    // ParseInt of the property, or `fallback` when it is unset or empty.
    static int32_t GetInteger(const std::string& key, int32_t fallback);
};
