#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Process-wide string properties, the millisecond wall clock and byte-array helpers.
class System {
  public:
    System() = delete;

    static std::string GetProperty(const std::string& key, const std::string& fallback);
    static std::string GetProperty(const std::string& key);
    // Both return the previous value, or "" when there was none.
    static std::string SetProperty(const std::string& key, const std::string& value);
    static std::string ClearProperty(const std::string& key);

    // Milliseconds since 1970.
    static int64_t CurrentTimeMillis();

    static bool ArrayEquals(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);
    // The ranges may overlap; the caller guarantees that both lie inside the vectors.
    static void ArrayCopy(const std::vector<unsigned char>& source, int sourcePos,
                          std::vector<unsigned char>& destination, int destinationPos, int length);

    [[noreturn]] static void Exit(int32_t status);
};
