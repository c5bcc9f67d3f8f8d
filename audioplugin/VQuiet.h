// Where sound is quiet enough to skip, repeat or drop unheard: the playout moves its delay there and
// the speaker gives back the delay its ring made there. One threshold for both, so that what one
// takes for a pause the other does too.
#pragma once

#include <cstdint>

// A peak of about -36 dBFS: below speech, above a microphone's hiss.
inline constexpr int kQuietPeak = 512;

inline bool quietSample(int v) {
    return v <= kQuietPeak && v >= -kQuietPeak;
}

// 16-bit little-endian samples, as the local stream carries them.
inline bool quietPcm16(unsigned char const* bytes, unsigned long length) {
    for (unsigned long i = 0; i + 1 < length; i += 2)
        if (!quietSample(int16_t(uint16_t(bytes[i] | bytes[i + 1] << 8)))) return false;
    return true;
}
