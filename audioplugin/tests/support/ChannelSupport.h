// Helpers of the channel tests: the class-wide start, a running channel on loopback pointed at a
// peer port, an owner that counts what it is told, tones and their measurement.
#pragma once

#include "LegSupport.h"

#include "VClock.h"
#include "VMediaChannel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace chantest {

using namespace legtest;

inline void startChannels() {
    static bool const started = [] {
        VMediaChannel::init();
        return true;
    }();
    (void)started;
}

struct Owner : VMediaMaster {
    char const* ownerName() override { return "test"; }
    int ownerNumber() override { return 7; }
    void dtmfReceived(int code, unsigned durationMs, unsigned) override {
        lastCode = code;
        lastDuration = durationMs;
        ++digits;
    }
    void playingFinished(int) override { ++finished; }
    std::atomic<int> finished{0};
    std::atomic<int> digits{0};
    std::atomic<int> lastCode{-1};
    std::atomic<unsigned> lastDuration{0};
};

// A running channel on 127.0.0.1 with peer 0; closed when it goes.
struct Channel {
    explicit Channel(VMediaMaster* owner = nullptr) {
        startChannels();
        ZBInetAddr loopback;
        loopback.setIPv4(0x7F000001);
        ZTString const* error = nullptr;
        channel = VMediaChannel::create(owner, &loopback, true, false, error);
        EXPECT_NE(channel, nullptr) << (error ? error->getText() : "");
    }
    ~Channel() {
        if (channel) channel->closeAndRelease();
    }
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;
    VMediaChannel* operator->() const { return channel; }
    unsigned short port() const { return channel->getRTPPort(); }
    uint32_t received() const {
        uint32_t r = 0, l = 0, o = 0;
        channel->peerCounts(0, r, l, o);
        return r;
    }

    // Peer 0 gets an offer of `formats` at 127.0.0.1:port.
    void pointAt(unsigned short port, std::string const& formats, std::string const& lines = "") {
        Ref<VSDP> sdp(parseSDP(offer(port, formats, lines)));
        ASSERT_EQ(channel->processPeerRemoteSDP(sdp.get(), 0, true), nullptr);
    }
    VMediaChannel* channel = nullptr;
};

// 16-bit little-endian samples of a sine at 8000 Hz, `ms` long, from sample `from` on.
inline std::vector<unsigned char> tone(double hz, unsigned ms, double amplitude = 8000, unsigned from = 0) {
    std::vector<unsigned char> out;
    for (unsigned i = 0; i < ms * 8; ++i) {
        auto const v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * (from + i) / 8000.0));
        out.push_back(static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(uint16_t(v) >> 8));
    }
    return out;
}

inline std::vector<int16_t> samplesOf(unsigned char const* bytes, size_t length) {
    std::vector<int16_t> s;
    for (size_t i = 0; i + 1 < length; i += 2) s.push_back(int16_t(bytes[i] | bytes[i + 1] << 8));
    return s;
}

// Share of the signal's power at `hz`, 0..1: Goertzel over each stretch between silences (runs of a
// millisecond or more of zero samples, what the receiver hands out where nothing came), weighted by
// the stretches' power. A sender starved for a while is heard late, after a silence that shifts the
// tone's phase by any amount: over the whole signal at once the two parts would cancel each other as
// though the sound were not there. Within a stretch the sound must still come in order.
inline double toneShare(std::vector<int16_t> const& s, double hz, double rate = 8000) {
    double const k = 2 * std::cos(2 * M_PI * hz / rate);
    size_t const silence = static_cast<size_t>(rate / 1000);
    double tone = 0, total = 0;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = at, zeros = 0;
        while (end < s.size() && zeros < silence) zeros = s[end++] == 0 ? zeros + 1 : 0;
        size_t const length = end - at - zeros;
        double q1 = 0, q2 = 0, energy = 0;
        for (size_t i = at; i < at + length; ++i) {
            double const q0 = k * q1 - q2 + s[i];
            q2 = q1;
            q1 = q0;
            energy += double(s[i]) * s[i];
        }
        if (energy > 0) {
            tone += std::min(energy, 2 * (q1 * q1 + q2 * q2 - k * q1 * q2) / double(length));
            total += energy;
        }
        at = end;
        while (at < s.size() && s[at] == 0) ++at;
    }
    return total > 0 ? tone / total : 0;
}

// The 20 ms blocks (at 8000 Hz) that are not near silence, one after the other: what a late sender or
// a lost packet left silent does not count against the tone. Where blocks were left out between loud
// ones, a millisecond of zeros stays in their place, so that toneShare still sees the silence there.
inline std::vector<int16_t> loudPart(std::vector<int16_t> const& s) {
    std::vector<int16_t> out;
    bool leftOut = false;
    for (size_t at = 0; at + 160 <= s.size(); at += 160) {
        double energy = 0;
        for (size_t i = at; i < at + 160; ++i) energy += double(s[i]) * s[i];
        if (energy / 160 <= 1000.0 * 1000.0) {
            leftOut = !out.empty();
            continue;
        }
        if (leftOut) out.insert(out.end(), 8, 0);
        leftOut = false;
        out.insert(out.end(), s.begin() + long(at), s.begin() + long(at) + 160);
    }
    return out;
}

// A WAV file of 16-bit mono samples.
inline std::vector<unsigned char> wavFile(std::vector<unsigned char> const& pcm, unsigned rate = 8000) {
    std::vector<unsigned char> f(44 + pcm.size());
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::memcpy(f.data(), "RIFF", 4);
    put32(4, uint32_t(36 + pcm.size()));
    std::memcpy(f.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put32(20, 1 | 1 << 16);
    put32(24, rate);
    put32(28, rate * 2);
    put32(32, 2 | 16 << 16);
    std::memcpy(f.data() + 36, "data", 4);
    put32(40, uint32_t(pcm.size()));
    if (!pcm.empty()) std::memcpy(f.data() + 44, pcm.data(), pcm.size());
    return f;
}

// Waits for a condition, at most `ms`.
template <class Condition>
bool waitUntil(Condition condition, int ms = 5000) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits for a condition, polling every 200 microseconds: a test on a held clock waits for every slot
// of a call. A starved sanitized channel may need seconds.
template <class Condition>
bool waitClosely(Condition condition) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The channel clock held at the present reading for the scope: the test moves it, so the processor
// meets every slot the test gives it however starved the machine leaves it, and a stall is a jump of
// the clock.
struct HeldClock {
    // Held halfway through a packet slot, where a sender's timer off the slot grid shows.
    HeldClock() { VMediaChannel::clockHeldAtMs = monotonicMs(0) / 20 * 20 + 10; }
    ~HeldClock() { VMediaChannel::clockHeldAtMs = -1; }
    HeldClock(HeldClock const&) = delete;
    HeldClock& operator=(HeldClock const&) = delete;
    void advance(unsigned ms) { VMediaChannel::clockHeldAtMs += ms; }

    // Until the sender stands more than `leadMs` past the clock (it went through the present slot)
    // or `done` holds; a sanitized processor on a loaded machine may wait seconds for its turn.
    template <class Done>
    bool settle(VMediaChannel* channel, int leadMs, Done done) {
        unsigned const now = channel->getCurrentMilliseconds();
        return waitUntil([&] { return int(channel->getSendingTimer() - now) > leadMs || done(); }, 30000);
    }
    // One packet time on, then settled.
    template <class Done>
    bool step(VMediaChannel* channel, int leadMs, Done done) {
        advance(20);
        return settle(channel, leadMs, done);
    }
};

// Writes `pcm` into the channel's local stream in 20 ms pieces at the pace of the clock, as the
// media client does with the microphone.
inline void feedRealTime(VMediaChannel* channel, std::vector<unsigned char> const& pcm) {
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
        EXPECT_EQ(channel->sendLocalStream(reinterpret_cast<char const*>(pcm.data() + at), 320), nullptr)
            << at;
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
}

// Everything recorded (at 8000 Hz, 16 bits) until `enough` says so of it or the time is up.
template <typename Enough>
std::vector<int16_t> collectRecordedUntil(VMediaChannel* channel, Enough enough, int deadlineMs = 8000) {
    std::vector<int16_t> all;
    waitUntil(
        [&] {
            ZBMutableData out;
            if (channel->readLocalStream(out)) {
                auto const s = samplesOf(reinterpret_cast<unsigned char const*>(out.bytes), out.length);
                all.insert(all.end(), s.begin(), s.end());
            }
            return enough(all);
        },
        deadlineMs);
    return all;
}

// Everything recorded until `ms` of audio came or the time is up.
inline std::vector<int16_t> collectRecorded(VMediaChannel* channel, unsigned ms, int deadlineMs = 8000) {
    return collectRecordedUntil(
        channel, [ms](std::vector<int16_t> const& all) { return all.size() >= ms * 8u; }, deadlineMs);
}

}  // namespace chantest
