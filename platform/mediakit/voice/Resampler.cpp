#include "voice/Resampler.h"

#include <cmath>

namespace kv::mediakit::voice {
namespace {

constexpr int kTaps = 32;

struct Filter {
    float h[kTaps];
    Filter()
    {
        // Cut-off at a quarter of the input rate (3.6 kHz of 16 kHz leaves room for the
        // transition band), Blackman window.
        const double fc = 3600.0 / 16000.0;
        double sum = 0;
        for (int i = 0; i < kTaps; ++i) {
            const double m = i - (kTaps - 1) / 2.0;
            const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
            const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
            h[i] = float(sinc * w);
            sum += h[i];
        }
        for (float& x : h) x = float(x / sum);
    }
};

const Filter& filter()
{
    static const Filter f;
    return f;
}

int16_t clamp16(float v)
{
    if (v > 32767.f) return 32767;
    if (v < -32768.f) return -32768;
    return int16_t(std::lrint(v));
}

void push(float* hist, float x)
{
    for (int i = kTaps - 1; i > 0; --i) hist[i] = hist[i - 1];
    hist[0] = x;
}

float convolve(const float* hist)
{
    const auto& f = filter();
    float acc = 0;
    for (int i = 0; i < kTaps; ++i) acc += hist[i] * f.h[i];
    return acc;
}

} // namespace

void Downsampler2::process(const int16_t* in, size_t n, int16_t* out)
{
    for (size_t i = 0; i + 1 < n; i += 2) {
        push(history_, in[i]);
        push(history_, in[i + 1]);
        out[i / 2] = clamp16(convolve(history_));
    }
}

void Upsampler2::process(const int16_t* in, size_t n, int16_t* out)
{
    for (size_t i = 0; i < n; ++i) {
        // Zero stuffing halves the energy; the gain of 2 restores it.
        push(history_, 2.0f * in[i]);
        out[2 * i] = clamp16(convolve(history_));
        push(history_, 0.0f);
        out[2 * i + 1] = clamp16(convolve(history_));
    }
}

} // namespace kv::mediakit::voice
