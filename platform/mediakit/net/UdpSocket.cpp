#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kv::mediakit::net {

uint16_t Endpoint::port() const {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return 0;
}

std::string Endpoint::ip() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, buf, sizeof buf);
    } else if (addr.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, buf, sizeof buf);
    }
    return buf;
}

bool makeEndpoint(const char* ip, int port, Endpoint& out) {
    out = Endpoint{};
    if (port < 0 || port > 65535) return false;
    const char* text = ip && *ip ? ip : "0.0.0.0";
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.addr);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(uint16_t(port));
        out.len = sizeof(sockaddr_in);
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.addr);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(uint16_t(port));
        out.len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::unique_ptr<UdpSocket> UdpSocket::bind(const std::string& ip, uint16_t port, int& err) {
    Endpoint ep;
    if (!makeEndpoint(ip.c_str(), port, ep)) {
        err = EINVAL;
        return nullptr;
    }
    const int fd = ::socket(ep.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
        err = errno;
        ::close(fd);
        return nullptr;
    }
    // Half a second of audio at a hundred calls fits easily; larger bursts only mean loss.
    int size = 1 << 18;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    Endpoint bound;
    bound.len = sizeof bound.addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len);
    err = 0;
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, bound.port(), ep.addr.ss_family));
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

long UdpSocket::sendTo(const void* data, size_t len, const Endpoint& to) {
    if (!to.valid() || to.addr.ss_family != family_) return -1;
    return ::sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
}

long UdpSocket::recvFrom(void* buf, size_t cap, Endpoint& from) {
    from.len = sizeof from.addr;
    const long n =
        ::recvfrom(fd_, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n < 0) from.len = 0;
    return n;
}

void UdpSocket::setReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool UdpSocket::waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace kv::mediakit::net
