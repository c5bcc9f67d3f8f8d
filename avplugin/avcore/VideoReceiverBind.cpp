/*
 * Finds a UDP port pair for a video channel in two ways that share one walk: up by two, wrapping
 * to the range's start, until about half the range's width in tries is spent. One way lets the
 * engine bind and moves on only when it reports a busy port. The other holds plain sockets on the
 * pair, and its owner must release them before the engine can take those ports.
 */
#include "VideoReceiverBind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "AvLog.h"

namespace quorvant::avcore {

bool BindVideoReceiver(GIPSViENetwork* network, GIPSViEBase* base, int channel, const char* ip,
                       uint16_t& localPort, uint16_t minPort, uint16_t maxPort) {
    // Each busy try costs 2, so a range of 10000 to 10010 gives five tries: 10000, 10002, 10004,
    // 10006, 10008.
    int budget = int(maxPort) - int(minPort);
    for (;;) {
        if (network->GIPSViE_SetLocalReceiver(channel, localPort, 0, ip) == 0) {
            LogInfo("CVideoChannel::BindLocalReceiver OK!");
            LogInfoF("video localPort=%d", localPort);
            return true;
        }
        const int error = base->GIPSViE_LastError();
        // The video engine's own code: the voice engine's codes never come from here, and reading
        // them left a busy video port silently unbound.
        if (error != kViENetworkLocalReceiverPortBusy) {
            LogInfoF("Failed to set local receiver %d. channelId=%d localPort=%d", error, channel, localPort);
            return false;
        }
        budget -= 2;
        if (budget <= 0) {
            LogInfo("All requested ports are busy");
            throw std::runtime_error("All requested ports are busy");
        }
        LogInfo("CVideoChannel::BindLocalReceiver m_localPort += 2;");
        // Compared as int, since a uint16_t sum near 65535 would wrap to a low port and pass the
        // test.
        localPort = int(localPort) + 2 < int(maxPort) ? uint16_t(localPort + 2) : minPort;
    }
}

namespace {

// A UDP socket bound to `port` on every IPv4 address: its descriptor, -1 with errno when refused.
int BoundUdpSocket(uint16_t port) {
    // SOCK_CLOEXEC keeps a program started by exec from inheriting the socket and holding the port
    // after Release.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, which Reserve reads to tell a busy port from other failures.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

uint16_t PortPairReservation::Reserve(uint16_t from, uint16_t minPort, uint16_t maxPort) {
    // Otherwise the pair already held would count as busy in the walk below.
    Release();
    uint16_t port = from == 0 ? minPort : from;
    for (int budget = int(maxPort) - int(minPort); budget > 0; budget -= 2) {
        m_rtp = BoundUdpSocket(port);
        const bool busy = m_rtp < 0 && errno == EADDRINUSE;
        if (m_rtp >= 0) {
            m_rtcp = BoundUdpSocket(uint16_t(port + 1));
            if (m_rtcp >= 0) return port;
            // Read before Release, whose close may change errno.
            const bool rtcpBusy = errno == EADDRINUSE;
            Release();
            if (!rtcpBusy) return 0;
        } else if (!busy) {
            return 0;
        }
        port = int(port) + 2 < int(maxPort) ? uint16_t(port + 2) : minPort;
    }
    return 0;
}

// Copes with a half-held pair and repeated calls, because a closed descriptor becomes -1.
void PortPairReservation::Release() {
    for (int* fd : {&m_rtp, &m_rtcp}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace quorvant::avcore
