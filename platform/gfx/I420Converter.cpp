#include "I420Converter.h"

#include <libyuv/convert_argb.h>

#include <algorithm>

namespace kv::gfx {
namespace {

bool fits(std::size_t i420Size, int width, int height, std::size_t argbCapacity) {
    if (width <= 0 || height <= 0) return false;
    return i420Size >= I420Converter::frameSize(width, height) &&
           argbCapacity >= std::size_t(width) * std::size_t(height) * 4;
}

std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

std::size_t I420Converter::frameSize(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    std::size_t cw = std::size_t(width + 1) / 2, ch = std::size_t(height + 1) / 2;
    return std::size_t(width) * std::size_t(height) + 2 * cw * ch;
}

bool I420Converter::toArgb(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                           std::uint8_t* argb, std::size_t argbCapacity) {
    if (!i420 || !argb || !fits(i420Size, width, height, argbCapacity)) return false;
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::uint8_t* y = i420;
    const std::uint8_t* u = y + std::size_t(width) * std::size_t(height);
    const std::uint8_t* v = u + std::size_t(cw) * std::size_t(ch);
    // libyuv names formats by their order in a little-endian word: its "BGRA" is the bytes A, R, G, B.
    return libyuv::I420ToBGRA(y, width, u, cw, v, cw, argb, width * 4, width, height) == 0;
}

bool I420Converter::toArgbPortable(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                                   std::uint8_t* argb, std::size_t argbCapacity) {
    if (!i420 || !argb || !fits(i420Size, width, height, argbCapacity)) return false;
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::uint8_t* yPlane = i420;
    const std::uint8_t* uPlane = yPlane + std::size_t(width) * std::size_t(height);
    const std::uint8_t* vPlane = uPlane + std::size_t(cw) * std::size_t(ch);
    // BT.601 limited range in 16.16 fixed point: 1.164, 1.596, 0.813, 0.391, 2.018.
    constexpr int kY = 76284, kRV = 104595, kGV = 53281, kGU = 25625, kBU = 132252;
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* ys = yPlane + std::size_t(row) * std::size_t(width);
        const std::uint8_t* us = uPlane + std::size_t(row / 2) * std::size_t(cw);
        const std::uint8_t* vs = vPlane + std::size_t(row / 2) * std::size_t(cw);
        std::uint8_t* out = argb + std::size_t(row) * std::size_t(width) * 4;
        for (int x = 0; x < width; ++x, out += 4) {
            int yy = (ys[x] - 16) * kY + (1 << 15);
            int uu = us[x / 2] - 128, vv = vs[x / 2] - 128;
            out[0] = 255;
            out[1] = clampByte((yy + kRV * vv) >> 16);
            out[2] = clampByte((yy - kGV * vv - kGU * uu) >> 16);
            out[3] = clampByte((yy + kBU * uu) >> 16);
        }
    }
    return true;
}

}  // namespace kv::gfx
