#pragma once

// Big-endian field access shared by the attribute and message codecs (private to this folder).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stunbytes {

using Bytes = std::vector<unsigned char>;

inline uint16_t Get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

inline uint32_t Get32(const Bytes& b, size_t at) {
    return (static_cast<uint32_t>(b[at]) << 24) | (static_cast<uint32_t>(b[at + 1]) << 16) |
           (static_cast<uint32_t>(b[at + 2]) << 8) | static_cast<uint32_t>(b[at + 3]);
}

inline uint16_t Get16(const unsigned char* b) {
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t Get32(const unsigned char* b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

inline void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}

inline void Put32(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v >> 24);
    b[at + 1] = static_cast<unsigned char>(v >> 16);
    b[at + 2] = static_cast<unsigned char>(v >> 8);
    b[at + 3] = static_cast<unsigned char>(v);
}

inline size_t Padded(size_t length) {
    return (length + 3) & ~static_cast<size_t>(3);
}

// A header for `type` with value length `length`, followed by `bodyBytes` zero bytes to be filled.
inline Bytes Header(uint16_t type, uint16_t length, size_t bodyBytes) {
    Bytes b(4 + bodyBytes, 0);
    Put16(b, 0, type);
    Put16(b, 2, length);
    return b;
}

}  // namespace stunbytes
