// The loss bench's pictures and the reading that judges what a receiver showed of them.
#pragma once

#include "video/TestPattern.h"
#include "video/VideoFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace kvbench {

// The sender's pictures: a texture with detail all over that pans a few pixels each picture, as a
// moving camera's does, under the test pattern's block code that carries the picture's number. A
// received picture is intact when the number reads and every 16x16 block outside the code is near
// the picture sent and nearer it than to the picture before. The pan is small, so a block of the
// picture before differs from the one sent by less than coding leaves: a decoder that hides a loss
// by showing what it had, or that builds a picture on a reference it lost, shows blocks that are
// the picture before's, and only the comparison with that picture tells them from coding's noise.
// Both receivers are judged by the same reading.
class Pictures {
  public:
    Pictures(unsigned width, unsigned height)
        : w_(width), h_(height), texture_(size_t(2 * width) * 2 * height) {
        for (unsigned y = 0; y < 2 * h_; ++y) {
            for (unsigned x = 0; x < 2 * w_; ++x) {
                const double v = 128 + 50 * std::sin(x * 0.19 + 3 * std::sin(y * 0.031)) +
                                 40 * std::sin(y * 0.23 + 2 * std::sin(x * 0.017)) +
                                 20 * std::sin((x + y) * 0.61);
                texture_[size_t(y) * 2 * w_ + x] = uint8_t(std::clamp(v, 16.0, 235.0));
            }
        }
    }

    unsigned width() const { return w_; }
    unsigned height() const { return h_; }

    // The picture numbered `n`, I420.
    void draw(uint32_t n, std::vector<uint8_t>& out) const {
        kv::mediakit::video::VideoFrame code;
        code.allocate(w_, h_);
        kv::mediakit::video::drawPattern(code, n, kTag);
        out.assign(size_t(w_) * h_ * 3 / 2, 128);
        for (unsigned y = 0; y < h_; ++y) {
            for (unsigned x = 0; x < w_; ++x) out[size_t(y) * w_ + x] = reference(n, x, y, code.y());
        }
    }

    // The number of an intact picture; nothing for a damaged one or one whose number does not read.
    std::optional<uint32_t> intact(const uint8_t* y) const {
        uint32_t n = 0;
        uint16_t tag = 0;
        if (!kv::mediakit::video::readPattern(y, w_, h_, n, tag) || tag != kTag) return std::nullopt;
        for (unsigned by = 0; by + 16 <= h_; by += 16) {
            for (unsigned bx = 0; bx + 16 <= w_; bx += 16) {
                if (by < kCodeRows && bx < kCodeColumns) continue;
                unsigned long sent = 0;
                unsigned long before = 0;
                for (unsigned dy = 0; dy < 16; ++dy) {
                    for (unsigned dx = 0; dx < 16; ++dx) {
                        const unsigned px = bx + dx, py = by + dy;
                        const int got = y[size_t(py) * w_ + px];
                        sent += unsigned(std::abs(got - int(reference(n, px, py, nullptr))));
                        before += unsigned(std::abs(got - int(reference(n - 1, px, py, nullptr))));
                    }
                }
                if (sent / 256 > kDamage || sent >= before) return std::nullopt;
            }
        }
        return n;
    }

  private:
    static constexpr uint16_t kTag = 0x4b56;
    static constexpr unsigned kCodeRows = 3 * kv::mediakit::video::kPatternCell,
                              kCodeColumns = 16 * kv::mediakit::video::kPatternCell;
    // A block whose mean difference from the picture sent is above this is damaged: coding alone
    // left up to 18 levels at 0% loss and at most 42 in the pictures whose number read under 3%
    // (CIF at 500 kbit/s, 720p at 3 Mbit/s); a block of the texture taken from elsewhere differs
    // by about half its range.
    static constexpr unsigned long kDamage = 48;

    uint8_t reference(uint32_t n, unsigned x, unsigned y, const uint8_t* code) const {
        if (code && y < kCodeRows && x < kCodeColumns) return code[size_t(y) * w_ + x];
        const unsigned dx = (n * 3) % w_, dy = (n * 2) % h_;
        return texture_[size_t(y + dy) * 2 * w_ + x + dx];
    }

    unsigned w_, h_;
    std::vector<uint8_t> texture_;
};

}  // namespace kvbench
