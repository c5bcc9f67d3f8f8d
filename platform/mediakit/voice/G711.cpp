#include "voice/G711.h"

#include <bit>

namespace kv::mediakit::voice {
namespace {

constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 32635;

struct Tables {
    int16_t ulaw[256];
    int16_t alaw[256];
    Tables() {
        for (int i = 0; i < 256; ++i) {
            int u = ~i & 0xff;
            int t = ((u & 0x0f) << 3) + kUlawBias;
            t <<= (u & 0x70) >> 4;
            ulaw[i] = int16_t((u & 0x80) ? (kUlawBias - t) : (t - kUlawBias));

            int a = i ^ 0x55;
            int v = (a & 0x0f) << 4;
            const int seg = (a & 0x70) >> 4;
            if (seg == 0) {
                v += 8;
            } else {
                v = (v + 0x108) << (seg - 1);
            }
            alaw[i] = int16_t((a & 0x80) ? v : -v);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

uint8_t linearToUlaw(int16_t pcm) {
    int v = pcm;
    const int sign = v < 0 ? 0x80 : 0;
    if (v < 0) v = -v;
    if (v > kUlawClip) v = kUlawClip;
    v += kUlawBias;
    // The segment is the highest set bit of the biased magnitude (132..32767), counted from bit 7.
    const int exponent = int(std::bit_width(unsigned(v))) - 8;
    const int mantissa = (v >> (exponent + 3)) & 0x0f;
    return uint8_t(~(sign | (exponent << 4) | mantissa));
}

int16_t ulawToLinear(uint8_t code) {
    return tables().ulaw[code];
}

uint8_t linearToAlaw(int16_t pcm) {
    int v = pcm;
    int mask = 0xd5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    v >>= 3;  // 13-bit magnitude
    // Segments end at 0x1f, 0x3f, .. 0xfff: past the first, the segment is the highest set bit
    // counted from bit 5. A 13-bit magnitude never passes the last one.
    const int seg = v > 0x1f ? int(std::bit_width(unsigned(v))) - 5 : 0;
    int code = seg << 4;
    code |= seg < 2 ? (v >> 1) & 0x0f : (v >> seg) & 0x0f;
    return uint8_t(code ^ mask);
}

int16_t alawToLinear(uint8_t code) {
    return tables().alaw[code];
}

void encodeUlaw(const int16_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = linearToUlaw(in[i]);
}
void decodeUlaw(const uint8_t* in, size_t n, int16_t* out) {
    const auto& t = tables();
    for (size_t i = 0; i < n; ++i) out[i] = t.ulaw[in[i]];
}
void encodeAlaw(const int16_t* in, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = linearToAlaw(in[i]);
}
void decodeAlaw(const uint8_t* in, size_t n, int16_t* out) {
    const auto& t = tables();
    for (size_t i = 0; i < n; ++i) out[i] = t.alaw[in[i]];
}

}  // namespace kv::mediakit::voice
