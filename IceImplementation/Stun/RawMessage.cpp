/*
 * Builds the datagram record by taking over the byte buffer.
 */
#include "RawMessage.h"

#include <utility>

RawMessage::RawMessage(std::vector<unsigned char> bytes, uint16_t length,
                       const CQvtSmartPtr<TransportAddress, false>& remoteAddress,
                       const CQvtSmartPtr<TransportAddress, false>& localAddress)
    : m_bytes(std::move(bytes)),
      m_messageLength(length),
      m_remoteAddress(remoteAddress),
      m_localAddress(localAddress) {
    // This only shrinks: 60 bytes given with a length of 100 stay 60.
    if (m_bytes.size() > length) m_bytes.resize(length);
}
