#pragma once
// Tone measurement shared by the device tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::audiodev::testing {

// Amplitude/2 of the component at `hz` (Goertzel over the whole block).
inline double goertzel(const std::vector<int16_t>& s, double hz, int rate) {
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(s.size());
}

inline std::vector<int16_t> tone(double hz, double amplitude, int rate, size_t count) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
    return s;
}

}  // namespace kv::audiodev::testing
