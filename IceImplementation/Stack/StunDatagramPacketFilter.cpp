/*
 * Decides from sender, length and the first two bytes whether a datagram passes as STUN; without a
 * server address, any sender is accepted.
 */
#include "StunDatagramPacketFilter.h"

#include <typeinfo>

#include "DatagramPacket.h"

bool StunDatagramPacketFilter::Accept(DatagramPacket* packet) {
    if (packet == nullptr) return false;
    TransportAddress* server = m_server.get();
    if (server != nullptr) {
        CQvtSmartPtr<TransportAddress> from = packet->GetSocketAddress();
        if (from.get() == nullptr || !server->Equals(*from)) return false;
    }
    // 20 bytes is the size of a STUN header.
    if (packet->GetLength() < 20) return false;
    const std::vector<unsigned char>& d = packet->Data();
    size_t off = packet->GetOffset();
    if (off + 2 > d.size()) return false;
    unsigned char b0 = d[off], b1 = d[off + 1];
    // The masks remove the two class bits, so requests and responses are judged alike: type 0x0101
    // leaves 1 and passes, 0x0003 leaves 3 and fails.
    return (b0 & 0xC0) == 0 && ((b0 & 0xFE) | (b1 & 0xEF)) <= 2;
}

bool StunDatagramPacketFilter::Equals(const DatagramPacketFilter& other) const {
    const auto& o = dynamic_cast<const StunDatagramPacketFilter&>(other);
    TransportAddress* mine = m_server.get();
    TransportAddress* theirs = o.m_server.get();
    if (mine != nullptr) return theirs != nullptr && mine->Equals(*theirs);
    return theirs == nullptr;
}
