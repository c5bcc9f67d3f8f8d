/*
 * Hands out local port numbers, singly or in even-odd pairs, from a configured range, using a map
 * with one byte per port where nonzero means taken. An index into the map is the port minus the
 * first port, so range, map, count and cursor change together under one lock. Nothing here opens a
 * socket: a port stays taken until it is released or a new range leaves it out.
 */
#include "VProtocolPort.h"

#include "VLocked.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

VProtocolPort* VProtocolPort::udpPorts = nullptr;
VProtocolPort* VProtocolPort::tcpPorts = nullptr;
ZTErrorConst const VProtocolPort::AllPortsBusyError{"All Proxy Ports are busy"};
ZTStringConst const VProtocolPort::ID{"VProtocolPort"};
static ZTErrorRegistrar const portErrors{&VProtocolPort::AllPortsBusyError};

VProtocolPort::VProtocolPort(char const* lockName, unsigned short first) : lock(lockName), firstPort(first) {}

VProtocolPort::~VProtocolPort() {
    ZTFreeMem(&reservations);
}

ZTString const* VProtocolPort::classID() const {
    return ID;
}

bool VProtocolPort::setPorts(unsigned short first, unsigned short last, bool rotating) {
    // Refusing 65535 as the last port keeps the number after any port in the range within 16 bits.
    if (last < first || first == 0 || last == 65535) return false;
    uint32_t newCount = uint32_t(last) - first + 1;
    auto* map = static_cast<unsigned char*>(ZTAllocClean(newCount));
    VLocked held(lock);
    // Ports still held stay taken if the new range covers them: with 5004 held, a move from
    // 5000-5009 to 5002-5020 sets map[2]. Holds outside the new range are forgotten, and releasing
    // them later does nothing.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t port = firstPort + i;
        if (reservations[i] && port >= first && port <= last) map[port - first] = 1;
    }
    ZTFreeMem(&reservations);
    reservations = map;
    firstPort = first;
    count = newCount;
    rotate = rotating;
    cursor = 0;
    return true;
}

// Answers null on success, with `port` set to the single port or the even one of the pair; on
// failure `port` is left untouched.
ZTString const* VProtocolPort::reservePorts(unsigned short& port, bool pair) {
    uint32_t const step = pair ? 2 : 1;
    uint32_t const need = pair ? 1 : 0;
    VLocked held(lock);
    // Pairs start on even ports; `base` is the index of the first even port of the range.
    uint32_t const base = pair ? (firstPort & 1u) : 0;
    uint32_t start = 0;
    if (rotate && count) {
        start = cursor;
        cursor += step;
        while (cursor >= count) cursor -= count;
    }
    // The cursor can wrap onto an odd port when the count is odd: from 5000 with 5 ports, 4 + 2
    // wraps to 1, port 5001, so the search starts at 5002.
    if (pair && ((firstPort + start) & 1u)) ++start;
    // This also catches an empty range before the map is read.
    if (start + need >= count) {
        start = base;
        if (start + need >= count) return AllPortsBusyError;
    }
    uint32_t i = start;
    while (reservations[i] || (pair && reservations[i + 1])) {
        i += step;
        if (i + need >= count) i = base;
        // The search ends after one full round; in pair mode `start` and `base` both lie on even
        // ports, so steps of two do come back to `start`.
        if (i == start) return AllPortsBusyError;
    }
    reservations[i] = 1;
    if (pair) reservations[i + 1] = 1;
    port = static_cast<unsigned short>(firstPort + i);
    return nullptr;
}

// Takes no lock itself, so the caller must hold it.
void VProtocolPort::clearEntry(unsigned short port) {
    if (port >= firstPort && uint32_t(port) - firstPort < count) reservations[port - firstPort] = 0;
}

void VProtocolPort::releasePorts(unsigned short port, bool pair) {
    VLocked held(lock);
    clearEntry(port);
    if (pair && port != 65535) clearEntry(static_cast<unsigned short>(port + 1));
}

// False means only that the port was already taken; one outside the range is not tracked and
// answers true.
bool VProtocolPort::setAsReserved(unsigned short port) {
    VLocked held(lock);
    if (port < firstPort || uint32_t(port) - firstPort >= count) return true;
    unsigned char& entry = reservations[port - firstPort];
    if (entry) return false;
    entry = 1;
    return true;
}

bool VProtocolPort::isIncluded(unsigned short port) const {
    VLocked held(lock);
    return port >= firstPort && uint32_t(port) - firstPort < count;
}

void VProtocolPort::getPorts(unsigned short& first, unsigned short& last, bool& rotating) const {
    VLocked held(lock);
    first = firstPort;
    last = static_cast<unsigned short>(firstPort + count - 1);
    rotating = rotate;
}
