// Two channels calling through a relay that holds a's packets now and then, as a congested network
// does: a's microphone beeps once a second and b's recording (what its loudspeaker plays) shows when
// each beep came and whether it came whole.
#include "support/ChannelSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

namespace {

using namespace chantest;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

// Carries a's datagrams to b, except that during each hold it keeps them and lets them all go at its
// end, in order. It faces each side with a socket of its own, so b takes what comes from the face it
// was pointed at and whatever b sends stays unread at its face.
class Relay {
  public:
    struct Hold {
        Clock::time_point from;
        Clock::time_point until;
    };
    Relay() = default;
    Relay(Relay const&) = delete;
    Relay& operator=(Relay const&) = delete;
    ~Relay() { stop(); }

    void start(unsigned short toB, std::vector<Hold> holdsToKeep) {
        holds = std::move(holdsToKeep);
        thread = std::thread([this, toB] { run(toB); });
    }
    void stop() {
        done = true;
        if (thread.joinable()) thread.join();
    }

    PeerSocket faceA, faceB;

  private:
    void run(unsigned short toB) {
        std::deque<std::vector<unsigned char>> kept;
        while (!done) {
            auto const now = Clock::now();
            Hold const* holding = nullptr;
            for (Hold const& h : holds)
                if (h.from <= now && now < h.until) holding = &h;
            if (!holding)
                for (; !kept.empty(); kept.pop_front()) faceB.sendTo(toB, kept.front());
            int wait = 5;
            if (holding) {
                auto const left = std::chrono::duration_cast<milliseconds>(holding->until - now).count();
                wait = int(std::clamp<long long>(left, 0, 5));
            }
            auto datagram = faceA.receive(wait);
            if (datagram.empty()) continue;
            if (holding)
                kept.push_back(std::move(datagram));
            else
                faceB.sendTo(toB, datagram);
        }
    }

    std::vector<Hold> holds;
    std::atomic<bool> done{false};
    std::thread thread;
};

struct StallRow {
    char const* what;
    std::vector<unsigned> stallsMs;
};

// One call of a row: a sends through the relay, b records.
struct RelayedCall {
    explicit RelayedCall(StallRow const& r) : row(r) {}
    ~RelayedCall() {
        if (microphone.joinable()) microphone.join();
        relay.stop();
    }
    RelayedCall(RelayedCall const&) = delete;
    RelayedCall& operator=(RelayedCall const&) = delete;
    StallRow const& row;
    Channel a, b;
    Relay relay;
    std::thread microphone;
    std::vector<int16_t> heard;
    std::vector<Heard> beeps;
    // Every beep found and the recording a quarter second past the last one.
    bool heardAll() const { return beeps.size() >= kBeeps && heard.size() > beeps.back().last + 2000; }
};

// Each stall starts 200 ms before a beep, every second beep from the third on: a stall of 250 ms or
// more holds the beep's packets as well.
unsigned stallAtMs(size_t n) {
    return beepAtMs(2 + 2 * unsigned(n)) - 200;
}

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
// The rows run side by side, each call on channels of its own.
TEST(MediaChannelRecording, AStallsDelayIsGivenBackAndEveryBeepStaysWhole) {
    StallRow const rows[] = {
        {"one stall of 250 ms", {250}},
        {"two stalls of 200 ms", {200, 200}},
        {"stalls of 100 and 250 ms", {100, 250}},
        {"two stalls of 400 ms", {400, 400}},
    };
    auto const pcm = microphone();
    std::vector<std::unique_ptr<RelayedCall>> calls;
    auto const start = Clock::now() + milliseconds(300);
    for (StallRow const& row : rows) {
        auto& call = *calls.emplace_back(std::make_unique<RelayedCall>(row));
        ASSERT_TRUE(call.a.channel && call.b.channel);
        call.a.pointAt(call.relay.faceA.port, "0");
        call.b.pointAt(call.relay.faceB.port, "0");
        std::vector<Relay::Hold> holds;
        for (size_t n = 0; n < row.stallsMs.size(); ++n) {
            auto const from = start + milliseconds(stallAtMs(n));
            holds.push_back({from, from + milliseconds(row.stallsMs[n])});
        }
        call.relay.start(call.b.port(), std::move(holds));
        call.b->startRecording();
        call.microphone = std::thread([&call, &pcm, start] { feedRealTime(call.a.channel, pcm, start); });
    }
    auto const allHeard = [&] {
        bool all = true;
        for (auto& call : calls) {
            ZBMutableData out;
            if (call->b->readLocalStream(out)) {
                auto const s = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
                call->heard.insert(call->heard.end(), s.begin(), s.end());
                call->beeps = beepsIn(call->heard);
            }
            all = all && call->heardAll();
        }
        return all;
    };
    int const callMs = int(pcm.size() / 16);
    EXPECT_TRUE(waitUntil(allHeard, callMs + 30000));
    for (auto& call : calls) {
        call->microphone.join();
        call->relay.stop();
    }

    auto const sent = beepsIn(samplesOf(pcm.data(), pcm.size()));
    ASSERT_EQ(sent.size(), kBeeps);
    size_t const beepLength = sent[0].last - sent[0].first;
    int const noClick = largestStep(samplesOf(pcm.data(), pcm.size())) + 512;  // G.711's rounding
    for (auto& call : calls) {
        SCOPED_TRACE(call->row.what);
        std::vector<double> delays;
        for (size_t k = 0; k < call->beeps.size(); ++k)
            delays.push_back(double(call->beeps[k].first) / 8 - beepAtMs(unsigned(k)));
        double const before = std::min(delays.at(0), delays.at(1));
        for (double& d : delays) d -= before;
        std::printf("[ relay    ] %s: beeps after the first one's delay (ms):%s\n", call->row.what,
                    delaysText(delays).c_str());
        ASSERT_EQ(call->beeps.size(), kBeeps) << "beeps heard";
        unsigned const judgedFromMs = stallAtMs(call->row.stallsMs.size() - 1) + 5000;
        for (unsigned k = 0; k < kBeeps; ++k) {
            Heard const& beep = call->beeps[k];
            EXPECT_FALSE(beep.broken) << "beep " << k;
            EXPECT_NEAR(double(beep.last - beep.first), double(beepLength), 2) << "beep " << k;
            if (beepAtMs(k) >= judgedFromMs) {
                EXPECT_LE(std::abs(delays[k]), 40) << "beep " << k;
            }
        }
        EXPECT_LE(largestStep(call->heard), noClick);
    }
}

}  // namespace
