// Mouth to ear through two media clients and a relay of the test's own. The devices run on a clock
// the test steps in step with real time, so the moment each microphone period is handed over and
// each speaker period is written is known. Bursts of tone twice a second in the talker's microphone
// are timed when the microphone hands them over, when the packet that starts them reaches the relay
// and when the listener's speaker plays them, before one event of the call and after it.
#include "AudioDevice.h"
#include "AudioHardware.h"
#include "MediaClient.h"
#include "OSThread.h"
#include "RealTimePriority.h"
#include "TempFolder.h"
#include "UnitClock.h"
#include "WavFile.h"

#include "support/ChannelSupport.h"
#include "support/DeviceSupport.h"
#include "support/LegSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace mouthtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRate = 8000;
constexpr unsigned kPeriodMs = 10;  // the virtual devices' period
constexpr unsigned kPacketMs = 20;
constexpr unsigned kBurstEveryMs = 500;
constexpr unsigned kBurstMs = 40;
constexpr int kLoud = 2000;  // a burst's start; every other sound of the call stays below it
constexpr unsigned kCallMs = 9500;
// Until a second window of arrivals is measured, the playout's jitter is the first one's, and that
// holds whatever the start of the call brought (threads starting, the first packets bunched); the
// delay it added is given back by 2.5 s.
constexpr unsigned kSettledMs = 2500;
constexpr unsigned kEventAtMs = 4500;

int ulawToLinear(unsigned char u) {
    u = static_cast<unsigned char>(~u);
    int const sign = u & 0x80, exponent = (u >> 4) & 7, mantissa = u & 0x0F;
    int const v = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return sign ? -v : v;
}

// One burst period of the microphone's file: 40 ms of 1 kHz, then quiet. Its first loud sample is
// sample 1.
std::vector<int16_t> burstPeriod() {
    std::vector<int16_t> s(kBurstEveryMs * kRate / 1000, 0);
    for (unsigned i = 0; i < kBurstMs * kRate / 1000; ++i)
        s[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * i / kRate)));
    return s;
}

// The first loud sample after at least 300 ms below kLoud.
std::vector<size_t> onsets(std::vector<int> const& s) {
    std::vector<size_t> at;
    size_t quiet = 300 * kRate / 1000;
    for (size_t i = 0; i < s.size(); ++i) {
        if (std::abs(s[i]) <= kLoud) {
            ++quiet;
            continue;
        }
        if (quiet >= 300 * kRate / 1000) at.push_back(i);
        quiet = 0;
    }
    return at;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

enum class Event { None, Stall, SoundToPeer, LocalSound };

struct Row {
    char const* what;
    Event event;
    unsigned ms;  // how long the event lasts
    // The talker's devices' clock runs this much faster than the machine's (a fraction), as a
    // microphone's own crystal does.
    double talkerFast = 0;
};

// The devices' clocks stepped every millisecond in step with real time, the talker's `fast` ahead;
// realAt[m] is when the step of real millisecond m began, the moment the periods due then were
// handed over (ms since the start).
class Pacer {
  public:
    Pacer(kv::audiodev::ManualUnitClock& listener, kv::audiodev::ManualUnitClock& talker)
        : listenerClock(listener), talkerClock(talker), realAt(kCallMs + 2000, NAN) {}
    ~Pacer() { stop(); }
    void start(double talkerFast) {
        fast = talkerFast;
        zero = Clock::now();
        thread = std::thread([this] {
            // A device's thread, as the device layer runs its own.
            kv::audiodev::RealTimePriority::raiseCurrentThread();
            std::chrono::nanoseconds talkerAt{0};
            for (size_t m = 1; m < realAt.size() && !stopping; ++m) {
                std::this_thread::sleep_until(zero + std::chrono::milliseconds(m));
                realAt[m] = sinceStart(Clock::now());
                auto const talkerDue = std::chrono::nanoseconds(int64_t(double(m) * 1e6 * (1 + fast)));
                if (!listenerClock.advance(1ms) || !talkerClock.advance(talkerDue - talkerAt)) failed = true;
                talkerAt = talkerDue;
            }
        });
    }
    // When the talker's devices' clock reached `deviceMs`.
    double talkerRealAt(double deviceMs) const {
        auto const m = size_t(std::ceil(deviceMs / (1 + fast) - 1e-9));
        return realAt[std::min(m, realAt.size() - 1)];
    }
    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    double sinceStart(Clock::time_point t) const {
        return std::chrono::duration<double, std::milli>(t - zero).count();
    }

    kv::audiodev::ManualUnitClock& listenerClock;
    kv::audiodev::ManualUnitClock& talkerClock;
    std::vector<double> realAt;  // the pacer's until stop()
    double fast = 0;
    Clock::time_point zero;
    std::atomic<bool> stopping{false}, failed{false};
    std::thread thread;
};

struct Timing {
    std::vector<std::pair<unsigned, double>> wireLead;    // burst, ms from its packet's first sample
    std::vector<std::pair<unsigned, double>> mouthToEar;  // burst, ms from its first loud sample
};

class MouthToEar : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        kv::audiodev::writeWavFile(dir + "/mic.wav", kRate, burstPeriod());
        std::string const rate = std::to_string(kRate);
        std::string const devices = "Talker Speaker|" + rate + "||null;Talker Mic|" + rate + "|file:" + dir +
                                    "/mic.wav|;Listener Speaker|" + rate + "||file:" + dir +
                                    "/ear.wav;Listener Mic|" + rate + "|silence|";
        ::setenv("KV_AUDIO_DEVICES", devices.c_str(), 1);
        kv::audiodev::AudioHardware::reload();
        MediaClient::init();
        ASSERT_EQ(MediaClient::setLocalIP("127.0.0.1"), nullptr);
        // The clients' threads ask for the priority they ask for in a call (the test library turns
        // that off for tests that only count): a busy machine then holds up the call no more than it
        // holds up a user's.
        OSThread::allowHighPriority = true;
    }
    void TearDown() override {
        pacer.stop();
        for (MediaClient* c : {talker, listener}) {
            if (!c) continue;
            c->close();
            c->release();
        }
        MediaClient::holdProcessorsForTest = false;
        OSThread::allowHighPriority = false;
        devicetest::giveBackDevices();
    }

    // Both clients made and activated while the devices' clock stands at 0, so every device's
    // periods start there; the talker sends to face t, the listener hears what the relay carries
    // from there through face l.
    void call() {
        ZTString const* error = nullptr;
        // A device's unit keeps the clock it was made with.
        AudioDevices::setUnitClock(&talkerClock);
        talker = MediaClient::createClient("talker", "Talker Mic", "Talker Speaker", error);
        ASSERT_NE(talker, nullptr) << error->getText();
        AudioDevices::setUnitClock(&clock);
        listener = MediaClient::createClient("listener", "Listener Mic", "Listener Speaker", error);
        ASSERT_NE(listener, nullptr) << error->getText();
        ZBMutableData sdp;
        listener->getLocalSDP(sdp, false, false);
        std::string const text(sdp.chars(), sdp.length);
        listenerPort = static_cast<unsigned short>(std::stoi(text.substr(text.find("m=audio ") + 8)));
        for (auto [c, face] : {std::pair{talker, &faceT}, std::pair{listener, &faceL}}) {
            std::string const o = legtest::offer(face->port, "0");
            ASSERT_EQ(c->setRemoteSDP(ZBData(o.data(), o.size(), doCopy), false), nullptr);
        }
        ASSERT_EQ(listener->activateSession(), nullptr);
        AudioDevices::setUnitClock(&talkerClock);
        ASSERT_EQ(talker->activateSession(), nullptr);
        ASSERT_TRUE(clock.settle());
        ASSERT_TRUE(talkerClock.settle());
    }

    void happen(Row const& row) {
        auto const sound = chantest::wavFile(chantest::tone(600, row.ms, 1500));
        ZBData data(sound.data(), sound.size(), doCopy);
        switch (row.event) {
            case Event::None:
                break;
            case Event::Stall:
                // Both clients' threads stand still, as threads the machine does not run.
                MediaClient::holdProcessorsForTest = true;
                EXPECT_TRUE(
                    chantest::waitUntil([] { return MediaClient::processorsHeldForTest.load() == 2; }));
                std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
                MediaClient::holdProcessorsForTest = false;
                break;
            case Event::SoundToPeer:
                EXPECT_EQ(talker->playSoundToRemote(&data, 0), nullptr);
                break;
            case Event::LocalSound:
                EXPECT_EQ(listener->playSoundToLocal(&data, 0), nullptr);
                break;
        }
    }

    // Runs the call through the row's event; answers each burst's timing.
    Timing run(Row const& row) {
        Timing t;
        call();
        if (HasFatalFailure()) return t;
        pacer.start(row.talkerFast);
        std::vector<int> wire;
        std::vector<std::pair<size_t, double>> packets;  // first wire sample, arrival
        // The relay stands for a network that a busy machine does not hold up: it runs at the
        // priority the devices' threads run at. Its vectors are its own until it is joined.
        std::thread relay([&] {
            kv::audiodev::RealTimePriority::raiseCurrentThread();
            while (pacer.sinceStart(Clock::now()) < kCallMs) {
                auto d = faceT.receive(5);
                if (d.empty()) continue;
                double const at = pacer.sinceStart(Clock::now());
                legtest::RTPHeader h;
                if (!legtest::readRTP(d, h) || h.payloadType != 0) continue;
                packets.push_back({wire.size(), at});
                for (unsigned char u : h.payload) wire.push_back(ulawToLinear(u));
                faceL.sendTo(listenerPort, d);
            }
        });
        std::this_thread::sleep_until(pacer.zero + std::chrono::milliseconds(kEventAtMs));
        happen(row);
        relay.join();
        pacer.stop();
        EXPECT_FALSE(pacer.failed) << "a device did not run its period in time";
        for (MediaClient*& c : {std::ref(talker), std::ref(listener)}) {
            c->close();
            c->release();
            c = nullptr;
        }
        auto const& realAt = pacer.realAt;
        double const fast = 1 + row.talkerFast;
        // When the period that holds microphone sample k was handed over, less what of the period
        // came after it.
        auto const mouth = [&](size_t k) {
            double const handedAt = double((k / (kRate / 100) + 1) * kPeriodMs);
            double const after = double(kPeriodMs) - double(k % (kRate / 100)) * 1000 / kRate;
            return pacer.talkerRealAt(handedAt) - after / fast;
        };
        size_t const perBurst = kBurstEveryMs * kRate / 1000;
        for (size_t w : onsets(wire)) {
            auto p = std::upper_bound(packets.begin(), packets.end(), w,
                                      [](size_t v, auto const& e) { return v < e.first; });
            --p;
            // No packet leaves before its first sample is a packet's time old.
            auto const burst = unsigned((p->second - kPacketMs) * fast / kBurstEveryMs);
            // Timed from the period that completes the packet, the one it waits for: on a busy
            // machine a period handed late and the next one on time would make a lead timed from
            // the first period shorter than the sending path can be.
            size_t const end = std::next(p) != packets.end() ? std::next(p)->first : wire.size();
            size_t const last = burst * perBurst + 1 + (end - 1 - w);
            double const startMouth = mouth(last) - double(end - 1 - p->first) * 1000 / kRate / fast;
            t.wireLead.push_back({burst, p->second - startMouth});
        }
        auto const heard = kv::audiodev::readWavFile(dir + "/ear.wav").mono;
        for (size_t j : onsets(std::vector<int>(heard.begin(), heard.end()))) {
            size_t const writtenAt = (j / (kRate / 100) + 1) * kPeriodMs;
            if (writtenAt >= realAt.size() || std::isnan(realAt[writtenAt])) continue;
            double const ear = realAt[writtenAt] + double(j % (kRate / 100)) * 1000 / kRate;
            auto const burst = unsigned((ear - kPacketMs - 40) * fast / kBurstEveryMs);
            t.mouthToEar.push_back({burst, ear - mouth(burst * perBurst + 1)});
        }
        return t;
    }

    kvsupport::TempFolder folder{"kvmouth"};
    std::string const dir = folder.path();
    kv::audiodev::ManualUnitClock clock, talkerClock;
    Pacer pacer{clock, talkerClock};
    legtest::PeerSocket faceT, faceL;
    unsigned short listenerPort = 0;
    MediaClient* talker = nullptr;
    MediaClient* listener = nullptr;
};

// Judged on the bursts from 2.5 s into the call to the event and on those from a second after it: a
// packet leaves within a few milliseconds of the microphone period that completes it (it cannot
// leave before: its first sample waits a packet's time, and a device's period), and after the event
// both are where they were. How long mouth to ear is depends on how busy the
// machine is: it is printed, and judged only against itself across the event.
TEST_P(MouthToEar, ThePacketLeavesWithItsLastPeriodAndTheDelayHoldsThroughTheEvent) {
    Row const row = GetParam();
    Timing const t = run(row);
    ASSERT_FALSE(HasFatalFailure());
    unsigned const firstBefore = kSettledMs / kBurstEveryMs;
    unsigned const lastBefore = kEventAtMs / kBurstEveryMs - 1;
    unsigned const firstAfter = (kEventAtMs + row.ms + 1000 + kBurstEveryMs - 1) / kBurstEveryMs;
    auto const split = [&](std::vector<std::pair<unsigned, double>> const& v, std::string& text) {
        std::pair<std::vector<double>, std::vector<double>> parts;
        for (auto [burst, ms] : v) {
            char item[32];
            std::snprintf(item, sizeof item, " %u:%.0f", burst, ms);
            text += item;
            if (burst >= firstBefore && burst <= lastBefore) parts.first.push_back(ms);
            if (burst >= firstAfter) parts.second.push_back(ms);
        }
        return parts;
    };
    std::string leads, ears;
    auto const [leadBefore, leadAfter] = split(t.wireLead, leads);
    auto const [earBefore, earAfter] = split(t.mouthToEar, ears);
    std::printf(
        "[ mouth    ] %s: microphone to wire %.1f ms before, %.1f after; mouth to ear %.1f ms before, "
        "%.1f after\n[ mouth    ] wire (burst:ms)%s\n[ mouth    ] ear (burst:ms)%s\n",
        row.what, median(leadBefore), median(leadAfter), median(earBefore), median(earAfter), leads.c_str(),
        ears.c_str());
    unsigned const bursts = kCallMs / kBurstEveryMs - 1 - firstAfter;
    ASSERT_GE(leadBefore.size(), lastBefore - firstBefore) << leads;
    ASSERT_GE(leadAfter.size(), bursts - 1) << leads;
    ASSERT_GE(earBefore.size(), lastBefore - firstBefore) << ears;
    ASSERT_GE(earAfter.size(), bursts - 1) << ears;
    // A busy machine only ever adds to a packet's lead, so the least lead of each stretch is what
    // the sending path itself does: a packet that waited for one more microphone period would lead
    // by a whole period more in every burst, however quiet the machine.
    double const leastLead = kPacketMs + kPeriodMs;
    double const leastBefore = *std::min_element(leadBefore.begin(), leadBefore.end());
    double const leastAfter = *std::min_element(leadAfter.begin(), leadAfter.end());
    EXPECT_LE(leastBefore, leastLead + 5) << leads;
    EXPECT_NEAR(leastAfter, leastBefore, 5) << leads;
    // The speaker may have widened its lead by a period or two meanwhile. A talker whose clock runs
    // fast sends faster than the clock only until its timer is a sound's lead ahead: the listener
    // follows a sender whose pace changes, which its playout answers by time-scaling, not by where
    // the delay stood.
    // The speaker plays whole periods: the ear's delay moves in steps of one, less than a millisecond
    // either way of it.
    if (row.talkerFast == 0) {
        EXPECT_LE(std::lround(std::abs(median(earAfter) - median(earBefore)) / kPeriodMs), 2) << ears;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, MouthToEar,
                         ::testing::Values(Row{"Quiet", Event::None, 0}, Row{"Stall", Event::Stall, 300},
                                           Row{"SoundToPeer", Event::SoundToPeer, 500},
                                           Row{"LocalSound", Event::LocalSound, 500},
                                           Row{"FastMicrophoneAfterASound", Event::SoundToPeer, 500, 0.02}),
                         [](::testing::TestParamInfo<Row> const& row) {
                             return std::string(row.param.what);
                         });

}  // namespace mouthtest
