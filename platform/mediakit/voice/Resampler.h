#pragma once
// Halving and doubling of the sample rate between the engine's 16 kHz and G.711's 8 kHz, with a
// windowed-sinc low-pass so that 4-8 kHz content does not fold back into the band.
#include <cstddef>
#include <cstdint>
#include <vector>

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
    // The same for a mix that may still exceed 16 bits: n inputs (at most 960) add 2n samples
    // to `out`, unbounded. One filter should take one kind of input only.
    void addTo(const float* in, size_t n, float* out);
    // Puts the filter where n inputs ending in in[n - 1] would have left it: for a stream that
    // was carried at 8 kHz until now and goes on through this filter.
    void prime(const int16_t* in, size_t n);

    static constexpr size_t kHistory = 15;
    // The most inputs process() and addTo() take at once.
    static constexpr size_t kMaxIn = 960;

  private:
    static constexpr int kTaps = 32;
    // The history and then the block (at most kMaxIn of it), at the filter's gain, in `x` of
    // kHistory + kMaxIn; answers the block's length.
    template <class Sample>
    size_t stage(const Sample* in, size_t n, float* x) const;
    float history_[kHistory] = {};
};

// Doubles the rate of in[warm, n) into `out` (2 (n - warm) samples, replacing what it held): the
// first `warm` samples only bring a fresh filter where the audio before them would have left it,
// so that the start joins on.
void upsampleAudio(const int16_t* in, size_t n, size_t warm, std::vector<int16_t>& out);

}  // namespace kv::mediakit::voice
