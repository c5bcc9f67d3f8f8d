// Any bytes as a PNG picture under the limits a page's picture gets: refused cleanly or decoded
// into an image of the size its header gives.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "GfxLog.h"
#include "PngCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        kv::gfx::GfxLog::setSink([](kv::gfx::LogLevel, const std::string&) {});
        return true;
    }();
    (void)quiet;
    kv::gfx::ImageLimits limits;
    limits.maxWidth = 1024;
    limits.maxHeight = 1024;
    limits.maxBytes = 4u << 20;
    auto image = kv::gfx::PngCodec::decode(std::span<const std::uint8_t>(data, size), limits, "fuzz");
    if (image) {
        if (image->width() > limits.maxWidth || image->height() > limits.maxHeight ||
            image->byteCount() > limits.maxBytes)
            std::abort();
        // Every pixel is readable and premultiplied: no colour above its alpha.
        for (std::size_t i = 0; i + 3 < image->byteCount(); i += 4) {
            const std::uint8_t* p = image->data() + i;
            if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) std::abort();
        }
    }
    return 0;
}
