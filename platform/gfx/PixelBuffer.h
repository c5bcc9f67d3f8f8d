// A picture in memory that someone else owns, described for upload as a texture: size, row stride
// and byte order. Nothing is copied or freed here.
#pragma once

#include <cstdint>

namespace kv::gfx {

enum class PixelFormat {
    ARGB32,  // bytes A, R, G, B per pixel (what the video layers hold)
    BGRA32,  // bytes B, G, R, A per pixel (Cairo's and Image's order on this machine)
};

class PixelBuffer {
  public:
    PixelBuffer(const std::uint8_t* data, int width, int height, int bytesPerRow, PixelFormat format)
        : m_data(data), m_width(width), m_height(height), m_stride(bytesPerRow), m_format(format) {}

    const std::uint8_t* data() const { return m_data; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    int bytesPerRow() const { return m_stride; }
    PixelFormat format() const { return m_format; }
    // Rows run from the top of the picture downward.
    bool isValid() const { return m_data && m_width > 0 && m_height > 0 && m_stride >= m_width * 4; }

  private:
    const std::uint8_t* m_data;
    int m_width;
    int m_height;
    int m_stride;
    PixelFormat m_format;
};

}  // namespace kv::gfx
