#pragma once
// Halving and doubling of the sample rate between the engine's 16 kHz and G.711's 8 kHz, with a
// windowed-sinc low-pass so that 4-8 kHz content does not fold back into the band.
#include <cstddef>
#include <cstdint>

namespace kv::mediakit::voice {

class Downsampler2 {
  public:
    // n input samples (even, at most 1920) give n / 2 output samples.
    void process(const int16_t* in, size_t n, int16_t* out);
    // The filter's whole state is its last inputs: two filters in the same state give the same
    // samples for the same input, so one can stand in for another.
    bool sameState(const Downsampler2& other) const;
    // Takes in n inputs as process() would, without making their output: for a block whose
    // output another filter in the same state has made.
    void skip(const int16_t* in, size_t n);

  private:
    static constexpr int kTaps = 32;
    float history_[kTaps - 1] = {};
};

class Upsampler2 {
  public:
    // n input samples (at most 960) give 2n output samples.
    void process(const int16_t* in, size_t n, int16_t* out);

  private:
    static constexpr int kTaps = 32;
    float history_[kTaps / 2 - 1] = {};
};

}  // namespace kv::mediakit::voice
