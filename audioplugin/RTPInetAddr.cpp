/*
 * Decides which packets come from the peer and learns its ports from them. set stores the given
 * address and either fixes both ports or arms the latch; acceptRemote then compares a sender with
 * that state and may move the ports. The restriction flag and the TOS value are shared by the
 * whole process.
 */
#include "RTPInetAddr.h"

#include <atomic>

namespace {
std::atomic<bool> UDPPortRestricted{true};
std::atomic<int> theUDPTOS{-1};
}  // namespace

bool RTPInetAddr::getUDPPortRestricted() {
    return UDPPortRestricted.load(std::memory_order_relaxed);
}
void RTPInetAddr::setUDPPortRestricted(bool restricted) {
    UDPPortRestricted.store(restricted, std::memory_order_relaxed);
}
int RTPInetAddr::getUDPTOS() {
    return theUDPTOS.load(std::memory_order_relaxed);
}
void RTPInetAddr::setUDPTOS(int tos) {
    theUDPTOS.store(tos, std::memory_order_relaxed);
}

void RTPInetAddr::clean() {
    *this = RTPInetAddr();
}

void RTPInetAddr::set(ZBInetAddr const& addr, unsigned short port, bool latch) {
    latching = latch;
    if (latch) {
        // Arming again on an unchanged address keeps the ports in use, yet lets RTP from a
        // different port replace them once.
        firstLatchPending = true;
        // A new gateway address forgets what was learnt from the old one; the same address keeps it.
        if (!(addr == address)) rtpPort = rtcpPort = 0;
        address = addr;
        return;
    }
    address = addr;
    rtpPort = port;
    rtcpPort = static_cast<uint16_t>(port + 1);
}

bool RTPInetAddr::acceptRemote(ZBInetPair const& from, bool rtcp, bool* changed) {
    if (!(from.address == address)) return false;
    bool const restricted = getUDPPortRestricted();
    if (!rtcp) {
        if (from.port == rtpPort) return true;
        if (!changed) return false;
        // Once the first RTP packet has fixed the port, a NAT peer is held to it.
        if (restricted && (!latching || (!firstLatchPending && rtpPort != 0))) return false;
        rtpPort = from.port;
        firstLatchPending = false;
        *changed = true;
        return true;
    }
    if (from.port == rtcpPort) return true;
    if (!changed) return false;
    if (restricted) {
        if (rtcpPort != 0 && !firstLatchPending) return false;
        if (!latching) {
            rtcpPort = static_cast<uint16_t>(rtpPort + 1);
            *changed = true;
            return from.port == rtcpPort;
        }
    }
    // Reached by a latching peer or with the restriction off. The port is taken as received, not
    // as RTP + 1, since a NAT may map the two independently.
    rtcpPort = from.port;
    *changed = true;
    return true;
}
