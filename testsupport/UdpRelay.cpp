#include "UdpRelay.h"

#include "FreePorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace kvsupport {

int BoundUdpSocket(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

UdpRelay::UdpRelay(const std::string& address, int face0, int face1) : m_address(address) {
    const int wanted[2] = {face0, face1};
    for (int f = 0; f < 2; ++f) {
        const int port = wanted[f] != 0 ? wanted[f] : int(FreeUdpPort(true));
        m_rtp[f] = port != 0 ? BoundUdpSocket(address, port) : -1;
        m_rtcp[f] = port != 0 ? BoundUdpSocket(address, port + 1) : -1;
        m_face[f] = port;
    }
}

UdpRelay::~UdpRelay() {
    stop();
    for (int f = 0; f < 2; ++f) {
        if (m_rtp[f] >= 0) ::close(m_rtp[f]);
        if (m_rtcp[f] >= 0) ::close(m_rtcp[f]);
    }
}

bool UdpRelay::ok() const {
    return m_rtp[0] >= 0 && m_rtp[1] >= 0 && m_rtcp[0] >= 0 && m_rtcp[1] >= 0;
}

void UdpRelay::start(std::function<void()> step) {
    m_stop = false;
    m_thread = std::thread([this, step = std::move(step)] {
        while (!m_stop) step();
    });
}

void UdpRelay::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void UdpRelay::receive(int timeoutMs, const std::function<void(const Arrival&)>& take) {
    pollfd fds[4];
    for (int f = 0; f < 2; ++f) {
        fds[2 * f] = {m_rtp[f], POLLIN, 0};
        fds[2 * f + 1] = {m_rtcp[f], POLLIN, 0};
    }
    ::poll(fds, 4, timeoutMs);
    for (int i = 0; i < 4; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t buf[2048];
        const long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) take(Arrival{i / 2, i % 2 == 0, buf, size_t(n)});
    }
}

void UdpRelay::send(int to, bool rtp, const uint8_t* data, size_t size) const {
    const int port = m_port[to];
    if (port == 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(rtp ? port : port + 1));
    ::inet_pton(AF_INET, m_address.c_str(), &a.sin_addr);
    ::sendto(rtp ? m_rtp[to] : m_rtcp[to], data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace kvsupport
