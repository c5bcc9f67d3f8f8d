// Two channels calling each other through a relay of the test's that stalls or jitters either
// direction. Each side's microphone is a generated signal (pink noise, or speech-like words with
// pauses of hiss) and each side's recording is judged sample for sample against the audio on the
// wire: every recorded sample must be a sample the other side sent, at some delay, or zero where
// nothing came. A sample played twice, skipped or a silence inserted into sound is counted.
//
// Real time would starve here: twelve channels and the relay run on two loaded cores, and a sanitized
// processor may miss its turn for longer than a packet time. The clock is held and moved a packet time
// at a time once every side did its part of the slot, so the calls run as fast as the machine lets them
// (a minute's call in seconds) and a starved machine delays the test but never the call.
#include "support/ChannelSupport.h"

#include "ZTCodec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

namespace {

using namespace chantest;

constexpr unsigned kRate = 8000;
constexpr unsigned kSlotMs = 20;
constexpr unsigned kSlotSamples = kRate / 1000 * kSlotMs;
// What a listener does not hear go missing or come twice: the leg's own quiet threshold.
constexpr int kQuiet = 512;
// The jitter store holds two seconds; the reading is held back by up to half of it, and a stall's
// audio held longer than that may be dropped (a stall of a second re-syncs the receiver anyway).
constexpr unsigned kDroppableHeldMs = 1000;
// A clock difference of a second re-syncs the receiver.
constexpr unsigned kResyncMs = 1000;
// How alike (normalised correlation) a block of 64 recorded samples and the wire must be to count as
// the wire played a little faster or slower.
constexpr double kSoundsAlike = 0.65;
constexpr int kNone = INT_MIN;

int clip(double v) {
    return static_cast<int>(std::max(-32000.0, std::min(32000.0, v)));
}

void putSample(std::vector<unsigned char>& pcm, int v) {
    pcm.push_back(static_cast<unsigned char>(v));
    pcm.push_back(static_cast<unsigned char>(uint16_t(int16_t(v)) >> 8));
}

// Pink noise at -30 dBFS (an RMS of about 1000): loud throughout, no stretch quiet enough to skip.
std::vector<unsigned char> pinkNoise(unsigned ms, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> white(0, 1);
    double b0 = 0, b1 = 0, b2 = 0;
    std::vector<unsigned char> pcm;
    for (unsigned i = 0; i < ms * kRate / 1000; ++i) {
        double const w = white(random);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        putSample(pcm, clip((b0 + b1 + b2 + w * 0.1848) * 1000 / 1.45));
    }
    return pcm;
}

// Numbers drawn evenly from a range.
struct Uniform {
    std::mt19937 random;
    double operator()(double from, double to) {
        return std::uniform_real_distribution<double>(from, to)(random);
    }
};

// Words of 120-450 ms (a voice gliding between 100 and 260 Hz, its harmonics shaped by two formants,
// with breath) between pauses of 80-600 ms; a microphone's hiss throughout, so that every stretch of
// it is a signal of its own.
std::vector<unsigned char> speech(unsigned ms, unsigned seed) {
    Uniform uniform{std::mt19937(seed)};
    std::vector<unsigned char> pcm;
    unsigned const total = ms * kRate / 1000;
    unsigned i = 0;
    auto const hiss = [&] { return uniform(-40, 40); };
    while (i < total) {
        unsigned const pause = unsigned(uniform(80, 600)) * kRate / 1000;
        for (unsigned k = 0; k < pause && i < total; ++k, ++i) putSample(pcm, clip(hiss()));
        unsigned const word = unsigned(uniform(120, 450)) * kRate / 1000;
        double const f0 = uniform(100, 260), f1 = uniform(100, 260);
        double const formant1 = uniform(300, 900), formant2 = uniform(1000, 2500);
        double const peak = uniform(3000, 9000);
        double phase = 0;
        for (unsigned k = 0; k < word && i < total; ++k, ++i) {
            double const t = double(k) / word;
            double const f = f0 + (f1 - f0) * t;
            phase += 2 * M_PI * f / kRate;
            double voice = 0;
            for (int h = 1; h * f < 3400; ++h) {
                double const hz = h * f;
                double const gain = std::exp(-std::pow((hz - formant1) / 250, 2)) +
                                    0.6 * std::exp(-std::pow((hz - formant2) / 400, 2)) + 0.05;
                voice += gain * std::sin(h * phase) / std::sqrt(h);
            }
            double const envelope = std::sqrt(std::sin(M_PI * t));
            putSample(pcm, clip(peak * envelope * (0.5 * voice + uniform(-0.08, 0.08)) + hiss()));
        }
    }
    return pcm;
}

// Chords of three voices with their harmonics and a vibrato, a new chord every 200-500 ms gliding
// out of the last: like music on hold, loud throughout with no pause to give a delay back in.
std::vector<unsigned char> music(unsigned ms, unsigned seed) {
    Uniform uniform{std::mt19937(seed)};
    std::vector<unsigned char> pcm;
    unsigned const total = ms * kRate / 1000;
    double phase[3] = {0, 0, 0}, from[3] = {220, 277, 330}, to[3] = {220, 277, 330};
    unsigned left = 0, length = 1;
    for (unsigned i = 0; i < total; ++i) {
        if (left == 0) {
            length = left = unsigned(uniform(200, 500)) * kRate / 1000;
            double const root = 110 * std::pow(2, std::floor(uniform(0, 24)) / 12);
            for (int v = 0; v < 3; ++v) {
                from[v] = to[v];
                to[v] = root * std::pow(2, (v == 0 ? 0 : v == 1 ? 4 : 7) / 12.0) * (v ? 2 : 1);
            }
        }
        double const t = 1 - double(left--) / length;
        double const glide = std::min(1.0, t * 8);
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            double const f =
                (from[k] + (to[k] - from[k]) * glide) * (1 + 0.003 * std::sin(2 * M_PI * 5 * i / kRate));
            phase[k] += 2 * M_PI * f / kRate;
            for (int h = 1; h <= 4; ++h) v += std::sin(h * phase[k]) / (h * h);
        }
        putSample(pcm, clip(v * 2500));
    }
    return pcm;
}

enum class Sound { noise, speech, music };

std::vector<unsigned char> signal(Sound sound, unsigned ms, unsigned seed) {
    return sound == Sound::speech  ? speech(ms, seed)
           : sound == Sound::music ? music(ms, seed)
                                   : pinkNoise(ms, seed);
}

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

    void take(std::vector<unsigned char> datagram, unsigned atMs) {
        if (dropped(datagram, atMs)) return;
        unsigned leave = atMs;
        for (Stall const& s : stalls)
            if (atMs >= s.atMs && atMs < s.atMs + s.ms) leave = s.atMs + s.ms;
        unsigned const stallLeave = leave;
        unsigned const delay = jitterMs && atMs >= jitterFromMs
                                   ? unsigned(std::max(20, jitterMs) +
                                              std::uniform_int_distribution<int>(-jitterMs, jitterMs)(random))
                                   : 0;
        RTPHeader h;
        bool const parsed = readRTP(datagram, h);
        if (parsed && drift != 0) {
            if (!paced) {
                paced = true;
                paceFromMs = atMs;
                paceFromTimestamp = h.timestamp;
            }
            double const senderMs = double(int32_t(h.timestamp - paceFromTimestamp)) / (kRate / 1000);
            leave =
                std::max(leave, paceFromMs + driftHoldMs + unsigned(std::max(0.0, senderMs / (1 + drift))));
        }
        if (parsed && h.payloadType == 0) note(h, stallLeave - atMs, atMs);
        inFlight.push_back({std::move(datagram), leave + delay, leave - atMs, taken++});
    }
    // What a gap drops never reaches the wire the judge reads: the audio in its place was not heard.
    bool dropped(std::vector<unsigned char> const& datagram, unsigned atMs) {
        RTPHeader h;
        if (!readRTP(datagram, h) || h.payloadType != 0) return false;
        for (Gap const& g : gaps) {
            if (atMs < g.atMs || atMs >= g.atMs + g.ms) continue;
            if (g.lossPercent > 0)
                return std::uniform_real_distribution<double>(0, 100)(random) < g.lossPercent;
            return g.keepEvery == 0 || gapDatagrams++ % g.keepEvery != 0;
        }
        return false;
    }
    void note(RTPHeader const& h, unsigned held, unsigned atMs) {
        if (!started) {
            started = true;
            firstTimestamp = h.timestamp;
        }
        auto const from = static_cast<int32_t>(h.timestamp - firstTimestamp);
        if (from < 0) return;
        // From the second second on while the microphone speaks: before, it may still be
        // starting, and after, the timer stands still.
        int const lead = from / int(kRate / 1000) - int(atMs);
        if (atMs >= 1000 && atMs < speakingUntilMs) {
            leadLeast = std::min(leadLeast, lead);
            leadMost = std::max(leadMost, lead);
        }
        size_t const end = size_t(from) + h.payload.size();
        if (wire.size() < end) {
            wire.resize(end, kNone);
            heldMs.resize(end, 0);
            sentMs.resize(end, 0);
            carriedMs.resize(end, 0);
        }
        for (size_t k = 0; k < h.payload.size(); ++k) {
            wire[size_t(from) + k] = decodeUTable[h.payload[k]];
            heldMs[size_t(from) + k] = static_cast<uint16_t>(held);
            sentMs[size_t(from) + k] = atMs;
        }
    }
    // What is due by `nowMs`, in the order it reaches the far side.
    std::vector<InFlight> due(unsigned nowMs) {
        std::vector<InFlight> out, left;
        for (InFlight& p : inFlight) (p.dueMs <= nowMs ? out : left).push_back(std::move(p));
        inFlight = std::move(left);
        std::sort(out.begin(), out.end(), [](InFlight const& x, InFlight const& y) {
            return x.dueMs != y.dueMs ? x.dueMs < y.dueMs : x.order < y.order;
        });
        for (InFlight const& p : out) {
            RTPHeader h;
            if (!started || !readRTP(p.datagram, h) || h.payloadType != 0) continue;
            auto const from = static_cast<int32_t>(h.timestamp - firstTimestamp);
            for (size_t k = 0; from >= 0 && k < h.payload.size() && size_t(from) + k < carriedMs.size(); ++k)
                carriedMs[size_t(from) + k] = nowMs;
        }
        return out;
    }
    // A stall of a second or more ends in a burst whose clock difference re-syncs the receiver:
    // what the stall held is dropped up to where it re-synced.
    bool inResyncingStall(unsigned atMs) const {
        for (Stall const& s : stalls)
            if (s.ms >= kResyncMs && atMs >= s.atMs && atMs <= s.atMs + s.ms) return true;
        return false;
    }
    unsigned lastStallEndMs() const {
        unsigned end = 0;
        for (Stall const& s : stalls) end = std::max(end, s.atMs + s.ms);
        return end;
    }
};

// What the judge found in one side's recording.
struct Verdict {
    unsigned playedTwice = 0;  // loud wire samples played more than once
    unsigned skipped = 0;      // loud wire samples never played, beyond the drop a long stall may make
    unsigned spliced = 0;      // samples of silence inserted into sound, beyond what a stall explains
    unsigned unmatched = 0;    // recorded samples, not zero, that are no wire sample nor a stretch of them
    unsigned stretched = 0;    // recorded samples that play a stretch of the wire a little faster or slower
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

double median(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return double(v[v.size() / 2]);
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Whether recorded samples [from, to), between the wire samples p and q, play wire samples
// p + 1 .. q - 1 a little faster or slower (a receiver taking up a clock difference resamples):
// about as many samples, no silence in them, and the same sound.
bool isStretch(std::vector<int16_t> const& heard, std::vector<int> const& w, int64_t from, int64_t to,
               int64_t p, int64_t q) {
    int64_t const length = to - from, span = q - p - 1;
    if (span <= 0 || std::abs(length - span) > std::max<int64_t>(2, length / 12)) return false;
    int zeros = 0;
    double xy = 0, xx = 0, yy = 0;
    int loudest = 0;
    for (int64_t k = 0; k < length; ++k) {
        int const x = heard[size_t(from + k)];
        zeros = x == 0 ? zeros + 1 : 0;
        if (zeros >= 4) return false;
        int64_t const a = p + 1 + (k * span + length / 2) / length;
        if (a >= int64_t(w.size()) || w[size_t(a)] == kNone) return false;
        int const y = w[size_t(a)];
        xy += double(x) * y;
        xx += double(x) * x;
        yy += double(y) * y;
        loudest = std::max({loudest, std::abs(x), std::abs(y)});
    }
    return loudest <= kQuiet || (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) >= 0.7);
}

// The longest pitch period the receiver's time-scaling drops or repeats (65 Hz), and how much faster
// or slower than the wire it plays sound at most: its 12%, and a little for where periods fall.
constexpr int64_t kLongestPeriod = kRate / 65 + 1;
constexpr double kMostScaled = 0.14;

// Whether recorded samples [from, to), between the wire samples p and q, drop a pitch period of the
// wire (q - p - 1 is a period more than the run) or repeat one (a period less) as a time-scaling
// that keeps the pitch does: over one period the sound fades from the wire going on after p into the
// wire leading up to q. The fade's first samples are the wire's going on and its last the wire's
// leading up to q, to the sample where the two are alike: those lie in the runs around. Answers the
// period (positive: dropped), or 0 where the run is no such step.
int64_t periodStep(std::vector<int16_t> const& heard, std::vector<int> const& w, int64_t from, int64_t to,
                   int64_t p, int64_t q) {
    int64_t const length = to - from, step = (q - p - 1) - length, period = std::abs(step);
    if (step == 0 || period > kLongestPeriod || length > period || length < 4) return 0;
    auto const size = static_cast<int64_t>(w.size());
    for (int64_t r = from; r < to; ++r) {
        int64_t const a = p + 1 + (r - from), b = q - (to - r);
        if (a < 0 || b < 0 || a >= size || b >= size || w[size_t(a)] == kNone || w[size_t(b)] == kNone)
            return 0;
    }
    // Where the fade begins, before the run by as many samples as its first ones equal the wire's.
    for (int64_t before = 0; before <= period - length; ++before) {
        double xy = 0, xx = 0, yy = 0;
        for (int64_t r = from; r < to; ++r) {
            double const t = double(r - (from - before)) / double(period);
            double const x = heard[size_t(r)];
            double const y = w[size_t(p + 1 + (r - from))] * (1 - t) + w[size_t(q - (to - r))] * t;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if ((xx == 0 && yy == 0) || (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) >= 0.9)) return step;
    }
    return 0;
}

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
Verdict judge(std::vector<int16_t> const& heard, Hop const& hop, bool judgeDelay, Moments moments) {
    Verdict v;
    v.senderSlip = hop.leadMost - hop.leadLeast;
    auto const& w = hop.wire;
    auto const n = static_cast<int64_t>(heard.size());
    auto const size = static_cast<int64_t>(w.size());
    auto const note = [&](char const* what, int64_t i) {
        if (v.firsts.find(what) == std::string::npos)
            v.firsts += std::string(" ") + what + "@" + std::to_string(i * 1000 / kRate) + "ms";
    };
    // A window of 32 samples from recorded sample i matches the wire from wire sample i + base.
    auto const windowMatches = [&](int64_t i, int64_t base) {
        int loud = 0;
        for (int64_t j = i; j < i + 32 && j < n; ++j) {
            int64_t const at = j + base;
            if (at < 0 || at >= size || w[size_t(at)] == kNone || w[size_t(at)] != heard[size_t(j)])
                return false;
            loud += heard[size_t(j)] != 0;
        }
        return loud >= 16;
    };
    std::vector<int64_t> at(heard.size(), -1);
    int64_t base = 0;
    bool known = false;
    // Where the wire holds each run of four samples: a recorded sample that is not the next wire
    // sample is looked up there, the place nearest to the last one first.
    auto const keyOf = [](auto const& samples, int64_t from) {
        uint64_t key = 0;
        for (int64_t k = from; k < from + 4; ++k) key = key << 16 | uint16_t(int16_t(samples[size_t(k)]));
        return key;
    };
    std::unordered_map<uint64_t, std::vector<int64_t>> places;
    for (int64_t a = 0; a + 4 <= size; ++a) {
        bool const sent = w[size_t(a)] != kNone && w[size_t(a + 1)] != kNone && w[size_t(a + 2)] != kNone &&
                          w[size_t(a + 3)] != kNone;
        if (sent) places[keyOf(w, a)].push_back(a);
    }
    for (int64_t i = 0; i < n; ++i) {
        int64_t const here = i + base;
        // The wire goes on from the last sample placed; after a sample that is none (a period faded
        // into the next), a G.711 value that equals the wire there by chance is no anchor: the
        // recording is looked up afresh.
        if (known && here >= 0 && here < size && w[size_t(here)] != kNone &&
            w[size_t(here)] == heard[size_t(i)] && i > 0 && at[size_t(i - 1)] == here - 1) {
            at[size_t(i)] = here;
            continue;
        }
        if (heard[size_t(i)] == 0 || i + 4 > n) continue;
        auto const found = places.find(keyOf(heard, i));
        if (found == places.end()) continue;
        int64_t best = -1;
        for (int64_t const a : found->second)
            if ((best < 0 || std::abs(a - i - base) < std::abs(best - i - base)) && windowMatches(i, a - i))
                best = a;
        if (best >= 0) {
            base = best - i;
            known = true;
            at[size_t(i)] = best;
        }
    }
    // A few samples that match by chance (a G.711 sample has 256 values) inside a stretch are no
    // anchor: matches count in runs of 8 or more.
    for (int64_t i = 0; i < n;) {
        int64_t end = i + 1;
        if (at[size_t(i)] < 0) {
            i = end;
            continue;
        }
        while (end < n && at[size_t(end)] == at[size_t(end - 1)] + 1) ++end;
        if (end - i < 8)
            for (int64_t j = i; j < end; ++j) at[size_t(j)] = -1;
        i = end;
    }
    int64_t first = -1, last = -1;
    std::vector<uint8_t> times(w.size(), 0);
    // Loud wire samples played a second time, and those a repeated pitch period's fade plays again
    // at its ends as the wire's own.
    std::vector<int64_t> twice;
    std::vector<uint8_t> faded(w.size(), 0);
    // The wire sample a recorded sample that is none plays, where it plays a stretch of the wire
    // resampled: its delay counts with the others.
    std::vector<int64_t> near(heard.size(), -1);
    // Where the recording drops or repeats a pitch period, and how long that period is.
    struct Step {
        int64_t at;
        int64_t period;
    };
    std::vector<Step> steps;
    for (int64_t i = 0; i < n; ++i) {
        int64_t const a = at[size_t(i)];
        if (a < 0) continue;
        if (first < 0 || a < first) first = a;
        last = std::max(last, a);
        if (times[size_t(a)]++ == 1 && std::abs(w[size_t(a)]) > kQuiet) twice.push_back(a);
    }
    // A run of recorded samples that are no wire sample, between two that are: a stretch of the wire
    // played a little faster or slower, or samples inserted beyond the wire samples it stands for. In
    // quiet, or where the stall held the audio that was due, inserted samples are unheard or
    // unavoidable.
    auto const judged = [&](int64_t a) {
        return a < 0 || a >= size || hop.sentMs[size_t(a)] >= moments.splicesFromMs;
    };
    auto const loudAround = [&](int64_t from, int64_t to) {
        for (int64_t a = std::max<int64_t>(from, 0); a < std::min(to, size); ++a)
            if (w[size_t(a)] != kNone && std::abs(w[size_t(a)]) > kQuiet) return true;
        return false;
    };
    // Sound between wire samples p and the next that is no wire sample, block by block: a block of
    // 32 that sounds like the wire near where the last one left off (within 6 ms, or as far as the
    // silence before it) is a stretch of it played a little faster or slower; silence in it is
    // inserted, unless a stall held the audio that was due.
    auto const judgeStretches = [&](int64_t from, int64_t to, int64_t p, bool trailing) {
        // Quiet blocks say nothing of where the wire stands, and the reading may skip a quarter of
        // them: the search widens by that much.
        int64_t offset = p - (from - 1), lastWire = p, silence = 0, slack = 0;
        for (int64_t j = from; j < to;) {
            // Sound resampled up to the end of the recording is judged until the wire ends.
            if (trailing && j + offset + 128 >= size) break;
            if (heard[size_t(j)] == 0) {
                int64_t z = j;
                while (z < to && heard[size_t(z)] == 0) ++z;
                if (z - j >= 4) {
                    bool const held = lastWire + 1 < size && hop.heldMs[size_t(lastWire + 1)] > 0;
                    if (!held && judged(lastWire) && loudAround(lastWire - 80, lastWire + 81)) {
                        note("spliced", lastWire);
                        v.spliced += unsigned(z - j);
                    }
                    silence += z - j;
                }
                j = z;
                continue;
            }
            int64_t const blockEnd = std::min(to, j + 64);
            int loudest = 0;
            for (int64_t k = j; k < blockEnd; ++k)
                loudest = std::max(loudest, std::abs(int(heard[size_t(k)])));
            // The block may play the wire up to a hundredth faster or slower. Sound that goes on
            // resampled goes on within a sample or two of where the last block left off; only where
            // it does not is it looked for further away (a period of music away sounds alike too).
            double best = -1, bestRate = 0;
            int64_t bestOffset = offset;
            for (int64_t const radius : {int64_t(3), 48 + silence + slack}) {
                if (best >= kSoundsAlike) break;
                for (double const rate : {-0.01, -0.005, 0.0, 0.005, 0.01}) {
                    for (int64_t o = offset - silence - radius; o <= offset - silence + radius; ++o) {
                        double xy = 0, xx = 0, yy = 0;
                        bool valid = true;
                        for (int64_t k = j; k < blockEnd && valid; ++k) {
                            int64_t const a = j + o + std::llround(double(k - j) * (1 + rate));
                            valid = a >= 0 && a < size && w[size_t(a)] != kNone;
                            if (!valid) break;
                            double const x = heard[size_t(k)], y = w[size_t(a)];
                            xy += x * y;
                            xx += x * x;
                            yy += y * y;
                        }
                        if (!valid || xx <= 0 || yy <= 0) continue;
                        double const c =
                            xy / std::sqrt(xx * yy) - 0.00002 * double(std::abs(o - (offset - silence)));
                        if (c > best) {
                            best = c;
                            bestOffset = o;
                            bestRate = rate;
                        }
                    }
                }
            }
            if (best >= kSoundsAlike || loudest <= kQuiet) {
                if (best >= kSoundsAlike) {
                    int64_t const span = std::llround(double(blockEnd - j) * (1 + bestRate));
                    // A sample or two between blocks is the rounding of their rates, not a cut.
                    int64_t const gap = j + bestOffset - lastWire - 1;
                    int64_t const fromWire = gap > 0 && gap <= 4 ? lastWire + 1 : j + bestOffset;
                    for (int64_t a = std::max<int64_t>(fromWire, 0); a < j + bestOffset + span && a < size;
                         ++a)
                        times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
                    for (int64_t k = j; k < blockEnd; ++k)
                        near[size_t(k)] = j + bestOffset + std::llround(double(k - j) * (1 + bestRate));
                    offset = bestOffset + span - (blockEnd - j);
                    lastWire = j + bestOffset + span - 1;
                    silence = slack = 0;
                } else {
                    slack += (blockEnd - j) / 4;
                }
                v.stretched += unsigned(blockEnd - j);
            } else {
                for (int64_t k = j; k < blockEnd; ++k)
                    if (heard[size_t(k)] != 0) {
                        ++v.unmatched;
                        note("unmatched in the recording", k);
                    }
            }
            j = blockEnd;
        }
    };
    for (int64_t i = 0; i < n; ++i) {
        if (at[size_t(i)] >= 0) continue;
        int64_t end = i;
        while (end < n && at[size_t(end)] < 0) ++end;
        bool const between = i > 0 && end < n;
        int64_t const p = i > 0 ? at[size_t(i - 1)] : 0, q = between ? at[size_t(end)] : 0;
        bool const sounds =
            std::any_of(heard.begin() + i, heard.begin() + end, [](int16_t x) { return x != 0; });
        // Sound after silence: where the reading waited for audio (a stall) and then went on
        // time-scaled, the silence stands for no wire sample and the sound after it for the step.
        int64_t resumed = end;
        while (resumed > i && heard[size_t(resumed - 1)] != 0) --resumed;
        bool const waited =
            between && resumed - i >= 4 && resumed < end &&
            std::all_of(heard.begin() + i, heard.begin() + resumed, [](int16_t x) { return x == 0; });
        int64_t const step = !between                             ? 0
                             : periodStep(heard, w, i, end, p, q) ? periodStep(heard, w, i, end, p, q)
                             : waited                             ? periodStep(heard, w, resumed, end, p, q)
                                                                  : 0;
        if (step != 0) {
            int64_t const from = periodStep(heard, w, i, end, p, q) ? i : resumed;
            // A period dropped is time-scaled away, not skipped; one repeated is faded into the
            // next, not played twice sample for sample.
            for (int64_t a = p + 1; a < q; ++a) times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
            for (int64_t k = from; k < end; ++k) near[size_t(k)] = p + 1 + (k - from);
            steps.push_back({from, std::abs(step)});
            for (int64_t a = std::max<int64_t>(q, 0); step < 0 && a <= p; ++a) faded[size_t(a)] = 1;
            v.scaled += unsigned(std::abs(step));
            bool const held = p + 1 < size && hop.heldMs[size_t(p + 1)] > 0;
            if (from > i && !held && judged(p) && (loudAround(p - 80, p + 1) || loudAround(q, q + 80))) {
                note("spliced", p);
                v.spliced += unsigned(from - i);
            }
        } else if (between && isStretch(heard, w, i, end, p, q)) {
            for (int64_t a = p + 1; a < q; ++a) times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
            for (int64_t k = i; k < end; ++k)
                near[size_t(k)] = p + 1 + ((k - i) * (q - p - 1) + (end - i) / 2) / (end - i);
            v.stretched += unsigned(end - i);
        } else if (i > 0 && sounds) {
            judgeStretches(i, end, p, !between);
        } else {
            for (int64_t j = i; j < end; ++j)
                if (heard[size_t(j)] != 0) {
                    ++v.unmatched;
                    note("unmatched in the recording", j);
                }
            int64_t const inserted = (end - i) - (q - p - 1);
            bool const held = p + 1 < size && hop.heldMs[size_t(p + 1)] > 0;
            if (between && inserted > 0 && !held && judged(p) &&
                (loudAround(p - 80, p + 1) || loudAround(q, q + 80))) {
                note("spliced", p);
                v.spliced += unsigned(inserted);
            }
        }
        i = end;
    }
    for (int64_t const a : twice) {
        if (faded[size_t(a)]) continue;
        ++v.playedTwice;
        note("twice", a);
    }
    // The periods time-scaled in any second of the recording: more than the most the receiver plays
    // sound faster or slower is a stretch of sound lost or played twice.
    for (size_t k = 0; k < steps.size(); ++k) {
        int64_t sum = 0;
        for (size_t e = k; e < steps.size() && steps[e].at < steps[k].at + kRate; ++e) sum += steps[e].period;
        auto const most = static_cast<int64_t>(kMostScaled * kRate) + kLongestPeriod;
        if (sum > most && unsigned(sum - most) > v.overScaled) {
            v.overScaled = unsigned(sum - most);
            note("over-scaled", steps[k].at);
        }
    }
    for (int64_t a = first; a >= 0 && a <= last; ++a) {
        if (w[size_t(a)] == kNone || std::abs(w[size_t(a)]) <= kQuiet || times[size_t(a)]) continue;
        if (hop.heldMs[size_t(a)] > kDroppableHeldMs || hop.inResyncingStall(hop.sentMs[size_t(a)])) continue;
        ++v.skipped;
        note("skipped", a);
    }
    std::vector<double> earBefore, earEnd;
    for (int64_t i = 0; i < n; ++i) {
        int64_t const a = at[size_t(i)] >= 0 ? at[size_t(i)] : near[size_t(i)];
        if (a >= size) continue;
        if (a < 0) continue;
        // Through jitter the delay from the sender counts: the relay's own varies.
        double const ear =
            double(i) * 1000 / kRate - (hop.jitterMs ? hop.sentMs[size_t(a)] : hop.carriedMs[size_t(a)]);
        uint32_t const sent = hop.sentMs[size_t(a)];
        if (sent + 1000 >= moments.firstFaultMs && sent < moments.firstFaultMs) earBefore.push_back(ear);
        if (sent >= moments.endFromMs) earEnd.push_back(ear);
    }
    v.earBeforeMs = medianOf(earBefore);
    v.earEndMs = medianOf(earEnd);
    if (judgeDelay) {
        unsigned const firstStall = moments.jitterLearntMs ? moments.firstFaultMs
                                    : hop.stalls.empty()   ? 1500
                                                           : hop.stalls.front().atMs;
        unsigned const judgedFrom = moments.jitterLearntMs ? moments.jitterLearntMs
                                    : hop.stalls.empty()   ? 1500
                                                           : hop.lastStallEndMs() + 5000;
        std::vector<int64_t> before;
        for (int64_t i = 0; i < n; ++i) {
            int64_t const a = at[size_t(i)];
            if (a >= 0 && hop.sentMs[size_t(a)] + 1000 >= firstStall && hop.sentMs[size_t(a)] < firstStall)
                before.push_back(i - a);
        }
        v.delayBeforeMs = median(before) * 1000 / kRate;
        for (int64_t i = 0; i < n; ++i) {
            int64_t const a = at[size_t(i)];
            if (a < 0 || hop.sentMs[size_t(a)] < judgedFrom) continue;
            double const off =
                std::abs(double(i - a) * 1000 / kRate - v.delayBeforeMs - moments.jitterMoreMs);
            if (off > v.worstAfterMs) v.worstAfterMs = off;
        }
    }
    return v;
}

struct Digit {
    unsigned atMs;
    unsigned char code;
};

struct CallRow {
    char const* what;
    unsigned ms;
    Sound sound;
    std::vector<Stall> stallsAToB, stallsBToA;
    int jitterMs;
    unsigned seed;
    std::vector<Digit> digitsFromA;
    // a's microphone hands over its audio this much after the clock passed it, as a device's buffer does.
    unsigned micLateMs = 0;
    // a's clock runs this much fast or slow against b's (a fraction).
    double driftAToB = 0;
    // Where the rules put the delay from the relay to the ear at the end of the call, against where
    // it stood before the first fault: this many milliseconds more, give or take `endWithinMs`.
    // Judged when `endWithinMs` is not 0.
    double endMoreMs = 0;
    double endWithinMs = 0;
    // The jitter starts this late in the call.
    unsigned jitterFromMs = 0;
    // Spans in which the relay drops what a sends.
    std::vector<Gap> gapsAToB = {};
    // The delay from the relay to the recording before the first fault is at most this (ms; the
    // recorder reads 60 ms behind the clock, which this leaves out). Judged when not 0.
    double earMostMs = 0;
};

// One call of a row: a sends to the relay's face a and b to its face b; the test carries what comes
// to face a on to b from face b and back the other way, so each side takes what comes from the face
// it was pointed at. Both record.
struct JudgedCall {
    explicit JudgedCall(CallRow const& r) : row(r) {
        toB.stalls = r.stallsAToB;
        toB.gaps = r.gapsAToB;
        toA.stalls = r.stallsBToA;
        toB.jitterMs = toA.jitterMs = r.jitterMs;
        toB.jitterFromMs = toA.jitterFromMs = r.jitterFromMs;
        toB.speakingUntilMs = r.ms + r.micLateMs;
        toA.speakingUntilMs = r.ms;
        toB.random.seed(r.seed * 2);
        toA.random.seed(r.seed * 2 + 1);
        toB.drift = r.driftAToB;
        // A fast sender's audio comes that much sooner over the call: it is held back for it at first.
        toB.driftHoldMs = r.driftAToB > 0 ? unsigned(r.ms * r.driftAToB) + 100 : 0;
        micA = signal(r.sound, r.ms, r.seed * 7);
        micB = signal(r.sound, r.ms, r.seed * 7 + 3);
        if (!a.channel || !b.channel) return;
        std::string const events = "a=rtpmap:101 telephone-event/8000\r\n";
        a.pointAt(faceA.port, "0 101", events);
        b.pointAt(faceB.port, "0 101", events);
        a->startRecording();
        b->startRecording();
    }
    bool speaking(unsigned callMs) const { return callMs < row.ms + row.micLateMs; }
    void speak(unsigned callMs) {
        for (Digit const& d : row.digitsFromA)
            if (d.atMs == callMs) {
                EXPECT_EQ(a->enqueueDTMF(0, d.code, 160), nullptr);
            }
        timerA = a->getSendingTimer();
        timerB = b->getSendingTimer();
        feedingA = callMs >= row.micLateMs && callMs - row.micLateMs < row.ms;
        feedingB = callMs < row.ms;
        size_t const atA = size_t(callMs - row.micLateMs) * 16, atB = size_t(callMs) * 16;
        if (feedingA) {
            EXPECT_EQ(a->sendLocalStream(reinterpret_cast<char const*>(micA.data() + atA), kSlotSamples * 2),
                      nullptr);
        }
        if (feedingB) {
            EXPECT_EQ(b->sendLocalStream(reinterpret_cast<char const*>(micB.data() + atB), kSlotSamples * 2),
                      nullptr);
        }
    }
    // A processor waits up to 10 ms for a datagram before it sends and records: a stray one
    // (dropped, it is too short) has it go on at once, so that the call runs at the machine's pace.
    void wake() {
        waker.sendTo(a.port(), {0});
        waker.sendTo(b.port(), {0});
    }
    bool sent() {
        return (!feedingA || int(a->getSendingTimer() - timerA) >= 20) &&
               (!feedingB || int(b->getSendingTimer() - timerB) >= 20);
    }
    // Whatever each side sent this slot goes into its hop; what is due comes out at the other side.
    // Only RTP audio and events are carried: a control packet that strays onto a face is dropped.
    void relay(unsigned callMs) {
        auto const carry = [&](PeerSocket& from, Hop& hop, PeerSocket& out, Channel& to, uint32_t& count) {
            for (auto d = from.receive(0); !d.empty(); d = from.receive(0)) {
                RTPHeader h;
                if (readRTP(d, h) && (h.payloadType == 0 || h.payloadType == 101))
                    hop.take(std::move(d), callMs);
            }
            for (auto& p : hop.due(callMs)) {
                out.sendTo(to.port(), p.datagram);
                if ((p.datagram[1] & 0x7F) == 0) ++count;
            }
        };
        carry(faceA, toB, faceB, b, carriedToB);
        carry(faceB, toA, faceA, a, carriedToA);
    }
    // Each side took all the audio carried to it and its recorder read up to 60 ms behind the clock.
    bool recorded() const {
        auto const caughtUp = [](Channel const& c, uint32_t carried) {
            return c.received() >= carried &&
                   int(c->getCurrentMilliseconds() - c->getRecordingPosition()) <= 60;
        };
        return caughtUp(a, carriedToA) && caughtUp(b, carriedToB);
    }
    void collect() {
        for (auto* side : {&heardA, &heardB}) {
            Channel& c = side == &heardA ? a : b;
            ZBMutableData out;
            if (!c->readLocalStream(out)) continue;
            auto const s = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
            side->insert(side->end(), s.begin(), s.end());
        }
    }

    CallRow const& row;
    std::vector<unsigned char> micA, micB;
    PeerSocket faceA, faceB, waker;
    Channel a, b;
    Hop toB, toA;
    unsigned timerA = 0, timerB = 0;
    bool feedingA = false, feedingB = false;
    uint32_t carriedToA = 0, carriedToB = 0;
    std::vector<int16_t> heardA, heardB;
};

void report(char const* what, char const* direction, Verdict const& v) {
    std::printf(
        "[ judge    ] %s, %s: %u played twice, %u skipped, %u spliced, %u unmatched, delay %.1f ms "
        "before, off by up to %.1f ms after, relay to ear %.1f ms before and %.1f ms at the end, %u "
        "stretched, %u in pitch periods dropped or repeated (%u beyond the most in a second), timestamps "
        "slipped %d ms%s\n",
        what, direction, v.playedTwice, v.skipped, v.spliced, v.unmatched, v.delayBeforeMs, v.worstAfterMs,
        v.earBeforeMs, v.earEndMs, v.stretched, v.scaled, v.overScaled, v.senderSlip, v.firsts.c_str());
}

// Runs the rows' calls side by side on one held clock and judges each side's recording.
void judgeCalls(std::vector<CallRow> const& rows) {
    HeldClock clock;
    std::vector<std::unique_ptr<JudgedCall>> calls;
    for (CallRow const& row : rows) calls.push_back(std::make_unique<JudgedCall>(row));
    for (auto& call : calls) ASSERT_TRUE(call->a.channel && call->b.channel);
    unsigned longest = 0;
    for (CallRow const& row : rows) longest = std::max(longest, row.ms);
    // The recorders read 60 ms behind the clock: the clock goes on until they read the last of it.
    for (unsigned callMs = 0; callMs < longest + 600; callMs += kSlotMs) {
        clock.advance(kSlotMs);
        std::vector<JudgedCall*> speaking;
        for (auto& call : calls)
            if (call->speaking(callMs)) {
                call->speak(callMs);
                speaking.push_back(call.get());
            }
        for (auto& call : calls) call->wake();
        ASSERT_TRUE(waitClosely([&] {
            return std::all_of(speaking.begin(), speaking.end(), [](JudgedCall* c) { return c->sent(); });
        })) << callMs;
        for (auto& call : calls) call->relay(callMs);
        ASSERT_TRUE(waitClosely([&] {
            return std::all_of(calls.begin(), calls.end(), [](auto const& c) { return c->recorded(); });
        })) << callMs;
        for (auto& call : calls) call->collect();
    }
    for (auto& call : calls) {
        SCOPED_TRACE(call->row.what);
        for (bool const toB : {true, false}) {
            Hop const& hop = toB ? call->toB : call->toA;
            CallRow const& row = call->row;
            unsigned firstFault = 1500;
            for (Stall const& st : hop.stalls) firstFault = std::min(firstFault, st.atMs);
            for (Digit const& d : row.digitsFromA) firstFault = std::min(firstFault, d.atMs);
            for (Gap const& g : hop.gaps) firstFault = std::min(firstFault, g.atMs);
            if (row.jitterFromMs) firstFault = std::min(firstFault, row.jitterFromMs);
            // A receiver learns the jitter over its first seconds.
            Moments const moments{
                firstFault, row.ms > 3000 ? row.ms - 2000 : 0, row.jitterFromMs ? row.jitterFromMs + 3000 : 0,
                row.jitterFromMs ? row.endMoreMs : 0, row.jitterFromMs ? row.jitterFromMs + 5000 : 0};
            Verdict const v =
                judge(toB ? call->heardB : call->heardA, hop, row.sound == Sound::speech, moments);
            report(call->row.what, toB ? "a to b" : "b to a", v);
            SCOPED_TRACE(toB ? "a to b" : "b to a");
            EXPECT_EQ(v.unmatched, 0u) << v.firsts;
            EXPECT_EQ(v.playedTwice, 0u) << v.firsts;
            EXPECT_EQ(v.skipped, 0u) << v.firsts;
            EXPECT_EQ(v.spliced, 0u) << v.firsts;
            EXPECT_EQ(v.overScaled, 0u) << v.firsts;
            // The sender's timestamps follow its clock: a digit or a stall downstream moves them at
            // most by the slot the clock stands in.
            EXPECT_LE(v.senderSlip, 20);
            if (row.sound == Sound::speech) {
                EXPECT_LE(v.worstAfterMs, 40) << v.firsts;
            }
            if (row.earMostMs > 0) {
                EXPECT_LE(v.earBeforeMs, row.earMostMs) << v.firsts;
            }
            if (row.endWithinMs > 0) {
                double const more = row.driftAToB != 0 && !toB ? 0 : row.endMoreMs;
                EXPECT_NEAR(v.earEndMs, v.earBeforeMs + more, row.endWithinMs) << v.firsts;
            }
        }
    }
}

// Judged: no loud sample played twice; none skipped but the audio of a stall of a second or more
// (the receiver re-syncs past it); no silence inserted into sound but where a stall held
// the audio that was due; and, where the signal has quiet stretches to give it back in, the delay
// within 40 ms of the delay before the first stall from 5 s after the last one on; where a row says so,
// the delay at the end where the rules put it. A stretch of the wire played a little faster or
// slower is judged by its gaps and the delay, not sample for sample.
TEST(MediaChannelCall, EveryRecordedSampleIsAWireSampleThroughStallsJitterAndDigits) {
    judgeCalls({
        {"pink noise, one 800 ms stall", 6000, Sound::noise, {{1500, 800}}, {}, 0, 1, {}},
        {"speech with digits, no stall",
         12000,
         Sound::speech,
         {},
         {},
         0,
         2,
         {{4000, 5}, {7000, 9}, {10000, 1}},
         60},
        {"pink noise, two 200 ms stalls through jitter (seed 3)",
         5000,
         Sound::noise,
         {{1500, 200}},
         {{2500, 200}},
         15,
         3,
         {}},
        {"pink noise, two 200 ms stalls through jitter (seed 4)",
         5000,
         Sound::noise,
         {{1500, 200}},
         {{2500, 200}},
         15,
         4,
         {}},
        {"pink noise, two 200 ms stalls through jitter (seed 5)",
         5000,
         Sound::noise,
         {{1500, 200}},
         {{2500, 200}},
         15,
         5,
         {}},
        {"a minute's call with stalls of 50-800 ms",
         60000,
         Sound::speech,
         {{5000, 50}, {12000, 800}, {20000, 300}, {27000, 120}, {38000, 500}},
         {{8000, 400}, {16000, 200}, {24000, 600}, {33000, 80}, {41000, 250}},
         0,
         6,
         {}},
        // After a stall of a second and more the receiver re-syncs to the newest audio of the burst
        // that ends it (what the stall held is dropped) and plays on at the delay it had, without a
        // gap, also in sound that never goes quiet.
        {"pink noise, a 1.5 s stall", 24000, Sound::noise, {{3000, 1500}}, {}, 0, 11, {}, 0, 0, 0, 20},
        {"music, a 1.5 s stall", 24000, Sound::music, {{3000, 1500}}, {}, 0, 12, {}, 0, 0, 0, 20},
        {"speech, a 1.5 s stall", 24000, Sound::speech, {{3000, 1500}}, {}, 0, 13, {}, 0, 0, 0, 20},
        {"pink noise, a 2 s stall", 24000, Sound::noise, {{3000, 2000}}, {}, 0, 14, {}, 0, 0, 0, 20},
        {"music, a 2 s stall", 24000, Sound::music, {{3000, 2000}}, {}, 0, 15, {}, 0, 0, 0, 20},
        {"speech, a 2 s stall", 24000, Sound::speech, {{3000, 2000}}, {}, 0, 16, {}, 0, 0, 0, 20},
        // The first digit of a call whose microphone lags more than the sending timer's bound.
        {"speech, a digit early in a call whose microphone lags 200 ms",
         12000,
         Sound::speech,
         {},
         {},
         0,
         22,
         {{1000, 3}},
         200,
         0,
         0,
         20},
    });
}

TEST(MediaChannelCall, NoSoundCutWithADriftingSenderOrThroughJitter) {
    judgeCalls({
        // A drifting sender: the receiver takes the difference up where no quiet comes, and the delay
        // stays at the one its jitter asks for, whichever way the sender drifts.
        {"music, sender 0.5% fast", 60000, Sound::music, {}, {}, 0, 17, {}, 0, 0.005, 0, 20},
        {"pink noise, sender 0.5% fast", 60000, Sound::noise, {}, {}, 0, 18, {}, 0, 0.005, 0, 20},
        {"music, sender 0.5% slow", 60000, Sound::music, {}, {}, 0, 19, {}, 0, -0.005, 0, 20},
        {"pink noise, sender 0.5% slow", 60000, Sound::noise, {}, {}, 0, 20, {}, 0, -0.005, 0, 20},
        // Jitter: the delay held for it stays; it is not given back in each pause and learnt again.
        // Datagrams that take 0-80 ms ask for 80 ms more than none did.
        {"speech through +-40 ms jitter", 60000, Sound::speech, {}, {}, 40, 21, {}, 0, 0, 80, 40, 1000},
    });
}

// Sound that never pauses leaves the receiver nothing quiet to move its delay in: a sender a
// hundredth fast or slow is followed and a stall's delay is given back by playing the sound a little
// faster or slower, so that nothing is cut, spliced or played twice and the delay at the end is
// where it stood before, within the receiver's band: a quarter of its target above it, and what
// sonic holds to look ahead while it scales (up to 31 ms).
TEST(MediaChannelCall, TheDelayIsHeldInSoundThatNeverPauses) {
    judgeCalls({
        {"music, sender 1% fast", 60000, Sound::music, {}, {}, 0, 23, {}, 0, 0.01, 0, 40},
        {"pink noise, sender 1% slow", 60000, Sound::noise, {}, {}, 0, 24, {}, 0, -0.01, 0, 40},
        {"music, a 700 ms stall", 30000, Sound::music, {{3000, 700}}, {}, 0, 25, {}, 0, 0, 0, 40},
    });
}

// A call's everyday events leave the delay where it stood: lost audio is played as the silence it
// leaves and no more, audio that resumes after nothing or little came (a hold, keep-alives, a
// dropout) or after a stall's burst and a second lump of it is heard at the delay it had before,
// and a quiet call is heard soon. The call ends five seconds after its event, so the delay at the
// end is the one one to five seconds after it.
TEST(MediaChannelCall, TheDelayBeforeAnEventIsTheDelayAfterIt) {
    judgeCalls({
        {"speech, 5% loss for 30 s",
         38000,
         Sound::speech,
         {},
         {},
         0,
         31,
         {},
         0,
         0,
         0,
         40,
         0,
         {{3000, 30000, 0, 5}}},
        {"music, 5% loss for 30 s",
         38000,
         Sound::music,
         {},
         {},
         0,
         32,
         {},
         0,
         0,
         0,
         40,
         0,
         {{3000, 30000, 0, 5}}},
        {"speech, nothing for 10 s (a hold)",
         18000,
         Sound::speech,
         {},
         {},
         0,
         33,
         {},
         0,
         0,
         0,
         40,
         0,
         {{3000, 10000}}},
        {"music, nothing for 10 s (a hold)",
         18000,
         Sound::music,
         {},
         {},
         0,
         34,
         {},
         0,
         0,
         0,
         40,
         0,
         {{3000, 10000}}},
        {"speech, one packet in ten for 10 s",
         18000,
         Sound::speech,
         {},
         {},
         0,
         35,
         {},
         0,
         0,
         0,
         40,
         0,
         {{3000, 10000, 10}}},
        {"music, nothing for 3 s", 11000, Sound::music, {}, {}, 0, 36, {}, 0, 0, 0, 40, 0, {{3000, 3000}}},
        // The lump is a stall of its own: its 290 ms are waited for and given back in sound that
        // never pauses, 5-7% faster, so the bound is the one a listener tolerates.
        {"music, a 1.5 s stall and a second lump 290 ms after its burst",
         11000,
         Sound::music,
         {{3000, 1500}, {4500, 290}},
         {},
         0,
         37,
         {},
         0,
         0,
         0,
         100},
        {"speech, a quiet call", 8000, Sound::speech, {}, {}, 0, 38, {}, 0, 0, 0, 40, 0, {}, 20},
    });
}

}  // namespace
