/*
 * Stores pictures as premultiplied B, G, R, A bytes and converts at the edges. Callers pass and
 * receive plain, un-premultiplied colours, while the buffer itself holds the multiplied form. A
 * size that is not positive leaves the image empty, so every pixel access on it throws.
 */
#include "Image.h"

#include <stdexcept>

namespace kv::gfx {

Image::Image(int width, int height) {
    if (width <= 0 || height <= 0) return;
    m_width = width;
    m_height = height;
    m_pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
}

Rgba8 Image::pixelFromTop(int x, int row) const {
    if (x < 0 || row < 0 || x >= m_width || row >= m_height)
        throw std::out_of_range("pixel outside the image");
    const std::uint8_t* p = m_pixels.data() + (std::size_t(row) * m_width + x) * 4;
    std::uint8_t a = p[3];
    // Full transparency keeps no colour, and dividing by its alpha would be a division by zero.
    if (a == 0) return {0, 0, 0, 0};
    auto un = [a](std::uint8_t c) { return static_cast<std::uint8_t>((c * 255 + a / 2) / a); };
    return {un(p[2]), un(p[1]), un(p[0]), a};
}

void Image::setPixelFromTop(int x, int row, Rgba8 pixel) {
    if (x < 0 || row < 0 || x >= m_width || row >= m_height)
        throw std::out_of_range("pixel outside the image");
    std::uint8_t* p = m_pixels.data() + (std::size_t(row) * m_width + x) * 4;
    // Rounds to nearest. Red 200 at alpha 128 is stored as 100 and reads back as 199, so a round
    // trip can lose a step.
    auto pre = [&](std::uint8_t c) { return static_cast<std::uint8_t>((c * pixel.a + 127) / 255); };
    p[0] = pre(pixel.b);
    p[1] = pre(pixel.g);
    p[2] = pre(pixel.r);
    p[3] = pixel.a;
}

void Image::fill(Color color) {
    std::uint8_t a = toByte(color.alpha);
    std::uint8_t px[4] = {toByte(color.blue * color.alpha), toByte(color.green * color.alpha),
                          toByte(color.red * color.alpha), a};
    for (std::size_t i = 0; i < m_pixels.size(); i += 4) {
        m_pixels[i] = px[0];
        m_pixels[i + 1] = px[1];
        m_pixels[i + 2] = px[2];
        m_pixels[i + 3] = px[3];
    }
}

}  // namespace kv::gfx
