// The delay the playout holds for a path that jitters: no silence spliced in, the jitter's high
// percentile waited for and not its whole spread; an even path played soon.
#include "support/PlayoutSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace playouttest {

TEST(Playout, JitterIsHeldWithoutSplices) {
    std::vector<Row> events;
    for (unsigned const j : {20u, 40u, 80u}) {
        Row r{"jitter", Sound::noise};
        r.jitterMs = j;
        r.ms = 30000;
        events.push_back(r);
    }
    Row stalled{"80 ms jitter and a 500 ms stall", Sound::noise, 5000, 500, 0, 80, 20000};
    events.push_back(stalled);
    // The burst a stall ends in, reordered within the jitter: what of it comes last is still waited for.
    Row burst{"30 ms jitter and a 200 ms stall", Sound::noise, 5000, 200, 0, 30, 20000, true};
    events.push_back(burst);
    for (Row const& row : rowsFor(events, kSounds)) {
        SCOPED_TRACE(row.jitterMs);
        judge(row, true);
    }
}

// The delay held through jitter is what the jitter's 95th percentile asks for and the margin an
// even path needs, not the whole spread: a path mostly within 10 ms that now and then holds a packet
// up 70 ms (one in 25 of them) has the few late ones waited for with the sound before them drawn
// out, and the delay given back after them, rather than all the audio held as late as they come.
// Jitter spread evenly asks for about all of its spread either way. On top of the percentile only a
// packet and a device's period are held (a quarter more allowed), or the margin a quiet call is held
// at where that is longer: not the margin on top of the jitter.
TEST(Playout, JitterIsHeldAtItsHighPercentile) {
    std::vector<Row> events;
    for (auto const& [jitter, every, spike] : {std::tuple{40u, 0u, 0u}, {80u, 0u, 0u}, {10u, 25u, 70u}}) {
        Row r{"jitter", Sound::noise};
        r.jitterMs = jitter;
        r.spikeEvery = every;
        r.spikeMs = spike;
        r.ms = 30000;
        events.push_back(r);
    }
    constexpr double kQuietMs = 65;            // the read, a packet, a slow sender's packet and a tolerance
    constexpr double kPacketAndPeriodMs = 30;  // a packet and the device's period
    for (Row const& row : rowsFor(events, {Sound::speech, Sound::noise})) {
        SCOPED_TRACE(std::string(nameOf(row.sound)) + ", jitter " + std::to_string(row.jitterMs) +
                     ", spikes " + std::to_string(row.spikeMs));
        Outcome const o = run(row);
        double const most = 1.25 * std::max(o.jitter95Ms + kPacketAndPeriodMs, kQuietMs);
        std::printf(
            "[ playout  ] %u ms jitter, one in %u %u ms later, in %s: 95th percentile %.0f ms, "
            "delay held %.0f ms (at most %.0f)\n",
            row.jitterMs, row.spikeEvery, row.spikeMs, nameOf(row.sound), o.jitter95Ms, o.medianDelayMs,
            most);
        EXPECT_EQ(o.skipped, 0u) << o.firsts;
        EXPECT_EQ(o.twice, 0u) << o.firsts;
        EXPECT_EQ(o.spliced, 0u) << o.firsts;
        EXPECT_GT(o.judgedBlocks, 3u);
        EXPECT_GE(o.medianDelayMs, o.jitter95Ms);
        EXPECT_LE(o.medianDelayMs, most) << o.firsts;
    }
}

// Packets that come as sent and on time are played soon: the delay is the margin the reading needs
// to play slower in sound that never pauses, and no more.
TEST(Playout, AQuietCallIsPlayedSoon) {
    for (Sound const s : {Sound::speech, Sound::music}) {
        Row row{"a quiet call", s};
        row.ms = 10000;
        row.lossPercent = 0;
        row.gapAtMs = 20000;  // judged as an event that never comes: the delay over the whole call
        SCOPED_TRACE(nameOf(s));
        Outcome const o = run(row);
        std::printf("[ playout  ] a quiet call in %s: delay %.0f ms\n", nameOf(s), o.medianDelayMs);
        EXPECT_GT(o.medianDelayMs, 0);
        EXPECT_LE(o.medianDelayMs, 70);
    }
}

}  // namespace playouttest
