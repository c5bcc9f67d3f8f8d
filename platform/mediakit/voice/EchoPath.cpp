#include "voice/EchoPath.h"

#include <algorithm>
#include <cmath>

namespace kv::mediakit::voice {
namespace {

// Smoothing of the spectra, per frame: about a second.
constexpr float kSmooth = 0.99f;
// Mean coherence over the bins the far end sounds in that shows an echo path, and below which
// a path found before counts as gone. Unrelated sounds stay near 0.01 (a steady tone) to 0.1
// (speech against speech); an echo, even 25 dB under a near-end tone, gives 0.5 and more.
constexpr double kFound = 0.3;
constexpr double kGone = 0.1;
// Far-end activity without coherence after which a path found before counts as gone: a talk
// at both ends at once lowers the coherence for a while without the path having changed.
constexpr int kGoneFrames = 1000;
// Bins the far end must sound in for a measure: a tone on a bin's centre sounds in three.
constexpr int kMinBins = 3;
// The spectra need this many frames before the coherence means anything.
constexpr int kWarmUpFrames = 100;
// A played frame quieter than this (mean square, full scale 1) is no far-end activity: -60 dBFS.
constexpr float kActive = 1e-6f;
// A bin of the played audio below this smoothed power takes no part in the mean, and a bin of
// the captured audio counts as if it had this much more: about white noise at -83 dBFS, 18 dB
// over the last bit. A sound at the last bit, such as the rounding of a generated tone, repeats
// itself from frame to frame and would look coherent with anything else that does.
constexpr float kBinFloor = 1e-6f;

void fft(std::complex<float>* x, int n, const std::vector<std::complex<float>>& twiddles) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int step = n / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < len / 2; ++k) {
                const std::complex<float> t = x[i + k + len / 2] * twiddles[size_t(k * step)];
                x[i + k + len / 2] = x[i + k] - t;
                x[i + k] += t;
            }
        }
    }
}

}  // namespace

EchoPathDetector::EchoPathDetector()
    : twiddles_(kWindow / 2),
      played_(size_t(kHistory) * kBins),
      playedPower_(size_t(kHistory) * kBins, 0.0f),
      cross_(size_t(kHistory) * kBins),
      capturedPower_(kBins, 0.0f),
      playedLevel_(kHistory, 0.0f) {
    for (int i = 0; i < kWindow; ++i)
        window_[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * (i + 0.5) / kWindow));
    for (int k = 0; k < kWindow / 2; ++k)
        twiddles_[size_t(k)] = std::polar(1.0f, float(-2.0 * M_PI * k / kWindow));
}

void EchoPathDetector::spectrum(const int16_t* frame, float* tail, Complex* out) {
    std::copy(tail + kFrame, tail + kWindow, tail);
    for (int i = 0; i < kFrame; ++i) tail[kWindow - kFrame + i] = float(frame[i]) / 32768.0f;
    Complex x[kWindow];
    for (int i = 0; i < kWindow; ++i) x[i] = tail[i] * window_[i];
    fft(x, kWindow, twiddles_);
    std::copy(x + kLowBin, x + kHighBin, out);
}

void EchoPathDetector::render(const int16_t* frame) {
    const int previous = head_;
    head_ = (head_ + 1) % kHistory;
    Complex* x = &played_[size_t(head_) * kBins];
    spectrum(frame, renderTail_, x);
    float* power = &playedPower_[size_t(head_) * kBins];
    const float* before = &playedPower_[size_t(previous) * kBins];
    // Until the window is full its spectrum is that of a step out of nothing: left out.
    if (rendered_ < kWindow / kFrame + 1) {
        ++rendered_;
        std::fill(x, x + kBins, Complex{});
    }
    for (int k = 0; k < kBins; ++k) power[k] = kSmooth * before[k] + (1.0f - kSmooth) * std::norm(x[k]);
    double sum = 0.0;
    for (int i = 0; i < kFrame; ++i) sum += double(frame[i]) * frame[i];
    playedLevel_[size_t(head_)] = float(sum / kFrame / (32768.0 * 32768.0));
}

bool EchoPathDetector::capture(const int16_t* frame, int delayMs) {
    Complex y[kBins];
    spectrum(frame, captureTail_, y);
    if (captured_ < kWindow / kFrame + 1) {
        ++captured_;
        std::fill(y, y + kBins, Complex{});
    }
    for (int k = 0; k < kBins; ++k)
        capturedPower_[size_t(k)] = kSmooth * capturedPower_[size_t(k)] + (1.0f - kSmooth) * std::norm(y[k]);
    // The echo of a played frame cannot come before the devices' delay; a frame or two earlier
    // is looked at all the same, for the reported delay rounds.
    const int base = std::clamp(delayMs / 10 - 2, 0, kHistory - kSearch);
    best_ = 0.0;
    for (int lag = base; lag < base + kSearch; ++lag) {
        const int slot = (head_ + kHistory - lag) % kHistory;
        const Complex* x = &played_[size_t(slot) * kBins];
        const float* px = &playedPower_[size_t(slot) * kBins];
        Complex* s = &cross_[size_t(lag) * kBins];
        float sum = 0.0f;
        int bins = 0;
        for (int k = 0; k < kBins; ++k) {
            s[k] = kSmooth * s[k] + (1.0f - kSmooth) * x[k] * std::conj(y[k]);
            if (px[k] < kBinFloor) continue;
            ++bins;
            sum += std::norm(s[k]) / (px[k] * (capturedPower_[size_t(k)] + kBinFloor));
        }
        const double score = bins >= kMinBins ? double(sum) / bins : 0.0;
        if (score > best_) {
            best_ = score;
            bestLag_ = lag;
        }
    }
    if (warmUp_ < kWarmUpFrames) {
        ++warmUp_;
        return present_;
    }
    const bool farActive = playedLevel_[size_t((head_ + kHistory - bestLag_) % kHistory)] > kActive;
    if (best_ >= kFound) {
        present_ = true;
        quietFrames_ = 0;
    } else if (present_ && farActive && best_ < kGone && ++quietFrames_ >= kGoneFrames) {
        present_ = false;
    } else if (best_ >= kGone) {
        quietFrames_ = 0;
    }
    return present_;
}

}  // namespace kv::mediakit::voice
