// Two channels calling through a relay that holds a's packets now and then, as a congested network
// does: a's microphone beeps once a second and b's recording (what its loudspeaker plays) shows when
// each beep came and whether it came whole. The test is the relay: it carries a's packets from a
// socket facing a to b from a socket facing b, slot by slot of a held clock.
#include "support/ChannelSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

namespace {

using namespace chantest;

// a's microphone: a quiet lead, then a 40 ms beep every second, then a quiet tail.
constexpr unsigned kLeadMs = 500;
constexpr unsigned kBeepEveryMs = 1000;
constexpr unsigned kBeepMs = 40;
constexpr unsigned kBeeps = 11;
constexpr unsigned kTailMs = 300;
constexpr double kBeepHz = 500;  // low enough that a cut in a beep jumps further than the beep does
constexpr double kAmplitude = 8000;

unsigned beepAtMs(unsigned k) {
    return kLeadMs + k * kBeepEveryMs;
}

std::vector<unsigned char> microphone() {
    std::vector<unsigned char> pcm;
    auto const quiet = [&](unsigned ms) { pcm.insert(pcm.end(), ms * 16, 0); };
    quiet(kLeadMs);
    for (unsigned k = 0; k < kBeeps; ++k) {
        auto const beep = tone(kBeepHz, kBeepMs, kAmplitude);
        pcm.insert(pcm.end(), beep.begin(), beep.end());
        quiet(k + 1 < kBeeps ? kBeepEveryMs - kBeepMs : kTailMs);
    }
    return pcm;
}

// The largest step from one sample to the next.
int largestStep(std::vector<int16_t> const& s) {
    int step = 0;
    for (size_t i = 1; i < s.size(); ++i) step = std::max(step, std::abs(int(s[i]) - int(s[i - 1])));
    return step;
}

// One beep as b heard it: its first and last loud samples, and whether a silence broke it.
struct Heard {
    size_t first = 0;
    size_t last = 0;
    bool broken = false;
};

// Loud samples less than a quarter second apart belong to one beep; within it a few samples in a row
// near zero are a hole (a sine at 500 Hz passes zero in one sample).
std::vector<Heard> beepsIn(std::vector<int16_t> const& s) {
    std::vector<Heard> beeps;
    auto const loud = [&](size_t i) { return std::abs(int(s[i])) > kAmplitude / 4; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (!loud(i)) continue;
        if (beeps.empty() || i - beeps.back().last > 2000) beeps.push_back({i, i, false});
        beeps.back().last = i;
    }
    for (Heard& beep : beeps) {
        size_t quietRun = 0;
        for (size_t i = beep.first; i <= beep.last; ++i) {
            quietRun = std::abs(int(s[i])) < kAmplitude / 8 ? quietRun + 1 : 0;
            beep.broken = beep.broken || quietRun >= 4;
        }
    }
    return beeps;
}

struct StallRow {
    char const* what;
    std::vector<unsigned> stallsMs;
};

// Each stall starts 200 ms before a beep, every second beep from the third on: a stall of 250 ms or
// more holds the beep's packets as well.
unsigned stallAtMs(size_t n) {
    return beepAtMs(2 + 2 * unsigned(n)) - 200;
}

// One call of a row: a sends to the relay's face a, which is the test's to carry on to b from its
// face b (b takes what comes from the face it was pointed at); b records.
struct RelayedCall {
    explicit RelayedCall(StallRow const& r) : row(r) {
        if (!a.channel || !b.channel) return;
        a.pointAt(faceA.port, "0");
        b.pointAt(faceB.port, "0");
        b->startRecording();
    }
    bool holding(unsigned atMs) const {
        for (size_t n = 0; n < row.stallsMs.size(); ++n)
            if (atMs >= stallAtMs(n) && atMs < stallAtMs(n) + row.stallsMs[n]) return true;
        return false;
    }
    // a's packets of the slot just sent: kept while the relay holds, else carried with all it kept.
    void relay(unsigned atMs) {
        auto datagram = faceA.receive(30000);
        ASSERT_FALSE(datagram.empty()) << "a sent nothing at " << atMs << " ms";
        for (; !datagram.empty(); datagram = faceA.receive(0)) kept.push_back(std::move(datagram));
        if (holding(atMs)) return;
        for (; !kept.empty(); kept.pop_front()) {
            faceB.sendTo(b.port(), kept.front());
            ++carried;
        }
    }
    void collect() {
        ZBMutableData out;
        if (!b->readLocalStream(out)) return;
        auto const s = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
        heard.insert(heard.end(), s.begin(), s.end());
    }

    StallRow const& row;
    PeerSocket faceA, faceB;
    Channel a, b;
    std::deque<std::vector<unsigned char>> kept;
    uint32_t carried = 0;
    std::vector<int16_t> heard;
};

std::string delaysText(std::vector<double> const& delays) {
    std::string text;
    char one[32];
    for (double d : delays) {
        std::snprintf(one, sizeof one, " %+.0f", d);
        text += one;
    }
    return text;
}

// Once the relay lets a's held packets go, b plays them late rather than dropping them, and the
// delay that adds is given back while the call goes on: five seconds after the last stall every beep
// comes within 40 ms of where the beeps came before the first, each beep whole and no click anywhere.
// The clock is held and moved a packet time at a time once every side did its part of the slot, so
// a starved machine delays the test but never the call; the rows share it, each on channels of its
// own.
TEST(MediaChannelRecording, AStallsDelayIsGivenBackAndEveryBeepStaysWhole) {
    StallRow const rows[] = {
        {"one stall of 250 ms", {250}},
        {"two stalls of 200 ms", {200, 200}},
        {"stalls of 100 and 250 ms", {100, 250}},
        {"two stalls of 400 ms", {400, 400}},
    };
    auto const pcm = microphone();
    HeldClock clock;
    std::vector<std::unique_ptr<RelayedCall>> calls;
    for (StallRow const& row : rows) calls.push_back(std::make_unique<RelayedCall>(row));
    for (auto& call : calls) ASSERT_TRUE(call->a.channel && call->b.channel);
    // Every b took all that was carried to it and its recorder read up to 60 ms behind the clock.
    auto const recorded = [&] {
        return std::all_of(calls.begin(), calls.end(), [](auto const& call) {
            return call->b.received() >= call->carried &&
                   int(call->b->getCurrentMilliseconds() - call->b->getRecordingPosition()) <= 60;
        });
    };
    std::vector<unsigned> timers(calls.size());
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
        clock.advance(20);
        for (size_t i = 0; i < calls.size(); ++i) {
            timers[i] = calls[i]->a->getSendingTimer();
            ASSERT_EQ(calls[i]->a->sendLocalStream(reinterpret_cast<char const*>(pcm.data() + at), 320),
                      nullptr);
        }
        // Sent once a's timer moved past the slot of the piece.
        ASSERT_TRUE(waitClosely([&] {
            for (size_t i = 0; i < calls.size(); ++i)
                if (int(calls[i]->a->getSendingTimer() - timers[i]) < 20) return false;
            return true;
        })) << at / 16;
        for (auto& call : calls) ASSERT_NO_FATAL_FAILURE(call->relay(unsigned(at / 16)));
        ASSERT_TRUE(waitClosely(recorded)) << at / 16;
        for (auto& call : calls) call->collect();
    }
    // The recorder reads 60 ms behind the clock: the clock goes on until it read the last of it.
    for (int slot = 0; slot < 30; ++slot) {
        clock.advance(20);
        ASSERT_TRUE(waitClosely(recorded)) << slot;
        for (auto& call : calls) call->collect();
    }

    auto const sent = beepsIn(samplesOf(pcm.data(), pcm.size()));
    ASSERT_EQ(sent.size(), kBeeps);
    size_t const beepLength = sent[0].last - sent[0].first;
    int const noClick = largestStep(samplesOf(pcm.data(), pcm.size())) + 512;  // G.711's rounding
    for (auto& call : calls) {
        SCOPED_TRACE(call->row.what);
        auto const beeps = beepsIn(call->heard);
        std::vector<double> delays;
        for (size_t k = 0; k < beeps.size(); ++k)
            delays.push_back(double(beeps[k].first) / 8 - beepAtMs(unsigned(k)));
        ASSERT_EQ(beeps.size(), kBeeps) << "beeps heard, delays" << delaysText(delays);
        double const before = std::min(delays[0], delays[1]);
        for (double& d : delays) d -= before;
        std::printf("[ relay    ] %s: each beep's delay beside the first ones' (ms):%s\n", call->row.what,
                    delaysText(delays).c_str());
        unsigned const judgedFromMs = stallAtMs(call->row.stallsMs.size() - 1) + 5000;
        for (unsigned k = 0; k < kBeeps; ++k) {
            EXPECT_FALSE(beeps[k].broken) << "beep " << k;
            EXPECT_NEAR(double(beeps[k].last - beeps[k].first), double(beepLength), 2) << "beep " << k;
            if (beepAtMs(k) >= judgedFromMs) {
                EXPECT_LE(std::abs(delays[k]), 40) << "beep " << k;
            }
        }
        EXPECT_LE(largestStep(call->heard), noClick);
    }
}

}  // namespace

namespace readtiming {

// The recorder reads a slice once the clock stands this far past the slice's start: the slice's
// own 20 ms and the 40 ms it keeps behind the clock.
constexpr unsigned kReadDueMs = 60;
constexpr unsigned kSlots = 210;
constexpr unsigned kSteadySlots = 50;  // the first second: every slice read 8 ms late

// a's microphone: a beep of 40 ms every half second after a quiet 300 ms.
std::vector<unsigned char> halfSecondBeeps() {
    std::vector<unsigned char> pcm(kSlots * 320, 0);
    for (unsigned at = 300; at + kBeepMs < kSlots * 20; at += 500) {
        auto const beep = tone(kBeepHz, kBeepMs, kAmplitude);
        std::copy(beep.begin(), beep.end(), pcm.begin() + at * 16);
    }
    return pcm;
}

// The processor gets to the recorder when a datagram wakes it or its wait runs out, so a slice is
// read anywhere from the moment it is due to ten milliseconds later, depending on when packets
// come. That is the processor's timing, not the network's: the audio plays at the slice's place in
// time whenever it was read, and the delay heard must not move with it. a's packets come on an even
// grid, each row at its own place in the slot; b reads each slice 8 ms late for the first second,
// then 0-8 ms late in a fixed scramble. Every beep must come at the delay of the first, to half a
// millisecond.
TEST(MediaChannelRecording, TheDelayHeardDoesNotDependOnWhenTheProcessorReads) {
    auto const pcm = halfSecondBeeps();
    auto const sent = beepsIn(samplesOf(pcm.data(), pcm.size()));
    for (unsigned before : {1u, 5u, 9u, 13u, 17u}) {
        SCOPED_TRACE("packets come " + std::to_string(before) + " ms before the slice is due");
        HeldClock clock;
        PeerSocket faceA, faceB;
        Channel a, b;
        ASSERT_TRUE(a.channel && b.channel);
        a.pointAt(faceA.port, "0");
        b.pointAt(faceB.port, "0");
        b->startRecording();
        unsigned const first = b->getRecordingPosition();
        // When slot k's packet comes, and when its slice is read.
        std::vector<std::pair<unsigned, unsigned>> events;  // time, slot * 2 + (1: a read)
        for (unsigned k = 0; k < kSlots; ++k) {
            unsigned const due = first + 20 * k + kReadDueMs;
            unsigned const late = k < kSteadySlots ? 8 : (k * 5 + k / 7) % 9;
            events.push_back({due - before, 2 * k});
            events.push_back({due + 1 + late, 2 * k + 1});
        }
        std::stable_sort(events.begin(), events.end());
        std::vector<int16_t> heard;
        uint32_t carried = 0;
        for (auto [at, what] : events) {
            int const by = int(at - b->getCurrentMilliseconds());
            if (by > 0) clock.advance(unsigned(by));
            unsigned const k = what / 2;
            if (what % 2 == 0) {
                ASSERT_EQ(a->sendLocalStream(reinterpret_cast<char const*>(pcm.data() + k * 320), 320),
                          nullptr);
                for (auto d = faceA.receive(30000); !d.empty(); d = faceA.receive(0)) {
                    faceB.sendTo(b.port(), d);
                    ++carried;
                }
                ASSERT_TRUE(waitClosely([&] { return b.received() >= carried; })) << k;
                continue;
            }
            // The slice is read once the processor next runs: a datagram or its wait running out.
            ASSERT_TRUE(waitClosely([&] { return int(b->getRecordingPosition() - first) > int(20 * k); }))
                << k;
            ZBMutableData out;
            if (b->readLocalStream(out)) {
                auto const s = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
                heard.insert(heard.end(), s.begin(), s.end());
            }
        }
        auto const beeps = beepsIn(heard);
        std::string delays;
        for (size_t k = 0; k < beeps.size() && k < sent.size(); ++k)
            delays += " " + std::to_string(long(beeps[k].first) - long(sent[k].first));
        std::printf("[ relay    ] packets %u ms before due: each beep's delay (samples):%s\n", before,
                    delays.c_str());
        ASSERT_EQ(beeps.size(), sent.size()) << delays;
        for (size_t k = 1; k < beeps.size(); ++k)
            EXPECT_NEAR(double(beeps[k].first) - double(sent[k].first),
                        double(beeps[0].first) - double(sent[0].first), 4)
                << "beep " << k << "; each beep's delay (samples):" << delays;
    }
}

}  // namespace readtiming
