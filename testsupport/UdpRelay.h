// A UDP relay between the two sides of a call, for the tests and benchmarks that stand on the wire
// themselves: two faces, each an RTP socket and the RTCP socket on the port after it. Side 0 is
// told that side 1 is at face 0, side 1 that side 0 is at face 1; what reaches face f came from
// side f and goes to the other side, leaving from the face that side sends to, as the peer's own
// packets would. What becomes of a packet on the way (passed, held back, dropped, counted) is the
// user's choice: it takes each packet as it arrives and sends what it will.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace kvsupport {

// A non-blocking UDP socket bound to the IPv4 `address` and `port`; -1 when it cannot be had.
int BoundUdpSocket(const std::string& address, int port);

// RTP's fixed header: whether a datagram can be RTP (version 2, twelve bytes at least), and its
// sequence number and timestamp.
inline bool LooksLikeRtp(const uint8_t* data, size_t size) {
    return size >= 12 && (data[0] & 0xC0) == 0x80;
}
inline uint16_t RtpSequence(const uint8_t* data) {
    return uint16_t(data[2] << 8 | data[3]);
}
inline uint32_t RtpTimestamp(const uint8_t* data) {
    return uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
}

class UdpRelay {
  public:
    struct Arrival {
        int from;  // the face it reached, which is the side that sent it
        bool rtp;  // at the face's RTP socket, else at its RTCP socket
        const uint8_t* data;
        size_t size;
    };

    // Faces at `face0` and `face1` on `address` (with their successors for RTCP); a port of 0
    // takes a free pair.
    UdpRelay(const std::string& address, int face0, int face1);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    bool ok() const;
    int facePort(int face) const { return m_face[face]; }
    // Side `side`'s own RTP port, where what is meant for it goes (RTCP to the port after it).
    void setDestination(int side, int port) { m_port[side] = port; }

    // Runs `step` over and over on a thread of the relay's own until stop(), which the owner of
    // what `step` touches calls before that goes away.
    void start(std::function<void()> step);
    void stop();

    // Waits up to `timeoutMs` for packets at the faces and hands each that came to `take`.
    void receive(int timeoutMs, const std::function<void(const Arrival&)>& take);
    // To side `to`, from the face it sends to; nothing while its port is not known.
    void send(int to, bool rtp, const uint8_t* data, size_t size) const;

  private:
    std::string m_address;
    int m_rtp[2] = {-1, -1}, m_rtcp[2] = {-1, -1}, m_face[2] = {0, 0};
    std::atomic<int> m_port[2] = {0, 0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kvsupport
