// A standard H.264 sender that answers requests for key pictures (GStreamer's rtpbin before x264enc,
// which sends no key picture unasked after its first) reaches our engine through a relay that loses
// one packet now and then, or passes it on 115 packets after its place (about a second: inside
// SRTP's replay window, and how far behind a packet given up at 720p typically is). Each such
// packet breaks the picture until a key picture comes, and must cost one request for it: a second
// request sent while the first one's answer is on its way brings a second key picture, the largest
// pictures there are, at the worst moment.
#include "KvVideoProbe.h"
#include "PeerSupport.h"
#include "VideoRelay.h"
#include "VideoSupport.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

using namespace kvtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

// Whether an RTP packet carries a fragment of an IDR slice other than its first (RFC 6184 5.8).
bool idrContinuation(const std::vector<uint8_t>& packet) {
    if (packet.size() < 12) return false;
    const size_t header = 12 + 4 * size_t(packet[0] & 0x0F);
    return packet.size() > header + 1 && (packet[header] & 0x1F) == 28 && !(packet[header + 1] & 0x80) &&
           (packet[header + 1] & 0x1F) == 5;
}

// Passes every packet on at once but one in `every` from the `every`th on: that one is lost, or
// with `lateBy` passed on after that many more. With `cutKeyPictures`, the key picture that
// follows each such packet, the sender's answer to the request it costs, loses a fragment too.
// With `breakMended`, the picture after that key picture loses its first packet: a loss soon after
// the last request, of a picture the answer mended.
class LossRelay : public Relay {
  public:
    LossRelay(int port, int enginePort, int senderRtcpPort, int every, int lateBy, bool cutKeyPictures,
              bool breakMended)
        : Relay(port, enginePort),
          every_(every),
          lateBy_(lateBy),
          cutKeyPictures_(cutKeyPictures),
          breakMended_(breakMended) {
        passRtcpTo(senderRtcpPort);
        start();
    }
    ~LossRelay() override { stop(); }

    int events() const { return events_; }
    int keyPicturesCut() const { return cuts_; }
    // The pictures whose last packet came from the sender, lost or not.
    int picturesSent() const { return pictures_; }
    // When the first packet was lost or held back; read after stop().
    RelayClock::time_point firstEvent() const { return first_; }
    // When each packet lost after a mending key picture was; read after stop().
    const std::vector<RelayClock::time_point>& mendedBroken() const { return mendedBroken_; }

  private:
    void onRtp(std::vector<uint8_t> packet) override {
        if (packet.size() >= 2 && (packet[1] & 0x80)) ++pictures_;
        if (cutting_ && idrContinuation(packet)) {
            cutting_ = false;
            ++cuts_;
            return;
        }
        if (mend_ == Mend::Passed) {
            mend_ = Mend::None;
            ++events_;
            mendedBroken_.push_back(RelayClock::now());
            return;
        }
        if (++count_ % every_ == 0) {
            if (events_++ == 0) first_ = RelayClock::now();
            cutting_ = cutKeyPictures_;
            if (breakMended_) mend_ = Mend::Awaited;
            if (lateBy_) late_.emplace_back(count_ + lateBy_, std::move(packet));
            return;
        }
        forward(packet);
        if (mend_ == Mend::Awaited && (packet[1] & 0x80) && carriesKeySlice(packet)) mend_ = Mend::Passed;
        for (; !late_.empty() && late_.front().first <= count_; late_.pop_front())
            forward(late_.front().second);
    }

    int afterWait(bool) override { return 20; }

    const int every_, lateBy_;
    const bool cutKeyPictures_, breakMended_;
    bool cutting_ = false;
    // Where a loss after a mending key picture stands: the key picture awaited, or its last
    // packet passed.
    enum class Mend { None, Awaited, Passed } mend_ = Mend::None;
    std::vector<RelayClock::time_point> mendedBroken_;
    int count_ = 0;
    std::deque<std::pair<int, std::vector<uint8_t>>> late_;
    std::atomic<int> events_{0}, pictures_{0}, cuts_{0};
    RelayClock::time_point first_{};
};

struct LossCase {
    const char* name;
    int lateBy;
    bool cutKeyPictures;
    bool breakMended = false;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

class LossyPeer : public ::testing::TestWithParam<LossCase> {};

}  // namespace

// CIF at 1 Mbit/s and 30 pictures a second for eight seconds: some 120 packets a second, one in 250
// lost or late, so that each loss is mended long before the next.
TEST_P(LossyPeer, EachLossCostsOneKeyPictureRequest) {
    if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const LossCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Instrumented, the receive path takes CIF at 30 pictures a second seconds behind the sender
    // on a loaded machine, so that losses and their requests are not over when the stream is: the
    // requests are judged in the plain build, and the same paths' threads under ThreadSanitizer by
    // ReorderedPeer.
    GTEST_SKIP() << c.name << " is judged in the plain build";
#endif
    VideoEngine e;
    const int port = freePortPair(), relayPort = freePortPair(), senderRtcpPort = freePortPair();
    const int ch = e.h264Receiver(port, relayPort);
    ASSERT_GE(ch, 0);
    ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);

    LossRelay relay(relayPort, port, senderRtcpPort, 250, c.lateBy, c.cutKeyPictures, c.breakMended);
    ASSERT_TRUE(relay.ready());
    const Stream stream{352, 288, 30, 1000, 240};
    ChildProcess sender(answeringSenderArgs(relayPort, port + 1, senderRtcpPort, stream));
    // Followed by what it sent, not by its end: now and then gst-launch with rtpbin does not end
    // after its last picture (one run in four on a loaded machine).
    ASSERT_TRUE(waitUntil([&] { return relay.picturesSent() >= stream.pictures; }, 60000))
        << relay.picturesSent() << " pictures came of " << stream.pictures;
    // The requests that the last packets' loss or lateness asks for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    relay.stop();
    if (const long drops = socketDrops(port); drops > 0)
        GTEST_SKIP() << "the machine starved the receiver: its socket dropped " << drops << " datagrams";

    const int events = relay.events(), cuts = relay.keyPicturesCut();
    ASSERT_GE(events, 3) << "the sender sent too few packets to tell";
    const long requests = relay.pictureLossIndicationsSince(relay.firstEvent());
    const unsigned shown = kv::mediakit::probe::framesDecoded(e.engine, ch);
    std::printf(
        "%s: %d packets, %d key pictures cut short, %ld key pictures asked for, %u of %d pictures shown\n",
        c.name, events, cuts, requests, shown, stream.pictures);
    EXPECT_GE(requests, 1);
    // A key picture cut short is one more loss, and costs one more request, however many of its
    // fragments come after the one lost.
    EXPECT_LE(requests, events + cuts);
    // Each request was answered: the pictures came back after every loss (after two key pictures
    // where the first was cut short).
    EXPECT_GE(shown, unsigned(stream.pictures) / (c.cutKeyPictures ? 3 : 2));
    if (!c.breakMended) return;

    // A picture that breaks again soon after the key picture that mended it asks at once, however
    // soon after the last request: holding its request after that one, as requests for losses
    // close together once were (300 ms apart), left the picture broken meanwhile. From the request
    // that the key picture answered to the next, a picture interval, the reordering hold (50 ms)
    // and the sender's answer; for the held request 300 ms or more.
    const auto& plis = relay.pictureLossIndicationTimes();
    ASSERT_FALSE(relay.mendedBroken().empty()) << "no key picture answered a request";
    std::string gaps;
    auto soonest = std::chrono::milliseconds::max();
    for (const RelayClock::time_point lost : relay.mendedBroken()) {
        const auto next = std::lower_bound(plis.begin(), plis.end(), lost);
        if (next == plis.begin() || next == plis.end()) continue;
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*next - *(next - 1));
        soonest = std::min(soonest, gap);
        gaps += " " + std::to_string(gap.count()) + " ms";
    }
    std::printf("%s: from the request a key picture answered to the next:%s\n", c.name, gaps.c_str());
    ASSERT_FALSE(gaps.empty()) << "no request followed a picture broken after its mending";
    EXPECT_LT(soonest, std::chrono::milliseconds(250)) << "requests after a mending were held:" << gaps;
}

INSTANTIATE_TEST_SUITE_P(Packets, LossyPeer,
                         ::testing::Values(LossCase{"Lost", 0, false}, LossCase{"Late115", 115, false},
                                           LossCase{"KeyPictureCut", 0, true},
                                           LossCase{"LostAfterMending", 0, false, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });
