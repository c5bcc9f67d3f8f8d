#pragma once
// Receiver-side bookkeeping of one RTP source: RFC 3550 appendix A.1 (sequence numbers),
// A.3 (loss) and A.8 (interarrival jitter).
#include "rtp/Rtcp.h"

#include <cstdint>

namespace kv::mediakit::rtp {

class ReceiveStatistics {
  public:
    // Answers false for a packet from a source that is still on probation or a duplicate
    // far outside the window; those do not count.
    bool update(uint16_t seq, uint32_t rtpTimestamp, uint32_t arrivalInClockUnits);
    void reset() { *this = ReceiveStatistics(); }
    // Fills the report block for the next RR/SR and starts the next interval.
    ReportBlock makeBlock(uint32_t ssrc, uint32_t lastSr, uint32_t delaySinceSr);

    bool started() const { return started_; }
    uint8_t fractionLost() const { return lastFraction_; }
    int32_t cumulativeLost() const;
    uint32_t extendedMax() const { return cycles_ + maxSeq_; }
    uint32_t jitter() const { return uint32_t(jitterQ4_ >> 4); }

  private:
    bool started_ = false;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;
    // The first sequence number, extended; below zero when one before it came late across the
    // wrap (65535 after 2).
    int64_t baseSeq_ = 0;
    uint32_t received_ = 0;
    uint32_t expectedPrior_ = 0;
    uint32_t receivedPrior_ = 0;
    uint8_t lastFraction_ = 0;
    int64_t lastTransit_ = 0;
    uint64_t jitterQ4_ = 0;
};

}  // namespace kv::mediakit::rtp
