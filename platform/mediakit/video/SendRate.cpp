#include "video/SendRate.h"

#include <algorithm>
#include <cmath>

namespace kv::mediakit::video {

namespace {

// Before the first picture and without a start rate, what the engine always started with.
constexpr unsigned kUnfittedKbps = 300;
constexpr unsigned kLowestKbps = 30;
// RFC 3550 fractions: above 10% lost the rate comes down by half the loss; below 2% it goes up by 8%
// a report (about one a second), so that it takes some ten seconds to double.
constexpr unsigned kHighLoss = 26, kLowLoss = 5;

}  // namespace

unsigned SendRate::fitted(unsigned width, unsigned height, unsigned fps) {
    // Coded bits grow more slowly than the pixels a second: larger pictures predict better.
    const double load = double(width) * double(height) * double(fps ? fps : 30);
    return unsigned(std::clamp(0.0066 * std::pow(load, 0.75), double(kLowestKbps), 20000.0));
}

void SendRate::setCodec(unsigned startKbps, unsigned maxKbps, unsigned minKbps) {
    start_ = startKbps;
    codecMax_ = maxKbps;
    min_ = minKbps;
    adapted_ = 0;
}

void SendRate::setPicture(unsigned width, unsigned height, unsigned fps) {
    fit_ = width && height ? fitted(width, height, fps) : 0;
}

void SendRate::setAdaptation(bool on) {
    adaptation_ = on;
    if (!on) adapted_ = 0;
}

unsigned SendRate::ceiling() const {
    unsigned most = fit_ ? fit_ : std::max(start_, kUnfittedKbps);
    if (codecMax_) most = std::min(most, codecMax_);
    if (peer_) most = std::min(most, peer_);
    return std::max(most, 1u);
}

unsigned SendRate::target() const {
    const unsigned most = ceiling();
    unsigned rate = adapted_ ? adapted_ : (start_ ? start_ : most);
    rate = std::min(rate, most);
    return std::max(rate, std::min(std::max(min_, kLowestKbps), most));
}

void SendRate::onReport(uint8_t fractionLost, unsigned sentKbps) {
    if (!adaptation_) return;
    const unsigned now = target();
    if (fractionLost > kHighLoss) {
        // From what actually went out: an encoder below its target (a still picture) must not keep
        // the rate high through the first reports.
        const unsigned from = sentKbps ? std::min(now, sentKbps) : now;
        adapted_ = std::max(1u, unsigned(uint64_t(from) * (512 - fractionLost) / 512));
    } else if (fractionLost < kLowLoss) {
        adapted_ = std::min(ceiling(), now + now * 8 / 100 + 1);
    } else {
        adapted_ = now;
    }
}

}  // namespace kv::mediakit::video
