// Sonic against SoundTouch as the playout's time-scaler: 8 kHz sound played in 20 ms reads at the
// speeds the playout uses to give a delay back or take one up. For each: how much sound the scaler
// holds (the delay it adds), how far a tone's pitch moves, how much the long-term spectrum of speech
// and music changes (a splice or a doubled period shows there as broadband noise), the worst click
// against the source's own, and the time one read costs.
#include "BenchReport.h"

#include <SoundTouch.h>
#include <sonic.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 8000;
constexpr int kRead = 160;  // 20 ms
constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(double hz, int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[size_t(i)] = float(0.3 * std::sin(2 * kPi * hz * i / kRate));
    return s;
}

// Words of a voice gliding between 100 and 260 Hz with harmonics under two formants, between pauses.
std::vector<float> speech(int n) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<float> s(static_cast<size_t>(n));
    double phase = 0;
    int i = 0;
    while (i < n) {
        int const word = int((0.12 + 0.33 * u(random)) * kRate),
                  pause = int((0.08 + 0.5 * u(random)) * kRate);
        double const f0 = 100 + 160 * u(random), f1 = 100 + 160 * u(random);
        for (int k = 0; k < word && i < n; ++k, ++i) {
            double const f = f0 + (f1 - f0) * k / word;
            phase += 2 * kPi * f / kRate;
            double v = 0;
            for (int h = 1; h * f < 3800; ++h) {
                double const hf = h * f;
                double const gain =
                    1 / (1 + std::pow((hf - 700) / 200, 2)) + 0.5 / (1 + std::pow((hf - 1800) / 300, 2));
                v += gain * std::sin(h * phase);
            }
            s[size_t(i)] = float(0.15 * v * std::sin(kPi * k / word));
        }
        for (int k = 0; k < pause && i < n; ++k, ++i) s[size_t(i)] = float(0.002 * (u(random) - 0.5));
    }
    return s;
}

// Chords of three voices with harmonics and a vibrato, a new chord every 200-500 ms: never quiet.
std::vector<float> music(int n) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<float> s(static_cast<size_t>(n));
    double phases[3] = {};
    int i = 0;
    while (i < n) {
        int const length = int((0.2 + 0.3 * u(random)) * kRate);
        double const root = 150 + 200 * u(random);
        double const voices[3] = {root, root * 1.26, root * 1.5};
        for (int k = 0; k < length && i < n; ++k, ++i) {
            double v = 0;
            for (int j = 0; j < 3; ++j) {
                phases[j] += 2 * kPi * voices[j] * (1 + 0.004 * std::sin(2 * kPi * 5 * i / kRate)) / kRate;
                for (int h = 1; h <= 4; ++h) v += std::sin(h * phases[j]) / h;
            }
            s[size_t(i)] = float(0.08 * v);
        }
    }
    return s;
}

// One scaler behind one interface: feed, set the speed, take what is ready.
struct Scaler {
    virtual ~Scaler() = default;
    virtual void speed(double s) = 0;
    virtual void put(float const* in, int n) = 0;
    virtual int take(float* out, int n) = 0;
    virtual int ready() = 0;
};

struct SonicScaler : Scaler {
    sonicStream stream = sonicCreateStream(kRate, 1);
    ~SonicScaler() override { sonicDestroyStream(stream); }
    void speed(double s) override { sonicSetSpeed(stream, float(s)); }
    void put(float const* in, int n) override { sonicWriteFloatToStream(stream, const_cast<float*>(in), n); }
    int take(float* out, int n) override { return sonicReadFloatFromStream(stream, out, n); }
    int ready() override { return sonicSamplesAvailable(stream); }
};

struct SoundTouchScaler : Scaler {
    soundtouch::SoundTouch touch;
    SoundTouchScaler() {
        touch.setSampleRate(kRate);
        touch.setChannels(1);
        // Tuned for speech, as its documentation advises: shorter sequences, less delay.
        touch.setSetting(SETTING_SEQUENCE_MS, 30);
        touch.setSetting(SETTING_SEEKWINDOW_MS, 10);
        touch.setSetting(SETTING_OVERLAP_MS, 8);
    }
    void speed(double s) override { touch.setTempo(s); }
    void put(float const* in, int n) override { touch.putSamples(in, unsigned(n)); }
    int take(float* out, int n) override { return int(touch.receiveSamples(out, unsigned(n))); }
    int ready() override { return int(touch.numSamples()); }
};

struct Result {
    double heldMs = 0;      // sound fed and not yet played, on average
    double pitchPct = 0;    // tone's frequency moved
    double spectrumDb = 0;  // long-term spectrum off the source's
    double clickRatio = 0;  // worst step between samples over the source's worst
    double usPerRead = 0;
};

// Plays `source` in 20 ms reads at `speed`: feeds 5 ms at a time until a read is ready.
std::vector<float> play(Scaler& scaler, std::vector<float> const& source, double speed, double& heldMs,
                        double& usPerRead) {
    scaler.speed(speed);
    std::vector<float> out;
    size_t fed = 0;
    double held = 0;
    int reads = 0;
    auto const began = std::chrono::steady_clock::now();
    while (fed + 40 <= source.size()) {
        while (scaler.ready() < kRead && fed + 40 <= source.size()) {
            scaler.put(source.data() + fed, 40);
            fed += 40;
        }
        if (scaler.ready() < kRead) break;
        float slice[kRead];
        scaler.take(slice, kRead);
        out.insert(out.end(), slice, slice + kRead);
        ++reads;
        if (reads > 50) held += double(fed) - double(out.size()) * speed;
    }
    usPerRead =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
                   .count()) /
        1000.0 / std::max(reads, 1);
    heldMs = reads > 50 ? held / (reads - 50) * 1000 / kRate : 0;
    return out;
}

double zeroCrossingHz(std::vector<float> const& s) {
    size_t const from = s.size() / 4, to = s.size() - s.size() / 8;
    int first = -1, last = -1, crossings = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0) first = int(i);
            last = int(i);
            ++crossings;
        }
    return crossings > 1 ? double(crossings - 1) * kRate / (last - first) : 0;
}

std::vector<double> spectrum(std::vector<float> const& s) {
    constexpr int n = 256;
    std::vector<double> power(n / 2, 1e-9);
    for (size_t at = 0; at + n <= s.size(); at += n / 2)
        for (int k = 0; k < n / 2; ++k) {
            std::complex<double> sum;
            for (int i = 0; i < n; ++i)
                sum += double(s[at + size_t(i)]) * (0.5 - 0.5 * std::cos(2 * kPi * i / n)) *
                       std::polar(1.0, -2 * kPi * k * i / n);
            power[size_t(k)] += std::norm(sum);
        }
    double total = 0;
    for (double p : power) total += p;
    for (double& p : power) p /= total;
    return power;
}

double spectralDistanceDb(std::vector<float> const& a, std::vector<float> const& b) {
    auto const x = spectrum(a), y = spectrum(b);
    double sum = 0;
    int counted = 0;
    // The voice band: 100-3600 Hz.
    for (size_t k = 4; k < 115; ++k, ++counted) sum += std::pow(10 * std::log10(x[k] / y[k]), 2);
    return std::sqrt(sum / counted);
}

double worstStep(std::vector<float> const& s) {
    double worst = 0;
    for (size_t i = 1; i < s.size(); ++i) worst = std::max(worst, double(std::abs(s[i] - s[i - 1])));
    return worst;
}

Result measure(bool sonic, double speed) {
    auto const make = [&]() -> std::unique_ptr<Scaler> {
        if (sonic) return std::make_unique<SonicScaler>();
        return std::make_unique<SoundTouchScaler>();
    };
    Result r;
    double held = 0, us = 0;
    {
        auto const source = tone(440, 10 * kRate);
        auto scaler = make();
        auto const out = play(*scaler, source, speed, held, us);
        r.pitchPct = 100 * (zeroCrossingHz(out) / 440 - 1);
    }
    r.heldMs = held;
    double distance = 0, clicks = 0, time = us;
    for (auto const& source : {speech(20 * kRate), music(20 * kRate)}) {
        auto scaler = make();
        auto const out = play(*scaler, source, speed, held, us);
        distance += spectralDistanceDb(source, out) / 2;
        clicks = std::max(clicks, worstStep(out) / worstStep(source));
        time += us;
    }
    r.spectrumDb = distance;
    r.clickRatio = clicks;
    r.usPerRead = time / 3;
    return r;
}

}  // namespace

int main() {
    std::printf("%-10s %6s %9s %9s %12s %8s %9s\n", "library", "speed", "held ms", "pitch %", "spectrum dB",
                "clicks", "us/read");
    double sums[2][5] = {};
    for (double const speed : {0.9, 0.95, 0.99, 1.01, 1.05, 1.1, 1.15}) {
        for (int lib = 0; lib < 2; ++lib) {
            Result const r = measure(lib == 0, speed);
            std::printf("%-10s %6.2f %9.1f %9.2f %12.2f %8.2f %9.1f\n", lib == 0 ? "sonic" : "soundtouch",
                        speed, r.heldMs, r.pitchPct, r.spectrumDb, r.clickRatio, r.usPerRead);
            sums[lib][0] += r.heldMs / 7;
            sums[lib][1] += std::abs(r.pitchPct) / 7;
            sums[lib][2] += r.spectrumDb / 7;
            sums[lib][3] += r.clickRatio / 7;
            sums[lib][4] += r.usPerRead / 7;
        }
    }
    std::printf("mean over speeds: held ms, |pitch| %%, spectrum dB, clicks, us/read\n");
    for (int lib = 0; lib < 2; ++lib)
        std::printf("%-10s %9.1f %9.2f %12.2f %8.2f %9.1f\n", lib == 0 ? "sonic" : "soundtouch", sums[lib][0],
                    sums[lib][1], sums[lib][2], sums[lib][3], sums[lib][4]);
    kvbench::PrintVerdict("sound held by the scaler", sums[0][0], "SoundTouch", sums[1][0], "ms", false);
    kvbench::PrintLoad();
    return 0;
}
