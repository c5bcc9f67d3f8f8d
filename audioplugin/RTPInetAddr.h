// A peer's remote RTP address: the address with its RTP and RTCP ports, and the latching rules by
// which the ports are learnt from the first packets of a peer behind a NAT.
#pragma once

#include "ZBInetAddr.h"

struct RTPInetAddr {
    ZBInetAddr address;
    uint16_t rtpPort = 0;
    uint16_t rtcpPort = 0;
    bool latching = false;           // the ports are learnt from received packets
    bool firstLatchPending = false;  // no RTP packet has fixed the RTP port yet

    void clean();
    void set(ZBInetAddr const& addr, unsigned short port, bool latch);
    // Without `changed` only an exact match is accepted; with it the ports may be learnt, and
    // *changed tells that they were.
    bool acceptRemote(ZBInetPair const& from, bool rtcp, bool* changed);
    // Packets can be sent: a port or a pending latch, and a real address.
    bool isKnown() const { return (rtpPort != 0 || latching) && !address.isZero(); }

    static bool getUDPPortRestricted();
    static void setUDPPortRestricted(bool restricted);
    static int getUDPTOS();
    static void setUDPTOS(int tos);
};
