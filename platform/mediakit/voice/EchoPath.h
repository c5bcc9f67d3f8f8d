#pragma once
// Whether the microphone carries the sound the speaker plays: an echo path.
//
// The echo canceller treats whatever the microphone hears while the far end talks as echo to be
// taken out, and a steady sound of the near end (a tone, music) is bent and filled with its
// comfort noise although nothing of the far end is in it. So the canceller's output is used only
// while an echo path is there, found from the magnitude-squared coherence of the played and the
// captured audio at some delay: an echo is the played sound through a linear path, coherent with
// it; a near-end sound is not, whatever its level and however steady it is. Not quite: two steady
// tones whose frequencies differ by a whole multiple of 100 Hz keep their phases from one 10 ms
// frame to the next just as an echo does, and count as one.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::mediakit::voice {

class EchoPathDetector {
  public:
    // Frames of 10 ms, 160 samples at 16 kHz.
    static constexpr int kFrame = 160;
    // Delays looked at beyond the one the devices report, in frames: the room and what the
    // devices do not account for, as far as the canceller's filter reaches.
    static constexpr int kSearch = 16;
    // The played audio kept for the devices' own delay, in frames.
    static constexpr int kHistory = 100 + kSearch;

    EchoPathDetector();

    // The audio going to the speaker, in the order it is played.
    void render(const int16_t* frame);
    // The microphone's frame, with the delay between a frame given to render() and its echo in
    // the microphone as the devices report it. Answers whether an echo path is there now.
    bool capture(const int16_t* frame, int delayMs);

    // The best coherence over the delays searched, 0..1, of the latest frame.
    double coherence() const { return best_; }
    int bestDelayMs() const { return bestLag_ * 10; }
    bool present() const { return present_; }

  private:
    static constexpr int kWindow = 512;
    static constexpr int kLowBin = 8;     // 250 Hz
    static constexpr int kHighBin = 128;  // 4 kHz
    static constexpr int kBins = kHighBin - kLowBin;
    using Complex = std::complex<float>;

    void spectrum(const int16_t* frame, float* tail, Complex* out);

    float window_[kWindow];
    std::vector<Complex> twiddles_;
    float renderTail_[kWindow] = {}, captureTail_[kWindow] = {};
    // Per played frame: its spectrum and the smoothed power of the played audio up to it.
    std::vector<Complex> played_;
    std::vector<float> playedPower_;
    int head_ = 0;
    std::vector<Complex> cross_;  // per delay searched and bin
    std::vector<float> capturedPower_;
    std::vector<float> playedLevel_;  // mean square of each played frame
    double best_ = 0.0;               // of the delays looked at in the latest frame
    int bestLag_ = 0;
    int warmUp_ = 0;
    int rendered_ = 0, captured_ = 0;  // frames taken, while the windows fill
    bool present_ = false;
    int quietFrames_ = 0;  // of far-end activity without coherence, while present
};

}  // namespace kv::mediakit::voice
