// Media and feedback count only from the peer the call agreed on. A third address in the test's
// own network (127.0.0.3) sends what an attacker, or a careless peer, would: RTP, RTCP reports,
// TMMBR asking for a trickle, and floods of key-picture requests and of another stream's packets.
// The peer sends from the destination, from its description's address after ICE, or from behind a
// NAT (an address nobody told the engine: the learnt source).
#include "PeerSourceSupport.h"
#include "rtp/RtpPacket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kvtest;
namespace peersource {}
using namespace peersource;
namespace probe = kv::mediakit::probe;
using kv::mediakit::rtp::get32;
using kv::mediakit::rtp::put16;
using kv::mediakit::rtp::put32;

namespace peersource {
using SteadyClock = std::chrono::steady_clock;

const unsigned char kSharedKey[30] = {0xE1, 0xF9, 0x7A, 0x0D, 0x3E, 0x01, 0x8B, 0xE0, 0xD6, 0x4F,
                                      0xA3, 0x2C, 0x06, 0xDE, 0x41, 0x39, 0x0E, 0xC6, 0x75, 0xAD,
                                      0x49, 0x8A, 0xFE, 0xEB, 0xB6, 0x96, 0x0B, 0x3A, 0xAB, 0xE6};
const char* const kThird = "127.0.0.3";

// A UDP socket of the test's on `ip`:`port` (0: any port).
class Socket {
  public:
    Socket(const char* ip, int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in a = ipv4Address(ip, port);
        const int big = 1 << 22;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool bound() const { return bound_; }
    int fd() const { return fd_; }
    void send(const std::vector<uint8_t>& p, int port) const {
        const sockaddr_in to = ipv4Address("127.0.0.1", port);
        ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

  private:
    int fd_;
    bool bound_ = false;
};

std::vector<uint8_t> tmmbr(uint32_t sender, uint32_t mediaSsrc, unsigned kbps) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x83;  // FMT 3: TMMBR
    p[1] = 205;
    put16(&p[2], 4);
    put32(&p[4], sender);
    put32(&p[12], mediaSsrc);
    uint32_t mantissa = kbps * 1000, exponent = 0;
    for (; mantissa > 0x1FFFF; mantissa >>= 1) ++exponent;  // the rates asked for lose no bit
    put32(&p[16], exponent << 26 | mantissa << 9);          // no overhead
    return p;
}

std::vector<uint8_t> pli(uint32_t sender, uint32_t mediaSsrc) {
    std::vector<uint8_t> p(12, 0);
    p[0] = 0x81;
    p[1] = 206;
    put16(&p[2], 2);
    put32(&p[4], sender);
    put32(&p[8], mediaSsrc);
    return p;
}

std::vector<uint8_t> app(uint32_t sender, const char name[4]) {
    std::vector<uint8_t> p(12, 0);
    p[0] = 0x80;
    p[1] = 204;
    put16(&p[2], 2);
    put32(&p[4], sender);
    std::memcpy(&p[8], name, 4);
    return p;
}

struct AppRecorder : GIPSViERTCPObserver {
    void OnApplicationDataReceived(int, unsigned char, unsigned int name, const char*,
                                   unsigned short) override {
        std::lock_guard<std::mutex> lock(m);
        names.push_back(name);
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m);
        return names.size();
    }
    std::mutex m;
    std::vector<unsigned> names;
};

// Whether an H.264 RTP payload (RFC 6184) starts a key picture: an IDR slice or the parameter sets
// sent with one, alone, aggregated or in a fragment's first part.
bool startsKeyPicture(const uint8_t* payload, size_t len) {
    if (len < 2) return false;
    const int type = payload[0] & 0x1F;
    if (type == 5 || type == 7) return true;
    if (type == 28) return (payload[1] & 0x80) && ((payload[1] & 0x1F) == 5);
    if (type == 24 && len >= 4) return (payload[3] & 0x1F) == 7 || (payload[3] & 0x1F) == 5;
    return false;
}

// Takes an engine's H.264 stream on a port pair of 127.0.0.1, noting each picture (by timestamp)
// and whether it was a key picture.
class PictureCounter {
  public:
    PictureCounter() : port(freePortPair()), rtp_("127.0.0.1", port), rtcp_("127.0.0.1", port + 1) {
        thread_ = std::thread([this] { run(); });
    }
    ~PictureCounter() {
        stop_ = true;
        thread_.join();
    }
    PictureCounter(const PictureCounter&) = delete;
    PictureCounter& operator=(const PictureCounter&) = delete;

    struct Tally {
        size_t pictures = 0, keys = 0, bytes = 0;
        double bytesPerPicture() const { return pictures ? double(bytes) / double(pictures) : 0; }
    };
    Tally since(SteadyClock::time_point from) {
        std::lock_guard<std::mutex> lock(mutex_);
        Tally t;
        for (const auto& p : pictures_) {
            if (p.at < from) continue;
            ++t.pictures;
            t.keys += p.key;
            t.bytes += p.bytes;
        }
        return t;
    }
    const Socket& rtcp() const { return rtcp_; }
    const int port;

  private:
    struct Picture {
        SteadyClock::time_point at;
        uint32_t timestamp;
        bool key;
        size_t bytes;
    };
    void run() {
        std::vector<uint8_t> b(65536);
        while (!stop_) {
            pollfd fds[2] = {{rtp_.fd(), POLLIN, 0}, {rtcp_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[1].revents & POLLIN) ::recv(rtcp_.fd(), b.data(), b.size(), 0);
            if (!(fds[0].revents & POLLIN)) continue;
            const ssize_t n = ::recv(rtp_.fd(), b.data(), b.size(), 0);
            kv::mediakit::rtp::RtpHeader h;
            if (n < 12 || !kv::mediakit::rtp::parseRtp(b.data(), size_t(n), h)) continue;
            const bool key = startsKeyPicture(b.data() + h.headerLength, h.payloadLength);
            std::lock_guard<std::mutex> lock(mutex_);
            if (pictures_.empty() || pictures_.back().timestamp != h.timestamp)
                pictures_.push_back({SteadyClock::now(), h.timestamp, false, 0});
            pictures_.back().key = pictures_.back().key || key;
            pictures_.back().bytes += size_t(n);
        }
    }
    Socket rtp_, rtcp_;
    std::mutex mutex_;
    std::vector<Picture> pictures_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A video channel sending the camera's H.264 to a PictureCounter.
struct VideoSender {
    VideoEngine e;
    PictureCounter peer;
    int port = freePortPair(), ch = -1;
    uint32_t ssrc = 0;

    void start() {
        GIPSVideoCodec c;
        ASSERT_NO_FATAL_FAILURE(connectCameraSender(e, "127.0.0.1", port, peer.port, ch, c, 300));
        ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);
        ASSERT_EQ(e.base->GIPSViE_StartSend(ch), 0);
        unsigned s = 0;
        ASSERT_EQ(e.rtp->GIPSViE_GetLocalSSRC(ch, s), 0);
        ssrc = s;
        ASSERT_TRUE(waitUntil([&] { return peer.since({}).pictures >= 10; }, 10000));
    }
};

}  // namespace peersource

// RFC 5104 4.2.1: a TMMBR binds only the media sender it names, and it counts only from the peer.
// Each forged request asks for 8 kbit/s; an APP packet from the peer behind it tells that the
// engine has read it (loopback keeps the order of what is sent to one socket).
TEST(PeerSourceTmmbr, OnlyThePeersRequestForOurStreamLimitsTheRate) {
    VideoSender s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    Socket third(kThird, 0);
    ASSERT_TRUE(third.bound()) << "no " << kThird;
    AppRecorder apps;
    ASSERT_EQ(s.e.rtp->GIPSViE_RegisterRTCPObserver(s.ch, apps), 0);
    const uint32_t peerSsrc = 0x5eed1e55, foreign = s.ssrc ^ 0x01010101;

    s.peer.rtcp().send(tmmbr(peerSsrc, s.ssrc, 250), s.port + 1);
    unsigned kbps = 0;
    ASSERT_TRUE(waitUntil(
        [&] { return s.e.codec->GIPSViE_GetAvailableBandwidth(s.ch, kbps) == 0 && kbps == 250; }, 10000))
        << "the peer's own TMMBR was not obeyed: " << kbps;
    // What a picture takes on the wire, in pictures rather than seconds: a loaded machine captures
    // fewer pictures, and each may still take its share.
    const auto sharedFrom = SteadyClock::now();
    ASSERT_TRUE(waitUntil([&] { return s.peer.since(sharedFrom).pictures >= 30; }, 10000));
    const double shared = s.peer.since(sharedFrom).bytesPerPicture();

    const struct {
        const char* name;
        bool fromThird;
        uint32_t media;
    } cases[] = {
        {"foreign SSRC from the peer", false, foreign},
        {"our SSRC from a third address", true, s.ssrc},
        {"foreign SSRC from a third address", true, foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = apps.count();
        (c.fromThird ? third : s.peer.rtcp()).send(tmmbr(peerSsrc, c.media, 8), s.port + 1);
        s.peer.rtcp().send(app(peerSsrc, "sync"), s.port + 1);
        ASSERT_TRUE(waitUntil([&] { return apps.count() > before; }, 10000));
        ASSERT_EQ(s.e.codec->GIPSViE_GetAvailableBandwidth(s.ch, kbps), 0);
        EXPECT_EQ(kbps, 250u);
    }
    // The encoder follows a limit within a second or two: a picture forty-five pictures on still
    // takes its share of 250 kbit/s, not of 8 (a tenth of it).
    const auto forgedAt = SteadyClock::now();
    ASSERT_TRUE(waitUntil([&] { return s.peer.since(forgedAt).pictures >= 45; }, 20000));
    const auto after = SteadyClock::now();
    ASSERT_TRUE(waitUntil([&] { return s.peer.since(after).pictures >= 30; }, 10000));
    const double later = s.peer.since(after).bytesPerPicture();
    std::printf("bytes a picture: %.0f before, %.0f after the forged requests\n", shared, later);
    EXPECT_GT(later, shared / 2) << "the rate on the wire fell";
    s.peer.rtcp().send(tmmbr(peerSsrc, s.ssrc, 120), s.port + 1);
    EXPECT_TRUE(waitUntil(
        [&] { return s.e.codec->GIPSViE_GetAvailableBandwidth(s.ch, kbps) == 0 && kbps == 120; }, 10000));
    s.e.rtp->GIPSViE_DeregisterRTCPObserver(s.ch);
}

// A flood of picture loss indications (from the peer itself: from elsewhere they count for nothing)
// costs at most a key picture each kMinKeySpacingMs (250 ms), and pictures keep coming.
TEST(PeerSourceKeyPictures, APliFloodGetsKeyPicturesAtABoundedRate) {
    VideoSender s;
    ASSERT_NO_FATAL_FAILURE(s.start());
    const auto start = SteadyClock::now();
    const auto p = pli(0x5eed1e55, s.ssrc);
    auto flooded = start;
    while (s.peer.since(start).pictures < 45) {
        s.peer.rtcp().send(p, s.port + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        flooded = SteadyClock::now();
        ASSERT_LT(flooded - start, std::chrono::seconds(20)) << "pictures stopped under the flood";
    }
    const auto tally = s.peer.since(start);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(flooded - start).count();
    std::printf("%zu key pictures of %zu in %lld ms of requests\n", tally.keys, tally.pictures,
                static_cast<long long>(ms));
    EXPECT_LE(tally.keys, size_t(ms / 250 + 2)) << tally.keys << " key pictures in " << ms << " ms";
    EXPECT_GE(tally.keys, 1u) << "the flood's requests were never answered";
}

namespace peersource {

// A voice call of three engines on loopback: the victim on 127.0.0.1, the peer sending a 1100 Hz
// tone, an intruder on the third address sending 700 Hz to the victim's ports.
enum class Where { Destination, AfterIce, BehindNat };
struct VoiceCase {
    const char* name;
    Where where;
    bool srtp;
};
void PrintTo(const VoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerSourceVoice : public ::testing::TestWithParam<VoiceCase> {};

int voiceChannel(Engine& e, const char* ip, int port, int destPort) {
    const int ch = e.base->GIPSVE_CreateChannel();
    EXPECT_EQ(e.base->GIPSVE_SetLocalReceiver(ch, port, -1, ip), 0) << e.base->GIPSVE_LastError();
    EXPECT_EQ(e.base->GIPSVE_SetSendDestination(ch, destPort, "127.0.0.1"), 0);
    return ch;
}

}  // namespace peersource

TEST_P(PeerSourceVoice, AThirdAddressIsNeverHeardNorItsReportsRead) {
    const VoiceCase c = GetParam();
    Engine victim{"silence"}, peer{"tone:1100:8000"}, intruder{"tone:700:8000"};
    const int port = freePortPair(), peerPort = freePortPair(), intruderPort = freePortPair();
    const int unused = freePortPair();
    // Behind a NAT the peer's packets come from an address its description did not name.
    const char* peerIp = c.where == Where::BehindNat ? "127.0.0.2" : "127.0.0.1";
    const int chV = voiceChannel(victim, "127.0.0.1", port, c.where == Where::BehindNat ? unused : peerPort);
    const int chP = voiceChannel(peer, peerIp, peerPort, port);
    const int chI = voiceChannel(intruder, kThird, intruderPort, port);
    if (c.where == Where::AfterIce) {
        // The selected candidate is the destination; the description named another address.
        ASSERT_EQ(victim.base->GIPSVE_SetPeerSources(chV, "127.0.0.4", unused, 0, false), 0);
    }
    if (c.srtp) {
        // The intruder even holds the key: only where its packets come from tells them apart.
        for (auto [e, ch] : {std::pair{&victim, chV}, std::pair{&peer, chP}, std::pair{&intruder, chI}}) {
            auto crypt = e->get<GIPSVEEncryption>();
            ASSERT_EQ(crypt->GIPSVE_EnableSRTPSend(ch, 1, 30, 3, 20, 10, 3, kSharedKey, true), 0);
            ASSERT_EQ(crypt->GIPSVE_EnableSRTPReceive(ch, 1, 30, 3, 20, 10, 3, kSharedKey, true), 0);
        }
    }
    ASSERT_EQ(peer.get<GIPSVERTP_RTCP>()->GIPSVE_SetRTCP_CNAME(chP, "peer"), 0);
    ASSERT_EQ(intruder.get<GIPSVERTP_RTCP>()->GIPSVE_SetRTCP_CNAME(chI, "intruder"), 0);
    victim.start(chV);
    peer.start(chP);
    const auto hearsPeer = [&] {
        const double on = probe::toneLevel(victim.engine, chV, 1100, 200);
        return on > 1000.0 && on > 10.0 * probe::toneLevel(victim.engine, chV, 700, 200);
    };
    ASSERT_TRUE(waitUntil(hearsPeer, 10000));
    intruder.start(chI);
    probe::Counters before{}, after{};
    ASSERT_TRUE(probe::counters(intruder.engine, chI, before));
    // Two seconds of the intruder's packets and reports (every 200 ms) at the victim's ports.
    ASSERT_TRUE(waitUntil(
        [&] {
            return probe::counters(intruder.engine, chI, after) && after.rtpSent >= before.rtpSent + 100 &&
                   after.rtcpSent >= before.rtcpSent + 8;
        },
        20000));
    EXPECT_TRUE(hearsPeer()) << probe::toneLevel(victim.engine, chV, 1100, 200) << " at 1100 Hz, "
                             << probe::toneLevel(victim.engine, chV, 700, 200) << " at 700 Hz";
    const auto played = probe::recentAudio(victim.engine, chV, 1000);
    EXPECT_LT(probe::toneLevel(played, 700, 16000), 100.0) << "the intruder was heard";
    char cname[256] = {};
    ASSERT_EQ(victim.get<GIPSVERTP_RTCP>()->GIPSVE_GetRemoteRTCP_CNAME(chV, cname), 0);
    EXPECT_STREQ(cname, "peer");
    unsigned remote = 0, peerSsrc = 0;
    victim.get<GIPSVERTP_RTCP>()->GIPSVE_GetRemoteSSRC(chV, remote);
    peer.get<GIPSVERTP_RTCP>()->GIPSVE_GetLocalSSRC(chP, peerSsrc);
    EXPECT_EQ(remote, peerSsrc);
}

INSTANTIATE_TEST_SUITE_P(Calls, PeerSourceVoice,
                         ::testing::Values(VoiceCase{"destination_plain", Where::Destination, false},
                                           VoiceCase{"destination_SRTP", Where::Destination, true},
                                           VoiceCase{"ICE_plain", Where::AfterIce, false},
                                           VoiceCase{"ICE_SRTP", Where::AfterIce, true},
                                           VoiceCase{"NAT_plain", Where::BehindNat, false},
                                           VoiceCase{"NAT_SRTP", Where::BehindNat, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Another stream's packets, even from an address the peer's description names, take nothing from
// the peer's: its pictures keep coming through a flood of them, and right after it.
TEST(PeerSourceVideo, AFloodOfAnotherSsrcLeavesThePeersPicturesFlowing) {
    VideoEngine rx, tx;
    const int port = freePortPair(), txPort = freePortPair(), floodPort = freePortPair();
    const int rxCh = rx.h264Receiver(port, txPort);
    ASSERT_EQ(rx.network->GIPSViE_SetPeerSources(rxCh, "127.0.0.2", uint16_t(floodPort), 0, false), 0);
    int txCh = -1;
    GIPSVideoCodec c;
    ASSERT_NO_FATAL_FAILURE(connectCameraSender(tx, "127.0.0.1", txPort, port, txCh, c));
    RecordingRenderer r;
    ASSERT_EQ(rx.render->GIPSViE_AddRenderer(rxCh, kVideoI420, &r), 0);
    ASSERT_EQ(rx.render->GIPSViE_StartRender(rxCh), 0);
    ASSERT_EQ(rx.base->GIPSViE_StartReceive(rxCh), 0);
    ASSERT_EQ(tx.base->GIPSViE_StartReceive(txCh), 0);
    ASSERT_EQ(tx.base->GIPSViE_StartSend(txCh), 0);
    ASSERT_TRUE(r.waitFrames(10, 10000));

    Socket flood("127.0.0.2", floodPort);
    ASSERT_TRUE(flood.bound());
    // Slices of a picture that is not a key picture, in a stream of its own, in order.
    std::vector<uint8_t> packet(200, 0x5A);
    packet[0] = 0x80;
    packet[1] = uint8_t(c.plType);
    put32(&packet[8], 0xF00DF00D);
    packet[12] = 0x41;  // NAL type 1
    const size_t shownBefore = r.read([](auto& s) { return s.frames; });
    for (uint16_t seq = 0; seq < 1500; ++seq) {
        put16(&packet[2], seq);
        put32(&packet[4], uint32_t(seq / 10) * 3000);
        packet[1] = uint8_t(c.plType | (seq % 10 == 9 ? 0x80 : 0));
        flood.send(packet, port);
        if (seq % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t shownDuring = r.read([](auto& s) { return s.frames; }) - shownBefore;
    std::printf("%zu pictures shown during the flood\n", shownDuring);
    EXPECT_GE(shownDuring, 10u) << "the flood held up the peer's pictures";
    EXPECT_TRUE(r.waitFrames(shownBefore + shownDuring + 10, 2000)) << "no pictures right after the flood";
    EXPECT_EQ(remoteSsrc(rx, rxCh), localSsrc(tx, txCh));
    rx.render->GIPSViE_RemoveRenderer(rxCh);
}
