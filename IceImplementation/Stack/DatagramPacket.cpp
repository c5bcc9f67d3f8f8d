/*
 * Holds the bytes and the peer address of one datagram. A socket fills the packet through the
 * setters after a receive and reads data, length and address back for a send; without an address
 * object both address and port read as 0. SetData and TakeData also reset the offset, which
 * belonged to the earlier bytes.
 */
#include "DatagramPacket.h"

#include <algorithm>

DatagramPacket::DatagramPacket(uint16_t size) : m_data(size, 0) {}

DatagramPacket::DatagramPacket(const std::vector<unsigned char>& bytes, uint16_t offset, uint16_t length,
                               uint32_t address, uint16_t port)
    : m_data(length, 0), m_offset(offset) {
    // Never read past the source, whatever offset and length the caller hands in.
    if (length != 0 && offset < bytes.size()) {
        // With 8 source bytes, offset 4 and length 10, n is min(10, 4) = 4; the packet still has
        // 10 bytes, the last 6 of them zero.
        size_t n = std::min<size_t>(length, bytes.size() - offset);
        std::copy_n(bytes.begin() + offset, n, m_data.begin());
    }
    m_socketAddress = NewOwned<TransportAddress>(address, port, Transport(Transport::UDP));
}

DatagramPacket::DatagramPacket(const unsigned char* bytes, int32_t length,
                               const CQvtSmartPtr<TransportAddress>& address)
    : m_socketAddress(address) {
    // Null bytes or a length of 0 or less give an empty packet.
    if (bytes != nullptr && length > 0) m_data.assign(bytes, bytes + length);
}

DatagramPacket::DatagramPacket(const std::vector<unsigned char>& bytes,
                               const CQvtSmartPtr<TransportAddress>& address)
    : m_socketAddress(address), m_data(bytes) {}

void DatagramPacket::SetData(const std::vector<unsigned char>& data) {
    m_data = data;
    m_offset = 0;
}

void DatagramPacket::SetData(std::vector<unsigned char>&& data) {
    m_data = std::move(data);
    m_offset = 0;
}

std::vector<unsigned char> DatagramPacket::TakeData() {
    m_offset = 0;
    return std::move(m_data);
}

void DatagramPacket::SetLength(uint16_t n) {
    Enter();
    // Unlike a resize this keeps nothing of the old bytes: the packet then holds n zeros.
    m_data.assign(n, 0);
    Leave();
}

void DatagramPacket::SetSocketAddress(const CQvtSmartPtr<TransportAddress>& address) {
    m_socketAddress = address;
}

uint32_t DatagramPacket::GetAddress() const {
    TransportAddress* a = m_socketAddress.get();
    return a ? a->GetAddress() : 0;
}

uint16_t DatagramPacket::GetPort() const {
    TransportAddress* a = m_socketAddress.get();
    return a ? a->GetPort() : 0;
}
