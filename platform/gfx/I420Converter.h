// Decoded video frames (I420: a luma plane of width x height bytes, then the U and V planes of
// ((width + 1) / 2) x ((height + 1) / 2) bytes each) into the 32-bit pixels the video layers hold:
// bytes A, R, G, B with alpha 255, rows from the top, width x 4 bytes per row. Colours follow ITU-R
// BT.601 for limited-range video (luma 16 to 235).
//
// Threads: any; nothing is shared. Nothing is allocated per frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::gfx {

// One picture's planes where they lie: a packed frame, or a decoder's planes with padded rows.
struct I420Planes {
    const std::uint8_t* y;
    const std::uint8_t* u;
    const std::uint8_t* v;
    int strideY, strideU, strideV;

    // The planes of a packed frame of that size (see frameSize).
    static I420Planes packed(const std::uint8_t* frame, int width, int height);
};

class I420Converter {
  public:
    // Bytes of an I420 frame of that size.
    static std::size_t frameSize(int width, int height);

    // The conversion the video layers use (libyuv's row code). Answers false and writes nothing for
    // a zero or negative size, or when the source holds less than a frame or the target less than
    // width x height x 4 bytes. Every component is within 1 of toArgbPortable's.
    static bool toArgb(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                       std::uint8_t* argb, std::size_t argbCapacity);
    // The same from planes with strides into rows of `argbStride` bytes; the caller vouches for the
    // sizes. False, and nothing written, for a zero or negative size or a missing plane.
    static bool toArgb(const I420Planes& planes, int width, int height, std::uint8_t* argb, int argbStride);

    // The same conversion in plain fixed-point arithmetic: the yardstick the fast one is measured
    // against, and what runs where libyuv's row code cannot be given our coefficients.
    static bool toArgbPortable(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                               std::uint8_t* argb, std::size_t argbCapacity);
    static bool toArgbPortable(const I420Planes& planes, int width, int height, std::uint8_t* argb,
                               int argbStride);
};

}  // namespace kv::gfx
