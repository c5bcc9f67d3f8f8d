#pragma once

#include <cstdint>

#include "CQvtSmartPtr.h"
#include "DatagramPacketFilter.h"
#include "Object.h"
#include "TransportAddress.h"

// Accepts datagrams that look like STUN messages of the first methods, optionally only those
// from one server.
class StunDatagramPacketFilter : public Object, public DatagramPacketFilter {
  public:
    StunDatagramPacketFilter() = default;
    explicit StunDatagramPacketFilter(const CQvtSmartPtr<TransportAddress>& server) : m_server(server) {}

    bool Accept(DatagramPacket* packet) override;
    // Throws std::bad_cast when other is not a StunDatagramPacketFilter.
    bool Equals(const DatagramPacketFilter& other) const override;

    CQvtSmartPtr<TransportAddress> GetStunServerAddress() const { return m_server; }
    static bool AcceptMethod(uint16_t method) { return method < 3; }

  private:
    CQvtSmartPtr<TransportAddress> m_server;
};
