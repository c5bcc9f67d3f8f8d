#include "I420Converter.h"

#include <libyuv/convert_argb.h>
#include <libyuv/row.h>

#include <algorithm>
#include <cstring>

namespace kv::gfx {
namespace {

bool fits(std::size_t i420Size, int width, int height, std::size_t argbCapacity) {
    if (width <= 0 || height <= 0) return false;
    return i420Size >= I420Converter::frameSize(width, height) &&
           argbCapacity >= std::size_t(width) * std::size_t(height) * 4;
}

bool usable(const I420Planes& planes, int width, int height, const std::uint8_t* argb) {
    return width > 0 && height > 0 && planes.y && planes.u && planes.v && argb;
}

std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// libyuv's stock BT.601 limited-range set takes 128/64 = 2.0 for blue's share of U where BT.601 and
// our arithmetic take 2.018: on strong blues and yellows it lands up to 3 below us (measured over
// every Y, U and V). Blue at 129/64, round(2.018 x 64), brings every colour within 1 of ours; the
// other coefficients stay libyuv's.
//
// The set is libyuv's "YVU" one (U and V exchanged) fed to its RGBA writer: RGBA there means the
// bytes A, B, G, R, and with the planes exchanged red and blue swap places, giving A, R, G, B.
struct FastPath {
    alignas(64) libyuv::YuvConstants constants;  // the row code reads it with aligned vector loads
    bool ready = false;
};

FastPath makeFastPath() {
    FastPath path{};
#if defined(__x86_64__) || defined(__i386__)
    std::memcpy(&path.constants, &libyuv::kYvuI601Constants, sizeof path.constants);
    // With the planes exchanged, the "to R" row pairs (V, U) and its odd bytes are blue's share of U.
    // Other values there mean a libyuv laid out otherwise: ours then stays.
    std::uint8_t* blue = path.constants.kUVToR;
    constexpr std::size_t kRow = sizeof path.constants.kUVToR;
    bool stock = true;
    for (std::size_t i = 0; i < kRow; i += 2) stock = stock && blue[i] == 0 && blue[i + 1] == 128;
    if (stock) {
        for (std::size_t i = 1; i < kRow; i += 2) blue[i] = 129;
        path.ready = true;
    }
#endif
    return path;
}

const FastPath& fastPath() {
    static const FastPath path = makeFastPath();
    return path;
}

}  // namespace

I420Planes I420Planes::packed(const std::uint8_t* frame, int width, int height) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const std::uint8_t* u = frame + std::size_t(width) * std::size_t(height);
    return {frame, u, u + std::size_t(cw) * std::size_t(ch), width, cw, cw};
}

std::size_t I420Converter::frameSize(int width, int height) {
    if (width <= 0 || height <= 0) return 0;
    std::size_t cw = std::size_t(width + 1) / 2, ch = std::size_t(height + 1) / 2;
    return std::size_t(width) * std::size_t(height) + 2 * cw * ch;
}

bool I420Converter::toArgb(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                           std::uint8_t* argb, std::size_t argbCapacity) {
    if (!i420 || !argb || !fits(i420Size, width, height, argbCapacity)) return false;
    return toArgb(I420Planes::packed(i420, width, height), width, height, argb, width * 4);
}

bool I420Converter::toArgb(const I420Planes& planes, int width, int height, std::uint8_t* argb,
                           int argbStride) {
    if (!usable(planes, width, height, argb)) return false;
    const FastPath& path = fastPath();
    if (!path.ready) return toArgbPortable(planes, width, height, argb, argbStride);
    return libyuv::I420ToRGBAMatrix(planes.y, planes.strideY, planes.v, planes.strideV, planes.u,
                                    planes.strideU, argb, argbStride, &path.constants, width, height) == 0;
}

bool I420Converter::toArgbPortable(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                                   std::uint8_t* argb, std::size_t argbCapacity) {
    if (!i420 || !argb || !fits(i420Size, width, height, argbCapacity)) return false;
    return toArgbPortable(I420Planes::packed(i420, width, height), width, height, argb, width * 4);
}

bool I420Converter::toArgbPortable(const I420Planes& planes, int width, int height, std::uint8_t* argb,
                                   int argbStride) {
    if (!usable(planes, width, height, argb)) return false;
    // BT.601 limited range in 16.16 fixed point: 1.164, 1.596, 0.813, 0.391, 2.018.
    constexpr int kY = 76284, kRV = 104595, kGV = 53281, kGU = 25625, kBU = 132252;
    for (int row = 0; row < height; ++row) {
        const std::uint8_t* ys = planes.y + std::ptrdiff_t(row) * planes.strideY;
        const std::uint8_t* us = planes.u + std::ptrdiff_t(row / 2) * planes.strideU;
        const std::uint8_t* vs = planes.v + std::ptrdiff_t(row / 2) * planes.strideV;
        std::uint8_t* out = argb + std::ptrdiff_t(row) * argbStride;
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
