#include "voice/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kv::mediakit::voice {
namespace {

constexpr int kTaps = 32;

struct Filter {
    float h[kTaps];
    Filter() {
        // Cut-off at a quarter of the input rate (3.6 kHz of 16 kHz leaves room for the
        // transition band), Blackman window.
        const double fc = 3600.0 / 16000.0;
        double sum = 0;
        for (int i = 0; i < kTaps; ++i) {
            const double m = i - (kTaps - 1) / 2.0;
            const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
            const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) +
                             0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
            h[i] = float(sinc * w);
            sum += h[i];
        }
        for (float& x : h) x = float(x / sum);
    }
};

const Filter& filter() {
    static const Filter f;
    return f;
}

int16_t clamp16(float v) {
    if (v > 32767.f) return 32767;
    if (v < -32768.f) return -32768;
    // Rounds to nearest, ties to even, as lrint does in the default rounding mode: adding
    // 1.5 * 2^23 leaves no fraction bits for any |v| < 2^22. Unlike a call to lrint the loops
    // around it still vectorise.
    constexpr float kMagic = 12582912.0f;
    return int16_t((v + kMagic) - kMagic);
}

// Four adjacent outputs at a time. GCC and Clang vector types, so that the shipped -O2 build
// gets the same SIMD code as -O3 would; without them the compiler keeps the scalar loops.
typedef float Lanes __attribute__((vector_size(16)));

Lanes load4(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Vectors of four or eight floats, and of as many integers.
template <int lanes>
struct VectorOf;
template <>
struct VectorOf<4> {
    typedef float Type __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));
};
template <>
struct VectorOf<8> {
    typedef float Type __attribute__((vector_size(32)));
    typedef int32_t Ints __attribute__((vector_size(32)));
};

// clamp16 on every lane of both phases at once, the phases then interleaved into `out`.
// Rounding first and bounding after gives the same samples: a value just above 32767 rounds to
// 32767 or 32768 and is bounded to 32767, as clamp16 bounds it, and likewise below -32768;
// beyond 2^22 the sum with the constant still keeps its side of the bounds. (References, not
// values: a wide vector passed by value would change the calling convention.)
template <int lanes>
[[gnu::always_inline]] inline void storeClamped(const typename VectorOf<lanes>::Type& even,
                                                const typename VectorOf<lanes>::Type& odd, int16_t* out) {
    using Wide = typename VectorOf<lanes>::Type;
    using Ints = typename VectorOf<lanes>::Ints;
    constexpr float kMagic = 12582912.0f;
    Wide e = (even + kMagic) - kMagic, o = (odd + kMagic) - kMagic;
    const Wide high = e - e + 32767.f, low = e - e - 32768.f;
    e = e > high ? high : e;
    e = e < low ? low : e;
    o = o > high ? high : o;
    o = o < low ? low : o;
    const Ints ei = __builtin_convertvector(e, Ints), oi = __builtin_convertvector(o, Ints);
    for (int l = 0; l < lanes; ++l) {
        out[2 * l] = int16_t(ei[l]);
        out[2 * l + 1] = int16_t(oi[l]);
    }
}

// The upsampler's main loop, `lanes` adjacent inputs per vector and two vectors per step, from
// input `i` on; answers where it stopped. Each output sums its products in tap order whatever
// the width, so a wider vector unit gives the same samples.
template <int lanes>
[[gnu::always_inline]] inline size_t upsampleRun(const float* x, const float* h, size_t i, size_t m,
                                                 int16_t* out) {
    using Wide = typename VectorOf<lanes>::Type;
    constexpr int kHalf = kTaps / 2;
    for (; i + 2 * lanes <= m; i += 2 * lanes) {
        Wide e0 = {}, o0 = {}, e1 = {}, o1 = {};
        for (int j = 0; j < kHalf; ++j) {
            const float* src = x + kHalf - 1 - j + i;
            Wide v0, v1;
            std::memcpy(&v0, src, sizeof v0);
            std::memcpy(&v1, src + lanes, sizeof v1);
            const float he = h[2 * j], ho = h[2 * j + 1];
            e0 += he * v0;
            o0 += ho * v0;
            e1 += he * v1;
            o1 += ho * v1;
        }
        storeClamped<lanes>(e0, o0, out + 2 * i);
        storeClamped<lanes>(e1, o1, out + 2 * (i + lanes));
    }
    return i;
}

// The upsampler from input `i` to `m`, four inputs at a time and then one at a time, each pair
// of outputs (even phase, odd phase) handed to `put` with its input's index.
template <class Put>
void upsampleRest(const float* x, const float* h, size_t i, size_t m, Put put) {
    constexpr int kHalf = kTaps / 2;
    for (; i + 4 <= m; i += 4) {
        Lanes even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
        for (int j = 0; j < kHalf; ++j) {
            const Lanes v = load4(x + kHalf - 1 - j + i);
            even += h[2 * j] * v;
            odd += h[2 * j + 1] * v;
        }
        for (size_t l = 0; l < 4; ++l) put(i + l, even[l], odd[l]);
    }
    for (; i < m; ++i) {
        const float* newest = x + kHalf - 1 + i;
        float even = 0, odd = 0;
        for (int j = 0; j < kHalf; ++j) {
            even += h[2 * j] * newest[-j];
            odd += h[2 * j + 1] * newest[-j];
        }
        put(i, even, odd);
    }
}

// Eight lanes where the processor has them (no fused multiply-add: the products are rounded
// before they are summed, as on the four-lane path).
__attribute__((target("avx2"))) size_t upsampleAvx2(const float* x, const float* h, size_t m, int16_t* out) {
    return upsampleRun<8>(x, h, 0, m, out);
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

}  // namespace

// Both filters run tap by tap over four outputs at once rather than output by output: each
// output still sums its products in the same order (so the samples are the same to the bit),
// but the four sums are independent and go through the vector unit together.

void Downsampler2::process(const int16_t* in, size_t n, int16_t* out) {
    // x holds the last kTaps - 1 inputs, oldest first, followed by the new block; output k sits
    // at index kTaps + 2k of x and its taps run back from there. With kTaps even, the even taps
    // meet even indices of x and the odd taps odd ones, so x is split by parity first.
    const auto& f = filter();
    constexpr size_t kMax = 1920;
    constexpr size_t kHalf = kTaps / 2;
    const size_t m = n < kMax ? n : kMax;
    const size_t outs = m / 2;
    float x[kTaps - 1 + kMax];
    // Counted copies: "history_ + kTaps - 1" would point past the end of history_ on the way.
    std::copy_n(history_, kTaps - 1, x);
    for (size_t i = 0; i < m; ++i) x[kTaps - 1 + i] = float(in[i]);
    float xe[kHalf + kMax / 2], xo[kHalf + kMax / 2];
    const size_t total = kTaps - 1 + m;
    for (size_t i = 0; 2 * i < total; ++i) xe[i] = x[2 * i];
    for (size_t i = 0; 2 * i + 1 < total; ++i) xo[i] = x[2 * i + 1];
    // x[kTaps + 2k - j]: even j reads xe[(kTaps - j) / 2 + k], odd j xo[(kTaps - 1 - j) / 2 + k].
    auto tap = [&](int j) { return (j % 2 == 0) ? xe + (kTaps - j) / 2 : xo + (kTaps - 1 - j) / 2; };
    size_t k = 0;
    // Sixteen outputs at a time keep four independent sums in flight, so the adds do not wait on
    // each other.
    for (; k + 16 <= outs; k += 16) {
        Lanes a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        for (int j = 0; j < kTaps; ++j) {
            const float* src = tap(j) + k;
            const float h = f.h[j];
            a0 += h * load4(src);
            a1 += h * load4(src + 4);
            a2 += h * load4(src + 8);
            a3 += h * load4(src + 12);
        }
        for (int l = 0; l < 4; ++l) {
            out[k + size_t(l)] = clamp16(a0[l]);
            out[k + 4 + size_t(l)] = clamp16(a1[l]);
            out[k + 8 + size_t(l)] = clamp16(a2[l]);
            out[k + 12 + size_t(l)] = clamp16(a3[l]);
        }
    }
    for (; k + 4 <= outs; k += 4) {
        Lanes acc = {0, 0, 0, 0};
        for (int j = 0; j < kTaps; ++j) acc += f.h[j] * load4(tap(j) + k);
        for (int l = 0; l < 4; ++l) out[k + size_t(l)] = clamp16(acc[l]);
    }
    for (; k < outs; ++k) {
        float acc = 0;
        for (int j = 0; j < kTaps; ++j) acc += f.h[j] * tap(j)[k];
        out[k] = clamp16(acc);
    }
    std::copy_n(x + m, kTaps - 1, history_);
}

bool Downsampler2::sameState(const Downsampler2& other) const {
    return std::equal(history_, std::end(history_), other.history_);
}

void Downsampler2::skip(const int16_t* in, size_t n) {
    constexpr size_t kKeep = kTaps - 1;
    if (n < kKeep) std::copy(history_ + n, history_ + kKeep, history_);
    const size_t take = n < kKeep ? n : kKeep;
    for (size_t i = 0; i < take; ++i) history_[kKeep - take + i] = float(in[n - take + i]);
}

template <class Sample>
size_t Upsampler2::stage(const Sample* in, size_t n, float* x) const {
    // Zero stuffing splits the filter into its even and odd taps (polyphase), each applied to
    // the input itself; the gain of 2 restores the energy the zeros took away.
    static_assert(kHistory == kTaps / 2 - 1);
    const size_t m = n < kMaxIn ? n : kMaxIn;
    std::copy_n(history_, kHistory, x);
    for (size_t i = 0; i < m; ++i) x[kHistory + i] = 2.0f * float(in[i]);
    return m;
}

void Upsampler2::process(const int16_t* in, size_t n, int16_t* out) {
    const auto& f = filter();
    float x[kHistory + kMaxIn];
    const size_t m = stage(in, n, x);
    size_t i = haveAvx2() ? upsampleAvx2(x, f.h, m, out) : 0;
    i = upsampleRun<4>(x, f.h, i, m, out);
    upsampleRest(x, f.h, i, m, [out](size_t k, float even, float odd) {
        out[2 * k] = clamp16(even);
        out[2 * k + 1] = clamp16(odd);
    });
    std::copy_n(x + m, kHistory, history_);
}

void Upsampler2::addTo(const float* in, size_t n, float* out) {
    float x[kHistory + kMaxIn];
    const size_t m = stage(in, n, x);
    upsampleRest(x, filter().h, 0, m, [out](size_t k, float even, float odd) {
        out[2 * k] += even;
        out[2 * k + 1] += odd;
    });
    std::copy_n(x + m, kHistory, history_);
}

void Upsampler2::prime(const int16_t* in, size_t n) {
    const size_t take = std::min(n, kHistory);
    std::fill_n(history_, kHistory - take, 0.0f);
    for (size_t i = 0; i < take; ++i) history_[kHistory - take + i] = 2.0f * float(in[n - take + i]);
}

void upsampleAudio(const int16_t* in, size_t n, size_t warm, std::vector<int16_t>& out) {
    warm = std::min(warm, n);
    out.assign(2 * n, 0);
    Upsampler2 up;
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min(n - done, Upsampler2::kMaxIn);
        up.process(in + done, chunk, out.data() + 2 * done);
        done += chunk;
    }
    out.erase(out.begin(), out.begin() + long(2 * warm));
}

}  // namespace kv::mediakit::voice
