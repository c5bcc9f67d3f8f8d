// Who the peer is in a call without ICE, judged by ear: a victim engine's channel plays what a
// peer written by hand sends (a tone of 1100 Hz, 900 Hz once it has moved or restarted its
// stream), while a stranger on an address of its own (127.0.0.9) sends to the same port what an
// attacker would: a junk datagram of a payload type the call never agreed on each second, or its
// own audio at 700 Hz. The peer sends from the address its description names, from behind a NAT
// (another address and port than described), or with SRTP from behind a NAT (the stranger holds
// no key).
#include "PeerSourceSupport.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpSession.h"
#include "srtp/SrtpSession.h"
#include "voice/G711.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kvtest;
namespace probe = kv::mediakit::probe;
namespace rtp = kv::mediakit::rtp;
namespace srtp = kv::mediakit::srtp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const unsigned char kKey[30] = {0x4B, 0x19, 0x2E, 0x77, 0x01, 0xC3, 0x5A, 0x90, 0x3D, 0xE2,
                                0x68, 0x0F, 0xB4, 0x21, 0x9C, 0x55, 0x7E, 0x13, 0xA0, 0x46,
                                0xD8, 0x3B, 0x62, 0xF1, 0x09, 0x8D, 0xCE, 0x27, 0x54, 0xAB};
const char* const kVictim = "127.0.0.1";
const char* const kStrangerIp = "127.0.0.9";
constexpr double kPeerHz = 1100, kMovedHz = 900, kStrangerHz = 700;
constexpr int kJunkPt = 77;  // agreed by nobody

int boundUdp(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = ipv4Address(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

srtp::KeyRecord keyRecord() {
    srtp::KeyRecord k;
    k.cipherType = 1;
    k.cipherKeyLength = 30;
    k.authType = 3;
    k.authKeyLength = 20;
    k.authTagLength = 10;
    k.securityLevel = 3;
    std::memcpy(k.key, kKey, sizeof kKey);
    k.useForRtcp = true;
    return k;
}

// A sender written by hand: 20 ms PCMU packets of a tone at real pace to the victim's port, or a
// junk datagram each second. Every change comes between two packets.
class HandSender {
  public:
    enum class Kind { Audio, Junk };
    HandSender(const char* ip, int port, int victimPort, Kind kind, bool srtp)
        : ip_(ip), victimPort_(victimPort), kind_(kind) {
        rtpFd_ = boundUdp(ip, port);
        rtcpFd_ = boundUdp(ip, port ? port + 1 : 0);
        ssrc_ = rtp::random32();
        sequence_ = uint16_t(rtp::random32());
        if (srtp) {
            std::string error;
            protectRtp_ =
                srtp::SrtpSession::create(keyRecord(), srtp::SrtpSession::Direction::Outbound, error);
            protectRtcp_ =
                srtp::SrtpSession::create(keyRecord(), srtp::SrtpSession::Direction::Outbound, error);
        }
    }
    ~HandSender() {
        stop();
        ::close(rtpFd_);
        ::close(rtcpFd_);
    }
    HandSender(const HandSender&) = delete;
    HandSender& operator=(const HandSender&) = delete;

    bool bound() const { return rtpFd_ >= 0 && rtcpFd_ >= 0; }
    uint32_t ssrc() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ssrc_;
    }
    // Datagrams sent, and sends that failed (with the last error).
    std::string sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::to_string(sent_) + " sent from " + ip_ + ", " + std::to_string(failed_) +
               " failed (errno " + std::to_string(lastErrno_) + ")";
    }
    void start(double hz) {
        hz_ = hz;
        talking_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void setTalking(bool on) { talking_ = on; }
    // The same stream from a new port of `ip` (a NAT that maps the peer anew), its tone `hz`.
    bool move(const char* ip, double hz) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int fd = boundUdp(ip, 0);
        if (fd < 0) return false;
        ::close(rtpFd_);
        rtpFd_ = fd;
        hz_ = hz;
        return true;
    }
    // A new stream under a new SSRC (a new channel on the same socket), after an RTCP BYE for the
    // old one when `bye`.
    void restart(bool bye, double hz) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (bye) sendByeLocked();
        ssrc_ = rtp::random32();
        sequence_ = uint16_t(rtp::random32());
        timestamp_ = rtp::random32();
        hz_ = hz;
    }
    // Both at once: a BYE, then a new stream from a new port of the same host.
    bool restartElsewhere(double hz) {
        std::lock_guard<std::mutex> lock(mutex_);
        sendByeLocked();
        ssrc_ = rtp::random32();
        sequence_ = uint16_t(rtp::random32());
        timestamp_ = rtp::random32();
        hz_ = hz;
        const int fd = boundUdp(ip_, 0);
        if (fd < 0) return false;
        ::close(rtpFd_);
        rtpFd_ = fd;
        return true;
    }
    // A new stream from `ip`:`port` (the peer's new description names it).
    bool restartAt(const char* ip, int port, double hz) {
        std::lock_guard<std::mutex> lock(mutex_);
        ssrc_ = rtp::random32();
        sequence_ = uint16_t(rtp::random32());
        timestamp_ = rtp::random32();
        hz_ = hz;
        const int fd = boundUdp(ip, port);
        if (fd < 0) return false;
        ::close(rtpFd_);
        rtpFd_ = fd;
        return true;
    }

  private:
    void run() {
        auto next = Clock::now();
        auto nextJunk = next;
        double phase = 0;
        while (!stop_) {
            next += milliseconds(20);
            std::this_thread::sleep_until(next);
            std::lock_guard<std::mutex> lock(mutex_);
            if (kind_ == Kind::Junk) {
                if (Clock::now() < nextJunk) continue;
                nextJunk += milliseconds(1000);
                std::vector<uint8_t> p(20, 0);
                p[0] = 0x80;
                p[1] = kJunkPt;
                rtp::put16(&p[2], sequence_++);
                rtp::put32(&p[8], ssrc_);
                for (size_t i = 12; i < p.size(); ++i) p[i] = uint8_t(rtp::random32());
                sendLocked(rtpFd_, victimPort_, p.data(), int(p.size()));
                continue;
            }
            timestamp_ += 160;
            if (!talking_) continue;
            uint8_t p[12 + 160 + srtp::kMaxTrailer] = {};
            p[0] = 0x80;
            p[1] = 0;  // PCMU
            rtp::put16(p + 2, sequence_++);
            rtp::put32(p + 4, timestamp_);
            rtp::put32(p + 8, ssrc_);
            for (int i = 0; i < 160; ++i) {
                p[12 + i] = kv::mediakit::voice::linearToUlaw(int16_t(8000 * std::sin(phase)));
                phase += 2 * M_PI * hz_ / 8000;
            }
            int len = 12 + 160;
            if (protectRtp_ && !protectRtp_->protectRtp(p, len)) continue;
            sendLocked(rtpFd_, victimPort_, p, len);
        }
    }
    void sendByeLocked() {
        auto c = rtp::buildCompound(ssrc_, nullptr, {}, "peer", true);
        c.resize(c.size() + srtp::kMaxTrailer);
        int len = int(c.size() - srtp::kMaxTrailer);
        if (protectRtcp_ && !protectRtcp_->protectRtcp(c.data(), len)) return;
        sendLocked(rtcpFd_, victimPort_ + 1, c.data(), len);
    }
    void sendLocked(int fd, int port, const uint8_t* data, int len) {
        const sockaddr_in to = ipv4Address(kVictim, port);
        if (::sendto(fd, data, size_t(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == len) {
            ++sent_;
        } else {
            ++failed_;
            lastErrno_ = errno;
        }
    }

    const char* const ip_;
    const int victimPort_;
    const Kind kind_;
    std::mutex mutex_;
    int rtpFd_ = -1, rtcpFd_ = -1;
    uint32_t ssrc_ = 0, timestamp_ = 0;
    uint16_t sequence_ = 0;
    uint64_t sent_ = 0, failed_ = 0;
    int lastErrno_ = 0;
    double hz_ = kPeerHz;
    std::unique_ptr<srtp::SrtpSession> protectRtp_, protectRtcp_;
    std::atomic<bool> talking_{false}, stop_{false};
    std::thread thread_;
};

enum class Peer { Described, Nat, NatSrtp };
const char* peerName(Peer p) {
    return p == Peer::Described ? "described" : p == Peer::Nat ? "NAT" : "NAT_SRTP";
}

// The victim's channel, told the peer's description (127.0.0.1:peerPort) as a call without ICE tells
// it; the peer written by hand where the case puts it.
struct Call {
    Engine victim{"silence"};
    const int port = freePortPair(), peerPort = freePortPair();
    int ch = -1;
    std::unique_ptr<HandSender> peer;

    explicit Call(Peer where) {
        ch = victim.call(port, peerPort);
        EXPECT_EQ(victim.base->GIPSVE_SetPeerSources(ch, "127.0.0.1", peerPort, 0, true), 0);
        const bool srtp = where == Peer::NatSrtp;
        if (srtp) {
            auto crypt = victim.get<GIPSVEEncryption>();
            EXPECT_EQ(crypt->GIPSVE_EnableSRTPSend(ch, 1, 30, 3, 20, 10, 3, kKey, true), 0);
            EXPECT_EQ(crypt->GIPSVE_EnableSRTPReceive(ch, 1, 30, 3, 20, 10, 3, kKey, true), 0);
        }
        // Behind a NAT the peer's packets come from an address and port its description did not name.
        peer = where == Peer::Described
                   ? std::make_unique<HandSender>("127.0.0.1", peerPort, port, HandSender::Kind::Audio, srtp)
                   : std::make_unique<HandSender>("127.0.0.5", 0, port, HandSender::Kind::Audio, srtp);
        EXPECT_TRUE(peer->bound());
        victim.start(ch);
    }
    double level(double hz) { return probe::toneLevel(victim.engine, ch, hz, 100); }
    uint32_t remoteSsrc() {
        unsigned ssrc = 0;
        victim.get<GIPSVERTP_RTCP>()->GIPSVE_GetRemoteSSRC(ch, ssrc);
        return ssrc;
    }
    // The packets of the stream the victim takes that it did not take, since it took the stream.
    unsigned lost() {
        GIPS_CallStatistics stats{};
        EXPECT_EQ(victim.get<GIPSVERTP_RTCP>()->GIPSVE_GetRTCPStatistics(ch, stats), 0);
        return stats.cumulativeLost;
    }
    uint64_t received() {
        probe::Counters c{};
        probe::counters(victim.engine, ch, c);
        return c.rtpReceived;
    }
    uint64_t foreign() {
        probe::Counters c{};
        probe::counters(victim.engine, ch, c);
        return c.foreign;
    }
    // What the victim took and dropped, for a failure's message.
    std::string counts() {
        probe::Counters c{};
        probe::counters(victim.engine, ch, c);
        char text[200];
        std::snprintf(text, sizeof text,
                      "taken %llu, foreign %llu, dropped %llu, SRTP failures %llu; stream %08x",
                      static_cast<unsigned long long>(c.rtpReceived),
                      static_cast<unsigned long long>(c.foreign), static_cast<unsigned long long>(c.dropped),
                      static_cast<unsigned long long>(c.srtpFailures), remoteSsrc());
        return text;
    }
    bool hears(double hz) {
        const double on = level(hz);
        return on > 1000 && on > 10 * level(kStrangerHz) &&
               on > 10 * level(hz == kPeerHz ? kMovedHz : kPeerHz);
    }
};

// The loudest the stranger's tone was in what the victim played, looked at every 50 ms, leaving out
// the first 400 ms after `since` (a stranger that came first plays until the peer's first packets
// have).
struct Ear {
    double strangerMax = 0;
    void listen(Call& call, Clock::time_point since, Clock::time_point until) {
        while (Clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(50));
            if (Clock::now() - since >= milliseconds(400))
                strangerMax = std::max(strangerMax, call.level(kStrangerHz));
        }
    }
};

enum class Stranger { JunkFirst, AudioInPause, AudioFirst };
struct StrangerCase {
    Stranger stranger;
    Peer peer;
};
std::string caseName(const StrangerCase& c) {
    const char* s = c.stranger == Stranger::JunkFirst      ? "junk_first"
                    : c.stranger == Stranger::AudioInPause ? "audio_in_pause"
                                                           : "audio_first";
    return std::string(s) + "_" + peerName(c.peer);
}

class StrangerWithoutIce : public ::testing::TestWithParam<StrangerCase> {};

}  // namespace

// The peer talks 1.2 s, pauses 3 s (a hold, a camera turned off), talks again 1.5 s. Junk comes
// from before the peer's first packet to the end; the stranger's audio from before the peer's
// first packet, or from half a second into the pause, to the end. The peer is heard after its start
// and after its pause, and every packet of its stream is taken from the first the victim took; the
// stranger is never heard once the peer has begun.
TEST_P(StrangerWithoutIce, ThePeerIsHeardThroughoutAndTheStrangerNever) {
    const StrangerCase c = GetParam();
    Call call(c.peer);
    HandSender stranger(kStrangerIp, 0, call.port,
                        c.stranger == Stranger::JunkFirst ? HandSender::Kind::Junk : HandSender::Kind::Audio,
                        false);
    ASSERT_TRUE(stranger.bound()) << "no " << kStrangerIp;
    const bool strangerFirst = c.stranger != Stranger::AudioInPause;
    if (strangerFirst) {
        stranger.start(kStrangerHz);
        // The stranger's first datagrams are there before the peer's.
        std::this_thread::sleep_for(milliseconds(c.stranger == Stranger::JunkFirst ? 1300 : 400));
    }
    Ear ear;
    const auto talk = Clock::now();
    call.peer->start(kPeerHz);
    EXPECT_TRUE(waitUntil([&] { return call.hears(kPeerHz); }, 2000))
        << "the peer was not heard: " << call.counts() << "; the peer " << call.peer->sent();
    ear.listen(call, talk, talk + milliseconds(1200));
    call.peer->setTalking(false);
    const auto pause = Clock::now();
    if (!strangerFirst) {
        std::this_thread::sleep_for(milliseconds(500));
        stranger.start(kStrangerHz);
    }
    ear.listen(call, pause - milliseconds(400), pause + milliseconds(3000));
    call.peer->setTalking(true);
    const auto back = Clock::now();
    EXPECT_TRUE(waitUntil([&] { return call.hears(kPeerHz); }, 2000))
        << "the peer was not heard after its pause: " << call.counts() << "; the peer " << call.peer->sent();
    ear.listen(call, back, back + milliseconds(1500));
    stranger.stop();
    call.peer->stop();
    // Heard throughout: every packet of the peer's since the victim took its stream was taken.
    const unsigned lost = call.lost();
    std::printf("%s: %u of the peer's packets not taken; stranger's tone at most %.0f\n", caseName(c).c_str(),
                lost, ear.strangerMax);
    EXPECT_EQ(call.remoteSsrc(), call.peer->ssrc()) << "the stream is not the peer's";
    EXPECT_EQ(lost, 0u);
    EXPECT_LT(ear.strangerMax, 500.0) << "the stranger was heard";
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, StrangerWithoutIce,
    ::testing::Values(StrangerCase{Stranger::JunkFirst, Peer::Described},
                      StrangerCase{Stranger::JunkFirst, Peer::Nat},
                      StrangerCase{Stranger::JunkFirst, Peer::NatSrtp},
                      StrangerCase{Stranger::AudioInPause, Peer::Described},
                      StrangerCase{Stranger::AudioInPause, Peer::Nat},
                      StrangerCase{Stranger::AudioInPause, Peer::NatSrtp},
                      // Before a peer behind a NAT has sent anything, audio from a stranger is what
                      // a peer there would send: only the peer's own address, or SRTP, tells it.
                      StrangerCase{Stranger::AudioFirst, Peer::Described},
                      StrangerCase{Stranger::AudioFirst, Peer::NatSrtp}),
    [](const auto& tp) { return caseName(tp.param); });

namespace {

enum class Move { NatRebinding, NewAddress, NewSsrc, NewSsrcAfterBye, NewPortAfterBye, NewDescription };
struct MoveCase {
    const char* name;
    Move move;
    Peer peer;
};
void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerMoves : public ::testing::TestWithParam<MoveCase> {};

}  // namespace

// A peer that moves is followed at once, none of its new stream's packets dropped but the run a
// new place needs (the one-second SSRC latch and the two seconds of silence a learnt source needed
// are gone): a NAT that maps it anew
// (the same stream from another port or address), a new SSRC on the same socket with or without a
// BYE for the old one (RFC 3550 8.2), a BYE and a new stream from a new port, and a new description
// naming another address.
TEST_P(PeerMoves, ThePeerIsFollowedAtOnce) {
    const MoveCase c = GetParam();
    Call call(c.peer);
    call.peer->start(kPeerHz);
    ASSERT_TRUE(waitUntil([&] { return call.hears(kPeerHz); }, 5000))
        << call.level(kPeerHz) << "; " << call.counts() << "; the peer " << call.peer->sent()
        << ", its stream " << std::hex << call.peer->ssrc();
    std::this_thread::sleep_for(milliseconds(300));
    const int movedPort = freePortPair();
    switch (c.move) {
        case Move::NatRebinding:
            ASSERT_TRUE(call.peer->move("127.0.0.5", kMovedHz));
            break;
        case Move::NewAddress:
            ASSERT_TRUE(call.peer->move("127.0.0.6", kMovedHz));
            break;
        case Move::NewSsrc:
            call.peer->restart(false, kMovedHz);
            break;
        case Move::NewSsrcAfterBye:
            call.peer->restart(true, kMovedHz);
            break;
        case Move::NewPortAfterBye:
            ASSERT_TRUE(call.peer->restartElsewhere(kMovedHz));
            break;
        case Move::NewDescription:
            // The peer sends from the address it names now, or from behind a NAT again.
            ASSERT_TRUE(c.peer == Peer::Described ? call.peer->restartAt("127.0.0.7", movedPort, kMovedHz)
                                                  : call.peer->restartAt("127.0.0.8", 0, kMovedHz));
            ASSERT_EQ(call.victim.base->GIPSVE_SetSendDestination(call.ch, movedPort, "127.0.0.7"), 0);
            ASSERT_EQ(call.victim.base->GIPSVE_SetPeerSources(call.ch, "127.0.0.7", movedPort, 0, true), 0);
            break;
    }
    // Taken at once: of the new stream's packets the victim drops none, or, from a new place, only
    // the first of the run it learns the place from; the latch dropped a second's worth, the
    // silence rule two. Counted in packets, not milliseconds: a loaded machine stretches the time
    // the same packets take.
    const auto moved = Clock::now();
    const uint64_t before = call.received(), foreignBefore = call.foreign();
    const uint32_t ssrc = call.peer->ssrc();
    const bool taken =
        waitUntil([&] { return call.remoteSsrc() == ssrc && call.received() >= before + 5; }, 5000);
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - moved).count();
    const uint64_t dropped = call.foreign() - foreignBefore;
    std::printf("%s: taken after %lld ms, %llu of its packets dropped before\n", c.name,
                static_cast<long long>(ms), static_cast<unsigned long long>(dropped));
    ASSERT_TRUE(taken) << call.received() - before << " packets since the move";
    EXPECT_LE(dropped, uint64_t(rtp::PeerFilter::kRun - 1)) << "the peer's new stream waited";
    EXPECT_TRUE(waitUntil([&] { return call.hears(kMovedHz); }, 3000))
        << call.level(kMovedHz) << " at " << kMovedHz;
    // And it stays, every packet of it taken but, when the stream moved, the first of the run
    // from its new place (a new stream's count starts where it is taken).
    std::this_thread::sleep_for(milliseconds(1000));
    call.peer->stop();
    EXPECT_EQ(call.remoteSsrc(), ssrc);
    const bool sameStream = c.move == Move::NatRebinding || c.move == Move::NewAddress;
    EXPECT_EQ(call.lost(), sameStream ? unsigned(rtp::PeerFilter::kRun - 1) : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PeerMoves,
    ::testing::Values(MoveCase{"NAT_rebinding", Move::NatRebinding, Peer::Nat},
                      MoveCase{"NAT_rebinding_SRTP", Move::NatRebinding, Peer::NatSrtp},
                      MoveCase{"NAT_new_address", Move::NewAddress, Peer::Nat},
                      MoveCase{"new_SSRC_described", Move::NewSsrc, Peer::Described},
                      MoveCase{"new_SSRC_NAT", Move::NewSsrc, Peer::Nat},
                      MoveCase{"new_SSRC_after_BYE_described", Move::NewSsrcAfterBye, Peer::Described},
                      MoveCase{"new_SSRC_after_BYE_NAT_SRTP", Move::NewSsrcAfterBye, Peer::NatSrtp},
                      MoveCase{"new_port_after_BYE_NAT", Move::NewPortAfterBye, Peer::Nat},
                      MoveCase{"new_description", Move::NewDescription, Peer::Described},
                      MoveCase{"new_description_NAT", Move::NewDescription, Peer::Nat}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The video channel goes by the same filter: a stranger's junk, one datagram a second from before
// the peer's first packet, leaves a peer behind a NAT's pictures flowing, and the stream the peer's.
TEST(StrangerVideo, JunkBeforeAPeerBehindANatTakesNothing) {
    VideoEngine rx, tx;
    const int port = freePortPair(), described = freePortPair(), txPort = freePortPair();
    const int rxCh = rx.h264Receiver(port, described);
    ASSERT_EQ(rx.network->GIPSViE_SetPeerSources(rxCh, "127.0.0.1", uint16_t(described), 0, true), 0);
    RecordingRenderer r;
    ASSERT_EQ(rx.render->GIPSViE_AddRenderer(rxCh, kVideoI420, &r), 0);
    ASSERT_EQ(rx.render->GIPSViE_StartRender(rxCh), 0);
    ASSERT_EQ(rx.base->GIPSViE_StartReceive(rxCh), 0);
    HandSender junk(kStrangerIp, 0, port, HandSender::Kind::Junk, false);
    ASSERT_TRUE(junk.bound());
    junk.start(0);
    std::this_thread::sleep_for(milliseconds(1300));

    // Behind a NAT: the peer sends from an address and port its description did not name.
    int txCh = -1;
    GIPSVideoCodec c;
    ASSERT_NO_FATAL_FAILURE(connectCameraSender(tx, "127.0.0.5", txPort, port, txCh, c));
    ASSERT_EQ(tx.base->GIPSViE_StartSend(txCh), 0);
    EXPECT_TRUE(r.waitFrames(30, 10000)) << r.read([](auto& s) { return s.frames; }) << " pictures shown";
    junk.stop();
    EXPECT_EQ(remoteSsrc(rx, rxCh), localSsrc(tx, txCh));
    rx.render->GIPSViE_RemoveRenderer(rxCh);
}
