// The rate a video channel sends at, judged on the wire by a peer of the test's own: it fits the
// picture sent, a TMMBR caps it (and is answered with TMMBN), and with loss adaptation on the
// peer's receiver reports of loss bring it down.
#include "VideoSupport.h"
#include "rtp/RtpPacket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace kvtest;

namespace {

using Clock = std::chrono::steady_clock;

// Takes the engine's RTP and RTCP on a port pair, remembering when each picture's packets came and
// their bytes, and the TMMBN it is sent; sends RTCP of its own to the engine.
class RatePeer {
  public:
    RatePeer() {
        port = freePortPair();
        rtp_ = bound(port);
        rtcp_ = bound(port + 1);
        thread_ = std::thread([this] { run(); });
    }
    ~RatePeer() {
        stop_ = true;
        thread_.join();
        ::close(rtp_);
        ::close(rtcp_);
    }
    RatePeer(const RatePeer&) = delete;
    RatePeer& operator=(const RatePeer&) = delete;

    // What the pictures whose last packet came from `from` to `to` took, as kbit/s at `fps` pictures a
    // second: a machine that captures fewer pictures than that in a loaded second does not change
    // what each picture may take.
    double kbpsPerPicture(Clock::time_point from, Clock::time_point to, unsigned fps) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint64_t bytes = 0, pictures = 0, pending = 0;
        for (const auto& [at, size, marker] : packets_) {
            if (at < from) continue;
            if (at >= to) break;
            pending += size;
            if (!marker) continue;
            bytes += pending;
            pending = 0;
            ++pictures;
        }
        return pictures ? double(bytes) * 8 * fps / double(pictures) / 1000 : 0;
    }
    size_t pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& p : packets_) n += p.marker;
        return n;
    }
    // The TMMBN that named this peer's request, as written.
    uint32_t notifiedRequest() const { return notified_; }

    void send(const std::vector<uint8_t>& rtcp, int enginePort) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(enginePort + 1));
        ::sendto(rtcp_, rtcp.data(), rtcp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    static constexpr uint32_t kSsrc = 0x5eed1e55;
    int port = 0;

  private:
    struct Packet {
        Clock::time_point at;
        size_t size;
        bool marker;
    };

    static int bound(int port) { return kvtest::boundLoopbackUdp(port, 1 << 22); }

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd fds[2] = {{rtp_, POLLIN, 0}, {rtcp_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::recv(rtp_, buffer.data(), buffer.size(), 0);
                if (n >= 12) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    packets_.push_back({Clock::now(), size_t(n), (buffer[1] & 0x80) != 0});
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::recv(rtcp_, buffer.data(), buffer.size(), 0);
                for (ssize_t off = 0; off + 20 <= n;) {
                    const uint8_t* p = buffer.data() + off;
                    if (p[1] == 205 && (p[0] & 0x1F) == 4 && kv::mediakit::rtp::get32(p + 12) == kSsrc)
                        notified_ = kv::mediakit::rtp::get32(p + 16);
                    off += 4 * (ssize_t(p[2] << 8 | p[3]) + 1);
                }
            }
        }
    }

    int rtp_ = -1, rtcp_ = -1;
    std::mutex mutex_;
    std::vector<Packet> packets_;
    std::atomic<uint32_t> notified_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> tmmbr(uint32_t mediaSsrc, uint32_t request) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x83;  // FMT 3: TMMBR
    p[1] = 205;
    kv::mediakit::rtp::put16(&p[2], 4);
    kv::mediakit::rtp::put32(&p[4], RatePeer::kSsrc);
    kv::mediakit::rtp::put32(&p[12], mediaSsrc);
    kv::mediakit::rtp::put32(&p[16], request);
    return p;
}

// A receiver report with one block on the engine's stream.
std::vector<uint8_t> receiverReport(uint32_t mediaSsrc, uint8_t fractionLost) {
    std::vector<uint8_t> p(32, 0);
    p[0] = 0x81;
    p[1] = 201;
    kv::mediakit::rtp::put16(&p[2], 7);
    kv::mediakit::rtp::put32(&p[4], RatePeer::kSsrc);
    kv::mediakit::rtp::put32(&p[8], mediaSsrc);
    p[12] = fractionLost;
    return p;
}

struct RateCase {
    const char* name;
    unsigned width, height;
    bool adaptation;
    enum Feedback { None, Tmmbr, Loss } feedback;
    // kbit/s a picture takes at 30 a second once the feedback had time to act: at least `least`, at
    // most `most` (0: no bound), and, with `ofFirst`, at most that share of what it took before.
    double least, most, ofFirst;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoRate : public ::testing::TestWithParam<RateCase> {};

}  // namespace

TEST_P(VideoRate, FollowsThePictureAndThePeer) {
    const RateCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Instrumented, encoding 720p falls far behind 30 pictures a second on two busy cores; the
    // same paths run here with CIF.
    if (c.width > 352) GTEST_SKIP() << c.name << " is judged in the plain build";
#endif
    VideoEngine e;
    RatePeer peer;
    const int port = freePortPair();
    ASSERT_TRUE(port && peer.port);
    int ch = -1;
    ASSERT_EQ(e.base->GIPSViE_CreateChannel(ch), 0);
    ASSERT_EQ(e.network->GIPSViE_SetLocalReceiver(ch, uint16_t(port), 0, "127.0.0.1"), 0);
    ASSERT_EQ(e.network->GIPSViE_SetSendDestination(ch, "127.0.0.1", uint16_t(peer.port), 0, 0, 0), 0);
    // The engine's own record, as the plug-in takes it: no start rate of its own.
    GIPSVideoCodec codec = e.codecNamed("H264");
    codec.width = uint16_t(c.width);
    codec.height = uint16_t(c.height);
    codec.maxFramerate = 30;
    ASSERT_EQ(e.codec->GIPSViE_SetSendCodec(ch, codec), 0);
    ASSERT_EQ(e.codec->GIPSViE_SetPacketLossBitrateAdaptationStatus(ch, c.adaptation), 0);
    const int camera = e.startCamera(0, c.width, c.height, 30);
    ASSERT_EQ(e.capture->GIPSViE_ConnectCaptureDevice(camera, ch), 0);
    ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);
    ASSERT_EQ(e.base->GIPSViE_StartSend(ch), 0);
    unsigned ssrc = 0;
    ASSERT_EQ(e.rtp->GIPSViE_GetLocalSSRC(ch, ssrc), 0);

    // 150 kbit/s: exponent 1, mantissa 75000 (of 17 bits), no overhead.
    const uint32_t request = 1u << 26 | 75000u << 9;
    // Each stage waits for pictures, not for time alone: a loaded machine (a sanitized build on
    // two busy cores) now and then captures nothing for a second or more.
    const auto picturesFrom = [&](size_t count) {
        const size_t before = peer.pictures();
        return waitUntil([&] { return peer.pictures() >= before + count; }, 20000);
    };
    ASSERT_TRUE(picturesFrom(5));  // the key picture and those right after it
    const auto firstFrom = Clock::now();
    ASSERT_TRUE(picturesFrom(25));
    const double first = peer.kbpsPerPicture(firstFrom, Clock::now(), 30);
    // Feedback as often as a receiver on a lossy path may send it; the rate is judged once it had
    // a second to follow.
    for (int i = 0; i < 10; ++i) {
        if (c.feedback == RateCase::Tmmbr && i == 0) peer.send(tmmbr(ssrc, request), port);
        if (c.feedback == RateCase::Loss) peer.send(receiverReport(ssrc, 64), port);  // a quarter lost
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto laterFrom = Clock::now();
    ASSERT_TRUE(picturesFrom(40));
    const double later = peer.kbpsPerPicture(laterFrom, Clock::now(), 30);
    ASSERT_EQ(e.base->GIPSViE_StopSend(ch), 0);
    std::printf("%s: %.0f kbit/s at first, %.0f after the feedback\n", c.name, first, later);
    EXPECT_GE(later, c.least);
    if (c.most > 0) {
        EXPECT_LE(later, c.most);
    }
    if (c.ofFirst > 0) {
        EXPECT_LE(later, c.ofFirst * first);
    }
    if (c.feedback == RateCase::Tmmbr) {
        EXPECT_EQ(peer.notifiedRequest(), request) << "no TMMBN for it";
    }
    e.capture->GIPSViE_StopCapture(camera);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VideoRate,
    ::testing::Values(
        // The test pattern is easy to code: at 720p it takes about 1 Mbit/s of the 2.5 asked for.
        RateCase{"HD720", 1280, 720, false, RateCase::None, 550, 0, 0},
        RateCase{"TmmbrCaps", 352, 288, false, RateCase::Tmmbr, 1, 190, 0},
        RateCase{"LossLowers", 352, 288, true, RateCase::Loss, 1, 0, 0.6},
        RateCase{"LossWithoutAdaptation", 352, 288, false, RateCase::Loss, 150, 0, 0}),
    [](const auto& tp) { return std::string(tp.param.name); });
