#pragma once
// Audio channels on a real engine facade, with peers' sections made by hand, and the wire read by
// tshark on loopback or by a socket standing in for a peer's port.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "CAudioChannel.h"
#include "GIPSAV.h"
#include "KvMediaProbe.h"
#include "PeerSupport.h"
#include "SoundFixtures.h"

namespace avcore_test {

using quorvant::avcore::CAudioChannel;
using quorvant::avcore::CodecDesc;
using quorvant::avcore::CodecDescPtr;
using quorvant::avcore::MediaDesc;
using quorvant::avcore::MediaDescPtr;

// One facade whose port range starts at a free pair of loopback ports.
struct Facade {
    std::unique_ptr<GIPSAV> av = std::make_unique<GIPSAV>();
    Facade() {
        const int base = kvtest::freePortPair();
        av->setPortRange(uint16_t(base), uint16_t(base + 64), true);
    }
    GIPSVoiceEngine* engine() const { return av->GetVoiceEngine(); }
    std::unique_ptr<CAudioChannel> channel() {
        auto c = std::make_unique<CAudioChannel>(av.get(), nullptr, "", "");
        c->SetLocalIp("127.0.0.1");
        return c;
    }
};

inline CodecDescPtr codec(int payload, const std::string& name, int rate = 8000) {
    return std::make_shared<CodecDesc>(payload, name, quorvant::avcore::istring(), rate, 0);
}

struct Section {
    std::string address = "127.0.0.1:0";
    std::vector<CodecDescPtr> codecs{codec(0, "PCMU"), codec(101, "telephone-event")};
    quorvant::avcore::_spd_media_direction direction = quorvant::avcore::MEDIA_DIRECTION_SENDRECV;
    std::shared_ptr<const std::string> rtcpping;
    std::string ptime;

    MediaDescPtr make() const {
        auto m = std::make_shared<MediaDesc>(
            quorvant::avcore::ViECodecPtr(), quorvant::avcore::MEDIA_TYPE_AUDIO, direction, "RTP/AVP",
            quorvant::util::SocketAddress::from(address), rtcpping, quorvant::avcore::AV_QUALITY_NOT_SET,
            quorvant::avcore::PayloadOrder());
        for (const auto& c : codecs) m->addCodecDesc(c);
        if (!ptime.empty())
            m->addExtraAttribute(std::make_shared<quorvant::avcore::MediaExtraAttribute>("ptime", ptime));
        return m;
    }
};

// The peer's section that points at `to`'s bound port, as its own description would.
inline Section sectionFor(CAudioChannel& to) {
    Section s;
    s.address = "127.0.0.1:" + std::to_string(to.GetLocalPort());
    return s;
}

// Two channels of one facade, each handed a section that points at the other.
struct Call {
    Facade f;
    std::unique_ptr<CAudioChannel> a = f.channel(), b = f.channel();
    Section forA, forB;
    // Binds both channels (there is no ICE) and hands each the other's section.
    void prepare() {
        a->GetMediaDesc();
        b->GetMediaDesc();
        forA.address = sectionFor(*b).address;
        forB.address = sectionFor(*a).address;
        a->SetRemoteSdpMedia(forA.make(), true);
        b->SetRemoteSdpMedia(forB.make(), true);
    }
    void connect() {
        prepare();
        a->Activate();
        b->Activate();
    }
    bool hears(const CAudioChannel& at, int hz) const {
        return kv::mediakit::probe::toneLevel(f.engine(), at.GetChannelId(), hz) > 1000;
    }
    bool received(const CAudioChannel& at, uint64_t packets) const {
        kv::mediakit::probe::Counters c{};
        kv::mediakit::probe::counters(f.engine(), at.GetChannelId(), c);
        return c.rtpReceived >= packets;
    }
};

// One UDP socket on 127.0.0.1:`port`, standing in for a peer's RTP or RTCP port.
struct LoopbackSocket {
    explicit LoopbackSocket(int port) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~LoopbackSocket() { ::close(fd); }
    // The next datagram within `ms`; empty when none came.
    std::vector<uint8_t> receive(int ms) const {
        pollfd p{fd, POLLIN, 0};
        std::vector<uint8_t> datagram(2048);
        if (::poll(&p, 1, ms) != 1) return {};
        const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? size_t(n) : 0);
        return datagram;
    }
    int fd;
    bool bound = false;
};

// A loopback capture with tshark (needs root); ended cleanly by SIGINT. tshark announces the
// capture before its filter is in place, so the capture counts as ready only once a marker
// datagram sent to a port of its own has been seen; a second marker port closes it, so that a
// late copy of the first marker cannot be taken for the second. What tshark prints of each packet
// is its UDP destination port alone: its summary line belongs to whatever protocol claims either
// port (PROFINET on 34962, EtherNet/IP on 44818, ...), and a marker shown as such never looked seen.
class Capture {
  public:
    Capture(const std::string& file, const std::string& filter, int marker = kvtest::freePortPair())
        : m_marker(marker),
          m_child({"tshark", "-i", "lo", "-l", "-P", "-T", "fields", "-e", "udp.dstport", "-f",
                   "(" + filter + ") or udp dst portrange " + std::to_string(m_marker) + "-" +
                       std::to_string(m_marker + 1),
                   "-w", file}) {
        // tshark loads all its dissectors first, which takes a while on a busy machine.
        if (!m_child.waitFor("Capturing on", 90000)) return;
        m_ready = mark(m_marker);
    }
    bool ready() const { return m_ready; }
    // Ends the capture once everything sent so far is in it: loopback delivers in order, so a
    // marker seen after the test's packets means they were seen too.
    bool finish() {
        const bool complete = mark(m_marker + 1);
        m_child.signal(SIGINT);
        return m_child.wait(60000) == 0 && complete;
    }
    static bool possible() { return ::geteuid() == 0 && kvsupport::HaveProgram("tshark"); }

  private:
    bool mark(int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(port));
        bool seen = false;
        // Bounded by the same minute and a half that tshark gets to start.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!seen && std::chrono::steady_clock::now() < end) {
            ::sendto(fd, "marker", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            m_child.waitFor(std::string(1, '\0'), 50);  // only collects what tshark prints meanwhile
            seen = ("\n" + m_child.output()).find("\n" + std::to_string(port) + "\n") != std::string::npos;
        }
        ::close(fd);
        return seen;
    }

    int m_marker;
    kvsupport::ChildProcess m_child;
    bool m_ready = false;
};

// Fields of the packets of a capture that match `filter`, one line per packet.
inline std::vector<std::string> tsharkFields(const std::string& pcap, const std::vector<std::string>& options,
                                             const std::string& filter,
                                             const std::vector<std::string>& fields) {
    std::vector<std::string> args{"tshark", "-r", pcap};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-Y", filter, "-T", "fields", "-E", "separator=,"});
    for (const auto& f : fields) args.insert(args.end(), {"-e", f});
    kvsupport::ChildProcess c(args);
    c.wait(60000);
    std::vector<std::string> lines;
    std::string line;
    for (char ch : c.output()) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        // tshark's own notices (running as root and the like) are not packet lines.
        if (!line.empty() && line.find(' ') == std::string::npos) lines.push_back(line);
        line.clear();
    }
    return lines;
}

}  // namespace avcore_test
