#include "FreePorts.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

namespace {

int BoundUdp(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// Ports handed out while the kernel hands out its own for sockets bound to port 0 (as a GStreamer
// element or an engine's sender does between a test's choice and its bind): never the same port
// twice, never one of the kernel's, and each still free when the test binds it.
TEST(FreeUdpPort, NeverAnswersAPortTwiceOrOneTheKernelMayGiveAway) {
    int first = 0, last = 0;
    kvsupport::EphemeralPortRange(first, last);
    std::set<int> seen;
    std::vector<int> sockets;
    for (int i = 0; i < 300; ++i) {
        const bool pair = i % 2 == 0;
        const int port = kvsupport::FreeUdpPort(pair);
        ASSERT_NE(port, 0);
        EXPECT_TRUE(port < first || port > last) << port;
        if (pair) {
            EXPECT_EQ(port % 2, 0) << port;
        }
        for (int p = port; p <= port + (pair ? 1 : 0); ++p) {
            EXPECT_TRUE(seen.insert(p).second) << "port " << p << " answered twice";
            const int fd = BoundUdp(p);
            EXPECT_GE(fd, 0) << "port " << p << " was not free";
            if (fd >= 0) sockets.push_back(fd);
        }
        // A socket of the kernel's choosing now, as the code under test makes them.
        const int other = BoundUdp(0);
        ASSERT_GE(other, 0);
        EXPECT_TRUE(PortOf(other) >= first && PortOf(other) <= last);
        sockets.push_back(other);
    }
    for (int fd : sockets) ::close(fd);
}
