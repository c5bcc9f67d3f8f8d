// The delay the playout plays at given back after the stream stood still (on the network, or in the
// client's own thread with the speaker going on), and followed when the sender's clock runs fast or
// slow, in any sound; a tone keeps its pitch while the delay moves.
#include "support/PlayoutSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace playouttest {

TEST(Playout, StallsAreGivenBackWithoutACutOrASplice) {
    std::vector<Row> const events = {
        {"a 200 ms stall", Sound::noise, 3000, 200}, {"a 500 ms stall", Sound::noise, 3000, 500},
        {"a 700 ms stall", Sound::noise, 3000, 700}, {"a 950 ms stall", Sound::noise, 3000, 950},
        {"a 1.5 s stall", Sound::noise, 3000, 1500}, {"a 3 s stall", Sound::noise, 3000, 3000},
    };
    for (Row row : rowsFor(events, kSounds)) {
        row.ms = row.stallAtMs + row.stallMs + 16000;
        judge(row, true);
    }
}

TEST(Playout, ASenderFastOrSlowIsFollowedInAnySound) {
    std::vector<Row> events;
    for (double const drift : {0.001, 0.005, 0.01, -0.001, -0.005, -0.01}) {
        Row r{"drift", Sound::noise};
        r.drift = drift;
        r.ms = 40000;
        events.push_back(r);
        // A slow sender's packet time passes a read by every few seconds, taking a packet's worth of
        // delay at once: wherever that finds the delay, the reading must still be able to slow down.
        for (unsigned const phase : {1u, 4u, 10u, 13u, 16u, 19u}) {
            r.readPhaseMs = phase;
            if (drift <= -0.005) events.push_back(r);
        }
    }
    for (Row const& row : rowsFor(events, kSounds)) {
        SCOPED_TRACE("drift " + std::to_string(row.drift) + ", reads at " + std::to_string(row.readPhaseMs) +
                     " ms");
        judge(row, true);
    }
}

TEST(Playout, ATonesPitchIsKeptWhileTheDelayMoves) {
    std::vector<Row> const rows = {
        {"a 950 ms stall", Sound::tone, 3000, 950, 0, 0, 16000},
        {"sender 1% fast", Sound::tone, 0, 0, 0.01, 0, 30000},
        {"sender 1% slow", Sound::tone, 0, 0, -0.01, 0, 30000},
    };
    for (Row const& row : rows) judge(row, false);
}

// The client's thread stands still for a while now and then, the speaker's ring behind the playout
// going on meanwhile: it plays silence, and the slices the recorder made in the stand-still come in
// a lump after it. The ring cuts none of it and reports what it holds beyond its lead; the playout
// gives that back by making shorter slices (quiet passed over, pitch periods dropped in sound).
// Judged: no loud sample never taken in, none taken twice; the delay heard (the reading's and the
// ring's) over the last two seconds within 20 ms of what it was before the first stand-still.
TEST(Playout, WhatAStallLeftInTheSpeakerIsGivenBackWithoutACut) {
    struct StallRow {
        Sound sound;
        unsigned stallMs, everyMs;
    };
    constexpr unsigned kPeriod = 80;  // the device takes 10 ms at a time
    // As the ring: audio that finds it empty waits a lead of one refill; before a refill it holds
    // the lead and a period at most.
    constexpr unsigned kLead = kRead, kSteady = kLead + kPeriod;
    constexpr unsigned kFirstStallMs = 3000, kStallsEndMs = 20000, kCallMs = 30000;
    for (StallRow const r : {StallRow{Sound::speech, 150, 3000}, StallRow{Sound::music, 150, 3000},
                             StallRow{Sound::speech, 50, 1000}, StallRow{Sound::music, 200, 5000},
                             StallRow{Sound::speech, 200, 2000}}) {
        SCOPED_TRACE(std::string(nameOf(r.sound)) + ", " + std::to_string(r.stallMs) + " ms every " +
                     std::to_string(r.everyMs) + " ms");
        std::mt19937 random(r.stallMs + r.everyMs);
        unsigned const total = kCallMs * kRate / 1000;
        std::vector<int16_t> const sent =
            r.sound == Sound::speech ? speech(total, random) : music(total, random);
        Store store;
        store.sent = &sent;
        store.present.assign(total, 0);
        store.taken.assign(total, 0);
        VPlayout playout(kRate);
        std::vector<int16_t> ring, held;  // the speaker's queue; the slices the stalled client holds
        size_t ringFront = 0;
        bool flowing = false;
        std::vector<double> before, after;
        unsigned ranDry = 0;
        auto const stalled = [&](unsigned ms) {
            return ms >= kFirstStallMs && ms < kStallsEndMs && (ms - kFirstStallMs) % r.everyMs < r.stallMs;
        };
        for (unsigned now = 0; now < kCallMs; ++now) {
            // Packets of 20 ms, each 5 ms after its last sample was made.
            if (now >= 25 && (now - 5) % 20 == 0 && (now - 5) * kRate / 1000 <= total) {
                uint32_t const p = (now - 5) * kRate / 1000 - kPacket;
                std::fill(store.present.begin() + p, store.present.begin() + p + kPacket, uint8_t(1));
                store.newest = kFirstPosition + p + kPacket;
                if (!playout.started()) playout.restart(kFirstPosition + p);
                playout.arrived(kFirstPosition + p, kFirstPosition + p + kPacket, now);
            }
            if (now % 10 == 0 && now > 0) {
                size_t const level = ring.size() - ringFront;
                flowing = flowing || level >= kLead + kPeriod;
                if (flowing && level < kPeriod) {
                    ++ranDry;
                    flowing = false;
                }
                if (flowing) ringFront += kPeriod;
            }
            if (now % 20 != 7 || now < 100) continue;
            bool const still = stalled(now);
            // What the ring holds beyond what refills need, as the client tells it once all it held
            // is in the ring; the slices made since count what they moved.
            if (!still && !held.empty()) {
                ring.insert(ring.end(), held.begin(), held.end());
                held.clear();
            }
            auto const level = int(ring.size() - ringFront);
            int const surplus = std::max(0, level - int(kSteady));
            int16_t out[2 * kRead];
            playout.read(store, out, kRead, now, still ? 0 : surplus, 2 * kRead);
            std::vector<int16_t>& into = still ? held : ring;
            into.insert(into.end(), out, out + playout.produced());
            // The delay heard: from when the sample the reading takes next was made to now, and what
            // waits for the speaker.
            double const sentMs = double(playout.position() - kFirstPosition) * 1000 / kRate;
            double const heardMs =
                now - sentMs + double(ring.size() - ringFront + held.size()) * 1000 / kRate;
            if (now >= 1500 && now < kFirstStallMs) before.push_back(heardMs);
            if (now >= kCallMs - 2000) after.push_back(heardMs);
        }
        unsigned neverTaken = 0, twice = 0;
        uint32_t const read = playout.position() - kFirstPosition;
        for (uint32_t i = kPacket; i < read && i < total; ++i) {
            if (std::abs(sent[i]) >= kLoud && store.taken[i] == 0) ++neverTaken;
            if (store.taken[i] > 1) ++twice;
        }
        auto const median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? NAN : v[v.size() / 2];
        };
        double const delayBefore = median(before), delayAfter = median(after);
        std::printf(
            "[ playout  ] %s, client still %u ms every %u ms: delay %.0f ms before, %.0f after; "
            "%u loud never taken in, %u taken twice, %u dry\n",
            nameOf(r.sound), r.stallMs, r.everyMs, delayBefore, delayAfter, neverTaken, twice, ranDry);
        EXPECT_EQ(neverTaken, 0u);
        EXPECT_EQ(twice, 0u);
        EXPECT_LE(std::abs(delayAfter - delayBefore), 20.0);
    }
}

}  // namespace playouttest
