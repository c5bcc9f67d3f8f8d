/*
 * Opens, reads and writes one non-blocking UDP socket, and converts between numeric address text
 * and the socket structures. makeEndpoint turns text into an Endpoint whose family decides which
 * kind of socket bind creates; that family then limits which destinations and source addresses
 * sendTo accepts. An Endpoint with length zero stands for "no address" throughout, on failed
 * parses and failed reads alike.
 */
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

// An endpoint of neither family gives an empty string, since the buffer starts zeroed; port()
// answers 0 for it.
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
        // Saved before close(), which may overwrite errno.
        err = errno;
        ::close(fd);
        return nullptr;
    }
    // Half a second of audio at a hundred calls fits easily; larger bursts only mean loss.
    int size = 1 << 18;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Read back from the system because with port 0 only the kernel knows which port it picked.
    Endpoint bound;
    bound.len = sizeof bound.addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len);
    err = 0;
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, bound.port(), ep.addr.ss_family));
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

namespace {

// Puts one control message of `level`/`type` carrying `info` into `message`'s control buffer.
template <typename Info>
void PutControl(msghdr& message, int level, int type, const Info& info) {
    // Must be set before CMSG_FIRSTHDR, which answers null when the length has no room for a
    // header.
    message.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = level;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
}

}  // namespace

// A destination of the other family is refused with -1 before any system call, so errno then says
// nothing about it.
long UdpSocket::sendTo(const void* data, size_t len, const Endpoint& to) {
    if (!to.valid() || to.addr.ss_family != family_) return -1;
    // Without a usable source of the socket's own family, a plain sendto leaves the choice to the
    // routing table.
    if (!source_.valid() || source_.addr.ss_family != family_)
        return ::sendto(fd_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
    iovec part{const_cast<void*>(data), len};
    // Sized for in6_pktinfo, the larger of the two; PutControl narrows the length to what is used.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_storage*>(&to.addr);
    message.msg_namelen = to.len;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    if (family_ == AF_INET) {
        in_pktinfo info{};
        // Only the source address is set: the interface index stays 0, so routing still picks the
        // interface.
        info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(source_.addr).sin_addr;
        PutControl(message, IPPROTO_IP, IP_PKTINFO, info);
    } else {
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(source_.addr).sin6_addr;
        PutControl(message, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
    return ::sendmsg(fd_, &message, MSG_DONTWAIT);
}

long UdpSocket::recvFrom(void* buf, size_t cap, Endpoint& from) {
    // In and out: the room offered, then the sender's address size.
    from.len = sizeof from.addr;
    const long n =
        ::recvfrom(fd_, buf, cap, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    // Makes `from` invalid on failure; an empty datagram gives 0 and keeps its sender.
    if (n < 0) from.len = 0;
    return n;
}

void UdpSocket::setReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool UdpSocket::waiting() const {
    // The zero timeout makes poll answer at once; an error event without POLLIN does not count as
    // a datagram.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace kv::mediakit::net
