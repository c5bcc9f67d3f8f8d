// The leg on the wire: the RTP and RTCP it sends, read by a plain socket standing for the peer, and
// the RTP that the peer sends, carried over loopback and handed to the leg as the channel would.
#include "support/LegSupport.h"
#include "support/LogSupport.h"

#include "ChildProcess.h"
#include "VLog.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace {

using namespace legtest;

ZTWaveDescr const legFormat{16, 1, 8000};

// Sends one 20 ms packet of silence stamped with `timer`.
ZTString const* sendSilence(VMediaLeg& leg, OSDatagramSocket& socket, unsigned timer) {
    short payload = -1;
    ZTCodec* encoder = leg.getAudioEncoder(payload, legFormat);
    unsigned char samples[320] = {};
    return leg.sendWavePacket(socket, samples, sizeof samples, encoder, payload, timer);
}

TEST(RTPLegSending, SequenceTimestampAndSourceOnTheWire) {
    Leg a;
    PeerSocket peer;
    LegSocket own;
    pointAtPeer(a.leg, peer.port, "8 0");
    for (unsigned i = 0; i < 5; ++i) ASSERT_EQ(sendSilence(a.leg, own.socket, 40000 + 20 * i), nullptr);
    for (unsigned i = 0; i < 5; ++i) {
        RTPHeader h;
        ASSERT_TRUE(readRTP(peer.receive(), h)) << i;
        EXPECT_EQ(h.sequence, i + 1);  // the first packet of a leg carries 1
        EXPECT_EQ(h.timestamp, (40000 + 20 * i) * 8);
        EXPECT_EQ(h.ssrc, a.leg.getSSRC());
        EXPECT_EQ(h.payloadType, 8u);
        EXPECT_FALSE(h.marker);
        ASSERT_EQ(h.payload.size(), 160u);
        EXPECT_EQ(h.payload[0], 0xD5);  // A-law silence
    }
    EXPECT_EQ(a.leg.getLastSent(), 40080u);
}

TEST(RTPLegSending, SequenceWrapsAfter65535) {
    Leg a;
    PeerSocket peer;
    LegSocket own;
    pointAtPeer(a.leg, peer.port, "0");
    unsigned char packet[12];
    uint16_t expected = 1;
    unsigned seen = 0;
    auto drain = [&] {
        for (;;) {
            auto d = peer.receive(0);
            if (d.empty()) return;
            RTPHeader h;
            ASSERT_TRUE(readRTP(d, h));
            ASSERT_EQ(h.sequence, expected);
            ++expected;
            ++seen;
        }
    };
    for (unsigned i = 0; i < 65540; ++i) {
        ASSERT_EQ(a.leg.sendRTPPacket(own.socket, packet, sizeof packet, 0, i * 160, i * 20), nullptr);
        if (i % 256 == 255) drain();
    }
    while (seen < 65540) {
        auto d = peer.receive(2000);
        ASSERT_FALSE(d.empty()) << seen;
        RTPHeader h;
        ASSERT_TRUE(readRTP(d, h));
        ASSERT_EQ(h.sequence, expected);
        ++expected;
        ++seen;
    }
    EXPECT_EQ(a.leg.getSequence(), 65540 % 65536);
}

TEST(RTPLegSending, NothingGoesWhereItIsNotWanted) {
    PeerSocket peer;
    LegSocket own;
    struct Row {
        char const* what;
        std::string lines;
    } const rows[] = {{"peer only sends", "a=sendonly\r\n"}, {"peer inactive", "a=inactive\r\n"}};
    for (Row const& row : rows) {
        Leg a;
        pointAtPeer(a.leg, peer.port, "0", row.lines);
        EXPECT_EQ(sendSilence(a.leg, own.socket, 1000), nullptr) << row.what;
        EXPECT_EQ(a.leg.getSequence(), 0) << row.what;
    }
    // Behind a NAT the port comes from the peer's first packet; until then nothing goes out, but
    // the packets are counted.
    Leg b;
    Ref<VSDP> sdp(
        parseSDP("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n"
                 "a=natedgateway:127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n"));
    unsigned short samples = 0;
    ASSERT_EQ(b.leg.processRemoteSDP(sdp.get(), true, samples), nullptr);
    EXPECT_EQ(sendSilence(b.leg, own.socket, 1000), nullptr);
    EXPECT_EQ(b.leg.getSequence(), 1);
    bool changed = false;
    ZBInetPair from;
    from.address.setIPv4(0x7F000001);
    from.port = peer.port;
    ASSERT_TRUE(b.leg.remote.address.acceptRemote(from, false, &changed));
    EXPECT_EQ(sendSilence(b.leg, own.socket, 1020), nullptr);
    RTPHeader h;
    ASSERT_TRUE(readRTP(peer.receive(), h));
    EXPECT_EQ(h.sequence, 2);
    EXPECT_TRUE(peer.receive(100).empty());
}

std::string firstSSRCOfAProcess() {
    kvsupport::ChildProcess::Options options;
    options.searchPath = false;
    options.error = kvsupport::ChildProcess::Sink::Inherit;
    options.env["KV_PRINT_FIRST_SSRC"] = "1";
    kvsupport::ChildProcess child(
        {"/proc/self/exe", "--gtest_filter=RTPLegSending.SourcesCountUpFromARandomStartPerProcess"}, options);
    EXPECT_TRUE(child.started());
    child.wait(60000);
    std::string const& text = child.output();
    auto at = text.find("SSRC=");
    return at == std::string::npos ? "" : text.substr(at + 5, 8);
}

// RFC 3550 asks for random SSRCs: every process starts its own count at a random place.
TEST(RTPLegSending, SourcesCountUpFromARandomStartPerProcess) {
    if (std::getenv("KV_PRINT_FIRST_SSRC")) {  // the child's part: the first leg of a fresh process
        Leg a;
        std::printf("SSRC=%08X\n", a.leg.getSSRC());
        return;
    }
    std::string const first = firstSSRCOfAProcess();
    std::string const second = firstSSRCOfAProcess();
    ASSERT_EQ(first.size(), 8u);
    ASSERT_EQ(second.size(), 8u);
    EXPECT_NE(first, second);
    EXPECT_NE(first, "44444445");

    VMediaLeg::setNextSSRC(0x44444444);
    Leg a, b;
    EXPECT_EQ(a.leg.getSSRC(), 0x44444445u);
    EXPECT_EQ(b.leg.getSSRC(), 0x44444446u);
    a.leg.init(1);
    EXPECT_EQ(a.leg.getSSRC(), 0x44444447u);
    a.leg.init(2);
    EXPECT_EQ(a.leg.getSSRC(), 0x44444447u);
}

std::vector<unsigned char> sdesOf(VMediaLeg& leg, PeerSocket& rtcpPeer) {
    LegSocket own;
    unsigned char buffer[300];
    EXPECT_EQ(leg.sendRTCPPacket(own.socket, buffer, sizeof buffer), nullptr);
    return rtcpPeer.receive();
}

TEST(RTPLegSending, ControlPacketIsOneSourceDescription) {
    ZTString const* domain = ZTString::newString("KVPPhone");
    VMediaLeg::theRTCPDomain = domain;
    PeerSocket rtcpPeer;  // the peer's RTCP port is its RTP port + 1
    struct Row {
        unsigned channel, peer;
        std::string cname;
    } const rows[] = {{12, 0, "MEDIA-00012@KVPPhone"}, {123456, 3, "MEDIA-23456-03@KVPPhone"}};
    for (Row const& row : rows) {
        Leg a(row.channel, row.peer);
        pointAtPeer(a.leg, static_cast<unsigned short>(rtcpPeer.port - 1), "0");
        auto d = sdesOf(a.leg, rtcpPeer);
        ASSERT_GE(d.size(), 12u);
        EXPECT_EQ(d[0], 0x81);
        EXPECT_EQ(d[1], 202);
        EXPECT_EQ(d.size() % 4, 0u);
        EXPECT_EQ((d[2] << 8 | d[3]) + 1u, d.size() / 4);
        EXPECT_EQ(uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7], a.leg.getSSRC());
        EXPECT_EQ(d[8], 1);
        ASSERT_EQ(d[9], row.cname.size());
        EXPECT_EQ(std::string(d.begin() + 10, d.begin() + 10 + d[9]), row.cname);
        ASSERT_GT(d.size(), 10u + d[9]);  // at least one zero byte ends the item list
        for (size_t i = 10 + d[9]; i < d.size(); ++i) EXPECT_EQ(d[i], 0) << i;
    }
    VMediaLeg::theRTCPDomain = nullptr;
    domain->release();
}

// --- receiving ---

// The peer's stream: PCMU packets of 160 samples, each filled with one code so that the read-back
// tells which packet landed where.
struct Stream {
    uint32_t ssrc = 0x1234ABCD;
    uint16_t sequence = 1;
    uint32_t timestamp = 80000;
    std::vector<unsigned char> next(unsigned char code) {
        auto d = buildRTP(0, sequence++, timestamp, ssrc, std::vector<unsigned char>(160, code));
        timestamp += 160;
        return d;
    }
};

// A leg receiving the peer's stream: datagrams carried over loopback to the leg's socket and handed
// over as the channel does.
struct Call {
    explicit Call(std::string const& formats = "0", unsigned channel = 1, unsigned peerId = 0)
        : a(channel, peerId) {
        pointAtPeer(a.leg, peer.port, formats);
    }
    void deliver(std::vector<unsigned char> const& datagram, unsigned nowMs) {
        RTPHeader const h = carry(peer, own, datagram);
        a.leg.processWavePacket(static_cast<unsigned char>(h.payloadType | (h.marker ? 0x80 : 0)), legFormat,
                                h.payload.data(), h.payload.size(), h.timestamp, h.sequence, h.ssrc, nowMs);
    }
    // The first sample of the next 20 ms read, with the clock at `nowMs`.
    int sampleAt(unsigned ms, unsigned nowMs) {
        unsigned char out[320];
        unsigned real = 0, level = 0;
        a.leg.readSamples(nowMs, ms, 20, legFormat, out, sizeof out, false, 100, &real, &level);
        return int16_t(out[0] | out[1] << 8);
    }
    // Plays 20 ms of what the leg received, as the recorder reads it 100 ms behind the clock; `heard`
    // keeps all it played.
    void play(unsigned nowMs) {
        unsigned char out[320];
        unsigned real = 0, level = 0;
        a.leg.readSamples(nowMs, nowMs - 100, 20, legFormat, out, sizeof out, false, 100, &real, &level);
        for (unsigned k = 0; k < 160; ++k) heard.push_back(int16_t(out[2 * k] | out[2 * k + 1] << 8));
    }
    // Plays on until all that came was played.
    void drain(unsigned nowMs) {
        for (unsigned i = 0; i < 50; ++i) play(nowMs + 20 * i);
    }
    // What was heard but silence, as runs of one sample value: which packets played, in what order,
    // and how much of each.
    std::vector<std::pair<int, unsigned>> sounds() const { return soundsOf(heard); }
    static std::vector<std::pair<int, unsigned>> soundsOf(std::vector<int16_t> const& samples) {
        std::vector<std::pair<int, unsigned>> runs;
        for (int16_t v : samples) {
            if (v == 0) continue;
            if (runs.empty() || runs.back().first != v)
                runs.push_back({v, 1});
            else
                ++runs.back().second;
        }
        return runs;
    }
    // Of what was heard, the runs of the packets sent as `codes`, one run each where a packet's
    // value goes on: what the playout made in between (a lost packet's fill fading from the one
    // before it, a fade around a period repeated, which pass a packet's value for a sample or two
    // at most) is left out.
    std::vector<std::pair<int, unsigned>> packetsHeard(std::vector<unsigned char> const& codes) const {
        std::vector<std::pair<int, unsigned>> runs;
        for (auto const& run : sounds()) {
            bool const sent = std::any_of(codes.begin(), codes.end(), [&](unsigned char code) {
                return decodeUTable[code] == run.first;
            });
            if (!sent || run.second < 8) continue;
            if (!runs.empty() && runs.back().first == run.first)
                runs.back().second += run.second;
            else
                runs.push_back(run);
        }
        return runs;
    }
    // The longest silence heard between the first sound and the last (samples).
    unsigned longestSilence() const {
        auto const first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
        auto const last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t v) { return v != 0; }).base();
        unsigned run = 0, longest = 0;
        for (auto at = first; at < last; ++at) {
            run = *at == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }
    Leg a;
    PeerSocket peer;
    LegSocket own;
    Stream s;
    std::vector<int16_t> heard;
};

// Each of `codes` played whole, once, in this order, and nothing else.
std::vector<std::pair<int, unsigned>> wholePackets(std::vector<unsigned char> const& codes) {
    std::vector<std::pair<int, unsigned>> runs;
    for (unsigned char code : codes) runs.push_back({decodeUTable[code], 160u});
    return runs;
}

// Where the audio stops (the stream's end, a pause) the playout plays what did not come as any loss:
// the fill, the last sound going on no louder and fading out within the concealment's 50 ms and
// the join of a quarter of the longest period (30 samples); then exact silence. Answers `heard` with
// each such fade laid to silence: the samples between the last eight in a row that `sent` tells are
// the sender's and a silence of 10 ms or more (or the end). Fails the test where that stretch is longer or
// louder.
template <typename Sent>
std::vector<int16_t> fadesLaidToSilence(std::vector<int16_t> heard, Sent sent) {
    constexpr size_t kFill = 400 + 30, kSilence = 80;
    int loudest = 0;
    for (int16_t const v : heard)
        if (sent(v)) loudest = std::max(loudest, std::abs(int(v)));
    for (size_t z = 0; z < heard.size();) {
        if (heard[z] != 0) {
            ++z;
            continue;
        }
        size_t end = z;
        while (end < heard.size() && heard[end] == 0) ++end;
        if (end - z >= kSilence || end == heard.size()) {
            // The sender's sound ends with eight of its samples in a row: a fading fill may pass one
            // of its values now and then.
            size_t from = z, inRow = 0;
            for (size_t k = z; k > 0 && inRow < 8; --k) {
                inRow = sent(heard[k - 1]) ? inRow + 1 : 0;
                from = inRow ? from : k - 1;
            }
            if (from > 0 && from < z) {
                EXPECT_LE(z - from, kFill) << "a fade at " << from;
                for (size_t k = from; k < z; ++k) EXPECT_LE(std::abs(int(heard[k])), loudest) << k;
                std::fill(heard.begin() + long(from), heard.begin() + long(z), int16_t(0));
            }
        }
        z = end;
    }
    return heard;
}

// Each of `codes` played whole, once, in this order, and nothing else (`sounds`, its fades laid to
// silence), but the last packet's value goes on for the fill's join (up to 30 samples) before the
// fill fades.
void expectWholeThenFade(std::vector<std::pair<int, unsigned>> sounds,
                         std::vector<unsigned char> const& codes) {
    ASSERT_EQ(sounds.size(), codes.size()) << ::testing::PrintToString(sounds);
    ASSERT_FALSE(sounds.empty());
    EXPECT_GE(sounds.back().second, 160u);
    EXPECT_LE(sounds.back().second, 160u + 30u);
    sounds.back().second = 160;
    EXPECT_EQ(sounds, wholePackets(codes));
}

// Whether a sample is one of the packets sent as `codes`.
auto oneOf(std::vector<unsigned char> const& codes) {
    return [codes](int16_t v) {
        return std::any_of(codes.begin(), codes.end(),
                           [&](unsigned char code) { return decodeUTable[code] == v; });
    };
}

// Each of `codes` played whole, once, in this order, where packets in between never came or were
// not to be played: their places are filled, with no more silence than `silence` (samples) where the
// reading waited for the audio missing before it found it lost. The joins take up to a quarter of the
// longest pitch period (30 samples) each way: the fill goes on at the value of the packet before
// it, and the packet after it starts blended out of the fill.
void expectFilledBetween(Call const& c, std::vector<unsigned char> const& codes, unsigned silence) {
    auto const heard = c.packetsHeard(codes);
    auto const whole = wholePackets(codes);
    ASSERT_EQ(heard.size(), whole.size()) << ::testing::PrintToString(heard);
    for (size_t k = 0; k < heard.size(); ++k) {
        EXPECT_EQ(heard[k].first, whole[k].first) << k;
        EXPECT_NEAR(double(heard[k].second), 160.0, 30.0) << k;
    }
    EXPECT_LE(c.longestSilence(), silence);
}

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

// A packet that comes while the leg is muted, or of a payload it does not know, is counted and never
// played: the audio around it plays whole, on either side of it, and its place is filled as a lost
// packet's.
TEST(RTPLegReceiving, MutedAndUnknownPayloadsAreCountedNotStored) {
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    unsigned now = 1000;
    auto const deliver = [&](std::vector<unsigned char> const& datagram) {
        c.deliver(datagram, now);
        c.play(now);
        now += 20;
    };
    for (unsigned char code : {0x80, 0x84, 0x88, 0x8C}) deliver(s.next(code));
    a.leg.setMuted(true);
    deliver(s.next(0x81));
    a.leg.setMuted(false);
    deliver(buildRTP(8, s.sequence++, s.timestamp, s.ssrc, std::vector<unsigned char>(160, 0x82)));
    s.timestamp += 160;
    for (unsigned char code : {0x90, 0x94, 0x98, 0x9C}) deliver(s.next(code));
    c.drain(now);
    EXPECT_EQ(a.leg.getPacketsReceived(), 10u);
    expectFilledBetween(c, {0x80, 0x84, 0x88, 0x8C, 0x90, 0x94, 0x98, 0x9C}, 0);
}

// A G.711 payload named without a clock rate, or with one too small to divide by, is decoded at
// 8000: each packet plays its 160 samples, one after the other.
TEST(RTPLegReceiving, CodecNamesWithoutUsableRatesDecodeAt8000) {
    for (char const* name : {"PCMU", "PCMU/50"}) {
        SCOPED_TRACE(name);
        Call c;
        Ref<VSDP> sdp(parseXML(std::string("<sdp ip=\"127.0.0.1\"><media ip=\"127.0.0.1:") +
                               std::to_string(c.peer.port) + "\"><codec id=\"100\" name=\"" + name +
                               "\" /></media></sdp>"));
        unsigned short samples = 0;
        ASSERT_EQ(c.a.leg.processRemoteSDP(sdp.get(), true, samples), nullptr);
        std::vector<unsigned char> const codes{0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
        for (unsigned i = 0; i < codes.size(); ++i) {
            c.deliver(
                buildRTP(100, uint16_t(1 + i), 8000 + 160 * i, 9, std::vector<unsigned char>(160, codes[i])),
                1000 + 20 * i);
            c.play(1000 + 20 * i);
        }
        c.drain(1120);
        expectWholeThenFade(Call::soundsOf(fadesLaidToSilence(c.heard, oneOf(codes))), codes);
    }
}

TEST(RTPLegReceiving, StatisticsRollUpIntoTheProcessTotals) {
    VMediaLegStatistics const before = VMediaLeg::statistics();
    {
        Call c;
        Leg& a = c.a;
        EXPECT_EQ(VMediaLeg::statistics().nActiveLegs, before.nActiveLegs + 1);
        for (unsigned i = 0; i < 3; ++i) sendSilence(a.leg, c.own.socket, 100 + 20 * i);
        c.deliver(c.s.next(0x80), 1000);
        a.leg.enqueueDTMF(5, 40);
        a.leg.init(2);
        VMediaLegStatistics const after = VMediaLeg::statistics();
        EXPECT_EQ(after.totalPacketsSent - before.totalPacketsSent, 3u);
        EXPECT_EQ(after.totalBytesSent - before.totalBytesSent, 3u * 172);
        EXPECT_EQ(after.totalPacketsReceived - before.totalPacketsReceived, 1u);
        EXPECT_EQ(after.totalBytesReceived - before.totalBytesReceived, 172u);
        a.leg.init(2);
        EXPECT_EQ(VMediaLeg::statistics().totalPacketsSent, after.totalPacketsSent);
    }
    VMediaLegStatistics const end = VMediaLeg::statistics();
    EXPECT_EQ(end.nActiveLegs, before.nActiveLegs);
    EXPECT_EQ(end.nTotalLegs, before.nTotalLegs + 1);
}

// --- RTCP from the network, with the log on to see what was made of it ---

class RTCPInput : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(files.dir.empty());
        VLog::initMain();
        globalLogLevel = 5;
    }
    void TearDown() override { globalLogLevel = -1; }
    std::string logText() { return files.text(); }
    logtest::TempLogFiles files{"/tmp/kvlegtest.XXXXXX", "media.log", "media-old.log"};
};

TEST_F(RTCPInput, EveryLengthAndCountIsBoundedBeforeReading) {
    Leg a(7, 0);
    struct Row {
        unsigned type, count;
        std::vector<unsigned char> body;  // exactly as long as the packet says: reading past it is caught
        char const* logged;
    };
    std::vector<unsigned char> sr(24 + 24, 0);
    sr[3] = 0x11;
    std::vector<unsigned char> sdes = {0, 0, 0, 9, 1, 3, 'a', 'b', 'c', 0, 0, 0};
    std::vector<unsigned char> sdesCut = {0, 0, 0, 9, 1, 30, 'a', 'b'};
    std::vector<unsigned char> bye = {0, 0, 0, 5, 40, 'g', 'o', 'n', 'e'};
    Row const rows[] = {
        {200, 1, sr, "sender(11) report"},
        {200, 1, std::vector<unsigned char>(24 + 6, 0), "SR packet(rc=1) too short"},
        {200, 15, std::vector<unsigned char>(24 + 6 * 15, 0), "SR packet(rc=15) too short"},
        {201, 2, std::vector<unsigned char>(4 + 48, 0), "receiver(0) report"},
        {201, 2, std::vector<unsigned char>(4 + 12, 0), "RR packet(rc=2) too short"},
        {202, 1, sdes, "source(9) (1):abc"},
        {202, 3, sdesCut, nullptr},
        {203, 1, bye, "bye(5) report: 1 elems.gone"},
        {203, 2, std::vector<unsigned char>(4, 0), "BYE packet(rc=2) too short"},
        {204, 1, std::vector<unsigned char>(7, 0), "APP packet too short"},
        {207, 0, std::vector<unsigned char>(3, 0), "XR packet too short"},
        {210, 0, {}, "unknown RTCP packet: PT=210"},
    };
    for (Row const& row : rows) {
        auto* body = new unsigned char[row.body.size()];
        std::copy(row.body.begin(), row.body.end(), body);
        a.leg.processRTCPPacket(static_cast<unsigned char>(row.type), row.count, body, row.body.size());
        delete[] body;
        if (row.logged) {
            EXPECT_NE(logText().find(row.logged), std::string::npos) << row.logged << "\n" << logText();
        }
    }
    EXPECT_EQ(logText().find("source(9) (1):ab\n"), std::string::npos);
}

}  // namespace

namespace {

// Every log line of a short exchange, at the most detailed level, formed from the right arguments.
TEST_F(RTCPInput, LogLinesOfAShortExchange) {
    Call c("8 0 101", 42, 3);
    Leg& a = c.a;
    LegSocket& own = c.own;
    PeerSocket& peer = c.peer;
    sendSilence(a.leg, own.socket, 2000);
    c.deliver(c.s.next(0x80), 3000);
    c.sampleAt(3000, 3020);
    a.leg.enqueueDTMF(7, 40);
    unsigned timer = 2020;
    a.leg.sendRTPEventPacket(own.socket, 2020, timer);
    a.leg.setLocalHold(true);
    std::string const text = logText();
    if (std::getenv("KV_SHOW_LOG")) std::fputs(text.c_str(), stderr);
    std::string const port = std::to_string(peer.port);
    for (std::string const& line :
         {" 2 MEDIA-000042-03 set:[127.0.0.1]:" + port +
              " SDP(101=DTMF 8=PCMA/8000,0=PCMU/8000,101=telephone-event/8000)sendrecv <-> "
              "(PCMA/8000)sendrecv\n",
          std::string(" 5 MEDIA-000042-03 out:(1,3E80)"),
          std::string(" 2 MEDIA-000042-03 inp:(1,13880)1234ABCD sourced\n"),
          std::string(" 4 MEDIA-000042-03 DTMF(7-40) enqueued (1 stacked)\n"),
          std::string(" 5 MEDIA-000042-03 out:(2,3F20)"), std::string(" 2 MEDIA-000042-03 local hold set\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
