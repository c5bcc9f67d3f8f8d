#include "MixFlood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kvsupport {

std::vector<uint8_t> MixPacket(uint16_t sequence, uint32_t ssrc, const std::vector<uint32_t>& csrcs) {
    const size_t count = csrcs.size() < 15 ? csrcs.size() : 15;
    std::vector<uint8_t> packet{uint8_t(0x80 | count), 96, uint8_t(sequence >> 8), uint8_t(sequence)};
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(uint8_t(v >> shift));
    };
    put32(uint32_t(sequence) * 3000u);
    put32(ssrc);
    for (size_t i = 0; i < count; ++i) put32(csrcs[i]);
    packet.insert(packet.end(), 20, 0x11);
    return packet;
}

MixFlood::MixFlood(uint16_t port, unsigned rate, unsigned participants)
    : m_thread([this, port, rate, participants] { run(port, rate, participants); }) {}

MixFlood::~MixFlood() {
    stop();
}

void MixFlood::stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

std::vector<uint32_t> MixFlood::lastList() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last;
}

void MixFlood::run(uint16_t port, unsigned rate, unsigned participants) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Paced in ticks of 10 ms: a steady rate, as a peer's sender keeps it.
    const auto tick = std::chrono::milliseconds(10);
    const unsigned perTick = rate / 100 ? rate / 100 : 1;
    auto next = std::chrono::steady_clock::now();
    uint32_t participant = 1;
    uint16_t sequence = 0;
    while (!m_stop) {
        for (unsigned i = 0; i < perTick; ++i) {
            std::vector<uint32_t> csrcs;
            for (unsigned k = 0; k < participants; ++k) csrcs.push_back(participant++);
            const std::vector<uint8_t> packet = MixPacket(sequence++, 0x5EED5EEDu, csrcs);
            ::sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_last = std::move(csrcs);
            }
            ++m_sent;
        }
        next += tick;
        std::this_thread::sleep_until(next);
    }
    ::close(sock);
}

}  // namespace kvsupport
