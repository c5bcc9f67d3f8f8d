// Helpers of the leg tests: descriptions from SDP text or XML, a leg pointed at a loopback peer,
// and the peer's side of the wire as a plain BSD socket with its own RTP header reader.
#pragma once

#include "OSSocket.h"
#include "VMediaLeg.h"
#include "VSDP.h"
#include "ZTXML.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace legtest {

// Holds one reference to a library object and releases it when it goes.
template <class T>
struct Ref {
    explicit Ref(T* p = nullptr) : obj(p) {}
    ~Ref() {
        if (obj) obj->release();
    }
    Ref(Ref const&) = delete;
    Ref& operator=(Ref const&) = delete;
    T* operator->() const { return obj; }
    T* get() const { return obj; }
    T* obj;
};

inline VSDP* parseSDP(std::string const& text) {
    ZTString const* error = nullptr;
    VSDP* sdp = VSDP::parse(text.data(), text.size(), error);
    EXPECT_NE(sdp, nullptr) << (error ? error->getText() : "") << "\n" << text;
    return sdp;
}

inline VSDP* parseXML(std::string const& text) {
    ZTString const* error = nullptr;
    Ref<ZTXML> element(ZTXML::parseText(text.data(), text.size(), true, error));
    EXPECT_NE(element.get(), nullptr) << (error ? error->getText() : "") << "\n" << text;
    return element.get() ? VSDP::convertFromXML(element.get()) : nullptr;
}

inline std::string composeSDP(VSDP const* sdp) {
    ZBMutableData out;
    sdp->composeText(out, nullptr, -1);
    return std::string(out.chars(), out.length);
}

// A peer's offer of audio at 127.0.0.1:port with the given "m=" formats and extra lines.
inline std::string offer(unsigned port, std::string const& formats, std::string const& lines = "") {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP " + formats + "\r\n" + lines;
}

// The process-wide codec priorities as the channel's start leaves them.
inline void knownCodecs() {
    VMediaLeg::setKnownCodecs(nullptr);
}

// A leg of its own (heap-made: the library counts its references), with the codec priorities set.
struct Leg {
    explicit Leg(unsigned channel = 1, unsigned peer = 0)
        : held(new VMediaLeg(channel, peer, 0)), leg(*held.get()) {
        knownCodecs();
    }
    Ref<VMediaLeg> held;
    VMediaLeg& leg;
};

// A plain UDP socket on 127.0.0.1 standing for the peer.
class PeerSocket {
  public:
    PeerSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PeerSocket() { ::close(fd); }
    PeerSocket(PeerSocket const&) = delete;
    PeerSocket& operator=(PeerSocket const&) = delete;

    // One datagram, waiting at most `ms`; empty when none came.
    std::vector<unsigned char> receive(int ms = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        std::vector<unsigned char> data(4096);
        ssize_t n = ::recv(fd, data.data(), data.size(), 0);
        data.resize(n > 0 ? size_t(n) : 0);
        return data;
    }
    void sendTo(unsigned short toPort, std::vector<unsigned char> const& data) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(toPort);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    int fd;
    unsigned short port = 0;
};

// The leg's own socket: the library's UDP socket on an ephemeral loopback port.
struct LegSocket {
    LegSocket() {
        ZBInetPair local;
        local.address.setIPv4(0x7F000001);
        EXPECT_EQ(socket.open(local, false), nullptr);
    }
    OSDatagramSocket socket;
};

struct RTPHeader {
    bool marker = false;
    unsigned payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<unsigned char> payload;
};

// RFC 3550 fixed header only; what the leg sends has no CSRC, padding or extension.
inline bool readRTP(std::vector<unsigned char> const& d, RTPHeader& h) {
    if (d.size() < 12 || (d[0] & 0xC0) != 0x80) return false;
    h.marker = (d[1] & 0x80) != 0;
    h.payloadType = d[1] & 0x7F;
    h.sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
    h.timestamp = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
    h.ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
    h.payload.assign(d.begin() + 12, d.end());
    return true;
}

inline std::vector<unsigned char> buildRTP(unsigned markerAndType, uint16_t seq, uint32_t ts, uint32_t ssrc,
                                           std::vector<unsigned char> const& payload) {
    std::vector<unsigned char> d(12 + payload.size());
    d[0] = 0x80;
    d[1] = static_cast<unsigned char>(markerAndType);
    for (int i = 0; i < 2; ++i) d[2 + i] = static_cast<unsigned char>(seq >> (8 - 8 * i));
    for (int i = 0; i < 4; ++i) {
        d[4 + i] = static_cast<unsigned char>(ts >> (24 - 8 * i));
        d[8 + i] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
    }
    std::copy(payload.begin(), payload.end(), d.begin() + 12);
    return d;
}

// Carries one datagram from the peer over loopback to the leg's socket and reads it as RTP.
inline RTPHeader carry(PeerSocket& peer, LegSocket& own, std::vector<unsigned char> const& datagram) {
    peer.sendTo(static_cast<unsigned short>(own.socket.localAddress.port), datagram);
    unsigned char buffer[1024];
    unsigned long length = sizeof buffer;
    ZBInetPair from;
    EXPECT_EQ(own.socket.receivePacket(buffer, &length, &from, 0, 900), nullptr);
    RTPHeader h;
    EXPECT_TRUE(readRTP(std::vector<unsigned char>(buffer, buffer + length), h));
    return h;
}

// A leg whose peer offered `formats` at the peer socket's port, ready to send and receive.
inline void pointAtPeer(VMediaLeg& leg, unsigned short port, std::string const& formats,
                        std::string const& lines = "") {
    Ref<VSDP> sdp(parseSDP(offer(port, formats, lines)));
    unsigned short samples = 0;
    ASSERT_EQ(leg.processRemoteSDP(sdp.get(), true, samples), nullptr);
}

}  // namespace legtest
