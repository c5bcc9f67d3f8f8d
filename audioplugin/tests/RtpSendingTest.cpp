// The leg sending: the RTP and RTCP it puts on the wire, read by a plain socket standing for the peer.
#include "support/RtpCallSupport.h"

#include "ChildProcess.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace legtest;

TEST(RTPLegSending, SequenceTimestampAndSourceOnTheWire) {
    Leg a;
    PeerSocket peer;
    LegSocket own;
    pointAtPeer(a.leg, peer.port, "8 0");
    // The time given to each send is in milliseconds and the RTP clock runs at 8000 Hz, so the
    // timestamp is the time times 8: 40000 gives 320000, and each step of 20 ms adds 160, one per
    // payload byte.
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
    // The last of the five sends was at 40000 + 20 * 4.
    EXPECT_EQ(a.leg.getLastSent(), 40080u);
}

TEST(RTPLegSending, SequenceWrapsAfter65535) {
    Leg a;
    PeerSocket peer;
    LegSocket own;
    pointAtPeer(a.leg, peer.port, "0");
    // Twelve bytes are just the fixed RTP header, so the many packets of this test stay as small
    // as they can be.
    unsigned char packet[12];
    // Sixteen bits wide like the field on the wire, so it goes from 65535 to 0 by itself and needs
    // no special case at the wrap.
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
        // Emptying the peer's socket after each 256 packets keeps its receive buffer from filling
        // up. UDP drops what does not fit, and one lost packet would break the strict comparison
        // of sequence numbers.
        if (i % 256 == 255) drain();
    }
    // The last drain comes at i = 65535, so the final four packets are still to be read, and this
    // time with a wait for late ones.
    while (seen < 65540) {
        auto d = peer.receive(2000);
        ASSERT_FALSE(d.empty()) << seen;
        RTPHeader h;
        ASSERT_TRUE(readRTP(d, h));
        ASSERT_EQ(h.sequence, expected);
        ++expected;
        ++seen;
    }
    // Numbering starts at 1, so packet 65540 carries 4, and the leg reports the number it used
    // last.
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
        // Holding a packet back is not an error: the send answers null, and the sequence number
        // stays at 0 because no number was used up.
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
    // One peer socket serves the whole test, so a packet wrongly sent earlier would be read here
    // first, with sequence 1. Reading 2 and then nothing more shows that the earlier sends stayed
    // off the wire.
    EXPECT_EQ(h.sequence, 2);
    EXPECT_TRUE(peer.receive(100).empty());
}

// Runs this same test binary again with a filter for the one test below. The environment variable
// sends the child into its printing branch; without it the child would start children of its own.
// The result is eight hex digits, or an empty string when the marker is not in the output, which
// the caller's size checks catch.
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
    // A count started at 0x44444444 would give this number first, so a fresh process must not
    // begin at that fixed place.
    EXPECT_NE(first, "44444445");

    // The count is shared by the whole process, and a leg takes the set value plus one. Calling
    // init(1) takes a further number, while init(2) keeps the one the leg has.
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
        // The channel is written as five digits, padded or cut to its last five: 12 gives 00012
        // and 123456 gives 23456. A peer of 0 adds nothing, while 3 adds -03.
        unsigned channel, peer;
        std::string cname;
    } const rows[] = {{12, 0, "MEDIA-00012@KVPPhone"}, {123456, 3, "MEDIA-23456-03@KVPPhone"}};
    for (Row const& row : rows) {
        Leg a(row.channel, row.peer);
        pointAtPeer(a.leg, static_cast<unsigned short>(rtcpPeer.port - 1), "0");
        auto d = sdesOf(a.leg, rtcpPeer);
        ASSERT_GE(d.size(), 12u);
        // 0x81 is RTP version 2 with one source, and 202 is the source description type. The
        // length field counts 32-bit words less one: the first name has 20 bytes, 10 + 20 is
        // padded to 32, which is 8 words, so the field holds 7.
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
    // The pointer is cleared before the string is released, so that no later leg reads a string
    // that is gone.
    VMediaLeg::theRTCPDomain = nullptr;
    domain->release();
}

}  // namespace
