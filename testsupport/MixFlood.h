// A peer that sends a conference mix whose participants change with every packet: RTP packets to a
// port on the loopback address, each naming in its CSRC list participants that no packet before it
// named, at a steady rate, from a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvsupport {

// One RTP packet (version 2, payload type 96) of source `ssrc` naming `csrcs` (at most 15), with
// a few payload bytes.
std::vector<uint8_t> MixPacket(uint16_t sequence, uint32_t ssrc, const std::vector<uint32_t>& csrcs);

class MixFlood {
  public:
    // Starts sending to 127.0.0.1:`port`, `rate` packets a second, each with `participants` CSRCs.
    MixFlood(uint16_t port, unsigned rate, unsigned participants = 15);
    ~MixFlood();
    MixFlood(const MixFlood&) = delete;
    MixFlood& operator=(const MixFlood&) = delete;

    // Stops sending; the packets sent so far stay sent.
    void stop();
    uint64_t sent() const { return m_sent.load(); }
    // The CSRC list of the last packet sent.
    std::vector<uint32_t> lastList() const;

  private:
    void run(uint16_t port, unsigned rate, unsigned participants);

    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    mutable std::mutex m_lock;
    std::vector<uint32_t> m_last;
    std::thread m_thread;
};

}  // namespace kvsupport
