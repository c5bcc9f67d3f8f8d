// PNG files in and out (libpng). Reading is bounded: an image whose width, height or decoded size
// passes the limits is refused before its pixels are allocated, because images come from the page
// (a Base64 picture handed to the plug-in) as well as from the bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Image.h"

namespace kv::gfx {

struct ImageLimits {
    int maxWidth = 4096;
    int maxHeight = 4096;
    std::size_t maxBytes = 64u << 20;  // decoded pixels, 4 bytes each; also caps the file read
};

class PngCodec {
  public:
    // Any thread; no shared state. Failures (not a PNG, truncated or corrupt data, past the limits,
    // an unreadable file) are logged through GfxLog with `what` naming the source, and give nothing.
    static std::optional<Image> decode(std::span<const std::uint8_t> bytes, const ImageLimits& limits = {},
                                       const std::string& what = "image");
    static std::optional<Image> load(const std::string& path, const ImageLimits& limits = {});

    // 8-bit RGBA, not premultiplied. Empty on failure (logged).
    static std::vector<std::uint8_t> encode(const Image& image);
    // Writes through a temporary file beside the target, so a reader never sees half a picture.
    static bool write(const Image& image, const std::string& path);
};

}  // namespace kv::gfx
