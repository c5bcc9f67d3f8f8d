#include "video/TestPattern.h"

#include <chrono>
#include <cstring>

namespace kv::mediakit::video {

uint64_t steadyMicros() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint16_t patternTag(const std::string& source) {
    // FNV-1a folded to 16 bits: stable across processes, so a peer can compute the same tag.
    uint32_t h = 2166136261u;
    for (unsigned char c : source) {
        h ^= c;
        h *= 16777619u;
    }
    return uint16_t((h >> 16) ^ (h & 0xFFFF));
}

namespace {

void fillCell(VideoFrame& f, unsigned cx, unsigned cy, bool one) {
    const uint8_t luma = one ? 235 : 16;
    for (unsigned y = cy * kPatternCell; y < (cy + 1) * kPatternCell; ++y) {
        std::memset(f.y() + size_t(y) * f.width + cx * kPatternCell, luma, kPatternCell);
    }
}

}  // namespace

void drawPattern(VideoFrame& f, uint32_t counter, uint16_t tag) {
    const unsigned w = f.width, h = f.height;
    const unsigned bar = (counter * 4) % (w ? w : 1);
    for (unsigned y = 0; y < h; ++y) {
        uint8_t* row = f.y() + size_t(y) * w;
        for (unsigned x = 0; x < w; ++x) {
            const bool inBar = x >= bar && x < bar + w / 10;
            row[x] = inBar ? 200 : uint8_t(40 + (x * 120) / (w ? w : 1));
        }
    }
    const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (unsigned y = 0; y < ch; ++y) {
        for (unsigned x = 0; x < cw; ++x) {
            f.u()[size_t(y) * cw + x] = uint8_t(128 + ((y * 64) / (ch ? ch : 1)) - 32);
            f.v()[size_t(y) * cw + x] = uint8_t(128 + ((x * 64) / (cw ? cw : 1)) - 32);
        }
    }
    if (w < kPatternMinWidth || h < kPatternMinHeight) return;
    const uint16_t rows[3] = {uint16_t(counter & 0xFFFF), uint16_t(counter >> 16), tag};
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned bit = 0; bit < 16; ++bit) fillCell(f, bit, r, (rows[r] >> (15 - bit)) & 1);
    }
}

bool readPattern(const uint8_t* y, unsigned w, unsigned h, uint32_t& counter, uint16_t& tag) {
    if (w < kPatternMinWidth || h < kPatternMinHeight) return false;
    uint16_t rows[3] = {};
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned bit = 0; bit < 16; ++bit) {
            // The cell's middle, away from the edges that coding smears.
            unsigned sum = 0;
            for (unsigned dy = 3; dy < 5; ++dy) {
                for (unsigned dx = 3; dx < 5; ++dx) {
                    sum += y[size_t(r * kPatternCell + dy) * w + bit * kPatternCell + dx];
                }
            }
            if (sum / 4 > 125) rows[r] |= uint16_t(1u << (15 - bit));
        }
    }
    counter = uint32_t(rows[0]) | (uint32_t(rows[1]) << 16);
    tag = rows[2];
    return true;
}

}  // namespace kv::mediakit::video
