// The playout of one leg's received audio: where in the received stream the speaker's next sample
// comes from. It keeps a target delay from the jitter it measures and moves the real delay toward
// it by time-scaling that keeps the pitch (sonic drops or repeats whole pitch periods), so a stall's
// delay, a sender whose clock runs fast or slow and a late start are all given back or taken up
// the same way: never by a cut, a splice of silence or a change of pitch. Speech moves its delay in
// its pauses, unheard; sound that does not pause is played 2-12% faster or slower. Where the audio
// due has not come (a stall, a packet reordered within the jitter) the reading waits for it instead
// of passing it, and plays silence meanwhile; a gap that nothing was sent for is skipped while the
// delay is too long. The hard actions (a re-sync after a stall the store cannot hold) are its
// owner's.
//
// Not thread-safe: its owner (the leg) calls it under the channel's lock.
#pragma once

#include <cstdint>
#include <memory>

// The received stream as the playout reads it, by stream position (the sender's sample clock).
class VPlayoutSource {
  public:
    virtual ~VPlayoutSource() = default;
    // Samples [position, position + count) into `out`, silence where nothing came; answers how many
    // of them came.
    virtual unsigned pull(uint32_t position, unsigned count, int16_t* out) const = 0;
    // The position just past the newest audio received: the measure of delay and jitter.
    virtual uint32_t end() const = 0;
    // The position the stream has come up to, counting spans that stand for audio never sent (a
    // telephone event's): the reading may go on up to it without waiting. No earlier than `end()`.
    virtual uint32_t filled() const { return end(); }
};

class VPlayout {
  public:
    explicit VPlayout(unsigned sampleRate);
    ~VPlayout();
    VPlayout(VPlayout const&) = delete;
    VPlayout& operator=(VPlayout const&) = delete;

    // A new stream, or one re-synced: reading starts at `position`, with nothing measured.
    void restart(uint32_t position);
    // The reading goes on from `position` (the audio before it is gone), keeping what it measured.
    void moveTo(uint32_t position);
    // Plays the next `count` samples into `out`; answers how many came from received audio (the rest
    // is silence where the stream ran dry or a packet was lost).
    unsigned read(VPlayoutSource const& source, int16_t* out, unsigned count);

    bool started() const { return started_; }
    // The position the reading takes in next.
    uint32_t position() const { return fed; }
    // The delay the measured jitter asks for and the one the reading has (samples), as of the last read.
    unsigned target() const { return target_; }
    int delay() const { return delay_; }
    // How much faster than real time the last read took in the stream (1: as it came).
    double speed() const { return speed_; }

  private:
    // Notes the stream's end against the played clock at a read, and measures delay and jitter.
    void measure(uint32_t end);
    // Whether the delay is to be given back (1), taken up (-1) or left as it is (0).
    void steer();
    // The speed sound is played at in the next read.
    double chooseSpeed() const;
    // Hands over what the scaler holds: the stream ran dry, so holding it back would splice silence.
    void release();
    // The samples sonic has put out and the reading has not yet played.
    unsigned putOut() const;

    struct Scaler;
    std::unique_ptr<Scaler> scaler;  // owned: sonic's stream
    unsigned rate;
    bool started_ = false;
    bool priming = false;  // nothing played since the restart
    uint32_t fed = 0;      // stream position fed to the scaler up to
    uint64_t played = 0;   // samples played since the restart
    uint64_t taken = 0;    // stream samples fed since the restart (with gaps skipped)
    // The stream's end less the samples played, at each of the last reads: a ring over a second.
    static constexpr unsigned kReads = 50;
    int64_t ends[kReads] = {};
    unsigned reads = 0;
    // The spread of the ends in each of the last windows of reads: their lower median is the jitter
    // (a stall spoils a window or two, never the median).
    static constexpr unsigned kWindows = 9;
    uint32_t spreads[kWindows] = {};
    unsigned windows = 0;
    int64_t windowLeast = 0, windowMost = 0;
    unsigned jitter_ = 0;
    unsigned target_ = 0;
    int delay_ = 0;
    double speed_ = 1;
    int steering = 0;
    unsigned loudFor = 0;  // samples fed since the last quiet stretch
    // Where the stretch of audio missing at the reading goes on, and the samples played when it was
    // first waited for.
    bool holeKnown = false;
    uint32_t holeAt = 0;
    uint64_t holeSince = 0;
    unsigned holeWait = 0;
};
