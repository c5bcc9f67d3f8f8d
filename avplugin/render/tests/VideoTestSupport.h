#pragma once

// I420 frames for the video tests, and a clock the main run loop's timers follow.

#include <chrono>
#include <cstdint>
#include <vector>

#include "MainRunLoop.h"

namespace quorvant::avcore::test {

struct Yuv {
    std::uint8_t y, u, v;
};
// BT.601 limited range.
constexpr Yuv kWhite{235, 128, 128}, kBlack{16, 128, 128}, kRed{81, 90, 240}, kGreen{145, 54, 34},
    kBlue{41, 240, 110};

inline std::vector<std::uint8_t> solidFrame(int w, int h, Yuv c) {
    std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<std::uint8_t> f(std::size_t(w) * h + 2 * cw * ch);
    std::fill(f.begin(), f.begin() + std::size_t(w) * h, c.y);
    std::fill(f.begin() + std::size_t(w) * h, f.begin() + std::size_t(w) * h + cw * ch, c.u);
    std::fill(f.begin() + std::size_t(w) * h + cw * ch, f.end(), c.v);
    return f;
}

// The main run loop's clock, moved by hand while it lives.
class ManualClock {
  public:
    ManualClock() {
        kv::appkit::MainRunLoop::main().setClock([this] { return m_now; });
    }
    ~ManualClock() { kv::appkit::MainRunLoop::main().setClock({}); }
    void advance(std::chrono::milliseconds by) { m_now += by; }

  private:
    kv::appkit::MainRunLoop::Clock::time_point m_now = kv::appkit::MainRunLoop::Clock::now();
};

}  // namespace quorvant::avcore::test
