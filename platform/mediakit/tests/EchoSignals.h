#pragma once
// Sounds for judging echo control: a talker and a steady tone as the far end's sound (played
// through the engine's local files), and the measure of noise and distortion beside a tone.
#include "GIPSVoiceEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvtest::echo {

constexpr int kRate = 16000;

// Talk-like sound, made as it plays: a glottal pulse train at a gliding pitch through three
// vowel formants, syllables of 120..320 ms and pauses between words. Deterministic.
class VoicedStream : public InStream {
  public:
    explicit VoicedStream(double amplitude) : amplitude_(amplitude) {}
    int Read(void* buf, int len) override {
        auto* out = static_cast<uint8_t*>(buf);
        const int n = len / 2;
        for (int i = 0; i < n; ++i) {
            const int16_t s = next();
            out[2 * i] = uint8_t(s);
            out[2 * i + 1] = uint8_t(uint16_t(s) >> 8);
        }
        return 2 * n;
    }
    int Rewind() override { return 0; }

  private:
    double random() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return double(seed_ >> 8) / double(1u << 24);
    }
    void nextSyllable() {
        static const double vowels[5][3] = {
            {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}};
        const int v = std::min(4, int(random() * 5));
        std::copy(vowels[v], vowels[v] + 3, formant_);
        syllable_ = left_ = int((0.12 + 0.2 * random()) * kRate);
        if (random() < 0.25) pause_ = int((0.1 + 0.5 * random()) * kRate);
    }
    int16_t next() {
        t_ += 1.0 / kRate;
        if (pause_ > 0) {
            --pause_;
            return int16_t(std::lround((random() - 0.5) * 20));
        }
        if (left_ <= 0) {
            nextSyllable();
            if (pause_ > 0) return next();
        }
        const double pos = 1.0 - double(left_) / syllable_;
        --left_;
        const double pitch = 110 + 40 * std::sin(2 * M_PI * 0.3 * t_) + 30 * pos;
        phase_ += pitch / kRate;
        double source = (random() - 0.5) * 0.02;
        if (phase_ >= 1) {
            phase_ -= 1;
            source += 1;
        }
        double sum = 0;
        static const double bandwidth[3] = {80, 100, 120}, weight[3] = {1.0, 0.6, 0.6};
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-M_PI * bandwidth[k] / kRate);
            const double c = 2 * r * std::cos(2 * M_PI * formant_[k] / kRate);
            const double y = source * (1 - r) + c * y1_[k] - r * r * y2_[k];
            y2_[k] = y1_[k];
            y1_[k] = y;
            sum += weight[k] * y;
        }
        return int16_t(std::clamp(sum * amplitude_ * std::sin(M_PI * pos), -32767.0, 32767.0));
    }

    double amplitude_;
    uint32_t seed_ = 12345;
    double t_ = 0, phase_ = 0;
    double y1_[3] = {}, y2_[3] = {}, formant_[3] = {700, 1200, 2500};
    int syllable_ = 1, left_ = 0, pause_ = 0;
};

// A steady tone, as a far end that plays music or a test tone.
class ToneStream : public InStream {
  public:
    ToneStream(double hz, double amplitude) : step_(2 * M_PI * hz / kRate), amplitude_(amplitude) {}
    int Read(void* buf, int len) override {
        auto* out = static_cast<uint8_t*>(buf);
        for (int i = 0; i < len / 2; ++i) {
            const auto s = int16_t(std::lround(amplitude_ * std::sin(phase_)));
            phase_ = std::fmod(phase_ + step_, 2 * M_PI);
            out[2 * i] = uint8_t(s);
            out[2 * i + 1] = uint8_t(uint16_t(s) >> 8);
        }
        return len / 2 * 2;
    }
    int Rewind() override { return 0; }

  private:
    double step_, amplitude_, phase_ = 0;
};

// Noise and distortion beside a tone: per 100 ms, the least-squares fit of the tone (and of a
// constant) is taken out, and what is left is summed against what was fitted. A gain that
// wobbles within 100 ms, added noise and bent waveforms all count.
struct ToneResidual {
    double residual = 0, tone = 0;
    void add(const std::vector<int16_t>& x, double hz) {
        const size_t block = kRate / 10;
        for (size_t start = 0; start + block <= x.size(); start += block) {
            double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
            const double n = double(block);
            for (size_t i = 0; i < block; ++i) {
                const double a = 2 * M_PI * hz * double(i) / kRate, s = std::sin(a), c = std::cos(a);
                const double v = x[start + i];
                ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c;
                xs += v * s, xc += v * c, x1 += v;
            }
            // Normal equations of [sin cos 1], solved by Cramer's rule.
            const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
            const double r[3] = {xs, xc, x1};
            auto det = [](const double a[3][3]) {
                return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                       a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
            };
            const double d = det(m);
            double coef[3];
            for (int col = 0; col < 3; ++col) {
                double mc[3][3];
                for (int i = 0; i < 3; ++i)
                    for (int j = 0; j < 3; ++j) mc[i][j] = j == col ? r[i] : m[i][j];
                coef[col] = det(mc) / d;
            }
            for (size_t i = 0; i < block; ++i) {
                const double a = 2 * M_PI * hz * double(i) / kRate;
                const double fit = coef[0] * std::sin(a) + coef[1] * std::cos(a);
                const double e = x[start + i] - fit - coef[2];
                residual += e * e;
                tone += fit * fit;
            }
        }
    }
    double db() const { return 10 * std::log10(std::max(residual, 1e-9) / std::max(tone, 1e-9)); }
};

}  // namespace kvtest::echo
