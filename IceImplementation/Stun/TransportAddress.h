#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"
#include "Transport.h"

// An IPv4 address and port as sockets take them: the address word in network byte order.
class IceSocketAddress {
  public:
    IceSocketAddress() = default;
    IceSocketAddress(uint32_t address, uint16_t port) : m_address(address), m_port(port) {}
    // Dotted text or a host name; throws std::runtime_error "Unknown address:<host>".
    IceSocketAddress(const std::string& host, uint16_t port);

    uint32_t GetAddress() const { return m_address; }
    uint16_t GetPort() const { return m_port; }
    std::string ToString() const;

  private:
    uint32_t m_address = 0;
    uint16_t m_port = 0;
};

// Immutable IPv4 transport address, shared freely between threads once built.
class TransportAddress : public Object {
  public:
    TransportAddress() = default;
    TransportAddress(uint32_t address, uint16_t port, const Transport& transport);
    TransportAddress(const IceSocketAddress& address, const Transport& transport);
    TransportAddress(const unsigned char* addressBytes, uint16_t port, const Transport& transport);
    TransportAddress(const std::string& host, uint16_t port, const Transport& transport);
    ~TransportAddress() override = default;

    std::string ToString() const override;

    uint32_t GetAddress() const { return m_address; }
    uint16_t GetPort() const { return m_port; }
    std::string GetHostAddress() const;
    std::vector<unsigned char> GetAddressBytes() const;
    Transport GetTransport() const { return m_transport; }
    bool IsIPv6() const { return false; }

    bool Equals(const TransportAddress& other) const;
    bool EqualsTransportAddress(const TransportAddress& other) const { return Equals(other); }
    bool operator==(const TransportAddress& other) const { return Equals(other); }
    // Map-key order; keys sort in descending order of (address, port, transport).
    bool operator<(const TransportAddress& other) const;
    bool CanReach(const CQvtSmartPtr<TransportAddress, false>& other) const;

    operator IceSocketAddress() const { return IceSocketAddress(m_address, m_port); }

  private:
    int64_t OrderKey() const;

    uint32_t m_address = 0;
    uint16_t m_port = 0;
    Transport m_transport;
};

// Static address tests used while gathering host candidates.
class NetworkUtils {
  public:
    static bool IsInterfaceLoopback(uint32_t address);
    static bool IsInterfaceFailed(uint32_t value);
    static bool IsInterfaceVirtual(uint32_t value);
    static bool IsValidPortNumber(int32_t port);
    static bool IsPrivateNetwork(uint32_t address);
    static int GetLocalIpMap(std::map<int, int>& map);
};
