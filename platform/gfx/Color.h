// A colour in the generic RGB space: components and alpha from 0 to 1, not premultiplied.
#pragma once

#include <algorithm>
#include <cstdint>

namespace kv::gfx {

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color rgb255(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
    friend bool operator==(const Color&, const Color&) = default;
};

// One pixel as 8-bit components, not premultiplied.
struct Rgba8 {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

inline std::uint8_t toByte(double component) {
    return static_cast<std::uint8_t>(std::clamp(component, 0.0, 1.0) * 255.0 + 0.5);
}

}  // namespace kv::gfx
