#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CQvtSmartPtr.h"
#include "FreePorts.h"
#include "System.h"
#include "TransportAddress.h"

namespace stacktest {

inline uint32_t Ip(const char* dotted) {
    return inet_addr(dotted);
}

// A port free on every address, never answered twice and never one the kernel may give a socket
// bound to port 0 meanwhile; the stack reports the port it was asked for, so tests bind to a known
// one.
inline uint16_t FreePort(const char* = "127.0.0.1") {
    return kvsupport::FreeUdpPort(false);
}

inline CQvtSmartPtr<TransportAddress> Addr(const char* host, uint16_t port) {
    return NewOwned<TransportAddress>(Ip(host), port, Transport(Transport::UDP));
}

// Waits for `done` with a deadline; true when it came true in time.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A plain UDP endpoint for playing the peer.
class RawPeer {
  public:
    explicit RawPeer(const char* host = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(host);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        timeval tv{0, 100 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawPeer() { ::close(m_fd); }
    uint16_t Port() const { return m_port; }
    void SendTo(const std::vector<unsigned char>& bytes, const char* host, uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(host);
        a.sin_port = htons(port);
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `ms`, or empty.
    std::vector<unsigned char> Receive(int ms, uint16_t* fromPort = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<unsigned char> buf(65535);
        while (std::chrono::steady_clock::now() < end) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                buf.resize(static_cast<size_t>(n));
                if (fromPort) *fromPort = ntohs(from.sin_port);
                return buf;
            }
        }
        return {};
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Clears the process-wide properties a test may have set, so no test sees another's tuning.
inline void ResetStackProperties() {
    for (const char* key : {"Pellorin.FIRST_CTRAN_RETRANS_AFTER", "Pellorin.MAX_CTRAN_RETRANS_TIMER",
                            "Pellorin.MAX_RETRANSMISSIONS", "Pellorin.KEEP_CRANS_AFTER_A_RESPONSE",
                            "Pellorin.SOFTWARE", "Pellorin.ALWAYS_SIGN", "Pellorin.REQUIRE_MESSAGE_INTEGRITY",
                            "Pellorin.PROPAGATE_RECEIVED_RETRANSMISSIONS"})
        System::ClearProperty(key);
}

// Open descriptors and threads of this process, to check that a stack leaves none behind.
inline int CountEntries(const char* dir) {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

}  // namespace stacktest
