// The playout alone, sample by sample, on a clock stepped a millisecond at a time: a sender's 20 ms
// packets through a network that stalls, jitters, loses or carries a sender whose clock runs fast or
// slow, into a store the playout reads in 20 ms reads; the sounds it carries and what a run of them
// judges, as the playout's tests share them.
#pragma once

#include "VPlayout.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace playouttest {

constexpr unsigned kRate = 8000;
constexpr unsigned kPacket = 160;
constexpr unsigned kRead = 160;
constexpr int kLoud = 512;  // the leg's quiet threshold
constexpr unsigned kNetworkMs = 5;
// The leg's re-sync: a packet a second late drops the store and reads on from the burst's newest.
constexpr unsigned kResyncMs = 1000;
// The leg's store holds two seconds.
constexpr uint32_t kStoreSamples = 16384;
// Positions start close to the top so that the stream wraps.
constexpr uint32_t kFirstPosition = 0xFFFF0000u;
constexpr double kPi = 3.14159265358979323846;

enum class Sound { speech, music, noise, tone };

char const* nameOf(Sound s);

// Words of 120-450 ms (a voice gliding between 100 and 260 Hz, two formants) between pauses of
// 80-600 ms of hiss that is never exactly zero.
std::vector<int16_t> speech(unsigned n, std::mt19937& random);
// Chords of three voices with harmonics and a vibrato, a new one every 200-500 ms: never quiet.
std::vector<int16_t> music(unsigned n, std::mt19937& random);

// The leg's store as the playout sees it: what has come, by stream position, for two seconds.
struct Store : VPlayoutSource {
    std::vector<int16_t> const* sent = nullptr;
    std::vector<uint8_t> present;        // which samples came
    mutable std::vector<uint8_t> taken;  // how often the playout took each sample in
    uint32_t newest = kFirstPosition;
    unsigned pull(uint32_t position, unsigned count, int16_t* out) const override {
        unsigned got = 0;
        for (unsigned k = 0; k < count; ++k) {
            uint32_t const index = position + k - kFirstPosition;
            bool const held = index < present.size() && present[index] &&
                              uint32_t(newest - (position + k)) <= kStoreSamples;
            out[k] = held ? (*sent)[index] : 0;
            if (held) {
                ++got;
                taken[index] = uint8_t(std::min(taken[index] + 1, 255));
            }
        }
        return got;
    }
    bool came(uint32_t position, unsigned count) const override {
        for (unsigned k = 0; k < count; ++k) {
            uint32_t const index = position + k - kFirstPosition;
            if (index >= present.size() || !present[index] ||
                uint32_t(newest - (position + k)) > kStoreSamples)
                return false;
        }
        return true;
    }
    uint32_t end() const override { return newest; }
};

struct Row {
    char const* what;
    Sound sound;
    unsigned stallAtMs = 0, stallMs = 0;
    double drift = 0;  // how much faster the sender's clock runs
    unsigned jitterMs = 0;
    unsigned ms = 20000;
    // One packet in `spikeEvery` comes `spikeMs` later still (a path that is mostly even, now and
    // then a packet held up).
    unsigned spikeEvery = 0, spikeMs = 0;
    bool burstReordered = false;  // the stall's packets come out of it in the jitter's order
    // Where in a packet's 20 ms the reads fall: it sets how far the delay stands from the target when
    // a slow sender's packet time first passes a read by.
    unsigned readPhaseMs = 7;
    // Packets the network loses (a percentage), and a span in which the sender sends nothing, or
    // only one packet in `gapKeepEvery` (a hold, a muted microphone's keep-alives, a dropout).
    double lossPercent = 0;
    unsigned gapAtMs = 0, gapMs = 0, gapKeepEvery = 0;
    // The sender stops right after a lost packet: the packet after it is its last.
    bool stopsAfterALoss = false;
};

struct Outcome {
    unsigned skipped = 0, twice = 0, spliced = 0, offPitch = 0, pitchBlocks = 0;
    unsigned lateBlocks = 0, judgedBlocks = 0;
    double worstDelayMs = 0, targetMs = 0;
    // The delay from the sender over the three seconds before the event (median), and how far from
    // it the delay stood one to five seconds after it (most); the silence played beyond what never
    // came (samples).
    double delayBeforeMs = 0, offAfterMs = 0, medianDelayMs = 0;
    // The 95th percentile of how much later than the least delayed packet a packet came (ms), from
    // the arrivals.
    double jitter95Ms = 0;
    unsigned afterBlocks = 0;
    long silenceBeyondLost = 0;
    bool lastPacketPlayed = true;
    std::string firsts;
};

// A row's call played through: what the playout took in from the stream (no loud sample skipped or
// taken twice but what a re-sync drops), what it played (no silence spliced into sound that had come,
// a tone's pitch kept) and the delay from the sender (found by matching what is played against what
// was sent).
Outcome run(Row const& row);

// Each event in each of `sounds`.
std::vector<Row> rowsFor(std::vector<Row> const& events, std::vector<Sound> const& sounds);

inline std::vector<Sound> const kSounds = {Sound::speech, Sound::music, Sound::noise};

// A row run and judged: nothing skipped, taken twice or spliced in; a tone's pitch kept, or where
// `judgeDelay` asks, the delay back within twice its target from ten seconds after the event on.
void judge(Row const& row, bool judgeDelay);

}  // namespace playouttest
