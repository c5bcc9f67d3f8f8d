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

class I420Converter {
  public:
    // Bytes of an I420 frame of that size.
    static std::size_t frameSize(int width, int height);

    // The fast conversion (libyuv). Answers false and writes nothing for a zero or negative size, or
    // when the source holds less than a frame or the target less than width x height x 4 bytes.
    static bool toArgb(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                       std::uint8_t* argb, std::size_t argbCapacity);

    // The same conversion in plain fixed-point arithmetic: the yardstick the fast one is measured
    // against, and a fallback where libyuv is not wanted. Results agree within 3 per component
    // (libyuv rounds its coefficients more coarsely).
    static bool toArgbPortable(const std::uint8_t* i420, std::size_t i420Size, int width, int height,
                               std::uint8_t* argb, std::size_t argbCapacity);
};

}  // namespace kv::gfx
