// The leg on the wire: the RTP and RTCP it sends, read by a plain socket standing for the peer, and
// the RTP that the peer sends, carried over loopback and handed to the leg as the channel would.
#include "support/LegSupport.h"
#include "support/LogSupport.h"

#include "ChildProcess.h"
#include "VLog.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    // The first sample of 20 ms of received audio at channel time `ms`.
    int sampleAt(unsigned ms, unsigned nowMs) {
        unsigned char out[320];
        unsigned real = 0, level = 0;
        a.leg.readSamples(nowMs, ms, 20, legFormat, out, sizeof out, false, 100, &real, &level);
        return int16_t(out[0] | out[1] << 8);
    }
    Leg a;
    PeerSocket peer;
    LegSocket own;
    Stream s;
};

TEST(RTPLegReceiving, ContinuityLossReorderAndWrap) {
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    s.sequence = 65530;
    unsigned now = 5000;
    for (unsigned char code = 0x80; code < 0x88; ++code, now += 20) c.deliver(s.next(code), now);  // wraps
    EXPECT_EQ(a.leg.getPacketsLost(), 0u);
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(c.sampleAt(5000 + 20 * i, now), decodeUTable[0x80 + i]) << i;
    uint32_t const offset = a.leg.getTimestampOffset();
    // Two lost, then one of them late.
    auto late = s.next(0x90);
    s.next(0x91);
    c.deliver(s.next(0x92), now + 40);
    EXPECT_EQ(a.leg.getPacketsLost(), 2u);
    c.deliver(late, now + 45);
    EXPECT_EQ(a.leg.getPacketsLost(), 1u);
    EXPECT_EQ(a.leg.getPacketsReordered(), 1u);
    EXPECT_EQ(a.leg.getTimestampOffset(), offset);
    EXPECT_EQ(c.sampleAt(now, now + 60), decodeUTable[0x90]);
    EXPECT_EQ(c.sampleAt(now + 20, now + 60), 0);  // never came: silence
    EXPECT_EQ(c.sampleAt(now + 40, now + 60), decodeUTable[0x92]);
    EXPECT_EQ(a.leg.getPacketsReceived(), 10u);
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
        for (int i = 0; i < 3; ++i, now += 20) c.deliver(s.next(0x80), now);
        s.ssrc = row.ssrc;
        s.sequence = row.sequenceStep < 0 ? 0 : static_cast<uint16_t>(s.sequence + row.sequenceStep);
        s.timestamp = 999999;
        c.deliver(s.next(0xA0), now);
        EXPECT_EQ(a.leg.getTimestampOffset(), 999999u - now * 8);
        EXPECT_EQ(a.leg.getPacketsLost(), 0u);
        EXPECT_EQ(c.sampleAt(now, now + 20), decodeUTable[0xA0]);
        EXPECT_EQ(c.sampleAt(now - 20, now + 20), 0);  // what came before is gone
    }
}

// Packets 60 ms away from their mapped time over the 50 packets up to a sequence number divisible
// by 50 decide a move of 20 ms (80 ms away: 40 ms; less than 40 ms: none). The reading makes it where
// the audio is quiet, never through loud audio: forward it skips quiet audio, back it plays quiet
// audio it has just played once more.
TEST(RTPLegReceiving, ClockDriftMovesTheOffsetInStepsWhereTheAudioIsQuiet) {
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
        uint32_t const start = a.leg.getTimestampOffset();
        unsigned i = 1;
        // The recorder reads 100 ms behind the clock: the packets 80 ms late still come before it.
        auto const deliverAndRead = [&](unsigned char code) {
            unsigned const now = 1000 + 20 * i + unsigned(row.lateMs);
            c.deliver(s.next(code), now);
            c.sampleAt(now - 100, now);
            ++i;
        };
        for (; i <= 50;) deliverAndRead(0x80);  // loud
        EXPECT_EQ(a.leg.getTimestampOffset(), start);
        for (; i <= 60;) deliverAndRead(0x80);
        EXPECT_EQ(a.leg.getTimestampOffset(), start) << "moved through loud audio";
        for (; i <= 99;) deliverAndRead(0xFF);  // silence
        EXPECT_EQ(int32_t(start - a.leg.getTimestampOffset()), row.movedMs * 8);
    }
    // One packet a second off re-synchronises at once.
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    c.deliver(s.next(0x80), 1000);
    c.deliver(s.next(0x80), 2020);
    EXPECT_EQ(a.leg.getTimestampOffset(), s.timestamp - 160 - 2020 * 8);
}

// A stream that never falls quiet (a tone, music on hold) is resampled to follow a sender whose clock
// drifts, and only then. Our own sender puts its timestamps about 100 ms ahead of its clock once, when
// a sound starts (it sends the sound ahead, four packets at once), and keeps that lead; a resumed
// call can step them a little too: the clock rule moves the reading for a step, but a step is no
// drift, and a tone resampled for it was heard off pitch. Read 100 ms behind the clock, every slice
// must be whole samples of the tone.
TEST(RTPLegReceiving, OnlyADriftingSenderIsResampled) {
    // A tone of 8 loud samples over and over: a slice read as it came is the pattern from some place
    // in it; a resampled one is made of values between.
    unsigned char const pattern[8] = {0x80, 0x90, 0xA0, 0xB0, 0x00, 0x10, 0x20, 0x30};
    auto const wholeSamples = [&](unsigned char const* out) {
        for (unsigned phase = 0; phase < 8; ++phase) {
            bool same = true;
            for (unsigned k = 0; k < 160 && same; ++k)
                same = int16_t(out[2 * k] | out[2 * k + 1] << 8) == decodeUTable[pattern[(phase + k) % 8]];
            if (same) return true;
        }
        return false;
    };
    struct Step {
        unsigned atPacket;  // from this packet on the sender is this much further ahead
        unsigned ms;
    };
    struct Row {
        char const* what;
        std::vector<Step> steps;
        double drift;  // how much faster the sender's clock runs
        bool resampled;
    } const rows[] = {
        {"100 ms at a window's end", {{349, 100}}, 0, false},
        {"100 ms inside a window", {{325, 100}}, 0, false},
        // Each too small for the clock rule, and too small to tell from jitter in one window.
        {"25 ms twice, 3 s apart", {{310, 25}, {460, 25}}, 0, false},
        {"sender 0.5% fast", {}, 0.005, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Call c;
        Stream& s = c.s;
        s.sequence = 1;
        unsigned wholeReads = 0, reads = 0;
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
            if (ms < 1000) continue;
            unsigned char out[320];
            unsigned real = 0, level = 0;
            c.a.leg.readSamples(now, now - 100, 20, legFormat, out, sizeof out, false, 100, &real, &level);
            ++reads;
            if (wholeSamples(out)) ++wholeReads;
        }
        if (row.resampled)
            EXPECT_LT(wholeReads, reads - 50) << "the drift is followed";
        else
            EXPECT_EQ(wholeReads, reads) << "resampled without a drift";
    }
}

TEST(RTPLegReceiving, MutedAndUnknownPayloadsAreCountedNotStored) {
    Call c;
    Leg& a = c.a;
    Stream& s = c.s;
    c.deliver(s.next(0x80), 1000);
    a.leg.setMuted(true);
    c.deliver(s.next(0x81), 1020);
    a.leg.setMuted(false);
    c.deliver(buildRTP(8, s.sequence++, s.timestamp, s.ssrc, std::vector<unsigned char>(160, 0x82)), 1040);
    EXPECT_EQ(a.leg.getPacketsReceived(), 3u);
    EXPECT_EQ(c.sampleAt(1000, 1060), decodeUTable[0x80]);
    EXPECT_EQ(c.sampleAt(1020, 1060), 0);
    EXPECT_EQ(c.sampleAt(1040, 1060), 0);
}

// A G.711 payload named without a clock rate, or with one too small to divide by, is decoded at 8000.
TEST(RTPLegReceiving, CodecNamesWithoutUsableRatesDecodeAt8000) {
    for (char const* name : {"PCMU", "PCMU/50"}) {
        SCOPED_TRACE(name);
        Call c;
        Ref<VSDP> sdp(parseXML(std::string("<sdp ip=\"127.0.0.1\"><media ip=\"127.0.0.1:") +
                               std::to_string(c.peer.port) + "\"><codec id=\"100\" name=\"" + name +
                               "\" /></media></sdp>"));
        unsigned short samples = 0;
        ASSERT_EQ(c.a.leg.processRemoteSDP(sdp.get(), true, samples), nullptr);
        c.deliver(buildRTP(100, 1, 8000, 9, std::vector<unsigned char>(160, 0x81)), 1000);
        c.deliver(buildRTP(100, 2, 8160, 9, std::vector<unsigned char>(160, 0x82)), 1020);
        EXPECT_EQ(c.sampleAt(1000, 1040), decodeUTable[0x81]);
        EXPECT_EQ(c.sampleAt(1020, 1040), decodeUTable[0x82]);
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
