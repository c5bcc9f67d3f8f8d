// What a leg receiving the peer's RTP counts and decodes: packets it must not play, payloads named
// without a usable clock rate, and the process-wide totals.
#include "support/RtpCallSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace legtest;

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

}  // namespace
