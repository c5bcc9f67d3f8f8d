#pragma once
// A voice as the concealment of lost audio is judged on: words of a voice gliding between 100 and
// 260 Hz with harmonics under two formants, between pauses of a microphone's hiss that never falls
// to digital silence; music that never pauses; and the log-spectral distance between two stretches
// of sound.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kv::testsupport {

inline std::vector<int16_t> voicedSpeech(unsigned rate, size_t n, unsigned seed) {
    constexpr double kPi = 3.14159265358979323846;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int16_t> s(n);
    double phase = 0;
    size_t i = 0;
    while (i < n) {
        auto const word = size_t((0.3 + 0.9 * u(random)) * rate),
                   pause = size_t((0.08 + 0.4 * u(random)) * rate);
        double const f0 = 100 + 160 * u(random), f1 = 100 + 160 * u(random);
        for (size_t k = 0; k < word && i < n; ++k, ++i) {
            double const f = f0 + (f1 - f0) * double(k) / double(word);
            phase += 2 * kPi * f / rate;
            double v = 0;
            for (int h = 1; h * f < 3800; ++h) {
                double const a = (h * f - 700) / 200, b = (h * f - 1800) / 300;
                v += (1 / (1 + a * a) + 0.5 / (1 + b * b)) * std::sin(h * phase);
            }
            double const swell = 0.3 + 0.7 * std::sin(kPi * double(k) / double(word));
            s[i] = int16_t(std::clamp(5000 * v * swell, -30000.0, 30000.0));
        }
        i = std::min(n, i + pause);
    }
    for (int16_t& v : s) v = int16_t(v + (u(random) < 0.5 ? -20 - 40 * u(random) : 20 + 40 * u(random)));
    return s;
}

// The log-spectral distance (dB) of `a` from `b`, n samples each, over 0-4 kHz (or up to `topHz`)
// through a Hann window. A floor far below a voice keeps silence against sound a large distance, not
// an infinite one.
inline double logSpectralDistance(const int16_t* a, const int16_t* b, size_t n, unsigned rate,
                                  unsigned topHz = 4000) {
    constexpr double kPi = 3.14159265358979323846;
    size_t const bins = n * topHz / rate;
    double sum = 0;
    for (size_t k = 1; k < bins; ++k) {
        double ar = 0, ai = 0, br = 0, bi = 0;
        for (size_t i = 0; i < n; ++i) {
            double const w = 0.5 - 0.5 * std::cos(2 * kPi * double(i) / double(n));
            double const angle = 2 * kPi * double(k * i) / double(n);
            ar += w * a[i] * std::cos(angle);
            ai -= w * a[i] * std::sin(angle);
            br += w * b[i] * std::cos(angle);
            bi -= w * b[i] * std::sin(angle);
        }
        double const floor = 1e2 * double(n);
        double const d = 10 * std::log10((ar * ar + ai * ai + floor) / (br * br + bi * bi + floor));
        sum += d * d;
    }
    return std::sqrt(sum / double(bins - 1));
}

// Music as on hold: three voices of a major chord with their overtones, a new chord every 300 ms,
// never a pause, each chord's pitch steady; a hiss under it keeps every stretch of it unique: sound
// a playout can give a delay back in only by time-scaling it.
inline std::vector<int16_t> chordMusic(unsigned rate, size_t n, unsigned seed) {
    constexpr double kPi = 3.14159265358979323846;
    std::mt19937 random(seed);
    std::normal_distribution<double> hiss(0, 20);
    double const steps[3] = {0, 4, 7};  // a major chord, in semitones
    double phase[3] = {0, 0, 0};
    std::vector<int16_t> music(n);
    double root = 220;
    for (size_t i = 0; i < n; ++i) {
        if (i % (rate * 3 / 10) == 0) root = 110 * std::pow(2, double(random() % 24) / 12);
        double v = 0;
        for (int voice = 0; voice < 3; ++voice) {
            phase[voice] += 2 * kPi * root * std::pow(2, steps[voice] / 12) / rate;
            for (int overtone = 1; overtone <= 3; ++overtone)
                v += std::sin(overtone * phase[voice]) / overtone;
        }
        music[i] = int16_t(std::clamp(v * 3000 + hiss(random), -32000.0, 32000.0));
    }
    return music;
}

}  // namespace kv::testsupport
