// UDP ports for a test to give the code under test, which binds them itself.
#pragma once

#include <cstdint>

namespace kvsupport {

// A UDP port free on every IPv4 address, with its successor too when `pair` (RTP and RTCP; the
// port is then even). It lies outside the kernel's range for sockets bound to port 0, so no socket
// of this process or another (a GStreamer element, an engine's own sender) can be given it between
// this answer and the bind that uses it, and it is never answered twice in one process. 0 when
// none was found.
uint16_t FreeUdpPort(bool pair);

// The kernel's range for sockets bound to port 0, both ends included.
void EphemeralPortRange(int& first, int& last);

}  // namespace kvsupport
