#pragma once
// Fills audio that never came (a lost packet, a late one) with sound made from what came before
// it, and joins the audio after it on smoothly: the receivers of both plug-ins play a lost packet
// through it instead of as a hole of silence.
//
// While good audio comes, its last pitch periods are kept. A missing stretch is filled with the
// last pitch period (found by the least mean difference over the last 20 ms) repeated, each repeat
// joined to the one before over a quarter period and the first one to the audio before it the
// same way; it fades out linearly and is silent 50 ms into the loss. The first good audio after it
// starts as a quarter period's overlap-add out of the repeat, so neither join steps.
//
// At 8 kHz it is spandsp's concealer; at other rates the same method, its lengths kept in time.
// Not thread-safe: it belongs to the one thread that plays its stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv::audiodev {

class Concealment {
  public:
    explicit Concealment(unsigned sampleRate);
    ~Concealment();
    Concealment(Concealment&&) noexcept;
    Concealment& operator=(Concealment&&) noexcept;

    // Audio that came, in the order it plays. The first good audio after a fill is blended into
    // the fill's sound in place.
    void good(int16_t* samples, size_t n);
    // n samples standing for audio that did not come.
    void fill(int16_t* samples, size_t n);
    // Forgets the audio seen: a fill is silence until good audio comes again, and that audio
    // starts as it came (there is no sound of a fill to blend it into).
    void reset();

    unsigned rate() const { return rate_; }
    // How far into a loss the fill still sounds: past it a fill is silence (samples).
    size_t length() const;
    // Samples filled since the last good audio.
    size_t missing() const { return missing_; }

  private:
    struct Own;
    struct Spandsp;
    unsigned rate_;
    size_t missing_ = 0;
    bool heard_ = false;  // good audio came since the start or the last reset
    std::unique_ptr<Own> own_;
    std::unique_ptr<Spandsp> spandsp_;
};

}  // namespace kv::audiodev
