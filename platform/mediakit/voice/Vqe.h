#pragma once
// Voice quality: noise suppression, gain control and echo control on the 16 kHz microphone
// signal, through webrtc-audio-processing. Modes the library has no counterpart for are kept
// and reported back as set, and processed with the nearest thing the library has.
//
// Echo control runs in an instance of its own, ahead of noise suppression and gain control, and
// its output is taken only while the microphone is found to carry the played sound (see
// EchoPath.h): where there is no echo it passes the microphone on untouched. Noise suppression
// follows in an instance of its own, brought in gradually while it learns, then gain control.
#include "voice/EchoPath.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
}  // namespace webrtc

namespace kv::mediakit::voice {

struct EchoMetrics {
    int erl = 0, erle = 0, rerl = 0, aNlp = 0;
};

class Vqe {
  public:
    Vqe();
    ~Vqe();
    Vqe(const Vqe&) = delete;
    Vqe& operator=(const Vqe&) = delete;

    bool setNs(bool enable, int mode);
    void getNs(bool& enabled, int& mode);
    bool setAgc(bool enable, int mode);
    void getAgc(bool& enabled, int& mode);
    bool setEc(bool enable, int mode, int aesMode, int attenuation);
    void getEc(bool& enabled, int& mode, int& aesMode, int& attenuation);
    void setMetrics(bool enable);
    bool metricsOn();
    bool echoMetrics(EchoMetrics& out);
    // dBov of speech and noise floor on the sending side (microphone after processing).
    void txLevels(int& speech, int& noise);

    // Audio thread: one 10 ms frame of 160 samples each. A played frame is given before the
    // microphone's frames it may echo into, and the microphone's frame with the delay from a
    // frame given to analyzeRender() to its echo in the microphone: what the playout holds
    // that is not played yet plus what the capture holds that is not read yet.
    void analyzeRender(const int16_t* frame);
    void processCapture(int16_t* frame, int echoDelayMs);
    // Whether the echo canceller's output is in use, for the probe.
    bool echoPathFound();

  private:
    void apply();
    void suppressNoise(int16_t* frame);
    std::mutex mutex_;
    webrtc::AudioProcessing* echo_;        // echo control alone
    webrtc::AudioProcessing* suppressor_;  // noise suppression alone
    webrtc::AudioProcessing* apm_;         // gain control, level
    EchoPathDetector echoPath_;
    // Frames for the library, made once: each holds room for far more than 10 ms, all of it
    // cleared when one is made.
    std::unique_ptr<webrtc::AudioFrame> played_, cancelled_, captured_, suppressed_;
    // The microphone's latest samples, to mix with the suppressor's output while it comes in, and
    // the frames it has run since it was switched on.
    std::vector<int16_t> suppressionDelay_;
    int suppressionFrames_ = 0;
    bool cancelling_ = false;  // the echo canceller's output was used for the last frame
    bool ns_ = false, agc_ = false, ec_ = false, metrics_ = false;
    int nsMode_ = 1, agcMode_ = 1, ecMode_ = 1, aesMode_ = 0, attenuation_ = 28;
    int txSpeech_ = -127, txNoise_ = -127;
    float noiseFloor_ = 0.0f;
};

// Tracks speech level and noise floor of a signal in dBov, for the receive side.
class LevelMeter {
  public:
    void update(const int16_t* frame, size_t n);
    int speechDbov() const { return speech_; }
    int noiseDbov() const { return noise_; }
    // 0..9 as the speech output level, from the loudest sample of the recent frames.
    unsigned level() const { return level09_; }

  private:
    int speech_ = -127, noise_ = -127;
    float floor_ = 0.0f;
    int peakHold_ = 0;
    int peak_ = 0;
    unsigned level09_ = 0;
};

int dbov(double meanSquare);

}  // namespace kv::mediakit::voice
