// A range of local UDP ports with a reservation map, from which media channels take an even RTP
// port and the RTCP port above it.
#pragma once

#include "ZBLock.h"
#include "ZTObject.h"

class VProtocolPort : public ZTObject {
  public:
    // Starts with an empty range at `firstPort`; setPorts gives it its real extent.
    VProtocolPort(char const* lockName, unsigned short firstPort);
    ~VProtocolPort() override;
    VProtocolPort(VProtocolPort const&) = delete;
    VProtocolPort& operator=(VProtocolPort const&) = delete;

    ZTString const* classID() const override;

    // False for an invalid range (first 0, last 65535 or last < first); the old range stays.
    // Reservations that lie in both ranges survive the change.
    bool setPorts(unsigned short first, unsigned short last, bool rotate);
    // With `pair` the port is even and the one above it is reserved as well.
    ZTString const* reservePorts(unsigned short& port, bool pair);
    void releasePorts(unsigned short port, bool pair);
    bool setAsReserved(unsigned short port);
    bool isIncluded(unsigned short port) const;
    void getPorts(unsigned short& first, unsigned short& last, bool& rotate) const;

    static VProtocolPort* udpPorts;
    static VProtocolPort* tcpPorts;
    static ZTErrorConst const AllPortsBusyError;
    static ZTStringConst const ID;

  private:
    void clearEntry(unsigned short port);

    // Also taken by the queries: the range changes under setPorts while channels ask.
    mutable ZBLock lock;
    unsigned char* reservations = nullptr;  // one byte per port of the range, owned
    bool rotate = false;
    uint32_t cursor = 0;
    uint32_t count = 0;
    uint16_t firstPort;
};
