// A standard H.264 sender (GStreamer's x264enc and rtph264pay, plain or through srtpenc) reaches our
// engine through a relay that swaps two neighbouring packets once in every few, as a network with
// parallel paths does: nothing is lost, so the engine must show every picture without asking for
// a key frame.
#include "KvVideoProbe.h"
#include "PeerSupport.h"
#include "VideoSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace kvtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

namespace {

// Forwards RTP arriving on its port to the engine's, holding back one packet in every `every`
// until the next has gone; reads the engine's RTCP on its port + 1 and counts the picture loss
// indications in it.
class SwappingRelay {
  public:
    SwappingRelay(int port, int enginePort, int every) : every_(every) {
        rtp_ = bound(port);
        rtcp_ = bound(port + 1);
        engine_.sin_family = AF_INET;
        engine_.sin_port = htons(uint16_t(enginePort));
        engine_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        thread_ = std::thread([this] { run(); });
    }
    ~SwappingRelay() {
        stop_ = true;
        thread_.join();
        ::close(rtp_);
        ::close(rtcp_);
    }
    SwappingRelay(const SwappingRelay&) = delete;
    SwappingRelay& operator=(const SwappingRelay&) = delete;

    bool ready() const { return rtp_ >= 0 && rtcp_ >= 0; }
    int swaps() const { return swaps_; }
    int pictureLossIndications() const { return plis_; }
    bool sequenceWrapped() const { return wrapped_; }
    int gapsBefore() const { return gapsBefore_; }
    int engineLost() const { return engineLost_; }

  private:
    static int bound(int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Room for seconds of the stream: the relay passes on at the pace of a link what a sender
        // that fell behind sends at once.
        const int size = 1 << 21;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        return -1;
    }

    // One packet, or a swapped pair in one call: a relay put aside between the two on a loaded
    // machine would part them by more than any network reorders.
    void forward(const std::vector<uint8_t>& first, const std::vector<uint8_t>* second = nullptr) {
        iovec parts[2] = {{const_cast<uint8_t*>(first.data()), first.size()}, {}};
        mmsghdr messages[2]{};
        const unsigned count = second ? 2 : 1;
        if (second) parts[1] = {const_cast<uint8_t*>(second->data()), second->size()};
        for (unsigned i = 0; i < count; ++i) {
            messages[i].msg_hdr.msg_name = &engine_;
            messages[i].msg_hdr.msg_namelen = sizeof engine_;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        ::sendmmsg(rtp_, messages, count, 0);
        // A link of some 20 Mbit/s. A sender starved on a loaded machine catches up with seconds of
        // pictures at once, which no network delivers in a millisecond: the engine's socket
        // overflowed (81 packets dropped by the kernel in one run) and the run judged a loss.
        std::this_thread::sleep_for(std::chrono::microseconds(500 * count));
    }

    void onRtp(std::vector<uint8_t> packet) {
        if (packet.size() >= 12) {
            const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
            if (lastSequence_ && sequence < 100 && *lastSequence_ > 65400) wrapped_ = true;
            if (lastSequence_ && sequence != uint16_t(*lastSequence_ + 1)) ++gapsBefore_;
            lastSequence_ = sequence;
        }
        if (held_) {
            forward(packet, &*held_);
            held_.reset();
            ++swaps_;
        } else if (++count_ % every_ == 0) {
            held_ = std::move(packet);
        } else {
            forward(packet);
        }
    }

    // RFC 4585 6.3.1: payload-specific feedback (206) of format 1.
    void onRtcp(const uint8_t* p, size_t n) {
        for (size_t off = 0; off + 4 <= n;) {
            if (p[off + 1] == 206 && (p[off] & 0x1F) == 1) ++plis_;
            // A receiver report's first block: the packets the engine counts as lost.
            if (p[off + 1] == 201 && (p[off] & 0x1F) >= 1 && off + 16 <= n)
                engineLost_ = int32_t(uint32_t(p[off + 13] << 16 | p[off + 14] << 8 | p[off + 15]) << 8) >> 8;
            off += 4 * (size_t(p[off + 2] << 8 | p[off + 3]) + 1);
        }
    }

    void run() {
        std::vector<uint8_t> buffer(65536);
        while (!stop_) {
            pollfd fds[2] = {{rtp_, POLLIN, 0}, {rtcp_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) {
                // The sender went quiet: the packet held back goes on its own.
                if (held_) forward(*held_);
                held_.reset();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::recv(rtp_, buffer.data(), buffer.size(), 0);
                if (n > 0) onRtp(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::recv(rtcp_, buffer.data(), buffer.size(), 0);
                if (n > 0) onRtcp(buffer.data(), size_t(n));
            }
        }
    }

    const int every_;
    int rtp_ = -1, rtcp_ = -1;
    sockaddr_in engine_{};
    std::optional<std::vector<uint8_t>> held_;
    std::optional<uint16_t> lastSequence_;
    int count_ = 0;
    std::atomic<int> swaps_{0}, plis_{0}, gapsBefore_{0}, engineLost_{0};
    std::atomic<bool> wrapped_{false}, stop_{false};
    std::thread thread_;
};

constexpr int kPictures = 90;
const unsigned char kKey[30] = {0x3c, 0x19, 0x5e, 0x72, 0x0a, 0xd4, 0x61, 0x8f, 0x27, 0xb3,
                                0x90, 0x44, 0xce, 0x15, 0x6a, 0xf8, 0x02, 0x7d, 0xe9, 0x31,
                                0x58, 0xa6, 0x4b, 0x1f, 0xc3, 0x8e, 0x76, 0x20, 0xdb, 0x95};

// Moving noise keeps every picture several packets long; the sequence numbers wrap a second in.
std::vector<std::string> senderArgs(int port, bool srtp) {
    std::vector<std::string> args{"gst-launch-1.0",
                                  "-q",
                                  "videotestsrc",
                                  "num-buffers=" + std::to_string(kPictures),
                                  "is-live=true",
                                  "pattern=snow",
                                  "!",
                                  "video/x-raw,format=I420,width=320,height=240,framerate=30/1",
                                  "!",
                                  "x264enc",
                                  "tune=zerolatency",
                                  "speed-preset=ultrafast",
                                  "key-int-max=30",
                                  "bitrate=1500",
                                  "!",
                                  "rtph264pay",
                                  "pt=96",
                                  "mtu=1200",
                                  "config-interval=1",
                                  "seqnum-offset=65300",
                                  "!"};
    if (srtp) {
        std::string hex;
        for (unsigned char b : kKey) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        args.insert(args.end(), {"srtpenc", "key=" + hex, "rtp-cipher=aes-128-icm", "rtp-auth=hmac-sha1-80",
                                 "rtcp-cipher=aes-128-icm", "rtcp-auth=hmac-sha1-80", "!"});
    }
    args.insert(args.end(), {"udpsink", "host=127.0.0.1", "port=" + std::to_string(port)});
    return args;
}

class ReorderedPeer : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(ReorderedPeer, EveryPictureShownWithoutKeyFrameRequests) {
    if (!HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const bool srtp = GetParam();
    VideoEngine e;
    const int port = freePortPair(), relayPort = freePortPair();
    // Our RTCP, and with it every key-frame request, goes to the relay's port + 1.
    const int ch = e.h264Receiver(port, relayPort);
    ASSERT_GE(ch, 0);
    if (srtp) {
        ASSERT_EQ(e.crypt->GIPSViE_EnableSRTPReceive(ch, 1, 30, 3, 20, 10, 3, kKey, true), 0);
    }
    ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);

    SwappingRelay relay(relayPort, port, 10);
    ASSERT_TRUE(relay.ready());
    ChildProcess sender(senderArgs(relayPort, srtp));
    ASSERT_EQ(sender.wait(60000), 0) << sender.output();
    EXPECT_TRUE(
        waitUntil([&] { return kv::mediakit::probe::framesDecoded(e.engine, ch) >= kPictures; }, 10000));
    EXPECT_GE(relay.swaps(), 20) << "the relay swapped too few packets to tell";
    EXPECT_TRUE(relay.sequenceWrapped());
    EXPECT_EQ(kv::mediakit::probe::framesDecoded(e.engine, ch), unsigned(kPictures))
        << "packets missing on their way to the relay: " << relay.gapsBefore()
        << ", lost as the engine reports: " << relay.engineLost();
    // A receiver asks for a key picture until the stream's first has come: once, or twice when
    // that picture's packets straddle the moment of the first request.
    EXPECT_LE(relay.pictureLossIndications(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, ReorderedPeer, ::testing::Bool(),
                         [](const auto& tp) { return std::string(tp.param ? "SRTP" : "RTP"); });
