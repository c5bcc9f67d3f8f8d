#include "HeldPorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvsupport {

HeldUdpPorts::HeldUdpPorts(uint16_t first, uint16_t last) {
    for (int port = first; port <= int(last); ++port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(uint16_t(port));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            m_sockets.push_back(fd);
        else
            ::close(fd);
    }
}

HeldUdpPorts::~HeldUdpPorts() {
    for (int fd : m_sockets) ::close(fd);
}

}  // namespace kvsupport
