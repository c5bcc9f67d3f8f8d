// RTCP from the network, and the log lines of a short exchange, with the log on at its most detailed
// level to see what the leg made of them.
#include "support/LogSupport.h"
#include "support/RtpCallSupport.h"

#include "VLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace legtest;

class RTCPInput : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal check, so that the log is not started without a directory for it.
        ASSERT_FALSE(files.dir.empty());
        VLog::initMain();
        globalLogLevel = 5;
    }
    void TearDown() override { globalLogLevel = -1; }
    std::string logText() { return files.text(); }
    logtest::TempLogFiles files{"kvlegtest", "media.log", "media-old.log"};
};

TEST_F(RTCPInput, EveryLengthAndCountIsBoundedBeforeReading) {
    Leg a(7, 0);
    struct Row {
        unsigned type, count;
        std::vector<unsigned char> body;  // exactly as long as the packet says: reading past it is caught
        char const* logged;
    };
    // A sender report needs 24 bytes plus 24 for each counted block: 48 for a count of 1, so the
    // row with 30 is too short. With a count of 15 it needs 384 and gets 114.
    std::vector<unsigned char> sr(24 + 24, 0);
    // The low byte of the sender's id, logged in hexadecimal as 11.
    sr[3] = 0x11;
    std::vector<unsigned char> sdes = {0, 0, 0, 9, 1, 3, 'a', 'b', 'c', 0, 0, 0};
    // The item claims 30 bytes of text and only two follow.
    std::vector<unsigned char> sdesCut = {0, 0, 0, 9, 1, 30, 'a', 'b'};
    // The reason claims 40 bytes but four remain; the log must show just those, "gone".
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
        // The row for type 210 has an empty body, so this pointer then has no byte that may be
        // read.
        auto* body = new unsigned char[row.body.size()];
        std::copy(row.body.begin(), row.body.end(), body);
        a.leg.processRTCPPacket(static_cast<unsigned char>(row.type), row.count, body, row.body.size());
        delete[] body;
        // The texts differ from row to row, so a line left by an earlier row cannot satisfy a
        // later one.
        if (row.logged) {
            EXPECT_NE(logText().find(row.logged), std::string::npos) << row.logged << "\n" << logText();
        }
    }
    // The cut item must not be logged as if it were whole. One search after the loop is enough,
    // because the log still holds what all the rows wrote.
    EXPECT_EQ(logText().find("source(9) (1):ab\n"), std::string::npos);
}

// Every log line of a short exchange, at the most detailed level, formed from the right arguments.
TEST_F(RTCPInput, LogLinesOfAShortExchange) {
    // The 42 and 3 come back in the log prefix as MEDIA-000042-03.
    Call c("8 0 101", 42, 3);
    Leg& a = c.a;
    LegSocket& own = c.own;
    PeerSocket& peer = c.peer;
    // The time in milliseconds becomes a timestamp at 8 per ms: 2000 gives 16000, logged as 3E80.
    // The event packet at 2020 gives 16160, or 3F20.
    sendSilence(a.leg, own.socket, 2000);
    c.deliver(c.s.next(0x80), 3000);
    c.sampleAt(3000, 3020);
    a.leg.enqueueDTMF(7, 40);
    unsigned timer = 2020;
    a.leg.sendRTPEventPacket(own.socket, 2020, timer);
    a.leg.setLocalHold(true);
    std::string const text = logText();
    // Setting this variable prints the whole log, which helps when an expected line has to be
    // compared with the real one.
    if (std::getenv("KV_SHOW_LOG")) std::fputs(text.c_str(), stderr);
    std::string const port = std::to_string(peer.port);
    // The peer's port is known only at run time, so the first line is put together from it. The
    // lines for sent packets are matched only by their beginning, without a line end.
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
