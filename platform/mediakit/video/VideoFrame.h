#pragma once
// One I420 picture as the engine passes it between capture, codecs, mix and renderers.
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::mediakit::video {

struct VideoFrame {
    unsigned width = 0;
    unsigned height = 0;
    uint32_t rtpTimestamp = 0;   // 90 kHz
    uint64_t captureTimeUs = 0;  // steady clock of the capturing process
    std::vector<uint8_t> data;   // Y, then U, then V

    static size_t sizeFor(unsigned w, unsigned h) {
        return size_t(w) * h + 2 * (size_t((w + 1) / 2) * ((h + 1) / 2));
    }
    void allocate(unsigned w, unsigned h) {
        width = w;
        height = h;
        data.assign(sizeFor(w, h), 0);
    }
    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + size_t(width) * height; }
    uint8_t* v() { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + size_t(width) * height; }
    const uint8_t* v() const { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
};

using FramePtr = std::shared_ptr<const VideoFrame>;

uint64_t steadyMicros();

}  // namespace kv::mediakit::video
