#include "Concealment.h"

#include <spandsp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace kv::audiodev {
namespace {

int16_t toSample(float v) {
    return int16_t(std::clamp(std::floor(v + 0.5f), float(INT16_MIN), float(INT16_MAX)));
}

// The fill fades to silence over this long (ms).
constexpr unsigned kFadeMs = 50;

}  // namespace

// spandsp's concealer writes its first quarter-period join whole, however few samples it was
// asked for: a shorter first fill is made that long, and the rest kept for the fills after it.
struct Concealment::Spandsp {
    plc_state_t* state = plc_init(nullptr);
    std::vector<int16_t> ahead;
    size_t aheadAt = 0;
    ~Spandsp() { plc_free(state); }
};

// The same method at any rate: pitch periods from 5 ms to 15 ms looked for over the last 20 ms.
struct Concealment::Own {
    explicit Own(unsigned rate)
        : longest(rate * 3 / 200),
          shortest(rate / 200),
          span(rate / 50),
          step(1.0f / float(kFadeMs * rate / 1000)),
          history(span + longest, 0),
          period(longest, 0.0f),
          before(longest / 4, 0) {}

    size_t longest, shortest, span;
    float step;                    // the fade's gain lost per sample
    std::vector<int16_t> history;  // the last samples, a ring starting at `at`
    size_t at = 0;
    std::vector<float> period;    // the period repeated, its ends joined
    std::vector<int16_t> before;  // the last quarter period before the loss, latest first
    size_t pitch = 0, offset = 0;
    size_t missing = 0;

    void keep(const int16_t* s, size_t n) {
        const size_t size = history.size();
        if (n >= size) {
            std::copy(s + n - size, s + n, history.begin());
            at = 0;
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            history[at] = s[i];
            at = at + 1 == size ? 0 : at + 1;
        }
    }

    // The period whose lag makes the last `span` samples least unlike those before them.
    size_t findPitch(const int16_t* h) const {
        long best = LONG_MAX;
        size_t found = longest;
        for (size_t lag = shortest; lag <= longest; ++lag) {
            long sum = 0;
            for (size_t j = 0; j < span; ++j) sum += std::abs(int(h[lag + j]) - int(h[j]));
            if (sum < best) {
                best = sum;
                found = lag;
            }
        }
        return found;
    }

    void good(int16_t* s, size_t n) {
        if (missing) {
            const size_t overlap = std::min(pitch / 4, n);
            const float gain = std::max(0.0f, 1.0f - float(missing) * step);
            const float newStep = 1.0f / float(std::max<size_t>(overlap, 1));
            float newWeight = newStep, oldWeight = (1.0f - newStep) * gain;
            for (size_t i = 0; i < overlap; ++i) {
                s[i] = toSample(oldWeight * period[offset] + newWeight * float(s[i]));
                offset = offset + 1 == pitch ? 0 : offset + 1;
                newWeight += newStep;
                oldWeight = std::max(0.0f, oldWeight - newStep * gain);
            }
            missing = 0;
        }
        keep(s, n);
    }

    void fill(int16_t* s, size_t n) {
        if (missing == 0) start();
        const size_t overlap = pitch / 4;
        const float blend = 1.0f / float(overlap);
        for (size_t i = 0; i < n; ++i) {
            const size_t m = missing + i;  // samples into the loss
            const float gain = 1.0f - float(m) * step;
            if (m < overlap) {
                // Into the audio before: the first quarter period blended with the last one played,
                // reversed, so that nothing is held back to join it. The fade starts after it.
                const float w = float(m + 1) * blend;
                s[i] = toSample((1.0f - w) * float(before[m]) + w * period[offset]);
            } else {
                s[i] = gain > 0.0f ? toSample(period[offset] * gain) : int16_t(0);
            }
            offset = offset + 1 == pitch ? 0 : offset + 1;
        }
        missing += n;
        keep(s, n);
    }

    void start() {
        // In time order from the oldest sample.
        std::rotate(history.begin(), history.begin() + long(at), history.end());
        at = 0;
        const size_t size = history.size();
        const int16_t* h = history.data();
        pitch = findPitch(h + size - span - longest);
        const size_t overlap = pitch / 4;
        // One period, its last quarter blended into the quarter before the period so that the
        // repeats join where the signal itself went on.
        for (size_t k = 0; k < pitch - overlap; ++k) period[k] = h[size - pitch + k];
        const float blend = 1.0f / float(overlap);
        float w = blend;
        for (size_t k = pitch - overlap; k < pitch; ++k, w += blend)
            period[k] = float(h[size - pitch + k]) * (1.0f - w) + float(h[size - 2 * pitch + k]) * w;
        for (size_t k = 0; k < overlap; ++k) before[k] = h[size - 1 - k];
        offset = 0;
    }
};

Concealment::Concealment(unsigned sampleRate) : rate_(sampleRate) {
    if (rate_ == 8000) {
        spandsp_ = std::make_unique<Spandsp>();
    } else {
        own_ = std::make_unique<Own>(rate_);
    }
}

Concealment::~Concealment() = default;
Concealment::Concealment(Concealment&&) noexcept = default;
Concealment& Concealment::operator=(Concealment&&) noexcept = default;

size_t Concealment::length() const {
    return size_t(kFadeMs) * rate_ / 1000;
}

void Concealment::good(int16_t* samples, size_t n) {
    if (n == 0) return;
    missing_ = 0;
    heard_ = true;
    if (own_) {
        own_->good(samples, n);
        return;
    }
    spandsp_->ahead.clear();
    spandsp_->aheadAt = 0;
    plc_rx(spandsp_->state, samples, int(n));
}

void Concealment::fill(int16_t* samples, size_t n) {
    if (n == 0) return;
    if (!heard_) {
        std::fill(samples, samples + n, int16_t(0));
        return;
    }
    const bool starts = missing_ == 0;
    missing_ += n;
    if (own_) {
        own_->fill(samples, n);
        return;
    }
    auto& ahead = spandsp_->ahead;
    auto& at = spandsp_->aheadAt;
    const size_t kept = std::min(n, ahead.size() - at);
    std::copy(ahead.begin() + long(at), ahead.begin() + long(at + kept), samples);
    at += kept;
    if (kept == n) return;
    const size_t want = n - kept;
    if (!starts || want >= PLC_PITCH_OVERLAP_MAX) {
        plc_fillin(spandsp_->state, samples + kept, int(want));
        return;
    }
    ahead.assign(PLC_PITCH_OVERLAP_MAX, 0);
    plc_fillin(spandsp_->state, ahead.data(), int(ahead.size()));
    std::copy(ahead.begin(), ahead.begin() + long(want), samples + kept);
    at = want;
}

void Concealment::reset() {
    missing_ = 0;
    heard_ = false;
    if (own_) {
        own_ = std::make_unique<Own>(rate_);
        return;
    }
    spandsp_ = std::make_unique<Spandsp>();
}

}  // namespace kv::audiodev
