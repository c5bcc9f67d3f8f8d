#include "RawMessage.h"

#include <algorithm>

RawMessage::RawMessage(const std::vector<unsigned char>& bytes, uint16_t length,
                       const CQvtSmartPtr<TransportAddress, false>& remoteAddress,
                       const CQvtSmartPtr<TransportAddress, false>& localAddress)
    : m_bytes(bytes.begin(), bytes.begin() + static_cast<long>(std::min<size_t>(length, bytes.size()))),
      m_messageLength(length),
      m_remoteAddress(remoteAddress),
      m_localAddress(localAddress)
{
}
