// What the end-to-end loss bench makes of a call: the sender's packets decoded (every one, and the
// anchor's concealment in place of those dropped), and the figures over the losses and the stalls.
#pragma once

#include "ListenerCall.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kvlistener {

// The packets a sent, in order, decoded: every one (clean), and the ones that came with the anchor's
// concealment in place of the others.
struct Decoded {
    std::vector<int16_t> clean, anchor;
    std::vector<size_t> start, length;  // of each packet, in samples of the decode
    std::vector<bool> dropped;
    std::vector<double> at;
};

Decoded Decode(Receiver const& r, std::vector<RelayedPacket> packets);

struct Figures {
    unsigned losses = 0;  // lost packets inside speech, judged
    unsigned holes = 0, anchorHoles = 0;
    double lsd = 0, anchorLsd = 0;  // means over the judged frames
    unsigned frames = 0;
    double delayMs = NAN;
    unsigned unplaced = 0;  // losses whose place in what was played could not be found
};

// `judged` marks the packets whose places are judged: those the relay dropped, or for the lossless
// call the ones another call's relay dropped.
Figures Judge(Receiver const& r, Decoded const& d, Call const& call, std::vector<bool> const& judged);

struct StallFigures {
    double missedMs = NAN;                         // loud audio that reached the receiver and never played
    unsigned twice = 0;                            // loud samples played more than once
    double matched = 0;                            // share of what played found sample for sample on the wire
    double delayBeforeMs = NAN, delayEndMs = NAN;  // relay to recording: before the first stall, last 5 s
    std::string course;                            // the delay's median in each 3 s of the call (ms)
};

// What played through the receiver's stalls, found sample for sample among the audio that reached
// it (the audio-only plug-in plays a PCMU decode as it came): each run of 16 samples that occurs
// once on the wire places itself. A pitch period the playout drops or repeats to give a delay back,
// and the period it fades over, are found nowhere: in sound that never pauses they count as never
// played. A stopped device misses its periods: the recording's samples are
// put in time by the recording's growth, whose flushes after a stall stand later.
StallFigures JudgeStalls(Decoded const& d, Call const& call, unsigned rate);

}  // namespace kvlistener
