#pragma once
// One bound UDP socket. Media leave from the socket they arrive on (symmetric RTP), which is
// what ICE's connectivity checks have validated.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv::mediakit::net {

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool valid() const { return len != 0; }
    uint16_t port() const;
    std::string ip() const;
};

// Parses a numeric IPv4 or IPv6 address; false for anything else (no name lookups here).
bool makeEndpoint(const char* ip, int port, Endpoint& out);

class UdpSocket {
  public:
    // Binds ip (empty: any IPv4 address, or "::" for IPv6) and port (0: the system picks).
    // On failure answers null with the errno in `err`.
    static std::unique_ptr<UdpSocket> bind(const std::string& ip, uint16_t port, int& err);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t localPort() const { return port_; }
    int family() const { return family_; }
    // Answers the bytes sent or -1.
    long sendTo(const void* data, size_t len, const Endpoint& to);
    // The address of this host that datagrams leave from on a socket bound to every address
    // (invalid: the one the routing table picks). A socket that listens everywhere and still sends
    // from one chosen address receives what the peer sends to any of this host's addresses, and
    // the peer and any NAT between see the address that was agreed.
    void setSource(const Endpoint& source) { source_ = source; }
    // Non-blocking; -1 when nothing is waiting.
    long recvFrom(void* buf, size_t cap, Endpoint& from);
    // Whether a datagram is waiting to be read.
    bool waiting() const;
    // Room for `bytes` of datagrams waiting to be read, where the system allows it
    // (net.core.rmem_max); a socket starts with room for some 256 KB.
    void setReceiveBuffer(int bytes);

  private:
    UdpSocket(int fd, uint16_t port, int family) : fd_(fd), port_(port), family_(family) {}
    int fd_;
    uint16_t port_;
    int family_;
    Endpoint source_;
};

}  // namespace kv::mediakit::net
