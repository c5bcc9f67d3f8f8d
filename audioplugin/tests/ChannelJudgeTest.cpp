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
#include "support/ChannelJudge.h"
#include "support/ChannelSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace chantest;

constexpr unsigned kSlotMs = 20;
constexpr unsigned kSlotSamples = kRate / 1000 * kSlotMs;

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
    // recorder reads 60 ms behind the clock, which this leaves out, and the playout holds its target
    // at the moment each slice is due, not at the clock's next step after it). Judged when not 0.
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
        toB.expect(r.ms + r.micLateMs);
        toA.expect(r.ms);
        for (auto* heard : {&heardA, &heardB})
            heard->reserve(size_t(r.ms + r.micLateMs + 1000) * kRate / 1000);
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
        "stretched, %u concealed, %u in pitch periods dropped or repeated (%u beyond the most in a second), "
        "timestamps slipped %d ms%s\n",
        what, direction, v.playedTwice, v.skipped, v.spliced, v.unmatched, v.delayBeforeMs, v.worstAfterMs,
        v.earBeforeMs, v.earEndMs, v.stretched, v.concealed, v.scaled, v.overScaled, v.senderSlip,
        v.firsts.c_str());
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
        {"speech, a quiet call", 8000, Sound::speech, {}, {}, 0, 38, {}, 0, 0, 0, 40, 0, {}, 30},
    });
}

}  // namespace
