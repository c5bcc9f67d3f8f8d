// RTCP as it leaves a channel and as it counts there, watched from sockets of the test's own on
// loopback: every datagram of the engine's own RTCP is a compound that RFC 3550 A.2's check takes,
// whatever it carries (reports, key-picture requests, rate notifications), and what reports tell
// counts only from the stream the channel plays. (The plug-in's own SDES and APP packets, sent
// through the raw send, leave byte for byte as the plug-in lays them out.)
#include "PeerSourceSupport.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace kvtest;
namespace rtp = kv::mediakit::rtp;
using Clock = std::chrono::steady_clock;

namespace {

// A UDP socket of the test's on 127.0.0.1:`port` (0: any).
class Port {
  public:
    explicit Port(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in a = ipv4Address("127.0.0.1", port);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Port() { ::close(fd_); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    bool bound() const { return bound_; }
    void send(const std::vector<uint8_t>& p, int port) const {
        const sockaddr_in to = ipv4Address("127.0.0.1", port);
        ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram within `ms`; empty when none came.
    std::vector<uint8_t> receive(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        std::vector<uint8_t> b(2048);
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }

  private:
    int fd_;
    bool bound_ = false;
};

// RFC 3550 A.2: version 2 and no padding in the first packet, which is an SR or RR, and packet
// lengths that add up to the datagram's.
bool validCompound(const std::vector<uint8_t>& d) {
    if (d.size() < 8 || (d[0] & 0xE0) != 0x80 || (d[1] != 200 && d[1] != 201)) return false;
    size_t off = 0;
    while (off + 4 <= d.size()) {
        if ((d[off] >> 6) != 2) return false;
        off += 4 * (size_t(rtp::get16(&d[off + 2])) + 1);
    }
    return off == d.size();
}

// Each packet of a datagram in turn: its type, its count or FMT field and where it starts.
struct Packet {
    uint8_t type, fmt;
    size_t at;
};
std::vector<Packet> packetsOf(const std::vector<uint8_t>& d) {
    std::vector<Packet> out;
    for (size_t off = 0; off + 4 <= d.size(); off += 4 * (size_t(rtp::get16(&d[off + 2])) + 1))
        out.push_back({d[off + 1], uint8_t(d[off] & 0x1F), off});
    return out;
}

std::string hex(const std::vector<uint8_t>& d) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < d.size() && i < 48; ++i) {
        std::snprintf(b, sizeof b, "%02x ", d[i]);
        s += b;
    }
    return s;
}

// A non-IDR H.264 slice (RFC 6184 single NAL unit): the decoder that never saw a key picture asks
// for one.
std::vector<uint8_t> h264Slice(int payloadType, uint32_t ssrc, uint16_t seq) {
    std::vector<uint8_t> p(100, 0x5A);
    p[0] = 0x80;
    p[1] = uint8_t(payloadType | 0x80);
    rtp::put16(&p[2], seq);
    rtp::put32(&p[4], uint32_t(seq) * 3000);
    rtp::put32(&p[8], ssrc);
    p[12] = 0x41;
    return p;
}

std::vector<uint8_t> tmmbr(uint32_t sender, uint32_t mediaSsrc, unsigned kbps) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x83;  // FMT 3: TMMBR
    p[1] = 205;
    rtp::put16(&p[2], 4);
    rtp::put32(&p[4], sender);
    rtp::put32(&p[12], mediaSsrc);
    uint32_t mantissa = kbps * 1000, exponent = 0;
    for (; mantissa > 0x1FFFF; mantissa >>= 1) ++exponent;
    rtp::put32(&p[16], exponent << 26 | mantissa << 9);
    return p;
}

std::vector<uint8_t> report(uint32_t ssrc, uint64_t ntp, const char* cname) {
    rtp::SenderInfo si;
    si.ntp = ntp;
    return rtp::buildCompound(ssrc, &si, {}, cname, false);
}

}  // namespace

// A video channel that receives a stream it cannot decode asks for a key picture, answers a TMMBR
// for its own stream with a TMMBN and reports: each of them arrives at the peer's RTCP port inside
// a compound headed by a report with our CNAME. Only where reduced size was agreed (RFC 5506) may
// the feedback come alone; the reports are compound all the same.
TEST(RtcpOnTheWire, EveryDatagramIsACompoundHeadedByAReport) {
    const struct Mode {
        const char* name;
        GIPSViERTCPMode mode;
        bool feedbackAlone;
    } modes[] = {{"compound", kRtcpCompound_RFC4585, false},
                 {"reduced size", kRtcpNonCompound_RFC5506, true}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        VideoEngine e;
        const int port = freePortPair(), peerPort = freePortPair();
        Port peerRtp(peerPort), peerRtcp(peerPort + 1);
        ASSERT_TRUE(peerRtp.bound() && peerRtcp.bound());
        const int ch = e.h264Receiver(port, peerPort);
        ASSERT_EQ(e.rtp->GIPSViE_SetRTCPStatus(ch, m.mode), 0);
        ASSERT_EQ(e.rtp->GIPSViE_SetRTCPCName(ch, "victim@kv"), 0);
        ASSERT_EQ(e.base->GIPSViE_StartReceive(ch), 0);
        const int pt = e.codecNamed("H264").plType;
        const uint32_t peerSsrc = 0x5eed1e55, ours = localSsrc(e, ch);

        struct Kind {
            const char* name;
            uint8_t type, fmt;
            bool seen;
        } kinds[] = {
            {"report on the peer's stream", 201, 1, false},
            {"picture loss indication", 206, 1, false},
            {"TMMBN", 205, 4, false},
        };
        const auto allSeen = [&] {
            for (const auto& k : kinds) {
                if (!k.seen) return false;
            }
            return true;
        };
        size_t datagrams = 0, invalid = 0, alone = 0;
        std::string firstInvalid;
        uint16_t seq = 0;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!allSeen() && Clock::now() < until) {
            // A slice and a request every 30 ms; what came meanwhile is looked at.
            peerRtp.send(h264Slice(pt, peerSsrc, seq++), port);
            peerRtcp.send(tmmbr(peerSsrc, ours, 200), port + 1);
            const auto next = Clock::now() + std::chrono::milliseconds(30);
            for (auto d = peerRtcp.receive(30); Clock::now() < next || !d.empty(); d = peerRtcp.receive(5)) {
                if (d.empty()) continue;
                ++datagrams;
                const auto packets = packetsOf(d);
                const bool feedbackAlone = packets.size() == 1 && (d[1] == 205 || d[1] == 206);
                alone += feedbackAlone;
                if (!(m.feedbackAlone && feedbackAlone)) {
                    if (!validCompound(d)) {
                        if (!invalid++) firstInvalid = hex(d);
                        continue;
                    }
                    // Our CNAME follows the report.
                    EXPECT_TRUE(packets.size() >= 2 && packets[1].type == 202) << hex(d);
                }
                for (const Packet& p : packets) {
                    for (auto& k : kinds) {
                        if (p.type != k.type || p.fmt != k.fmt) continue;
                        // The key pictures asked for are of the peer's stream.
                        if (k.type == 206) {
                            EXPECT_EQ(rtp::get32(&d[p.at + 8]), peerSsrc);
                        }
                        k.seen = true;
                    }
                }
            }
        }
        for (const auto& k : kinds)
            EXPECT_TRUE(k.seen) << "no " << k.name << " in " << datagrams << " datagrams";
        EXPECT_EQ(invalid, 0u) << invalid << " of " << datagrams
                               << " datagrams fail the check, the first: " << firstInvalid;
        EXPECT_EQ(alone > 0, m.feedbackAlone) << alone << " feedback packets alone";
    }
}

// The peer at its described address sends its stream and reports; another process on its host
// (a NAT that others share) sends reports of a stream of its own. The channel's CNAME is the
// peer's, and its reports echo the time of the peer's SR, never the other's.
TEST(RtcpOnTheWire, ReportsCountOnlyFromTheStreamThePeerSends) {
    const uint32_t peerSsrc = 0xA11CE5E5, neighbourSsrc = 0xBADC0FFE;
    const uint64_t peerNtp = 0x1111222233334444ull, neighbourNtp = 0x5555666677778888ull;
    struct Order {
        const char* name;
        bool neighbourFirst;  // its report comes before the peer's first RTP packet and report
    } orders[] = {{"neighbour after the peer", false}, {"neighbour before the peer", true}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        Engine victim{"silence"};
        const int port = freePortPair(), peerPort = freePortPair();
        Port peerRtp(peerPort), peerRtcp(peerPort + 1), neighbour(0);
        ASSERT_TRUE(peerRtp.bound() && peerRtcp.bound() && neighbour.bound());
        const int ch = victim.call(port, peerPort);
        ASSERT_EQ(victim.base->GIPSVE_SetPeerSources(ch, "127.0.0.1", peerPort, 0, true), 0);
        victim.start(ch);
        if (o.neighbourFirst) neighbour.send(report(neighbourSsrc, neighbourNtp, "neighbour"), port + 1);
        uint16_t seq = 0;
        // Twenty of the peer's packets, then its report and the neighbour's, then more packets
        // until three of the channel's reports on the peer's stream have come after both.
        std::vector<uint8_t> pcmu(12 + 160, 0xFF);
        pcmu[0] = 0x80;
        pcmu[1] = 0;  // PCMU
        rtp::put32(&pcmu[8], peerSsrc);
        const auto sendRtp = [&] {
            rtp::put16(&pcmu[2], seq);
            rtp::put32(&pcmu[4], uint32_t(seq) * 160);
            ++seq;
            peerRtp.send(pcmu, port);
        };
        for (int i = 0; i < 20; ++i) sendRtp();
        peerRtcp.send(report(peerSsrc, peerNtp, "peer"), port + 1);
        neighbour.send(report(neighbourSsrc, neighbourNtp, "neighbour"), port + 1);
        int reports = 0;
        uint32_t lastSr = 0;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (reports < 3 && Clock::now() < until) {
            sendRtp();
            for (auto d = peerRtcp.receive(20); !d.empty(); d = peerRtcp.receive(0)) {
                rtp::RtcpReport r;
                if (!rtp::parseCompound(d.data(), d.size(), r)) continue;
                for (const auto& b : r.blocks) {
                    if (b.ssrc != peerSsrc) continue;
                    ++reports;
                    lastSr = b.lastSr;
                }
            }
        }
        ASSERT_EQ(reports, 3) << "no reports on the peer's stream";
        EXPECT_EQ(lastSr, rtp::ntpMiddle(peerNtp))
            << std::hex << "the neighbour's is " << rtp::ntpMiddle(neighbourNtp);
        char cname[256] = {};
        ASSERT_EQ(victim.get<GIPSVERTP_RTCP>()->GIPSVE_GetRemoteRTCP_CNAME(ch, cname), 0);
        EXPECT_STREQ(cname, "peer");
    }
}
