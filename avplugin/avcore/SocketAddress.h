#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvant::util {

class SocketAddress;
using SocketAddressPtr = std::shared_ptr<const SocketAddress>;

// An IPv4 or IPv6 address with a port, kept in the system's own socket-address layout. Instances
// are immutable and shared; a changed address is a new object.
class SocketAddress {
  public:
    struct parsing_error : std::exception {
        const char* what() const noexcept override { return "error parsing ip address"; }
    };
    struct unknown_family_error : std::exception {
        const char* what() const noexcept override {
            return "unknown address family, only IPv4 and IPv6 are supported";
        }
    };
    struct no_best_source_error : std::exception {
        const char* what() const noexcept override { return "no best source interface found"; }
    };

    // 0.0.0.0, port 0.
    static const SocketAddressPtr IPV4_ADDR_ANY;

    // "host", "host:port", "[host]" or "[host]:port"; numeric hosts only.
    static SocketAddressPtr from(const std::string& text);
    // Numeric host; the port text (may be empty) is the service.
    static SocketAddressPtr from(const std::string& host, const std::string& port);
    // Host name resolved through the system resolver; port 0.
    static SocketAddressPtr fromHostname(const std::string& host);
    static SocketAddressPtr from(const sockaddr& address);

    void copyTo(sockaddr* target) const;
    int family() const { return m_storage.ss_family; }
    socklen_t length() const;
    uint16_t port() const;
    // IPv4 address word in network byte order; 0 for IPv6.
    uint32_t ipv4() const;

    std::string ip() const;
    // "[host]" or "[host]:port".
    std::string format() const;
    SocketAddressPtr setPort(uint16_t port) const;

    // The local address (port 0) that the routing table uses as source toward this address.
    SocketAddressPtr getBestSource() const;

    friend bool operator==(const SocketAddress& a, const SocketAddress& b);

  private:
    SocketAddress() = default;
    static SocketAddressPtr resolve(const std::string& host, const std::string& port, bool numeric);

    sockaddr_storage m_storage{};
};

// RFC 1918 ranges; the address word in network byte order.
bool IsPrivateNetwork(uint32_t address);

}  // namespace quorvant::util
