#pragma once

// Binds a video engine channel to a local RTP/RTCP port pair out of the facade's range, moving on
// by two ports (wrapping to the range's start) while the engine reports the pair busy.
//
// Threads: the host's main thread.

#include <cstdint>

#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

// `localPort` is the first port tried and, on return, the one bound. True when bound; false
// (logged) when the engine refused for another reason than a busy port. Throws std::runtime_error
// "All requested ports are busy" once the range [minPort, maxPort) is spent.
bool BindVideoReceiver(GIPSViENetwork* network, GIPSViEBase* base, int channel, uint16_t& localPort,
                       uint16_t minPort, uint16_t maxPort);

}  // namespace quorvant::avcore
