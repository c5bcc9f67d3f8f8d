#pragma once

// Binds a video engine channel to a local RTP/RTCP port pair out of the facade's range, moving on
// by two ports (wrapping to the range's start) while the engine reports the pair busy; and holds a
// free pair for a channel whose description names its port before the channel can bind.
//
// Threads: the host's main thread.

#include <cstdint>

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

// `localPort` is the first port tried and, on return, the one bound; `ip` is the address bound,
// every address when null. True when bound; false (logged) when the engine refused for another
// reason than a busy port. Throws std::runtime_error "All requested ports are busy" once the range
// [minPort, maxPort) is spent.
bool BindVideoReceiver(GIPSViENetwork* network, GIPSViEBase* base, int channel, const char* ip,
                       uint16_t& localPort, uint16_t minPort, uint16_t maxPort);

// A local RTP/RTCP port pair held by two bound UDP sockets (every IPv4 address, as the engine binds),
// so that no other channel or program takes it between the moment a description names it and the
// moment the engine channel binds it. Released by Release or the destructor.
class PortPairReservation {
  public:
    PortPairReservation() = default;
    PortPairReservation(const PortPairReservation&) = delete;
    PortPairReservation& operator=(const PortPairReservation&) = delete;
    ~PortPairReservation() { Release(); }

    // Holds the first pair from `from` on that is free, walking as BindVideoReceiver does; answers
    // its RTP port, or 0 (nothing held) when the range [minPort, maxPort) has no free pair. A pair
    // already held is given up first.
    uint16_t Reserve(uint16_t from, uint16_t minPort, uint16_t maxPort);
    void Release();
    bool Holds() const { return m_rtp >= 0; }

  private:
    int m_rtp = -1;
    int m_rtcp = -1;
};

}  // namespace quorvant::avcore
