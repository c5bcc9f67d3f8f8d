// What the audio channel puts on the wire, read by tshark on loopback: the "rtcpping" SDES
// packets, the RTP keep-alive and DTMF as RFC 4733 events. The kit's probe at the receiving
// channel only tells the test when enough has arrived.
#include <gtest/gtest.h>

#include <algorithm>

#include "ChannelSupport.h"
#include "KvMediaProbe.h"

using namespace avcore_test;
using namespace quorvant::avcore;
namespace probe = kv::mediakit::probe;

namespace {

// Capture filter and "decode as" options for both channels' ports.
std::string portsFilter(const Call& call) {
    const auto range = [](int p) {
        return "udp portrange " + std::to_string(p) + "-" + std::to_string(p + 1);
    };
    return range(call.a->GetLocalPort()) + " or " + range(call.b->GetLocalPort());
}

std::vector<std::string> decodeAs(const Call& call, const std::string& proto) {
    const int offset = proto == "rtp" ? 0 : 1;
    return {"-d", "udp.port==" + std::to_string(call.a->GetLocalPort() + offset) + "," + proto, "-d",
            "udp.port==" + std::to_string(call.b->GetLocalPort() + offset) + "," + proto};
}

std::vector<std::string> withPort(const std::vector<std::string>& lines, int port) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(std::to_string(port) + ",", 0) == 0) out.push_back(l.substr(l.find(',') + 1));
    }
    return out;
}

class Wire : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    }
};

}  // namespace

// The capture's own markers must be seen whatever tshark makes of their ports: these two are
// claimed by industrial protocols whose dissectors print no "Len=" summary.
TEST_F(Wire, CaptureMarkersOnPortsOtherProtocolsClaimAreSeen) {
    for (const int marker : {34962, 44818}) {
        SCOPED_TRACE(marker);
        const std::string pcap = kvtest::tempFile("marker.pcap");
        Capture cap(pcap, "udp dst port 9", marker);
        ASSERT_TRUE(cap.ready());
        ASSERT_TRUE(cap.finish());
        EXPECT_GE(tsharkFields(pcap, {}, "udp", {"udp.dstport"}).size(), 2u)
            << "both markers are in the file";
    }
}

TEST_F(Wire, PingTellsThePeerItsRtcppingThreeTimesAndKeepAlivesLeadTheAudio) {
    Call call;
    call.forA.rtcpping = std::make_shared<const std::string>("4f7a-ping");
    // A value that no SDES item can carry: skipped, and the activation still succeeds.
    call.forB.rtcpping = std::make_shared<const std::string>(std::string(300, 'x'));
    call.prepare();
    const std::string pcap = kvtest::tempFile("ping.pcap");
    Capture cap(pcap, portsFilter(call));
    ASSERT_TRUE(cap.ready());
    call.a->Activate();
    EXPECT_NO_THROW(call.b->Activate());
    EXPECT_TRUE(call.b->IsSending());
    ASSERT_TRUE(
        kvtest::waitUntil([&] { return call.received(*call.a, 20) && call.received(*call.b, 20); }, 10000));
    ASSERT_TRUE(cap.finish());

    const auto pings = tsharkFields(pcap, decodeAs(call, "rtcp"), "rtcp.sdes.type == 8",
                                    {"udp.dstport", "rtcp.sdes.prefix.string", "rtcp.sdes.text"});
    const int rtcpB = call.b->GetLocalPort() + 1, rtcpA = call.a->GetLocalPort() + 1;
    const auto atB = withPort(pings, rtcpB);
    ASSERT_EQ(atB.size(), 3u) << ::testing::PrintToString(pings);
    for (const auto& p : atB) EXPECT_NE(p.find("KVPPING,4f7a-ping"), std::string::npos) << p;
    EXPECT_TRUE(withPort(pings, rtcpA).empty()) << "B had nothing it could send";

    // Three 8-byte keep-alives with the first codec's payload type, before the first audio packet.
    const auto rtp =
        tsharkFields(pcap, decodeAs(call, "rtp"), "rtp", {"udp.dstport", "rtp.p_type", "udp.length"});
    const auto toB = withPort(rtp, call.b->GetLocalPort());
    ASSERT_GT(toB.size(), 3u);
    const std::string keepAlive = std::to_string(call.a->GetMediaDesc()->codecs().front()->payload) + ",28";
    EXPECT_EQ(std::count(toB.begin(), toB.end(), keepAlive), 3) << ::testing::PrintToString(toB);
}

TEST_F(Wire, DtmfEventWithItsLengthAsAnIndependentReaderSeesIt) {
    Call call;
    call.prepare();
    const std::string pcap = kvtest::tempFile("dtmf.pcap");
    Capture cap(pcap, "udp port " + std::to_string(call.b->GetLocalPort()));
    ASSERT_TRUE(cap.ready());
    call.a->Activate();
    call.b->Activate();
    call.a->SendDTMF("5-250");
    ASSERT_TRUE(kvtest::waitUntil(
        [&] {
            const auto ev = probe::receivedEvents(call.f.engine(), call.b->GetChannelId());
            return !ev.empty() && ev.back().ended;
        },
        10000));
    ASSERT_TRUE(cap.finish());
    std::vector<std::string> options = decodeAs(call, "rtp");
    options.insert(options.begin(), {"-o", "rtpevent.event_payload_type_value:101"});
    const auto events = tsharkFields(pcap, options, "rtpevent",
                                     {"rtpevent.event_id", "rtpevent.duration", "rtpevent.end_of_event"});
    ASSERT_FALSE(events.empty());
    int maxDuration = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.substr(0, 2), "5,") << e;
        maxDuration = std::max(maxDuration, std::stoi(e.substr(2)));
    }
    EXPECT_EQ(maxDuration, 250 * 8) << "250 ms in 8 kHz timestamp units";
    EXPECT_EQ(events.back().substr(events.back().rfind(',') + 1), "1") << "the last packet ends the event";
}

TEST(AudioChannelDtmf, TextGivesEventAndLength) {
    Call call;
    call.prepare();
    EXPECT_THROW(call.a->SendDTMF("1"), std::runtime_error) << "not active";
    try {
        call.a->SendDTMF("1");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Leg is not active");
    }
    call.a->Activate();
    call.b->Activate();
    struct Row {
        const char* text;
        int event, ms;
    };
    const Row rows[] = {{"#-50", 11, 100}, {"D-1000", 15, 400}, {"5-x", 5, 100},
                        {"*", 10, 160},    {"b", 13, 160},      {"0", 0, 160},
                        {"9-250", 9, 250}, {"a", 12, 160},      {"C", 14, 160}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const size_t before = probe::receivedEvents(call.f.engine(), call.b->GetChannelId()).size();
        call.a->SendDTMF(r.text);
        probe::TelephoneEvent last;
        ASSERT_TRUE(kvtest::waitUntil(
            [&] {
                const auto ev = probe::receivedEvents(call.f.engine(), call.b->GetChannelId());
                if (ev.size() <= before || !ev.back().ended) return false;
                last = ev.back();
                return true;
            },
            10000));
        EXPECT_EQ(last.event, r.event);
        EXPECT_EQ(last.durationMs, r.ms);
    }
    // A text that starts with no DTMF character sends nothing, and is not refused.
    const size_t count = probe::receivedEvents(call.f.engine(), call.b->GetChannelId()).size();
    for (const char* none : {"E", "e", "x", "X", " 1", "+", "-5", "@", ""})
        EXPECT_NO_THROW(call.a->SendDTMF(none)) << none;
    call.a->SendDTMF("1");  // a marker: once it arrived, nothing came before it
    ASSERT_TRUE(kvtest::waitUntil(
        [&] {
            const auto ev = probe::receivedEvents(call.f.engine(), call.b->GetChannelId());
            return ev.size() > count && ev.back().ended;
        },
        10000));
    const auto ev = probe::receivedEvents(call.f.engine(), call.b->GetChannelId());
    EXPECT_EQ(ev.size(), count + 1);
    EXPECT_EQ(ev.back().event, 1);
}

TEST(AudioChannelDtmf, PeerWithoutTelephoneEventHearsTheTonePair) {
    Call call;
    call.forA.codecs = {codec(0, "PCMU")};
    call.prepare();
    call.a->Activate();
    call.b->Activate();
    ASSERT_TRUE(call.a->IsInBandDTMF());
    call.a->SendDTMF("5-400");
    // "5" is 770 Hz with 1336 Hz.
    EXPECT_TRUE(kvtest::waitUntil(
        [&] {
            return probe::toneLevel(call.f.engine(), call.b->GetChannelId(), 770, 100) > 300 &&
                   probe::toneLevel(call.f.engine(), call.b->GetChannelId(), 1336, 100) > 300;
        },
        5000));
    EXPECT_TRUE(probe::receivedEvents(call.f.engine(), call.b->GetChannelId()).empty());
}

// A peer's direction says what the peer does (RFC 3264 6.1): one that only sends, or neither sends
// nor receives, gets neither media nor ping; one that only receives gets both.
TEST(AudioChannelPing, OnlyAPeerThatReceivesGetsMediaAndPing) {
    for (auto [direction, sends] :
         {std::pair{MEDIA_DIRECTION_SENDONLY, false}, std::pair{MEDIA_DIRECTION_INACTIVE, false},
          std::pair{MEDIA_DIRECTION_RECVONLY, true}}) {
        SCOPED_TRACE(quorvant::avcore::format_sdp_media_direction(direction));
        Call call;
        call.forA.direction = direction;
        call.forA.rtcpping = std::make_shared<const std::string>("p");
        call.prepare();
        call.a->Activate();
        EXPECT_TRUE(call.a->IsActive());
        EXPECT_TRUE(call.a->IsListen());
        EXPECT_EQ(call.a->IsSending(), sends);
    }
}
