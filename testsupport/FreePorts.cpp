#include "FreePorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

namespace kvsupport {

namespace {

bool Bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void EphemeralPortRange(int& first, int& last) {
    first = 32768;
    last = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int a = 0, b = 0;
    if (range >> a >> b && a > 0 && b >= a) {
        first = a;
        last = b;
    }
}

uint16_t FreeUdpPort(bool pair) {
    static std::mutex mutex;
    static std::set<int> given;
    static std::mt19937 random(std::random_device{}());
    std::lock_guard<std::mutex> lock(mutex);

    int ephemeralFirst = 0, ephemeralLast = 0;
    EphemeralPortRange(ephemeralFirst, ephemeralLast);
    // Below the kernel's range where it leaves room (its default starts at 32768), else above it.
    int low = 10000, high = ephemeralFirst - 2;
    if (high - low < 2000) {
        low = ephemeralLast + 1;
        high = 65534;
    }
    if (high - low < 4) return 0;
    const int span = high - low + 1;
    const int start = int(random() % unsigned(span));
    for (int i = 0; i < span; ++i) {
        int port = low + (start + i) % span;
        if (pair) {
            port &= ~1;
            if (port < low || port + 1 > high) continue;
        }
        if (given.count(port) || (pair && given.count(port + 1))) continue;
        if (!Bindable(port) || (pair && !Bindable(port + 1))) continue;
        given.insert(port);
        if (pair) given.insert(port + 1);
        return uint16_t(port);
    }
    return 0;
}

}  // namespace kvsupport
