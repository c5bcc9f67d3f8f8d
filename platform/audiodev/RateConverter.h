#pragma once
// Stateful sample-rate conversion of interleaved 16-bit audio with an anti-aliasing filter
// (speexdsp's resampler), for any pair of rates. Unlike the plain sample picking of the fixtures,
// a 44100 Hz source converted to 8000 Hz keeps nothing above 4 kHz that would fold back into the
// voice band.
//
// The converter pulls its input: fill() asks the input procedure for frames until the output is
// full or the procedure answers a non-zero status, which ends that fill and is handed back with the
// frames made so far. Input it was given but could not use yet stays inside for the next fill.
#include <cstdint>
#include <functional>
#include <vector>

struct SpeexResamplerState_;

namespace kv::audiodev {

class RateConverter {
  public:
    // Asked for `frames` frames; sets `data` to at most that many and `frames` to how many it gave.
    // The data need only stay valid until the procedure is called again or fill() returns.
    using InputProc = std::function<int32_t(uint32_t& frames, const int16_t*& data)>;

    // Throws std::invalid_argument for rates outside 1000..384000 or channels outside 1..8.
    RateConverter(uint32_t fromRate, uint32_t toRate, uint32_t channels, int quality = 8);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // Fills up to `frames` frames into `out`; `frames` leaves as the frames made. Answers 0 or the
    // input procedure's status.
    int32_t fill(const InputProc& input, int16_t* out, uint32_t& frames);
    // Forgets the filter history and any input held back (a new stream starts).
    void reset();

    uint32_t fromRate() const { return from_; }
    uint32_t toRate() const { return to_; }
    uint32_t channels() const { return channels_; }

  private:
    SpeexResamplerState_* state_ = nullptr;
    uint32_t from_;
    uint32_t to_;
    uint32_t channels_;
    std::vector<int16_t> pending_;  // input frames handed over but not consumed yet
    size_t pendingStart_ = 0;       // in samples
};

}  // namespace kv::audiodev
