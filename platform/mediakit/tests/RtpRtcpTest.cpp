#include "rtp/ReceiveStatistics.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "voice/AudioCodec.h"
#include "voice/JitterBuffer.h"
#include "voice/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include <vector>

using namespace kv::mediakit;

TEST(RtpPacket, ParsesWhatIsWellFormedAndRefusesTheRest) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        size_t header, payload;
    };
    const Case cases[] = {
        {"plain", {0x80, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB}, true, 12, 2},
        {"two csrcs", {0x82, 0x88, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0xAA}, true, 20, 1},
        {"extension",
         {0x90, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 0xAA},
         true,
         20,
         1},
        {"padding", {0xA0, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0, 0, 3}, true, 12, 1},
        {"version 1", {0x40, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA}, false, 0, 0},
        {"short", {0x80, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0}, false, 0, 0},
        {"csrcs cut off", {0x83, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, false, 0, 0},
        {"padding too long", {0xA0, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 9}, false, 0, 0},
        {"rtcp receiver report", {0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0}, false, 0, 0},
    };
    for (const auto& c : cases) {
        rtp::RtpHeader h;
        EXPECT_EQ(rtp::parseRtp(c.bytes.data(), c.bytes.size(), h), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(h.headerLength, c.header) << c.what;
        EXPECT_EQ(h.payloadLength, c.payload) << c.what;
        EXPECT_EQ(h.sequence, 1) << c.what;
        EXPECT_EQ(h.timestamp, 2u) << c.what;
        EXPECT_EQ(h.ssrc, 3u) << c.what;
    }
}

TEST(RtpPacket, WrittenHeaderReadsBack) {
    rtp::RtpHeader h;
    h.marker = true;
    h.payloadType = 101;
    h.sequence = 65535;
    h.timestamp = 0xDEADBEEF;
    h.ssrc = 0x01020304;
    h.csrcCount = 2;
    h.csrcs[0] = 7;
    h.csrcs[1] = 9;
    uint8_t buf[80] = {};
    const size_t n = rtp::writeRtpHeader(h, buf);
    ASSERT_EQ(n, 20u);
    rtp::RtpHeader r;
    ASSERT_TRUE(rtp::parseRtp(buf, n + 4, r));
    EXPECT_TRUE(r.marker);
    EXPECT_EQ(r.payloadType, 101);
    EXPECT_EQ(r.sequence, 65535);
    EXPECT_EQ(r.timestamp, 0xDEADBEEFu);
    EXPECT_EQ(r.csrcCount, 2);
    EXPECT_EQ(r.csrcs[1], 9u);
}

TEST(Rtcp, CompoundPacketRoundTrips) {
    rtp::SenderInfo si{0x1122334455667788ull, 160, 50, 8000};
    rtp::ReportBlock b;
    b.ssrc = 42;
    b.fractionLost = 25;
    b.cumulativeLost = -3;  // duplicates can make it negative (RFC 3550 6.4.1)
    b.extendedMax = 70000;
    b.jitter = 12;
    b.lastSr = 0xABCD;
    b.delaySinceSr = 65536;
    const auto p = rtp::buildCompound(7, &si, {b}, "me@127.0.0.1", true);
    ASSERT_EQ(p.size() % 4, 0u);
    rtp::RtcpReport r;
    ASSERT_TRUE(rtp::parseCompound(p.data(), p.size(), r));
    EXPECT_EQ(r.senderSsrc, 7u);
    ASSERT_TRUE(r.hasSenderInfo);
    EXPECT_EQ(r.sender.ntp, si.ntp);
    EXPECT_EQ(r.sender.octets, 8000u);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].cumulativeLost, -3);
    EXPECT_EQ(r.blocks[0].extendedMax, 70000u);
    EXPECT_EQ(r.blocks[0].delaySinceSr, 65536u);
    EXPECT_EQ(r.cname, "me@127.0.0.1");
    EXPECT_TRUE(r.bye);

    // A length field that runs past the datagram makes the whole compound unreadable.
    auto bad = p;
    bad[3] = 0x40;
    rtp::RtcpReport r2;
    EXPECT_FALSE(rtp::parseCompound(bad.data(), bad.size(), r2));
    EXPECT_FALSE(rtp::parseCompound(p.data(), 3, r2));
}

TEST(ReceiveStatistics, CountsLossAcrossTheSequenceWrap) {
    rtp::ReceiveStatistics s;
    uint16_t seq = 65500;
    for (int i = 0; i < 100; ++i, ++seq) {
        if (i == 40 || i == 41) continue;  // lost, right across the wrap
        s.update(seq, uint32_t(i) * 160, uint32_t(i) * 160 + 1000);
    }
    EXPECT_EQ(s.cumulativeLost(), 2);
    EXPECT_EQ(s.extendedMax(), 65536u + uint16_t(seq - 1));
    const auto b = s.makeBlock(1, 0, 0);
    EXPECT_EQ(b.fractionLost, uint8_t(2 * 256 / 100));
    EXPECT_EQ(s.jitter(), 0u) << "steady arrival has no jitter";
    const auto b2 = s.makeBlock(1, 0, 0);
    EXPECT_EQ(b2.fractionLost, 0) << "nothing new lost since the last report";
}

// RFC 5104 4.2.1.1: the rate is a 17-bit mantissa shifted by a 6-bit exponent, which can say more
// than 64 bits hold; such a rate stands for the most there is, not for what the shift left over.
TEST(Rtcp, TmmbrRateSaturates) {
    const struct {
        uint32_t exponent, mantissa;
        uint64_t bps;
    } cases[] = {
        {0, 64000, 64000},
        {5, 125000, 4000000},
        {46, 0x1FFFF, uint64_t(0x1FFFF) << 46},
        {47, 0x1FFFF, uint64_t(0x1FFFF) << 47},
        {48, 0x1FFFF, UINT64_MAX},
        {63, 1, uint64_t(1) << 63},
        {63, 2, UINT64_MAX},
        {63, 0x1FFFF, UINT64_MAX},
        {63, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("exponent " + std::to_string(c.exponent) + ", mantissa " + std::to_string(c.mantissa));
        const uint32_t field = c.exponent << 26 | c.mantissa << 9 | 0x1FF;
        const uint8_t packet[20] = {0x83,
                                    205,
                                    0,
                                    4,
                                    0,
                                    0,
                                    0,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    2,
                                    uint8_t(field >> 24),
                                    uint8_t(field >> 16),
                                    uint8_t(field >> 8),
                                    uint8_t(field)};
        rtp::RtcpFeedback fb;
        rtp::parseFeedback(packet, sizeof packet, 2, fb);
        EXPECT_EQ(fb.tmmbrBps, c.bps);
    }
}

// Feedback binds only the stream it names (RFC 5104 4.2.1, 4.3.1; RFC 4585 6.3.1): a request
// for another sender's stream asks nothing of ours, wherever in the packet our SSRC stands.
TEST(Rtcp, FeedbackCountsOnlyWhenItNamesOurStream) {
    constexpr uint32_t kOurs = 0xA1B2C3D4, kOther = 0x01020304;
    const auto packet = [](uint8_t first, uint8_t type, std::vector<uint32_t> words) {
        std::vector<uint8_t> p{first, type, 0, uint8_t(words.size())};
        for (uint32_t w : words) {
            p.resize(p.size() + 4);
            rtp::put32(&p[p.size() - 4], w);
        }
        return p;
    };
    const uint32_t rate = 1u << 26 | 60000u << 9;  // 120 kbit/s
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool key;
        uint64_t bps;
    } cases[] = {
        {"PLI for us", packet(0x81, 206, {7, kOurs}), true, 0},
        {"PLI for another", packet(0x81, 206, {7, kOther}), false, 0},
        {"FIR naming us second", packet(0x84, 206, {7, 0, kOther, 1u << 24, kOurs, 2u << 24}), true, 0},
        {"FIR for another", packet(0x84, 206, {7, 0, kOther, 1u << 24}), false, 0},
        {"old FIR for us", packet(0x80, 192, {kOurs}), true, 0},
        {"old FIR for another", packet(0x80, 192, {kOther}), false, 0},
        {"TMMBR naming us second", packet(0x83, 205, {7, 0, kOther, 5u << 26 | 1u << 9, kOurs, rate}), false,
         120000},
        {"TMMBR for another", packet(0x83, 205, {7, 0, kOther, rate}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtp::RtcpFeedback fb;
        rtp::parseFeedback(c.bytes.data(), c.bytes.size(), kOurs, fb);
        EXPECT_EQ(fb.keyFrameRequested, c.key);
        EXPECT_EQ(fb.tmmbrBps, c.bps);
        EXPECT_EQ(fb.tmmbrRequest, c.bps ? rate : 0u);
    }
}

// RFC 3550 A.3 counts the lost as expected less received: a reordered packet, even the one before
// the first that came, is received late and never lost, so without repeats the count stays at zero
// or above at every report; repeats may take it below, as the RFC allows.
TEST(ReceiveStatistics, ReorderingAloneLosesNothing) {
    struct Case {
        const char* what;
        std::vector<uint16_t> arrivals;
        int32_t lost;
    };
    const auto run = [](uint16_t first, size_t count,
                        const std::function<void(std::vector<uint16_t>&)>& change) {
        std::vector<uint16_t> a;
        for (size_t i = 0; i < count; ++i) a.push_back(uint16_t(first + i));
        change(a);
        return a;
    };
    const auto move = [](std::vector<uint16_t>& a, size_t from, size_t to) {
        if (from > to) std::rotate(a.begin() + long(to), a.begin() + long(from), a.begin() + long(from + 1));
    };
    const std::vector<Case> cases = {
        {"the first to come eight ahead of its turn", run(1000, 40, [&](auto& a) { move(a, 8, 0); }), 0},
        {"the first to come eight ahead, across the wrap", run(65530, 40, [&](auto& a) { move(a, 8, 0); }),
         0},
        {"neighbours swapped all along",
         run(65500, 100,
             [](auto& a) {
                 for (size_t i = 0; i + 1 < a.size(); i += 2) std::swap(a[i], a[i + 1]);
             }),
         0},
        {"one in ten twenty ahead",
         run(100, 200,
             [&](auto& a) {
                 for (size_t i = 29; i < a.size(); i += 10) move(a, i, i - 20);
             }),
         0},
        {"the first to come ahead and one lost",
         run(5, 40,
             [&](auto& a) {
                 move(a, 3, 0);
                 a.erase(a.begin() + 20);
             }),
         1},
        {"every packet twice",
         run(7, 20,
             [](auto& a) {
                 const auto once = a;
                 a.insert(a.end(), once.begin(), once.end());
             }),
         -20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtp::ReceiveStatistics s;
        const bool repeats = c.lost < 0;
        for (uint16_t seq : c.arrivals) {
            s.update(seq, 0, 0);
            if (repeats) continue;
            EXPECT_GE(s.cumulativeLost(), 0) << "after " << seq;
            EXPECT_GE(s.makeBlock(1, 0, 0).cumulativeLost, 0) << "after " << seq;
        }
        EXPECT_EQ(s.cumulativeLost(), c.lost);
    }
}

TEST(ReceiveStatistics, JitterFollowsArrivalVariation) {
    rtp::ReceiveStatistics s;
    for (int i = 0; i < 400; ++i)
        s.update(uint16_t(i), uint32_t(i) * 160, uint32_t(i) * 160 + (i % 2 ? 80 : 0));
    // |D| is always 80; J converges to it.
    EXPECT_NEAR(double(s.jitter()), 80.0, 2.0);
}

namespace {

voice::JitterBuffer::Packet packet(uint16_t seq, int16_t value) {
    voice::JitterBuffer::Packet p;
    p.sequence = seq;
    p.samples = 320;
    p.payload.assign(2, uint8_t(value));
    return p;
}

// "Decodes" a packet into 320 samples of its first payload byte, so order is visible.
bool fakeDecode(const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
    out.insert(out.end(), 320, int16_t(p.payload[0]));
    return true;
}

std::vector<int> playFrames(voice::JitterBuffer& jb, int frames) {
    std::vector<int> seen;
    int16_t out[160];
    for (int i = 0; i < frames; ++i) {
        jb.pull(out, 160, fakeDecode);
        seen.push_back(out[0]);
    }
    return seen;
}

}  // namespace

// A narrowband channel plays at 8 kHz and the mix brings all such channels to 16 kHz with one
// filter; a conference or a wideband codec takes a channel to 16 kHz in the middle of its
// stream. Whenever that happens, the mix must play what a channel decoding at 16 kHz from the
// start plays: none of the decoded audio lost or played twice, and no jump where the parts meet.
TEST(JitterBuffer, ANarrowbandStreamTakenTo16kHzMidwayPlaysAsOneDecodedAt16kHz) {
    constexpr int kPackets = 30;
    // Two tones, so that a lost, repeated or shifted stretch changes the samples.
    auto encoder = voice::makeEncoder(voice::CodecKind::PCMU);
    std::vector<std::vector<uint8_t>> payloads(kPackets, std::vector<uint8_t>(160));
    for (int k = 0; k < kPackets; ++k) {
        int16_t pcm[320];
        for (int i = 0; i < 320; ++i) {
            const double t = (k * 320 + i) / 16000.0;
            pcm[i] = int16_t(9000 * std::sin(2 * M_PI * 440 * t) + 5000 * std::sin(2 * M_PI * 1770 * t));
        }
        ASSERT_EQ(encoder->encode(pcm, 320, payloads[size_t(k)].data()), 160u);
    }
    // One packet comes in before every second pull and plays over two; the buffer starts at the
    // second pull, so decoded audio waits after odd pulls and none after even ones.
    struct Case {
        int switchAt;    // the pull before which the channel goes to 16 kHz
        size_t carried;  // decoded 8 kHz samples waiting then
    };
    for (const Case c : {Case{0, 0}, Case{4, 80}, Case{5, 0}, Case{24, 80}}) {
        SCOPED_TRACE(c.switchAt);
        voice::JitterBuffer reference(30, 300, 16), channel(30, 300, 8);
        auto refDecoder = voice::makeDecoder(voice::CodecKind::PCMU);
        auto decoder = voice::makeDecoder(voice::CodecKind::PCMU);
        voice::Upsampler2 mixFilter;
        bool wide = false;
        for (int pull = 0; pull < 2 * kPackets + 4; ++pull) {
            if (pull == c.switchAt) {
                wide = true;
                const size_t carried = channel.doubleRate();
                EXPECT_EQ(carried, c.carried);
                decoder->continueAt16k(carried);
            }
            if (pull % 2 == 0 && pull / 2 < kPackets) {
                const auto& payload = payloads[size_t(pull / 2)];
                reference.insert(uint16_t(pull / 2), 0, 320, payload.data(), payload.size());
                channel.insert(uint16_t(pull / 2), 0, wide ? 320 : 160, payload.data(), payload.size());
            }
            int16_t expected[160];
            reference.pull(expected, 160,
                           [&](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
                               return refDecoder->decode(p.payload.data(), p.payload.size(), out);
                           });
            int16_t own[160] = {};
            channel.pull(own, wide ? 160 : 80,
                         [&](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
                             return wide ? decoder->decode(p.payload.data(), p.payload.size(), out)
                                         : decoder->decodeAtOwnRate(p.payload.data(), p.payload.size(), out);
                         });
            float mixed[160] = {}, narrow[80] = {};
            for (int i = 0; i < (wide ? 160 : 80); ++i) (wide ? mixed : narrow)[i] = float(own[i]);
            mixFilter.addTo(narrow, 80, mixed);
            double worst = 0;
            int at = 0;
            for (int i = 0; i < 160; ++i) {
                if (std::abs(mixed[i] - float(expected[i])) > worst) {
                    worst = std::abs(mixed[i] - float(expected[i]));
                    at = i;
                }
            }
            // Each path rounds its own part to whole samples.
            ASSERT_LE(worst, 1.0) << "pull " << pull << ", sample " << at << ": " << mixed[at] << " against "
                                  << expected[at];
        }
        EXPECT_EQ(channel.concealedFrames(), 0u);
    }
}

TEST(JitterBuffer, WaitsForItsDelayThenPlaysInSequenceOrder) {
    voice::JitterBuffer jb(40);
    int16_t out[160];
    jb.insert(packet(11, 2));
    jb.pull(out, 160, fakeDecode);
    EXPECT_EQ(out[0], 0) << "20 ms queued is below the 40 ms start";
    jb.insert(packet(10, 1));
    jb.insert(packet(12, 3));
    EXPECT_FALSE(jb.insert(packet(12, 3))) << "duplicate";
    EXPECT_EQ(playFrames(jb, 6), (std::vector<int>{1, 1, 2, 2, 3, 3}));
    EXPECT_FALSE(jb.insert(packet(11, 9))) << "too late";
    EXPECT_EQ(jb.latePackets(), 1u);
}

TEST(JitterBuffer, ConcealsALostPacketAndGoesQuietOnceTheConcealmentFades) {
    voice::JitterBuffer jb(40);
    jb.insert(packet(100, 64));
    jb.insert(packet(101, 64));
    jb.insert(packet(103, 32));
    const auto seen = playFrames(jb, 8);
    // The lost packet goes on from the one before it at its level, then fades; the one after it
    // is joined on.
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 5), (std::vector<int>{64, 64, 64, 64, 64}));
    EXPECT_GT(seen[5], 32);
    EXPECT_LT(seen[5], 64);
    EXPECT_EQ(seen[7], 32);
    EXPECT_EQ(jb.concealedFrames(), 1u);
    // Nothing more comes: what follows is concealed until it has faded, then the buffer underruns.
    const auto after = playFrames(jb, 8);
    EXPECT_NE(after[0], 0);
    EXPECT_EQ(after.back(), 0);
    EXPECT_FALSE(jb.playing());
    EXPECT_EQ(jb.concealedFrames(), 1u) << "what nothing came after is not counted lost";
}

TEST(JitterBuffer, FollowsASequenceJumpAndBoundsItsDelay) {
    voice::JitterBuffer jb(40, 100);
    for (uint16_t s = 0; s < 20; ++s) jb.insert(packet(s, int16_t(s)));
    EXPECT_LE(jb.bufferedSamples(), 100u * 16 + 320) << "oldest audio dropped past the ceiling";
    voice::JitterBuffer jump(40);
    jump.insert(packet(5, 1));
    jump.insert(packet(6, 1));
    playFrames(jump, 4);
    jump.insert(packet(30000, 7));
    jump.insert(packet(30001, 7));
    EXPECT_EQ(playFrames(jump, 4), (std::vector<int>{7, 7, 7, 7}));
}

TEST(JitterBuffer, ReusedStorageCarriesEachPacketsOwnPayload) {
    // Played packets' storage takes the next arrivals: a stale length, byte or codec left over
    // from an earlier packet would show in what is decoded.
    auto decode = [](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
        out.insert(out.end(), 320, int16_t(int(p.payload.size()) * 1000 + p.kind * 100 + p.payload.back()));
        return true;
    };
    auto expected = [](uint16_t seq) { return int(1 + (seq * 7) % 19) * 1000 + (seq % 3) * 100 + seq % 50; };
    voice::JitterBuffer jb(40);
    int16_t out[160];
    // Batches of four arriving swapped in pairs, each played out before the next arrives.
    for (uint16_t base = 0; base < 200; base += 4) {
        for (uint16_t s : {uint16_t(base + 1), base, uint16_t(base + 3), uint16_t(base + 2)}) {
            const std::vector<uint8_t> payload(size_t(1 + (s * 7) % 19), uint8_t(s % 50));
            ASSERT_TRUE(jb.insert(s, s % 3, 320, payload.data(), payload.size()));
        }
        for (uint16_t s = base; s < base + 4; ++s) {
            for (int half = 0; half < 2; ++half) {
                jb.pull(out, 160, decode);
                ASSERT_EQ(out[0], expected(s)) << "packet " << s;
            }
        }
    }
}

// A clean stream on a simulated clock: packet s of `packetMs` arrives at s * packetMs ms, the
// buffer is pulled at 5, 15, 25... ms, and every packet "decodes" to its own number (from 1). A
// pause in the middle (no packets for a while) empties the buffer; the talk after it starts
// over. The start delay counts the audio queued and, while the buffer waits, the time it has
// already waited: the pull that first plays a talk's audio tells the delay it kept.
TEST(JitterBuffer, StartsEachTalkOnceItsStartDelayOfAudioHasQueuedOrWaited) {
    struct Case {
        const char* what;
        int targetMs;  // 0: the buffer's own start delay
        int packetMs;
        int firstPull;  // counted from the talk's first arrival
    };
    const Case cases[] = {
        {"own delay, 20 ms packets: 20 ms queued that waited 10 ms", 0, 20, 1},
        {"own delay, 10 ms packets: 20 ms queued that waited 10 ms", 0, 10, 1},
        {"own delay, 30 ms packets: 30 ms queued", 0, 30, 0},
        {"40 ms start, 20 ms packets: 40 ms queued", 40, 20, 2},
        {"40 ms start, 10 ms packets: 30 ms queued that waited 20 ms", 40, 10, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        voice::JitterBuffer jb = c.targetMs ? voice::JitterBuffer(c.targetMs) : voice::JitterBuffer();
        const uint32_t samples = uint32_t(c.packetMs) * 16;
        auto decode = [samples](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
            out.insert(out.end(), samples, int16_t(p.payload[0] | p.payload[1] << 8));
            return true;
        };
        // Two talks of 600 ms, 300 ms apart; sequence numbers run on across the pause.
        constexpr int kTalkMs = 600, kPauseMs = 300;
        const int perTalk = kTalkMs / c.packetMs;
        const int talkStart[2] = {0, kTalkMs + kPauseMs};
        int nextPacket = 0, value = 1;
        std::vector<int16_t> firstValue;
        std::vector<int> firstPulls;
        int16_t out[160];
        for (int k = 0; k < (kTalkMs * 2 + kPauseMs + 200) / 10; ++k) {
            const int now = k * 10 + 5;
            for (int talk = 0; talk < 2; ++talk) {
                for (int s = 0; s < perTalk; ++s) {
                    const int at = talkStart[talk] + s * c.packetMs;
                    if (at > now || at <= now - 10) continue;
                    const uint8_t payload[2] = {uint8_t(value), uint8_t(value >> 8)};
                    ASSERT_TRUE(jb.insert(uint16_t(nextPacket++), 0, samples, payload, 2));
                    ++value;
                }
            }
            jb.pull(out, 160, decode);
            const int talk = now >= talkStart[1] ? 1 : 0;
            if (out[0] != 0 && int(firstPulls.size()) == talk) {
                firstPulls.push_back((now - talkStart[talk]) / 10);
                firstValue.push_back(out[0]);
            }
        }
        ASSERT_EQ(firstPulls.size(), 2u);
        EXPECT_EQ(firstPulls[0], c.firstPull) << "first talk";
        EXPECT_EQ(firstPulls[1], c.firstPull) << "the talk after the pause";
        EXPECT_EQ(firstValue[0], 1) << "the first talk's first packet";
        EXPECT_EQ(firstValue[1], perTalk + 1) << "the second talk's first packet";
        EXPECT_EQ(jb.concealedFrames(), 0u);
    }
}

// A 20 ms stream on a simulated clock: packet s leaves at s * 20 ms and arrives `late(s)` ms
// after that; the buffer is pulled every 10 ms. Each packet "decodes" to its own value, so the
// output rises steadily unless audio is lost, repeated or played out of order.
TEST(JitterBuffer, CutsOnlyTheDelayThatArrivalsShowIsSurplusAndOnlyInQuietAudio) {
    struct Case {
        const char* what;
        int base;  // the first packet's value
        int (*late)(int s);
        bool cut;
    };
    const Case cases[] = {
        {"steady, quiet", 1, [](int) { return 0; }, true},
        {"every 7th packet 8 ms late, quiet", 1, [](int s) { return s % 7 == 3 ? 8 : 0; }, true},
        {"every 5th packet 18 ms late, quiet", 1, [](int s) { return s % 5 == 2 ? 18 : 0; }, false},
        {"steady, loud", 5000, [](int) { return 0; }, false},
    };
    for (const auto& c : cases) {
        auto decode = [](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
            out.insert(out.end(), 320, int16_t(p.payload[0] | p.payload[1] << 8));
            return true;
        };
        voice::JitterBuffer jb(40);
        constexpr int kPackets = 250;
        std::vector<std::pair<int64_t, int>> arrivals;  // (arrival in us, packet)
        for (int s = 0; s < kPackets; ++s) arrivals.emplace_back(int64_t(s) * 20000 + c.late(s) * 1000, s);
        std::sort(arrivals.begin(), arrivals.end());
        size_t nextArrival = 0;
        std::vector<int16_t> played;
        size_t leanest = SIZE_MAX;
        for (int k = 0; k < 2 * kPackets; ++k) {
            const int64_t now = int64_t(k) * 10000;
            for (; nextArrival < arrivals.size() && arrivals[nextArrival].first <= now; ++nextArrival) {
                const int s = arrivals[nextArrival].second;
                const int value = c.base + s;
                const uint8_t payload[2] = {uint8_t(value), uint8_t(value >> 8)};
                ASSERT_TRUE(jb.insert(uint16_t(65500 + s), 0, 320, payload, 2)) << c.what << " " << s;
            }
            // The last two seconds show where the buffer settled.
            if (k > 2 * kPackets - 200) leanest = std::min(leanest, jb.bufferedSamples());
            int16_t out[160];
            jb.pull(out, 160, decode);
            played.insert(played.end(), out, out + 160);
        }
        const auto first = std::find_if(played.begin(), played.end(), [](int16_t v) { return v != 0; });
        ASSERT_NE(first, played.end()) << c.what;
        EXPECT_TRUE(std::is_sorted(first, played.end() - 1600))
            << c.what << ": lost, repeated or out of order";
        EXPECT_EQ(std::count(first, played.end() - 1600, int16_t(0)), 0) << c.what << ": underrun";
        EXPECT_EQ(jb.concealedFrames(), 0u) << c.what;
        if (c.cut) {
            EXPECT_GT(jb.shedSamples(), 0u) << c.what;
            // A pull's worth and the margin, the start delay's 40 ms long gone.
            EXPECT_LE(leanest, 160u + 32 + 32) << c.what;
        } else {
            EXPECT_EQ(jb.shedSamples(), 0u) << c.what;
        }
    }
}

// A voiced sound in 20 ms packets on an even path: packet s arrives at s * 20 + 3 ms and the
// buffer is pulled every 10 ms, so each packet comes 7 to 17 ms before its turn. The lost packets'
// turns come before anything after them has: each is concealed in its slot, the packets after it
// play where they would have, and the delay is what it was. Only the fade's end may be silent.
TEST(JitterBuffer, ALostPacketOnAnEvenPathIsConcealedInItsSlotAndTheDelayKept) {
    struct Case {
        int perMs;   // 8: a narrowband codec's rate, 16: a wideband one's
        int lost;    // packets lost in a row
        int holeMs;  // the longest silence allowed: the fade's end, past 50 ms
    };
    for (const Case c :
         {Case{8, 1, 0}, Case{8, 2, 0}, Case{8, 3, 10}, Case{16, 1, 0}, Case{16, 2, 0}, Case{16, 3, 10}}) {
        SCOPED_TRACE(std::to_string(c.perMs) + " kHz, " + std::to_string(c.lost) + " lost");
        const size_t packet = size_t(c.perMs) * 20, pull = size_t(c.perMs) * 10;
        constexpr int kPackets = 150, kFirstLost = 60;
        std::vector<int16_t> sent(size_t(kPackets) * packet);
        double phase = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            const double f = 140 + 30 * std::sin(2 * M_PI * double(i) / (c.perMs * 900.0));
            phase += 2 * M_PI * f / (c.perMs * 1000.0);
            sent[i] =
                int16_t(6000 * std::sin(phase) + 3000 * std::sin(3 * phase) + 1500 * std::sin(5 * phase));
        }
        auto decode = [&](const voice::JitterBuffer::Packet& p, std::vector<int16_t>& out) {
            const size_t s = size_t(p.payload[0] | p.payload[1] << 8);
            out.insert(out.end(), sent.begin() + long(s * packet), sent.begin() + long((s + 1) * packet));
            return true;
        };
        voice::JitterBuffer jb(30, 300, c.perMs);
        std::vector<int16_t> played;
        std::vector<size_t> delayBefore, delayAfter;  // audio held at each pull, in time
        for (int k = 0; k < 2 * kPackets; ++k) {
            const int now = k * 10;
            const int s = (now - 3) / 20;  // the packet that arrived in the last 10 ms
            if (now >= 3 && (now - 3) % 20 < 10 && (s < kFirstLost || s >= kFirstLost + c.lost)) {
                const uint8_t payload[2] = {uint8_t(s), uint8_t(s >> 8)};
                ASSERT_TRUE(jb.insert(uint16_t(s), 0, uint32_t(packet), payload, 2));
            }
            if (k >= 40 && k < 2 * kFirstLost) delayBefore.push_back(jb.bufferedSamples());
            if (k >= 2 * (kFirstLost + c.lost + 2) && k < 2 * kPackets - 4)
                delayAfter.push_back(jb.bufferedSamples());
            std::vector<int16_t> out(pull);
            jb.pull(out.data(), pull, decode);
            played.insert(played.end(), out.begin(), out.end());
        }
        EXPECT_EQ(jb.concealedFrames(), uint64_t(c.lost));
        EXPECT_EQ(jb.latePackets(), 0u);
        // The delay: the same at every pull after the loss as before it.
        ASSERT_FALSE(delayBefore.empty());
        EXPECT_EQ(*std::min_element(delayAfter.begin(), delayAfter.end()),
                  *std::min_element(delayBefore.begin(), delayBefore.end()));
        EXPECT_EQ(*std::max_element(delayAfter.begin(), delayAfter.end()),
                  *std::max_element(delayBefore.begin(), delayBefore.end()));
        // Where the sound plays: it starts at the start delay, and the audio after the loss (past
        // the quarter period it is joined over) plays exactly where it would have.
        const size_t start = size_t(
            std::find_if(played.begin(), played.end(), [](int16_t v) { return v != 0; }) - played.begin());
        ASSERT_LT(start, played.size());
        const size_t resumes = start + size_t(kFirstLost + c.lost) * packet + pull;
        for (size_t i = resumes; i < start + size_t(kPackets) * packet && i < played.size(); ++i)
            ASSERT_EQ(played[i], sent[i - start]) << "sample " << i - start;
        // No hole: the longest run of silence from the start to the last packet's end.
        size_t run = 0, longest = 0;
        for (size_t i = start; i < start + size_t(kPackets) * packet && i < played.size(); ++i) {
            run = played[i] == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, size_t(c.holeMs * c.perMs) + 1);
    }
}
