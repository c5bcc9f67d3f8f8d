// The continuity of the stream a leg receives: the peer's RTP carried over loopback and handed to the
// leg as the channel would, through loss, reordering, the sequence's wrap, new sources, the clock rule,
// drifting and stepping senders and timestamps that jump; judged by what the leg plays.
#include "support/RtpCallSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using namespace legtest;

// Packets through the store in the order of their sequence numbers, across the wrap: each played
// whole once in its place, a late one too when it comes within the jitter; one that never came is
// concealed in its place, not filled with any other.
TEST(RTPLegReceiving, ContinuityLossReorderAndWrap) {
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    s.sequence = 65530;
    unsigned now = 5000;
    std::vector<unsigned char> codes;
    for (unsigned char code = 0x80; code < 0x88; ++code, now += 20) {  // wraps
        c.deliver(s.next(code), now);
        codes.push_back(code);
        c.play(now);
    }
    EXPECT_EQ(a.leg.getPacketsLost(), 0u);
    uint32_t const offset = a.leg.getTimestampOffset();
    // Two lost, then one of them late.
    auto late = s.next(0x90);
    s.next(0x91);
    c.play(now);
    c.play(now + 20);
    c.deliver(s.next(0x92), now + 40);
    EXPECT_EQ(a.leg.getPacketsLost(), 2u);
    c.deliver(late, now + 45);
    EXPECT_EQ(a.leg.getPacketsLost(), 1u);
    EXPECT_EQ(a.leg.getPacketsReordered(), 1u);
    EXPECT_EQ(a.leg.getTimestampOffset(), offset);
    codes.insert(codes.end(), {0x90, 0x92});
    c.play(now + 40);
    for (unsigned char code = 0x93; code < 0x9B; ++code) {
        now += 20;
        c.deliver(s.next(code), now + 40);
        codes.push_back(code);
        c.play(now + 40);
    }
    c.drain(now + 60);
    // The reading waits for the audio missing after the late packet: 40 ms.
    expectFilledBetween(c, codes, 320);
    EXPECT_EQ(a.leg.getPacketsReceived(), 18u);
}

TEST(RTPLegReceiving, NewSourcesRestartTheStore) {
    struct Row {
        char const* what;
        uint32_t ssrc;
        int sequenceStep;  // added to the next sequence number
    } const rows[] = {
        {"another SSRC", 0x55, 0}, {"a jump over 100", 0x1234ABCD, 150}, {"sequence 0", 0x1234ABCD, -1}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Call c;
        Leg& a = c.a;
        Stream& s = c.s;
        s.sequence = 300;
        unsigned now = 7000;
        for (int i = 0; i < 6; ++i, now += 20) {
            c.deliver(s.next(0x80), now);
            c.play(now);
        }
        s.ssrc = row.ssrc;
        s.sequence = row.sequenceStep < 0 ? 0 : static_cast<uint16_t>(s.sequence + row.sequenceStep);
        s.timestamp = 999999;
        c.deliver(s.next(0xA0), now);
        EXPECT_EQ(a.leg.getTimestampOffset(), 999999u - now * 8);
        EXPECT_EQ(a.leg.getPacketsLost(), 0u);
        std::vector<unsigned char> const codes{0xA0, 0xA4, 0xA8, 0xAC, 0xB0};
        c.play(now);
        for (unsigned i = 1; i < codes.size(); ++i) {
            now += 20;
            c.deliver(s.next(codes[i]), now);
            c.play(now);
        }
        c.drain(now + 20);
        // The old stream's audio not played yet is gone: the new one plays whole after what was, and
        // fades out after its last packet.
        std::vector<unsigned char> heardCodes{0x80};
        heardCodes.insert(heardCodes.end(), codes.begin(), codes.end());
        auto sounds = Call::soundsOf(fadesLaidToSilence(c.heard, oneOf(heardCodes)));
        ASSERT_FALSE(sounds.empty());
        EXPECT_EQ(sounds.front().first, decodeUTable[0x80]);
        EXPECT_LT(sounds.front().second, 6u * 160);
        sounds.erase(sounds.begin());
        expectWholeThenFade(sounds, codes);
    }
}

// Packets 60 ms away from their mapped time over the 50 packets up to a sequence number divisible
// by 50 decide a move of the offset by 20 ms (80 ms away: 40 ms; less than 40 ms: none). The move
// keeps the offset on the sender's clock and leaves the reading where it was: every packet plays
// whole, once, in its order, through the move.
TEST(RTPLegReceiving, TheClockRuleMovesTheOffsetNotTheReading) {
    struct Row {
        int lateMs;  // how far behind their mapped time the packets arrive
        int movedMs;
    } const rows[] = {{60, 20}, {80, 40}, {30, 0}, {-60, -20}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.lateMs);
        Call c;
        Leg& a = c.a;
        Stream& s = c.s;
        s.sequence = 100;  // a multiple of 50 starts a fresh window
        c.deliver(s.next(0x80), 1000);
        c.play(1000);
        uint32_t const start = a.leg.getTimestampOffset();
        std::vector<unsigned char> codes{0x80};
        unsigned now = 1000;
        for (unsigned i = 1; i <= 99; ++i) {
            now = 1000 + 20 * i + unsigned(row.lateMs);
            auto const code = static_cast<unsigned char>(0x80 + i % 16);
            c.deliver(s.next(code), now);
            codes.push_back(code);
            c.play(now);
        }
        EXPECT_EQ(int32_t(start - a.leg.getTimestampOffset()), row.movedMs * 8);
        c.drain(now + 20);
        // The first packet came 60 ms before its successors were due: the playout takes that up by
        // repeating a period, which in packets of one value lengthens a run and fades between two
        // (samples of neither, left out here).
        auto const heard = c.packetsHeard(codes);
        auto const whole = wholePackets(codes);
        ASSERT_EQ(heard.size(), whole.size());
        for (size_t k = 0; k < heard.size(); ++k) {
            EXPECT_EQ(heard[k].first, whole[k].first) << k;
            EXPECT_NEAR(double(heard[k].second), double(whole[k].second), 2.0 * 8000 / 65) << k;
        }
    }
    // One packet a second off re-synchronises at once.
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    c.deliver(s.next(0x80), 1000);
    c.deliver(s.next(0x80), 2020);
    EXPECT_EQ(a.leg.getTimestampOffset(), s.timestamp - 160 - 2020 * 8);
}

// A sender whose clock runs fast or slow, or whose timestamps step ahead once (ours do when a sound
// starts, sent ahead of its clock; a resumed call can step them a little), is followed in a tone that
// never falls quiet: never by a cut, silence or a change of pitch, and the delay it added or took is
// given back or taken up. The tone is 8 loud samples over and over: played as it came or with whole
// periods of it dropped or repeated, every sample is the one after the last in the pattern; cut,
// spliced with silence or resampled, some are not.
TEST(RTPLegReceiving, DriftsAndStepsAreFollowedWithoutACutOrAPitchChange) {
    unsigned char const pattern[8] = {0x80, 0x90, 0xA0, 0xB0, 0x00, 0x10, 0x20, 0x30};
    struct Step {
        unsigned atPacket;  // from this packet on the sender is this much further ahead
        unsigned ms;
    };
    struct Row {
        char const* what;
        std::vector<Step> steps;
        double drift;  // how much faster the sender's clock runs
    } const rows[] = {
        {"no drift, no step", {}, 0},
        {"100 ms at a window's end", {{349, 100}}, 0},
        {"100 ms inside a window", {{325, 100}}, 0},
        {"25 ms twice, 3 s apart", {{310, 25}, {460, 25}}, 0},
        {"sender 0.5% fast", {}, 0.005},
        {"sender 1% fast", {}, 0.01},
        {"sender 0.5% slow", {}, -0.005},
        {"sender 1% slow", {}, -0.01},
    };
    int plainMs = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Call c;
        Stream& s = c.s;
        s.sequence = 1;
        unsigned sent = 0;
        for (unsigned ms = 0; ms < 20000; ms += 20) {
            unsigned const now = 10000 + ms;
            // Packet i is sent when the sender's clock reaches it, sooner by the steps before it.
            auto const due = [&](unsigned i) {
                double at = 20.0 * i / (1 + row.drift);
                for (Step const& step : row.steps)
                    if (i >= step.atPacket) at -= step.ms;
                return at <= double(ms);
            };
            for (; due(sent); ++sent) {
                std::vector<unsigned char> payload(160);
                for (unsigned k = 0; k < 160; ++k) payload[k] = pattern[k % 8];
                c.deliver(buildRTP(0, s.sequence++, s.timestamp, s.ssrc, payload), now);
                s.timestamp += 160;
            }
            c.play(now);
        }
        // What came and was not played yet, played out once the sender stops: the delay the
        // reading has at the end, back near the one it began with.
        size_t const atEnd = c.heard.size();
        c.drain(30000);
        // Judged up to where the tone fades out after its last packet.
        std::vector<int16_t> const heard = fadesLaidToSilence(c.heard, oneOf({pattern, pattern + 8}));
        auto const first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
        auto const last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t v) { return v != 0; });
        ASSERT_NE(first, heard.end());
        unsigned breaks = 0, where = 0;
        for (auto k = first; k + 1 != last.base(); ++k) {
            unsigned phase = 0;
            while (phase < 8 && decodeUTable[pattern[phase]] != *k) ++phase;
            if (phase < 8 && *(k + 1) == decodeUTable[pattern[(phase + 1) % 8]]) continue;
            if (breaks++ == 0) where = unsigned(k - heard.begin());
        }
        EXPECT_EQ(breaks, 0u) << "first at " << where * 1000 / 8000 << " ms";
        auto const behindMs = int(last.base() - heard.begin() - ptrdiff_t(atEnd)) / 8;
        std::printf("[ delay    ] %s: %d ms behind at the end\n", row.what, behindMs);
        // Within the controller's tolerance (a quarter of its target) of the plain stream's.
        if (&row == rows)
            plainMs = behindMs;
        else
            EXPECT_NEAR(behindMs, plainMs, 25);
    }
}

// A sender whose timestamps jump ahead or back with its sequence numbers unbroken moved its clock:
// nothing went missing and nothing came early. The receiver anchors the stream again at once: no
// silence waited out for audio that was never sent, no audio laid over what it already holds, and
// the delay where it was. A sender that pauses (sends nothing for a while, its timestamps following
// the time that passed) keeps its pause. A tone that never falls quiet, as above; judged until two
// seconds after the event, then played out.
TEST(RTPLegReceiving, ATimestampJumpWithTheSequenceUnbrokenIsTheSendersClockMoving) {
    unsigned char const pattern[8] = {0x80, 0x90, 0xA0, 0xB0, 0x00, 0x10, 0x20, 0x30};
    struct Row {
        char const* what;
        int jumpMs;        // the timestamps move this much at the event
        unsigned pauseMs;  // the sender sends nothing this long at the event
    } const rows[] = {
        {"no event", 0, 0},
        {"500 ms ahead", 500, 0},
        {"1020 ms ahead", 1020, 0},
        {"100 ms ahead", 100, 0},
        {"300 ms back", -300, 0},
        {"60 ms back", -60, 0},
        {"a pause of 500 ms", 0, 500},
    };
    constexpr unsigned kEventPacket = 250, kCallPackets = 350;
    int plainMs = 0;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Call c;
        c.s.sequence = 1;
        unsigned const pausePackets = row.pauseMs / 20;
        // Packet i goes out at 20 i ms; from the event on, after the pause and with the jump.
        for (unsigned i = 0, ms = 0; i < kCallPackets; ms += 20) {
            if (i != kEventPacket || ms >= 20 * (kEventPacket + pausePackets)) {
                if (i == kEventPacket) c.s.timestamp += uint32_t(row.jumpMs * 8) + pausePackets * 160;
                std::vector<unsigned char> payload(160);
                for (unsigned k = 0; k < 160; ++k) payload[k] = pattern[k % 8];
                c.deliver(buildRTP(0, c.s.sequence++, c.s.timestamp, c.s.ssrc, payload), 10000 + ms);
                c.s.timestamp += 160;
                ++i;
            }
            c.play(10000 + ms);
        }
        size_t const atEnd = c.heard.size();
        c.drain(10000 + 20 * (kCallPackets + 10));
        // The tone fades out where it stops (a pause, its end) and is silent after that.
        std::vector<int16_t> const heard = fadesLaidToSilence(c.heard, oneOf({pattern, pattern + 8}));
        auto const first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
        auto const last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t v) { return v != 0; });
        ASSERT_NE(first, heard.end());
        unsigned silentMs = 0, breaks = 0;
        for (auto k = first; k + 1 != last.base(); ++k) {
            if (*k == 0) {
                silentMs += 1;
                continue;
            }
            unsigned phase = 0;
            while (phase < 8 && decodeUTable[pattern[phase]] != *k) ++phase;
            if (phase < 8 && (*(k + 1) == 0 || *(k + 1) == decodeUTable[pattern[(phase + 1) % 8]])) continue;
            ++breaks;
        }
        silentMs /= 8;
        auto const behindMs = int(last.base() - heard.begin() - ptrdiff_t(atEnd)) / 8;
        std::printf("[ jump     ] %s: %u ms silent in the tone, %u breaks, %d ms behind two seconds after\n",
                    row.what, silentMs, breaks, behindMs);
        EXPECT_EQ(breaks, 0u);
        EXPECT_NEAR(double(silentMs), double(row.pauseMs), 20.0);
        if (&row == rows)
            plainMs = behindMs;
        else
            EXPECT_NEAR(behindMs, plainMs, 30);
    }
}

}  // namespace
