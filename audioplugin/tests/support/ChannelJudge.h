// The judge of the channel calls: a relay hop that holds, jitters, drifts or drops what one side
// sends and records the audio it carried by RTP timestamp (the wire), and the judge that finds, for
// each sample the other side recorded, the wire sample it is, and counts what a listener would hear
// wrong: a sample played twice, skipped, silence spliced into sound, pitch periods dropped or
// repeated beyond what a receiver time-scales.
#pragma once

#include "LegSupport.h"

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace chantest {

using namespace legtest;

constexpr unsigned kRate = 8000;
// What a listener does not hear go missing or come twice: the leg's own quiet threshold.
constexpr int kQuiet = 512;
// The jitter store holds two seconds; the reading is held back by up to half of it, and a stall's
// audio held longer than that may be dropped (a stall of a second re-syncs the receiver anyway).
constexpr unsigned kDroppableHeldMs = 1000;
// A clock difference of a second re-syncs the receiver.
constexpr unsigned kResyncMs = 1000;
constexpr int kNone = INT_MIN;

struct Stall {
    unsigned atMs;
    unsigned ms;
};

// A span in which the relay drops the audio a side sends: all of it (a hold, a muted microphone),
// all but one datagram in `keepEvery` (keep-alives, silence suppression), or `lossPercent` of it.
struct Gap {
    unsigned atMs;
    unsigned ms;
    unsigned keepEvery = 0;
    double lossPercent = 0;
};

// One direction of the relay: what one side sends, held through stalls and jittered, then carried on
// to the other side; and the audio it carried, by RTP timestamp.
struct Hop {
    std::vector<Stall> stalls;
    std::vector<Gap> gaps;
    unsigned gapDatagrams = 0;
    int jitterMs = 0;           // each datagram takes 20 ms, give or take this much; 0: carried at once
    unsigned jitterFromMs = 0;  // before, datagrams are carried at once
    unsigned seed = 1;
    // The sender's clock runs this much fast (positive) or slow against the receiver's: its audio is
    // carried at the pace of its timestamps on that clock, after a hold that a fast one eats into.
    double drift = 0;
    unsigned driftHoldMs = 0;
    bool paced = false;
    unsigned paceFromMs = 0;
    uint32_t paceFromTimestamp = 0;

    struct InFlight {
        std::vector<unsigned char> datagram;
        unsigned dueMs;
        unsigned heldMs;
        unsigned order;
    };
    std::vector<InFlight> inFlight;
    unsigned taken = 0;
    std::mt19937 random{seed};

    // The wire: sample values by timestamp (kNone where nothing was sent), how long the relay held
    // each sample's packet in a stall, and when it was sent (ms of the call).
    bool started = false;
    uint32_t firstTimestamp = 0;
    std::vector<int> wire;
    std::vector<uint16_t> heldMs;
    std::vector<uint32_t> sentMs;
    std::vector<uint32_t> carriedMs;
    // How far the timestamps stood ahead of the sender's clock when it sent them, least and most.
    int leadLeast = INT_MAX, leadMost = INT_MIN;
    unsigned speakingUntilMs = 0;

    // Room on the wire for a call of `ms`: grown packet by packet, its vectors were copied and their
    // memory mapped afresh a score of times each, which under ThreadSanitizer took a third of the call.
    void expect(unsigned ms);
    void take(std::vector<unsigned char> datagram, unsigned atMs);
    // What a gap drops never reaches the wire the judge reads: the audio in its place was not heard.
    bool dropped(std::vector<unsigned char> const& datagram, unsigned atMs);
    void note(RTPHeader const& h, unsigned held, unsigned atMs);
    // What is due by `nowMs`, in the order it reaches the far side.
    std::vector<InFlight> due(unsigned nowMs);
    // A stall of a second or more ends in a burst whose clock difference re-syncs the receiver:
    // what the stall held is dropped up to where it re-synced.
    bool inResyncingStall(unsigned atMs) const;
    unsigned lastStallEndMs() const;
};

// What the judge found in one side's recording.
struct Verdict {
    unsigned playedTwice = 0;  // loud wire samples played more than once
    unsigned skipped = 0;      // loud wire samples never played, beyond the drop a long stall may make
    unsigned spliced = 0;      // samples of silence inserted into sound, beyond what a stall explains
    unsigned unmatched = 0;    // recorded samples, not zero, that are no wire sample nor a stretch of them
    unsigned stretched = 0;    // recorded samples that play a stretch of the wire a little faster or slower
    unsigned concealed = 0;    // recorded samples, not zero, that fill in for audio that did not come
    unsigned scaled = 0;       // wire samples in pitch periods dropped or repeated
    unsigned overScaled = 0;   // samples of them beyond the most the receiver time-scales in a second
    double delayBeforeMs = 0;  // the delay before the first stall
    double worstAfterMs = 0;   // the largest difference from it once the delay should be back
    // From the relay handing a sample on to its playing: before the first fault and at the end.
    double earBeforeMs = 0;
    double earEndMs = 0;
    int senderSlip = 0;  // how far the sender's timestamps moved against its clock, ms
    std::string firsts;  // where the first faults are, for the failure text
};

// The moments a row's delays are judged at: before the first fault, and over the end of the call.
struct Moments {
    unsigned firstFaultMs;
    unsigned endFromMs;
    // Silence inserted into sound sent before this is not judged (a receiver learning the jitter).
    unsigned splicesFromMs;
    // Jitter that starts in the call asks for this much more delay, held from this moment on (the
    // receiver learns it over its windows of a second); 0: from the moment the first stall's delay
    // is to be back.
    double jitterMoreMs = 0;
    unsigned jitterLearntMs = 0;
};

// Finds, for each recorded sample, the wire sample it is, and counts what a listener would hear
// wrong. `judgeDelay`: the signal has quiet stretches in which the delay can be given back.
Verdict judge(std::vector<int16_t> const& heard, Hop const& hop, bool judgeDelay, Moments moments);

}  // namespace chantest
