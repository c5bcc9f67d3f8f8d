#include "voice/Vqe.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>

namespace kv::mediakit::voice {

int dbov(double meanSquare) {
    if (meanSquare <= 1e-3) return -127;
    const double db = 10.0 * std::log10(meanSquare / (32768.0 * 32768.0));
    return std::max(-127, std::min(0, int(std::lround(db))));
}

namespace {

// The devices report their buffers, not the driver's nor the room's share of the delay: the
// canceller's longer filter covers what they leave out.
webrtc::AudioProcessing* createEchoControl() {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    return webrtc::AudioProcessing::Create(config);
}

// Gain control in the mode set here. The library's default configuration runs its experimental
// gain control instead, which steers an analog microphone level that nobody applies and makes up
// for it with its digital gain, one decibel at a time over the first seconds: a tone carried
// steps in level there.
webrtc::AudioProcessing* createProcessing() {
    webrtc::Config config;
    config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
    return webrtc::AudioProcessing::Create(config);
}

// Noise suppression holds the sound back by this many samples at 16 kHz (its 256-point analysis
// over 160-sample frames): the microphone mixed with its output is delayed by as much.
constexpr int kSuppressionLatency = 96;
// Frames over which noise suppression comes in after it is switched on. Its first frames are a
// guess that swings while it learns what is noise (a steady sound is, to it, and drops by as much
// as its floor, 12 dB at the moderate level, in a fifth of a second), and its estimate steps again
// when its first long measure ends, two seconds on. Brought in over 20 s, a steady sound fades
// instead, and the learning swings are lost under the microphone itself. The engine lives as long
// as the plug-in, so this happens once, not in every call.
constexpr int kSuppressionFadeFrames = 2000;

}  // namespace

Vqe::Vqe()
    : echo_(createEchoControl()),
      suppressor_(createProcessing()),
      apm_(createProcessing()),
      played_(std::make_unique<webrtc::AudioFrame>()),
      cancelled_(std::make_unique<webrtc::AudioFrame>()),
      captured_(std::make_unique<webrtc::AudioFrame>()),
      suppressed_(std::make_unique<webrtc::AudioFrame>()),
      suppressionDelay_(kSuppressionLatency, 0) {
    echo_->Initialize();
    suppressor_->Initialize();
    apm_->Initialize();
    apply();
}

Vqe::~Vqe() {
    delete echo_;
    delete suppressor_;
    delete apm_;
}

void Vqe::apply() {
    using AP = webrtc::AudioProcessing;
    // Noise suppression: conference and default use the moderate level; 3..6 pick the level.
    static const webrtc::NoiseSuppression::Level nsLevels[] = {
        webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kModerate,
        webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kLow,
        webrtc::NoiseSuppression::kModerate, webrtc::NoiseSuppression::kHigh,
        webrtc::NoiseSuppression::kVeryHigh};
    suppressor_->noise_suppression()->set_level(nsLevels[std::clamp(nsMode_, 0, 6)]);
    suppressor_->noise_suppression()->Enable(ns_);

    apm_->gain_control()->set_mode(agcMode_ == 4 ? webrtc::GainControl::kFixedDigital
                                                 : webrtc::GainControl::kAdaptiveDigital);
    apm_->gain_control()->Enable(agc_);

    // A canceller switched off and on again starts from nothing and lets the echo through until it
    // has found the path again: each is switched only when whether it runs changes, not whenever a
    // setting is made (statistics started for a leg, a switch set again as it was).
    const bool mobile = ec_ && ecMode_ == 5;
    if (!ec_ || mobile) echo_->echo_cancellation()->Enable(false);
    if (!mobile) echo_->echo_control_mobile()->Enable(false);
    if (ec_ && !mobile) {
        static const webrtc::EchoCancellation::SuppressionLevel aes[] = {
            webrtc::EchoCancellation::kModerateSuppression, webrtc::EchoCancellation::kModerateSuppression,
            webrtc::EchoCancellation::kHighSuppression,     webrtc::EchoCancellation::kHighSuppression,
            webrtc::EchoCancellation::kLowSuppression,      webrtc::EchoCancellation::kHighSuppression,
            webrtc::EchoCancellation::kHighSuppression};
        echo_->echo_cancellation()->set_suppression_level(
            ecMode_ == 4 ? aes[std::clamp(aesMode_, 0, 6)] : webrtc::EchoCancellation::kModerateSuppression);
        echo_->echo_cancellation()->enable_metrics(metrics_);
        echo_->echo_cancellation()->Enable(true);
    } else if (mobile) {
        echo_->echo_control_mobile()->Enable(true);
    }
    apm_->level_estimator()->Enable(true);
    (void)sizeof(AP);
}

bool Vqe::setNs(bool enable, int mode) {
    if (mode < 0 || mode > 6) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (enable && !ns_) {
        // Switched on, it starts learning anew (the library initialises it), and comes in again.
        suppressionFrames_ = 0;
        std::fill(suppressionDelay_.begin(), suppressionDelay_.end(), int16_t(0));
    }
    ns_ = enable;
    if (mode != 0) nsMode_ = mode;
    apply();
    return true;
}

void Vqe::getNs(bool& enabled, int& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled = ns_;
    mode = nsMode_;
}

bool Vqe::setAgc(bool enable, int mode) {
    if (mode < 0 || mode > 4) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    agc_ = enable;
    if (mode != 0) agcMode_ = mode;
    apply();
    return true;
}

void Vqe::getAgc(bool& enabled, int& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled = agc_;
    mode = agcMode_;
}

bool Vqe::setEc(bool enable, int mode, int aesMode, int attenuation) {
    if (mode < 0 || mode > 5 || aesMode < 0 || aesMode > 6 || attenuation < 0 || attenuation > 32)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ec_ = enable;
    if (mode != 0) ecMode_ = mode;
    aesMode_ = aesMode;
    attenuation_ = attenuation;
    apply();
    return true;
}

void Vqe::getEc(bool& enabled, int& mode, int& aesMode, int& attenuation) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled = ec_;
    mode = ecMode_;
    aesMode = aesMode_;
    attenuation = attenuation_;
}

void Vqe::setMetrics(bool enable) {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_ = enable;
    apply();
}

bool Vqe::metricsOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metrics_;
}

bool Vqe::echoMetrics(EchoMetrics& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!metrics_ || !ec_ || ecMode_ == 5) return false;
    webrtc::EchoCancellation::Metrics m{};
    if (echo_->echo_cancellation()->GetMetrics(&m) != 0) return false;
    out.erl = m.echo_return_loss.average;
    out.erle = m.echo_return_loss_enhancement.average;
    out.rerl = m.residual_echo_return_loss.average;
    out.aNlp = m.a_nlp.average;
    return true;
}

void Vqe::txLevels(int& speech, int& noise) {
    std::lock_guard<std::mutex> lock(mutex_);
    speech = txSpeech_;
    noise = txNoise_;
}

namespace {

webrtc::AudioFrame& load(webrtc::AudioFrame& f, const int16_t* samples) {
    f.sample_rate_hz_ = 16000;
    f.num_channels_ = 1;
    f.samples_per_channel_ = 160;
    std::copy(samples, samples + 160, f.data_);
    return f;
}

}  // namespace

void Vqe::analyzeRender(const int16_t* frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ec_) {
        echo_->ProcessReverseStream(&load(*played_, frame));
        echoPath_.render(frame);
    }
    // Gain control listens to the far end too, so as not to take its echo for the talker.
    apm_->ProcessReverseStream(&load(*played_, frame));
}

void Vqe::processCapture(int16_t* frame, int echoDelayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ec_) {
        // The canceller runs on every frame, so that it has followed the echo path by the time
        // one shows; its output replaces the microphone only while there is one.
        webrtc::AudioFrame& cancelled = load(*cancelled_, frame);
        echo_->set_stream_delay_ms(std::max(0, echoDelayMs));
        const bool ok = echo_->ProcessStream(&cancelled) == 0;
        const bool use = ok && echoPath_.capture(frame, echoDelayMs);
        if (use || cancelling_) {
            // A change between the two goes over one frame, without a step.
            for (int i = 0; i < 160; ++i) {
                const float w = use == cancelling_ ? 1.0f : float(i + 1) / 160.0f;
                const float to = use ? float(cancelled.data_[i]) : float(frame[i]);
                const float from = use ? float(frame[i]) : float(cancelled.data_[i]);
                frame[i] = int16_t(std::lround(w * to + (1.0f - w) * from));
            }
        }
        cancelling_ = use;
    } else {
        cancelling_ = false;
    }
    if (ns_) suppressNoise(frame);
    webrtc::AudioFrame& f = load(*captured_, frame);
    if (apm_->ProcessStream(&f) == 0) std::copy(f.data_, f.data_ + 160, frame);
    double ms = 0;
    for (int i = 0; i < 160; ++i) ms += double(frame[i]) * frame[i];
    ms /= 160.0;
    txSpeech_ = -apm_->level_estimator()->RMS();
    noiseFloor_ = noiseFloor_ == 0.0f ? float(ms) : std::min(float(ms), noiseFloor_ * 1.02f + 1.0f);
    txNoise_ = dbov(noiseFloor_);
}

void Vqe::suppressNoise(int16_t* frame) {
    // The microphone as it was kSuppressionLatency samples ago, in step with the suppressor's output.
    int16_t dry[160];
    const auto held = suppressionDelay_.begin();
    std::copy(held, held + kSuppressionLatency, dry);
    std::copy(frame, frame + 160 - kSuppressionLatency, dry + kSuppressionLatency);
    std::copy(frame + 160 - kSuppressionLatency, frame + 160, held);
    webrtc::AudioFrame& f = load(*suppressed_, frame);
    const int16_t* wet = suppressor_->ProcessStream(&f) == 0 ? f.data_ : dry;
    if (suppressionFrames_ >= kSuppressionFadeFrames) {
        std::copy(wet, wet + 160, frame);
        return;
    }
    const float total = float(kSuppressionFadeFrames) * 160.0f;
    for (int i = 0; i < 160; ++i) {
        const float w = float(suppressionFrames_ * 160 + i + 1) / total;
        frame[i] = int16_t(std::lround(w * float(wet[i]) + (1.0f - w) * float(dry[i])));
    }
    ++suppressionFrames_;
}

bool Vqe::echoPathFound() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelling_;
}

void LevelMeter::update(const int16_t* frame, size_t n) {
    // Squares of 16-bit samples sum exactly in 64 bits; the double they become is the one a
    // running double sum would give, and the loop vectorises.
    int64_t sum = 0;
    int peak = 0;
    for (size_t i = 0; i < n; ++i) {
        const int v = frame[i];
        sum += int64_t(v * v);
        peak = std::max(peak, v < 0 ? -v : v);
    }
    double ms = double(sum);
    ms /= double(n ? n : 1);
    const int d = dbov(ms);
    if (d > -60) speech_ = speech_ == -127 ? d : (speech_ * 7 + d) / 8;
    floor_ = floor_ == 0.0f ? float(ms) : std::min(float(ms), floor_ * 1.02f + 1.0f);
    noise_ = dbov(floor_);
    // Hold the peak for a few frames so that a reader polling now and then sees speech.
    if (peak > peak_ || ++peakHold_ > 10) {
        peak_ = peak;
        peakHold_ = 0;
    }
    static const int steps[] = {0, 1000, 2000, 3300, 5000, 7000, 10000, 14000, 20000, 28000};
    unsigned lvl = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (peak_ >= steps[i]) lvl = i;
    }
    level09_ = lvl;
}

}  // namespace kv::mediakit::voice
