// A bitmap in memory: 32-bit pixels, premultiplied alpha, bytes B, G, R, A (Cairo's native layout on
// this little-endian machine), rows stored from the top of the picture downward, no padding.
// A value type: one thread at a time per image, nothing shared between copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Color.h"
#include "Geometry.h"

namespace kv::gfx {

class Image {
  public:
    Image() = default;
    // A transparent image; a zero or negative size gives an empty image.
    Image(int width, int height);

    int width() const { return m_width; }
    int height() const { return m_height; }
    Size size() const { return {double(m_width), double(m_height)}; }
    bool isEmpty() const { return m_width == 0 || m_height == 0; }
    int stride() const { return m_width * 4; }

    std::uint8_t* data() { return m_pixels.data(); }
    const std::uint8_t* data() const { return m_pixels.data(); }
    std::size_t byteCount() const { return m_pixels.size(); }

    // The pixel in column x of the row `row` counted from the top, un-premultiplied.
    Rgba8 pixelFromTop(int x, int row) const;
    // The pixel at (x, y) with y counted from the bottom, as layers and windows count.
    Rgba8 pixelFromBottom(int x, int y) const { return pixelFromTop(x, m_height - 1 - y); }
    void setPixelFromTop(int x, int row, Rgba8 pixel);

    void fill(Color color);

  private:
    int m_width = 0;
    int m_height = 0;
    std::vector<std::uint8_t> m_pixels;
};

}  // namespace kv::gfx
