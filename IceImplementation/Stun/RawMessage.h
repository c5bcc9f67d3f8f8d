#pragma once

#include <cstdint>
#include <vector>

#include "Object.h"
#include "TransportAddress.h"

// A received datagram on its way from the socket reader to the decoder.
class RawMessage : public Object {
  public:
    // Keeps at most `length` of the bytes (a datagram handed over is moved in, not copied); the
    // length is kept as given.
    RawMessage(std::vector<unsigned char> bytes, uint16_t length,
               const CQvtSmartPtr<TransportAddress, false>& remoteAddress,
               const CQvtSmartPtr<TransportAddress, false>& localAddress);

    const std::vector<unsigned char>& GetBytes() const { return m_bytes; }
    uint16_t GetMessageLength() const { return m_messageLength; }
    CQvtSmartPtr<TransportAddress, false> GetRemoteAddress() const { return m_remoteAddress; }
    CQvtSmartPtr<TransportAddress, false> GetLocalAddress() const { return m_localAddress; }

  private:
    std::vector<unsigned char> m_bytes;
    uint16_t m_messageLength;
    CQvtSmartPtr<TransportAddress, false> m_remoteAddress;
    CQvtSmartPtr<TransportAddress, false> m_localAddress;
};
