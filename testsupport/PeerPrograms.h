// The command lines of the Debian programs that tests and benchmarks use as independent peers, and
// how to tell that one has started listening.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvsupport {

// coturn's turnserver as a plain STUN server on 127.0.0.1:`port`, writing no log and no files;
// `more` adds options (e.g. "-f" for fingerprints).
inline std::vector<std::string> CoturnStunServer(uint16_t port, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--stun-only",
                                  "--no-cli",
                                  "--listening-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port),
                                  "--no-tls",
                                  "--no-dtls",
                                  "--log-file=/dev/null",
                                  "--no-stdout-log",
                                  "--pidfile=/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// True once some process holds the UDP port on the IPv4 address: a peer program is listening
// there. Nothing else tells when a server that prints nothing is ready.
inline bool UdpPortTaken(const std::string& ipv4, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = inet_addr(ipv4.c_str());
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

}  // namespace kvsupport
