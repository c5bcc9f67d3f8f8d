// Audio that never came (lost packets, a hold, a muted sender, a sender that stops): played as the
// silence it leaves or concealed in its place, the delay after it as it was before.
#include "VoicedSpeech.h"
#include "support/PlayoutSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace playouttest {

// A call's everyday events leave the delay where it was: a lost packet is played as the silence it
// leaves or skipped, never waited for past the jitter; audio that resumes after nothing (or one
// packet in ten) came plays at the delay it had before; a sender that stops right after a lost
// packet has its last packet played.
TEST(Playout, TheDelayBeforeAnEventIsTheDelayAfterIt) {
    struct Event {
        char const* what;
        unsigned gapMs, keepEvery;
        double lossPercent;
        unsigned ms;
        bool stops;
    };
    std::vector<Event> const events = {
        {"5% loss for 30 s", 30000, 0, 5, 42000, false},
        {"nothing for 10 s (a hold)", 10000, 0, 0, 22000, false},
        {"one packet in ten for 10 s", 10000, 10, 0, 22000, false},
        {"nothing for 3 s", 3000, 0, 0, 15000, false},
        {"a sender that stops right after a lost packet", 0, 0, 0, 6000, true},
    };
    std::vector<Row> rows;
    for (Sound const s : {Sound::speech, Sound::music})
        for (Event const& e : events) {
            Row row{e.what, s};
            row.gapAtMs = e.gapMs ? 5000 : 0;
            row.gapMs = e.gapMs;
            row.gapKeepEvery = e.keepEvery;
            row.lossPercent = e.lossPercent;
            row.ms = e.ms;
            row.stopsAfterALoss = e.stops;
            rows.push_back(row);
        }
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " in " + nameOf(row.sound));
        Outcome const o = run(row);
        std::printf(
            "[ playout  ] %s in %s: delay %.0f ms before, off by up to %.0f ms after (%u blocks), "
            "%ld samples of silence beyond what never came\n",
            row.what, nameOf(row.sound), o.delayBeforeMs, o.offAfterMs, o.afterBlocks, o.silenceBeyondLost);
        EXPECT_EQ(o.skipped, 0u) << o.firsts;
        EXPECT_EQ(o.twice, 0u) << o.firsts;
        EXPECT_TRUE(o.lastPacketPlayed);
        // A packet's worth at most, for where the reads fall against the holes.
        EXPECT_LE(o.silenceBeyondLost, long(kPacket)) << o.firsts;
        if (!row.stopsAfterALoss) {
            EXPECT_GT(o.afterBlocks, 2u);
            EXPECT_LE(o.offAfterMs, 40) << o.firsts;
        }
    }
}

// A sender's 20 ms packets on an even path (each comes 5 ms after it is sent) but those `lost`, into
// a store the playout reads 20 ms at a time: `onRead` is handed each read's time, what it played, how
// much of it came from received audio and the playout.
template <typename OnRead>
void playEvenPath(std::vector<int16_t> const& sent, std::vector<uint8_t> const& lost, unsigned ms,
                  OnRead onRead) {
    unsigned const packets = unsigned(sent.size()) / kPacket;
    Store store;
    store.sent = &sent;
    store.present.assign(sent.size(), 0);
    store.taken.assign(sent.size(), 0);
    VPlayout playout(kRate);
    for (unsigned now = 0; now < ms; ++now) {
        unsigned const p = (now - kNetworkMs) / 20;
        if (now >= kNetworkMs && (now - kNetworkMs) % 20 == 0 && p < packets && !lost[p]) {
            uint32_t const at = kFirstPosition + p * kPacket;
            std::fill(store.present.begin() + p * kPacket, store.present.begin() + (p + 1) * kPacket,
                      uint8_t(1));
            store.newest = at + kPacket;
            if (!playout.started()) playout.restart(at);
            playout.arrived(at, at + kPacket, now);
        }
        if (now % 20 != 7) continue;
        int16_t out[kRead];
        unsigned const came = playout.read(store, out, kRead, now);
        onRead(now, out, came, playout);
    }
}

// A voiced sound on an even path, one or two packets in a row lost once the delay has settled: the
// playout conceals the loss, so no silence is heard but the wait for the audio missing before it is
// found lost, and the reading never falls behind for it: every read takes in a read's worth or more
// (a stretch that did not come is passed over as far as the delay is longer than its target).
TEST(Playout, ALostPacketIsConcealedNotPlayedAsSilence) {
    struct Case {
        unsigned lost;     // packets in a row
        bool waits;        // the audio after the loss comes late enough that the reading waits for it
        unsigned silence;  // the longest run of zeros allowed (the sound crosses zero)
    };
    for (Case const c : {Case{1, false, 2}, Case{2, true, 160}}) {
        SCOPED_TRACE(std::to_string(c.lost) + " lost");
        // The delay the playout starts with is given back over the first three seconds.
        constexpr unsigned kMs = 7000, kFirstLost = 200, kJudgedFromMs = 3500;
        unsigned const total = kMs * kRate / 1000;
        std::vector<int16_t> sent(total);
        double phase = 0;
        for (unsigned i = 0; i < total; ++i) {
            phase += 2 * kPi * (140 + 30 * std::sin(2 * kPi * i / (kRate * 0.9))) / kRate;
            sent[i] =
                int16_t(6000 * std::sin(phase) + 3000 * std::sin(3 * phase) + 1500 * std::sin(5 * phase));
        }
        std::vector<uint8_t> lost(total / kPacket, 0);
        std::fill(lost.begin() + kFirstLost, lost.begin() + kFirstLost + c.lost, uint8_t(1));
        std::vector<int16_t> played;
        std::vector<uint32_t> positions;  // after each read judged
        playEvenPath(sent, lost, kMs,
                     [&](unsigned now, int16_t const* out, unsigned, VPlayout const& playout) {
                         if (now < kJudgedFromMs) return;
                         played.insert(played.end(), out, out + kRead);
                         positions.push_back(playout.position());
                     });
        ASSERT_GT(positions.size(), 100u);
        size_t run = 0, longest = 0;
        for (int16_t const v : played) {
            run = v == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, c.silence);
        for (size_t r = 1; r < positions.size() && !c.waits; ++r)
            ASSERT_GE(positions[r] - positions[r - 1], kRead) << "read " << r;
    }
}

// Two or three packets in a row lost inside a voiced word, on an even path once the delay has
// settled: the loss is concealed where it stands (the sound before it drawn out over it and joined to
// the sound after it), so no hole is heard, and the reading is not moved by it: what plays after it
// is as far behind the sender as what played before it. The packet after a burst of three comes
// after the reading has run dry at the loss: the fill sounds there all the same, not silence while
// the stream stands dry.
TEST(Playout, ABurstLostInsideSpeechIsConcealedInPlace) {
    constexpr unsigned kMs = 40000, kFirstMs = 4000;
    unsigned const total = kMs * kRate / 1000, packets = total / kPacket;
    std::vector<int16_t> const sent = kv::testsupport::voicedSpeech(kRate, total, 7);
    auto const voiced = [&](unsigned p) {
        double energy = 0;
        for (unsigned k = p * kPacket; k < (p + 1) * kPacket; ++k) energy += double(sent[k]) * sent[k];
        return energy / kPacket > 1000.0 * 1000.0;
    };
    // Bursts of two and three in turn, each with voice for 100 ms before it and 160 ms after it.
    struct Burst {
        unsigned first, length;
    };
    std::vector<Burst> bursts;
    std::vector<uint8_t> lost(packets, 0);
    for (unsigned p = kFirstMs / 20; p + 12 < packets; ++p) {
        unsigned const length = 2 + unsigned(bursts.size() % 2);
        bool inWord = true;
        for (unsigned q = p - 5; q < p + length + 8 && inWord; ++q) inWord = voiced(q);
        if (!inWord) continue;
        bursts.push_back({p, length});
        for (unsigned k = 0; k < length; ++k) lost[p + k] = 1;
        p += 50;
    }
    ASSERT_GE(bursts.size(), 10u);
    std::vector<int16_t> played;
    std::vector<int64_t> behind;  // after each read: how far the reading stands behind the sender
    std::vector<std::pair<unsigned, uint32_t>> reads;  // each read's time, where the reading stood after it
    playEvenPath(sent, lost, kMs, [&](unsigned now, int16_t const* out, unsigned, VPlayout const& playout) {
        played.insert(played.end(), out, out + kRead);
        behind.push_back(int64_t(now) * kRate / 1000 - int64_t(playout.position() - kFirstPosition));
        reads.push_back({now, playout.position() - kFirstPosition});
    });
    // Around each burst: the longest run at digital silence (the speech's pauses keep a microphone's
    // hiss, the voice crosses zero for a sample or two) is no longer than the part of the loss the
    // concealment cannot sound (it fades out 50 ms into a loss, its last 2 ms below the hiss), nor are
    // all the runs of 10 ms and more together: the fill sounds from the loss's start, whether the
    // audio after it had come or not. The reading stands as far behind the sender 160 ms after it as
    // 100 ms before it.
    kv::audiodev::Concealment const concealment(kRate);
    unsigned ranDry = 0;
    for (Burst const& b : bursts) {
        SCOPED_TRACE("burst of " + std::to_string(b.length) + " sent at " + std::to_string(b.first * 20) +
                     " ms");
        size_t const before = b.first - 5, after = b.first + b.length + 8;
        ASSERT_LT(after, behind.size());
        size_t longest = 0, holes = 0;
        for (size_t i = before * kRead, run = 0; i < (after + 1) * kRead; ++i) {
            run = std::abs(played[i]) <= 8 ? run + 1 : 0;
            longest = std::max(longest, run);
            if (run == kRate / 100) holes += run;
            if (run > kRate / 100) ++holes;
        }
        // Run dry: a read left the reading at the loss before the packet after it came.
        unsigned const nextComesMs = (b.first + b.length) * 20 + kNetworkMs;
        ranDry += std::any_of(reads.begin(), reads.end(), [&](auto const& r) {
            return r.first < nextComesMs && r.second == b.first * kPacket;
        });
        size_t const loss = b.length * kPacket, reach = concealment.length();
        size_t const unsounded = (loss > reach ? loss - reach + kRate / 500 : 0) + 8;
        EXPECT_LE(longest, unsounded);
        EXPECT_LE(holes, unsounded);
        EXPECT_EQ(behind[after], behind[before]);
    }
    std::printf("[ playout  ] bursts in speech: the reading ran dry at %u of %zu\n", ranDry, bursts.size());
    EXPECT_GT(ranDry, 0u);
}

}  // namespace playouttest
