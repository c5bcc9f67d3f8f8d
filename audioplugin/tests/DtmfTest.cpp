// Telephone events of a leg: RFC 4733 events sent at the pace of the sending timer and received
// events with their repeats, losses and odd durations.
#include "support/LegSupport.h"

#include "ZTString.h"

#include <gtest/gtest.h>

namespace {

using namespace legtest;

ZTWaveDescr const dtmfFormat{16, 1, 8000};

struct Sent {
    unsigned atMs;
    RTPHeader header;
};

// Calls the sender every 10 ms of channel clock from `fromMs` to `toMs`, as the channel's cycle
// does, and collects what reached the peer with the clock at which it went out.
std::vector<Sent> runCycles(VMediaLeg& leg, OSDatagramSocket& socket, PeerSocket& peer, unsigned fromMs,
                            unsigned toMs, unsigned& timer, unsigned stepMs = 10) {
    std::vector<Sent> sent;
    for (unsigned now = fromMs; now <= toMs; now += stepMs) {
        leg.sendRTPEventPacket(socket, now, timer);
        for (auto d = peer.receive(5); !d.empty(); d = peer.receive(5)) {
            Sent s{now, {}};
            EXPECT_TRUE(readRTP(d, s.header));
            sent.push_back(s);
        }
    }
    return sent;
}

unsigned durationOf(RTPHeader const& h) {
    return unsigned(h.payload[2]) << 8 | h.payload[3];
}

// A leg sending events to a peer that offered `formats`.
struct Sender {
    explicit Sender(std::string const& formats, std::string const& lines = "") {
        pointAtPeer(a.leg, peer.port, formats, lines);
    }
    std::vector<Sent> run(unsigned fromMs, unsigned toMs, unsigned& timer) {
        return runCycles(a.leg, own.socket, peer, fromMs, toMs, timer);
    }
    Leg a;
    PeerSocket peer;
    LegSocket own;
};

TEST(DTMFSending, OnePacketPerSlotWithGrowingDurations) {
    Sender x("0 96", "a=rtpmap:96 telephone-event/8000\r\n");
    Leg& a = x.a;
    a.leg.enqueueDTMF(5, 120);
    unsigned timer = 1000;
    auto const sent = x.run(1000, 1300, timer);
    ASSERT_EQ(sent.size(), 6u);
    for (unsigned i = 0; i < 6; ++i) {
        RTPHeader const& h = sent[i].header;
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].atMs, 1000 + 20 * i);  // every 20 ms although called every 10
        EXPECT_EQ(h.payloadType, 96u);           // the number the peer declared for receiving them
        EXPECT_EQ(h.marker, i == 0);
        EXPECT_EQ(h.timestamp, 8000u);
        EXPECT_EQ(h.sequence, i + 1);
        ASSERT_EQ(h.payload.size(), 4u);
        EXPECT_EQ(h.payload[0], 5);
        EXPECT_EQ(h.payload[1], i == 5 ? 0x8F : 0x0F);
        EXPECT_EQ(durationOf(h), 160 * (i + 1));
    }
    EXPECT_EQ(timer, 1120u);  // the audio after the event starts behind it
    EXPECT_FALSE(a.leg.isSendingEvent());
}

TEST(DTMFSending, LateCyclesCatchUpAndShortEventsEndAtOnce) {
    Sender x("0 101");
    Leg& a = x.a;
    a.leg.enqueueDTMF(11, 100);
    a.leg.enqueueDTMF(2, 10);
    unsigned timer = 5000;
    auto first = x.run(5000, 5000, timer);
    ASSERT_EQ(first.size(), 1u);
    auto late = x.run(5065, 5065, timer);  // the cycle came 65 ms late
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(durationOf(late[2].header), 640u);
    auto rest = x.run(5070, 5200, timer);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].atMs, 5080u);
    EXPECT_EQ(rest[0].header.payload[1], 0x8F);
    EXPECT_EQ(durationOf(rest[0].header), 800u);
    // The next event follows in the next slot; 10 ms is one packet with the end bit.
    EXPECT_EQ(rest[1].atMs, 5100u);
    EXPECT_TRUE(rest[1].header.marker);
    EXPECT_EQ(rest[1].header.payload[0], 2);
    EXPECT_EQ(rest[1].header.payload[1], 0x8F);
    EXPECT_EQ(durationOf(rest[1].header), 80u);
    EXPECT_EQ(rest[1].header.timestamp, 5100u * 8);
}

// Without audio to send the sending timer stands still (up to a second behind the clock): an event
// starts at the clock then, rather than catching up in one burst.
TEST(DTMFSending, EventAfterSilenceStartsAtTheClock) {
    Sender x("0 101");
    Leg& a = x.a;
    a.leg.enqueueDTMF(4, 60);
    unsigned timer = 3100;
    auto const sent = x.run(4000, 4100, timer);
    ASSERT_EQ(sent.size(), 3u);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(sent[i].atMs, 4000 + 20 * i);
    EXPECT_EQ(sent[0].header.timestamp, 4000u * 8);
    EXPECT_EQ(timer, 4060u);
}

// The channel clock starts again at 0 every 10 hours; an event under way then goes on at once.
TEST(DTMFSending, EventGoesOnAcrossTheClockWrap) {
    Sender x("0 101");
    Leg& a = x.a;
    a.leg.enqueueDTMF(8, 80);
    unsigned const wrap = 36000000;
    unsigned timer = wrap - 30;
    auto before = x.run(wrap - 30, wrap - 10, timer);
    ASSERT_EQ(before.size(), 2u);
    timer = 0;  // what the channel's own timer check does after the wrap
    auto after = x.run(0, 40, timer);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].atMs, 0u);
    EXPECT_EQ(after[1].atMs, 20u);
    EXPECT_EQ(after[1].header.payload[1], 0x8F);
    EXPECT_EQ(after[1].header.timestamp, before[0].header.timestamp);
}

TEST(DTMFSending, NoEventsToAPeerWithoutTelephoneEvents) {
    Sender x("0 8");
    Leg& a = x.a;
    EXPECT_FALSE(a.leg.supportsRTPDTMF());
    a.leg.enqueueDTMF(1, 120);
    a.leg.enqueueDTMF(2, 120);
    unsigned timer = 1000;
    EXPECT_TRUE(x.run(1000, 1300, timer).empty());
    EXPECT_EQ(a.leg.pendingEvents(), 0u);
    EXPECT_FALSE(a.leg.isSendingEvent());
    EXPECT_EQ(timer, 1000u);
}

// Our answer names telephone-event 101 whatever the peer offered; events go out under the peer's
// number, never under a number nobody declared.
TEST(DTMFSending, PayloadNumberFollowsTheDescriptions) {
    struct Row {
        char const* what;
        bool answerFirst;
        std::string formats, lines;
        unsigned payloadType;
    } const rows[] = {
        {"peer's offer, no answer composed yet", false, "0 101", "", 101},
        {"our answer to the peer's number", true, "0 97", "a=rtpmap:97 telephone-event/8000\r\n", 97},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Sender x(row.formats, row.lines);
        Leg& a = x.a;
        if (row.answerFirst) {
            ZBInetPair local;
            Ref<VSDP> answer(a.leg.local.generateSDP(local, a.leg.remote, false));
            EXPECT_EQ(a.leg.local.options.eventPayload, short(row.payloadType));
        }
        a.leg.enqueueDTMF(3, 20);
        unsigned timer = 100;
        auto const sent = x.run(100, 140, timer);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header.payloadType, row.payloadType);
        EXPECT_TRUE(sent[0].header.marker);
    }
}

TEST(DTMFSending, QueueHoldsTen) {
    Leg a;
    for (unsigned i = 0; i < 11; ++i) a.leg.enqueueDTMF(static_cast<unsigned char>(i), 50);
    EXPECT_EQ(a.leg.pendingEvents(), 10u);
}

// --- received RFC 4733 events ---

struct EventPacket {
    uint16_t sequence;
    bool marker;
    uint32_t timestamp;
    unsigned char code, flags, durationHigh, durationLow;
    unsigned nowMs;
};

struct Reported {
    int code;
    unsigned ms;
};

std::vector<Reported> feed(VMediaLeg& leg, std::vector<EventPacket> const& packets) {
    std::vector<Reported> out;
    for (EventPacket const& p : packets) {
        unsigned char const payload[4] = {p.code, p.flags, p.durationHigh, p.durationLow};
        unsigned ms = 0;
        int code = leg.processEventPacket(static_cast<unsigned char>(101 | (p.marker ? 0x80 : 0)), payload, 4,
                                          p.timestamp, p.sequence, 0x777, p.nowMs, ms);
        if (code >= 0) out.push_back({code, ms});
    }
    return out;
}

TEST(DTMFReceiving, RepeatsDuplicatesAndOddDurations) {
    struct Row {
        char const* what;
        std::vector<EventPacket> packets;
        std::vector<std::pair<int, unsigned>> expected;
    } const rows[] = {
        {"an end packet repeated three times is one event",
         {{10, true, 800, 4, 0x0A, 0, 160, 0},
          {11, false, 800, 4, 0x0A, 1, 64, 20},
          {12, false, 800, 4, 0x8A, 1, 224, 40},
          {13, false, 800, 4, 0x8A, 1, 224, 41},
          {14, false, 800, 4, 0x8A, 1, 224, 42}},
         {{4, 60}}},
        {"a little-endian duration", {{20, true, 900, 9, 0x8A, 0xA0, 0x00, 0}}, {{9, 20}}},
        {"a long big-endian duration stays", {{30, true, 900, 9, 0x8A, 0x20, 0x01, 0}}, {{9, 1024}}},
        {"duplicates and late packets are dropped",
         {{40, true, 100, 1, 0x0A, 0, 160, 0},
          {40, true, 100, 1, 0x8A, 0, 200, 1},
          {39, false, 100, 1, 0x8A, 0, 240, 2},
          {41, false, 100, 1, 0x8A, 1, 64, 3}},
         {{1, 40}}},
        {"an unfinished event is reported when the next one starts",
         {{50, true, 100, 7, 0x0A, 0, 160, 0},
          {51, false, 100, 7, 0x0A, 1, 64, 20},
          {52, true, 500, 8, 0x0A, 0, 160, 40},
          {53, false, 500, 8, 0x8A, 1, 64, 60}},
         {{7, 40}, {8, 40}}},
        {"an unfinished event is dropped when the next one starts with its end",
         {{55, true, 100, 7, 0x0A, 0, 160, 0},
          {56, false, 100, 7, 0x0A, 1, 64, 20},
          {57, true, 500, 8, 0x8A, 0, 160, 40}},
         {{8, 20}}},
        {"an unfinished event too short to count is dropped",
         {{60, true, 100, 7, 0x0A, 0, 160, 0}, {61, true, 500, 8, 0x8A, 0, 160, 40}},
         {{8, 20}}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        Leg a;
        auto const got = feed(a.leg, row.packets);
        ASSERT_EQ(got.size(), row.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].code, row.expected[i].first);
            EXPECT_EQ(got[i].ms, row.expected[i].second);
        }
    }
}

TEST(DTMFReceiving, EventsWithoutEndAreReportedByTime) {
    Leg a;
    pointAtPeer(a.leg, 4000, "0 101");
    EXPECT_TRUE(feed(a.leg, {{10, true, 800, 6, 0x0A, 0, 160, 1000}, {11, false, 800, 6, 0x0A, 1, 64, 1020}})
                    .empty());
    unsigned ms = 0;
    EXPECT_EQ(a.leg.checkPendingEvent(1219, ms), -1);
    EXPECT_EQ(a.leg.checkPendingEvent(1220, ms), 6);
    EXPECT_EQ(ms, 40u);
    EXPECT_EQ(a.leg.checkPendingEvent(1400, ms), -1);
}

}  // namespace
