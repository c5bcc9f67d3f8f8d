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

} // namespace

void Downsampler2::process(const int16_t* in, size_t n, int16_t* out)
{
    // x holds the last kTaps - 1 inputs, oldest first, followed by the new block.
    const auto& f = filter();
    float x[kTaps - 1 + 1920];
    const size_t m = n < 1920 ? n : 1920;
    std::copy(history_, history_ + kTaps - 1, x);
    for (size_t i = 0; i < m; ++i) x[kTaps - 1 + i] = float(in[i]);
    for (size_t k = 0; k + 1 < m; k += 2) {
        // Output at input index k + 1: taps run back from the newest sample.
        const float* newest = x + kTaps - 1 + k + 1;
        float acc = 0;
        for (int j = 0; j < kTaps; ++j) acc += f.h[j] * newest[-j];
        out[k / 2] = clamp16(acc);
    }
    std::copy(x + m, x + m + kTaps - 1, history_);
}

void Upsampler2::process(const int16_t* in, size_t n, int16_t* out)
{
    // Zero stuffing splits the filter into its even and odd taps (polyphase), each applied to
    // the input itself; the gain of 2 restores the energy the zeros took away.
    const auto& f = filter();
    constexpr int kHalf = kTaps / 2;
    float x[kHalf - 1 + 960];
    const size_t m = n < 960 ? n : 960;
    std::copy(history_, history_ + kHalf - 1, x);
    for (size_t i = 0; i < m; ++i) x[kHalf - 1 + i] = 2.0f * float(in[i]);
    for (size_t i = 0; i < m; ++i) {
        const float* newest = x + kHalf - 1 + i;
        float even = 0, odd = 0;
        for (int j = 0; j < kHalf; ++j) {
            even += f.h[2 * j] * newest[-j];
            odd += f.h[2 * j + 1] * newest[-j];
        }
        out[2 * i] = clamp16(even);
        out[2 * i + 1] = clamp16(odd);
    }
    std::copy(x + m, x + m + kHalf - 1, history_);
}

} // namespace kv::mediakit::voice
