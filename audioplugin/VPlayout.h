// The playout of one leg's received audio: where in the received stream the speaker's next sample
// comes from. It learns the network's jitter from when each packet came against where it lies in
// the stream, keeps a target delay of that jitter's 95th percentile and a read and a packet, or of
// an even path's margin if that is longer (a later packet is waited for with the sound before it
// drawn out), and moves the real delay toward it
// by time-scaling that keeps the pitch (a whole pitch period dropped or repeated, faded into the
// sound around it), so a stall's delay, a sender whose clock runs fast or slow and a late start are
// all given back or taken up the same way: never by a cut, a splice of silence or a change of
// pitch. Speech moves its delay in its pauses, unheard; sound that does not pause is played 2-12%
// faster or slower. Audio due that has not come is waited for only while it could still come within
// the jitter of the audio after it (a packet reordered, a stall's burst). Where the reading stands
// still (waiting, or the stream run dry) it plays the start of a loss, the concealment's fill fading
// to silence 50 ms in, never a cut: audio that comes after it goes on from the fill, and a stream's
// end, a hold or a stall is heard as a fade after the last audio. A short stretch that did not come with
// audio after it (a lost packet or a few, the audio after it having come, or come at its time) is a loss
// inside sound: it is concealed in its place from the pitch of the sound before it, only what the reading
// waited at it standing in for its start, so the reading is not moved by it. A longer one (a hold, a muted
// peer, silence suppression, a dropout) is passed over as far as the delay is longer than its
// target, so audio that resumes plays at the delay it had, and the rest of it is concealed in its
// place. The hard actions (a re-sync after a stall the store cannot hold) are its owner's.
//
// Not thread-safe: its owner (the leg) calls it under the channel's lock.
#pragma once

#include "Concealment.h"

#include <cstdint>
#include <vector>

// The received stream as the playout reads it, by stream position (the sender's sample clock).
class VPlayoutSource {
  public:
    virtual ~VPlayoutSource() = default;
    // Samples [position, position + count) into `out`, silence where nothing came; answers how many
    // of them came.
    virtual unsigned pull(uint32_t position, unsigned count, int16_t* out) const = 0;
    // Whether all of samples [position, position + count) came, without taking them.
    virtual bool came(uint32_t position, unsigned count) const = 0;
    // The position just past the newest audio received.
    virtual uint32_t end() const = 0;
    // The position the stream has come up to, counting spans that stand for audio never sent (a
    // telephone event's): the reading may go on up to it without waiting. No earlier than `end()`.
    virtual uint32_t filled() const { return end(); }
};

class VPlayout {
  public:
    explicit VPlayout(unsigned sampleRate);

    // A new stream, or one re-synced: reading starts at `position`, once the target delay has come.
    // What came before counts no more; the jitter learnt is kept (it is the network's, not the
    // stream's).
    void restart(uint32_t position);
    // The reading goes on from `position` (the audio before it is gone), keeping what it measured.
    void moveTo(uint32_t position);
    // A packet's audio, stream positions [from, to), came at `nowMs` on the owner's clock.
    void arrived(uint32_t from, uint32_t to, uint32_t nowMs);
    // Plays the next `count` samples into `out` at `nowMs`; answers how many came from received audio
    // (the rest is a fill for audio lost or not yet come, fading to silence).
    // `speakerSurplus`: what the speaker holds beyond its own lead (samples; below 0, what it lacks
    // of it). It is delay like the reading's own, moved by the same moves (quiet passed over or
    // doubled, a pitch period dropped or repeated), but by making that much less or more than
    // `count` (at most `room` in all) rather than by where the reading stands: the speaker plays
    // the stall's backlog away while the reading keeps what the network's jitter needs.
    // `produced()` tells how many were made.
    unsigned read(VPlayoutSource const& source, int16_t* out, unsigned count, uint32_t nowMs,
                  int speakerSurplus = 0, unsigned room = 0);
    unsigned produced() const { return produced_; }

    bool started() const { return started_; }
    // The position the reading takes in next.
    uint32_t position() const { return fed; }
    // The delay the measured jitter asks for and the one the reading has (samples), as of the last read.
    unsigned target() const { return target_; }
    unsigned jitter() const { return jitter_; }
    int delay() const { return delay_; }
    // How much faster than real time the last read took in the stream (1: as it came).
    double speed() const { return speed_; }

  private:
    struct Arrival {
        uint32_t from, to;  // stream positions
        uint32_t atMs;      // when it came
    };
    // How much later than `reference` the packet came against its place in the stream (samples).
    int64_t lateness(Arrival const& a, Arrival const& reference) const;
    // Keeps a packet that came among the last ones: in the oldest's slot, and in the order.
    void record(Arrival const& a);
    // The packet the network delayed least among those of the last moments, or null before any came.
    Arrival const* leastDelayed() const;
    // Whether a packet came no later than the jitter against the one the network delayed least.
    bool cameAtItsTime(Arrival const& a) const;
    // The packet that came holding the earliest audio not wholly before `position`, or null. Going on
    // from the last position asked for costs only the packets passed since.
    Arrival const* nextAfter(uint32_t position);
    // The delay the reading has at `nowMs`: how long after the least delayed packet's audio came it
    // is played, counting what is made and not yet played.
    void measure(uint32_t nowMs);
    // The lateness only a few of the window's packets exceeded, above its least (samples).
    uint32_t windowHigh() const;
    // Whether the delay is to be given back (1), taken up (-1) or left as it is (0).
    void steer();
    // How much faster or slower than it came sound is played in the next read (a fraction; 0: as it
    // came), the speaker holding `speakerSurplus` beyond its lead.
    double chooseChange(int speakerSurplus) const;
    // The pitch period of the sound made last (samples).
    unsigned findPeriod() const;
    // Adds samples to what is made for the reads to play: received ones, or (`came` false) as many
    // samples standing for audio that never came.
    void make(int16_t const* samples, unsigned n, bool came = true);

    unsigned rate;
    bool started_ = false;
    bool priming = false;  // nothing played since the restart
    uint32_t fed = 0;      // stream position taken in up to
    // The packets that came last: over two seconds of 20 ms packets, more than the store holds.
    static constexpr unsigned kArrivals = 128;
    Arrival arrivals[kArrivals] = {};
    unsigned arrivalCount = 0;
    // The slots of `arrivals` in the order their audio begins (a tie in the order of the slots), kept
    // as packets come: every feed asks for the packet after the reading, and the reading passes them
    // in this order, so it goes on from the one it found last instead of looking through them all.
    static_assert(kArrivals <= 256);
    uint8_t byPosition[kArrivals] = {};
    uint32_t nextFor = 0;   // the position last asked for
    unsigned nextRank = 0;  // byPosition[0, nextRank) hold audio wholly before `nextFor`
    // The spread of the packets' lateness in each of the last seconds that any came in, and the
    // lateness in it only a few packets exceeded: the lower median of those is the jitter the target
    // holds, of the spreads how long audio missing is waited for (a stall spoils a second or two,
    // never the median; a second nothing came in says nothing of the network and is left out).
    static constexpr unsigned kWindows = 9;
    uint32_t spreads[kWindows] = {};
    uint32_t highs[kWindows] = {};
    unsigned windows = 0;
    bool windowOpen = false;
    Arrival windowFirst = {};
    int64_t windowLeast = 0, windowMost = 0;
    // The lateness of the window's packets against its first (the newest, past this many).
    static constexpr unsigned kWindowLates = 256;
    int32_t windowLates[kWindowLates] = {};
    unsigned windowLateCount = 0;
    unsigned jitter_ = 0;
    unsigned reorderWait = 0;  // how long audio missing is waited for beyond a packet (samples)
    unsigned target_ = 0;
    int delay_ = 0;
    unsigned produced_ = 0;
    double speed_ = 1;
    int steering = 0;
    unsigned loudFor = 0;    // samples taken in since the last quiet stretch
    double owed = 0;         // samples the delay is to move by in sound and has not yet
    unsigned sinceStep = 0;  // samples made as they came since the last period dropped or repeated
    // Samples played since the last audio that came while the reading stood still (waiting for
    // the audio due, or run dry).
    unsigned stood = 0;
    // Made and not yet played, oldest first: a period repeated makes more than a read plays.
    std::vector<int16_t> made;
    // The last samples made: two of the longest pitch periods, once that many have been. A ring held
    // twice over, end to end, so that they always stand in one run from `historyAt` (what the pitch
    // search and a repeat's fade read) while a feed costs the samples it adds, not the history's
    // length.
    unsigned historySize;
    std::vector<int16_t> history;
    unsigned historyAt = 0;
    unsigned heard = 0;
    // What stands in for lost audio, made from what was made before it.
    kv::audiodev::Concealment concealment;
};
