#pragma once

#include <cstdint>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"
#include "TransportAddress.h"

// One UDP datagram with the sender (after a receive) or the destination (before a send).
class DatagramPacket : public Object {
  public:
    explicit DatagramPacket(uint16_t size);
    DatagramPacket(const std::vector<unsigned char>& bytes, uint16_t offset, uint16_t length,
                   uint32_t address, uint16_t port);
    DatagramPacket(const unsigned char* bytes, int32_t length, const CQvtSmartPtr<TransportAddress>& address);
    DatagramPacket(const std::vector<unsigned char>& bytes, const CQvtSmartPtr<TransportAddress>& address);

    std::vector<unsigned char> GetData() const { return m_data; }
    void SetData(const std::vector<unsigned char>& data);
    // Reader paths that only look at the bytes use this to avoid a copy per datagram.
    const std::vector<unsigned char>& Data() const { return m_data; }
    void SetData(std::vector<unsigned char>&& data);
    // Hands the bytes over, leaving the packet empty.
    std::vector<unsigned char> TakeData();

    uint16_t GetLength() const { return static_cast<uint16_t>(m_data.size()); }
    void SetLength(uint16_t n);
    uint16_t GetOffset() const { return m_offset; }

    CQvtSmartPtr<TransportAddress> GetSocketAddress() const { return m_socketAddress; }
    void SetSocketAddress(const CQvtSmartPtr<TransportAddress>& address);
    uint32_t GetAddress() const;
    uint16_t GetPort() const;

    void Enter() { m_lock.Enter(); }
    void Leave() { m_lock.Leave(); }

  private:
    CQvtSmartPtr<TransportAddress> m_socketAddress;
    std::vector<unsigned char> m_data;
    uint16_t m_offset = 0;
    CQvtCriticalSection m_lock;
};
