// Integers in network order (RTP, RTCP, the big-endian sound formats) and in little-endian order
// (WAVE headers), read from and written to raw bytes.
#pragma once

#include <cstdint>

inline uint16_t be16(unsigned char const* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t be32(unsigned char const* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t le16(unsigned char const* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(unsigned char const* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

inline void putBE16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void putBE32(unsigned char* p, uint32_t v) {
    putBE16(p, v >> 16);
    putBE16(p + 2, v & 0xFFFF);
}
inline void putLE16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void putLE32(unsigned char* p, uint32_t v) {
    putLE16(p, v & 0xFFFF);
    putLE16(p + 2, v >> 16);
}
