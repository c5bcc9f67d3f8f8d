#include "rtp/ReceiveStatistics.h"

#include <algorithm>
#include <cstdlib>

namespace kv::mediakit::rtp {

bool ReceiveStatistics::update(uint16_t seq, uint32_t rtpTimestamp, uint32_t arrival) {
    if (!started_) {
        started_ = true;
        maxSeq_ = seq;
        baseSeq_ = seq;
        cycles_ = 0;
        received_ = 1;
        lastTransit_ = int64_t(arrival) - int64_t(rtpTimestamp);
        return true;
    }
    const uint16_t delta = uint16_t(seq - maxSeq_);
    if (delta < 3000) {
        if (seq < maxSeq_) cycles_ += 65536;
        maxSeq_ = seq;
    } else if (delta <= 65536 - 100) {
        // A big jump: the sender restarted. Start over from this packet, as A.1 does after
        // two sequential packets; one is enough for an audio stream of steady pace.
        reset();
        return update(seq, rtpTimestamp, arrival);
    } else {
        // Late, or repeated. One sent before the first that came is expected as well as received:
        // counted only as received, it would take the loss below zero with nothing repeated.
        const int64_t extended = int64_t(cycles_) + seq - (seq > maxSeq_ ? 65536 : 0);
        baseSeq_ = std::min(baseSeq_, extended);
    }
    ++received_;
    const int64_t transit = int64_t(uint32_t(arrival - rtpTimestamp));
    int64_t d = transit - lastTransit_;
    lastTransit_ = transit;
    // Both are taken modulo 2^32; a difference that wrapped is small once folded back.
    if (d > 0x7fffffff) d -= 0x100000000LL;
    if (d < -0x7fffffffLL) d += 0x100000000LL;
    d = std::llabs(d);
    jitterQ4_ += uint64_t(d << 4) / 16 - jitterQ4_ / 16;
    return true;
}

int32_t ReceiveStatistics::cumulativeLost() const {
    const int64_t expected = int64_t(extendedMax()) - baseSeq_ + 1;
    return int32_t(expected - int64_t(received_));
}

ReportBlock ReceiveStatistics::makeBlock(uint32_t ssrc, uint32_t lastSr, uint32_t delaySinceSr) {
    ReportBlock b;
    b.ssrc = ssrc;
    const uint32_t expected = uint32_t(int64_t(extendedMax()) - baseSeq_ + 1);
    const uint32_t expectedInterval = expected - expectedPrior_;
    const uint32_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    const int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
    lastFraction_ =
        (expectedInterval == 0 || lostInterval <= 0) ? 0 : uint8_t((lostInterval << 8) / expectedInterval);
    b.fractionLost = lastFraction_;
    b.cumulativeLost = cumulativeLost();
    b.extendedMax = extendedMax();
    b.jitter = jitter();
    b.lastSr = lastSr;
    b.delaySinceSr = delaySinceSr;
    return b;
}

}  // namespace kv::mediakit::rtp
