#include "MultiplexingDatagramSocket.h"

#include <chrono>
#include <stdexcept>

#include "DatagramPacket.h"
#include "IceLog.h"

const std::string MultiplexingDatagramSocket::s_logger = "MultiplexingDatagramSocket";

MultiplexingDatagramSocket::MultiplexingDatagramSocket() = default;

MultiplexingDatagramSocket::MultiplexingDatagramSocket(const IceSocketAddress& address)
    : SafeCloseDatagramSocket(address) {}

MultiplexingDatagramSocket::~MultiplexingDatagramSocket() {
    m_receiveMonitor.notify_all();
    SafeCloseDatagramSocket::CloseForse();
}

void MultiplexingDatagramSocket::Close() {
    SafeCloseDatagramSocket::Close();
}

void MultiplexingDatagramSocket::CloseForse() {
    m_receiveMonitor.notify_all();
    SafeCloseDatagramSocket::CloseForse();
}

CQvtSmartPtr<MultiplexedDatagramSocket> MultiplexingDatagramSocket::GetSocket(
    const CQvtSmartPtr<DatagramPacketFilter>& filter) {
    DatagramPacketFilter* f = filter.get();
    if (f == nullptr) throw std::runtime_error("NULL argument!");
    std::lock_guard<std::mutex> g(m_childrenGuard);
    for (auto& child : m_children) {
        MultiplexedDatagramSocket* c = child.get();
        if (c != nullptr && c->m_filter.get() != nullptr && f->Equals(*c->m_filter)) return child;
    }
    CQvtSmartPtr<MultiplexedDatagramSocket> child =
        NewOwned<MultiplexedDatagramSocket>(ThisPtr<MultiplexingDatagramSocket>(true), filter);
    m_children.push_back(child);
    return child;
}

void MultiplexingDatagramSocket::Close(MultiplexedDatagramSocket* child) {
    CQvtSmartPtr<MultiplexedDatagramSocket> removed;  // released after the guard is left
    std::lock_guard<std::mutex> g(m_childrenGuard);
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        MultiplexedDatagramSocket* c = it->get();
        if (c == child || (c != nullptr && child != nullptr && c->Equals(*child))) {
            removed = *it;
            m_children.erase(it);
            break;
        }
    }
}

void MultiplexingDatagramSocket::Receive(DatagramPacket* packet) {
    Receive(m_receivedPackets, packet);
}

void MultiplexingDatagramSocket::Receive(MultiplexedDatagramSocket* child, DatagramPacket* packet) {
    if (child == nullptr) throw std::runtime_error("NULL argument!");
    Receive(child->m_receivedPackets, packet);
}

size_t MultiplexingDatagramSocket::GetDroppedCount() const {
    std::lock_guard<std::mutex> g(m_receiveLock);
    return m_dropped;
}

void MultiplexingDatagramSocket::Append(PacketList& list, DatagramPacket* packet) {
    if (list.size() >= kMaxQueuedPackets) {
        ++m_dropped;
        return;
    }
    list.push_back(Clone(packet));
}

void MultiplexingDatagramSocket::ReadOnce(PacketList& list, DatagramPacket* packet) {
    SafeCloseDatagramSocket::Receive(packet);
    const std::vector<unsigned char>& d = packet->Data();
    // A zero-length datagram has no first byte to classify; nobody here wants it.
    if (d.empty()) return;
    if ((d[0] & 0xC0) == 0x80) {
        IceLog::Instance().W(s_logger, "RTP or RTPC packet was retrieved.");
        return;
    }
    std::lock_guard<std::mutex> children(m_childrenGuard);
    bool accepted = false;
    for (auto& child : m_children) {
        MultiplexedDatagramSocket* c = child.get();
        if (c == nullptr) continue;
        DatagramPacketFilter* f = c->m_filter.get();
        if (f != nullptr && f->Accept(packet)) {
            accepted = true;
            std::lock_guard<std::mutex> g(m_receiveLock);
            Append(c->m_receivedPackets, packet);
        }
    }
    if (!accepted) {
        std::lock_guard<std::mutex> g(m_receiveLock);
        Append(list, packet);
    }
}

void MultiplexingDatagramSocket::Receive(PacketList& list, DatagramPacket* packet) {
    for (;;) {
        CQvtSmartPtr<DatagramPacket> ready;
        {
            std::unique_lock<std::mutex> g(m_receiveLock);
            while (list.empty() && m_receiving)
                m_receiveMonitor.wait_for(g, std::chrono::milliseconds(600000));
            if (!list.empty()) {
                ready = list.front();
                list.pop_front();
            } else {
                m_receiving = true;
            }
        }
        if (ready.get() != nullptr) {
            MoveInto(ready.get(), packet);
            return;
        }
        try {
            ReadOnce(list, packet);
        } catch (...) {
            {
                std::lock_guard<std::mutex> g(m_receiveLock);
                m_receiving = false;
            }
            m_receiveMonitor.notify_all();
            throw;
        }
        {
            std::lock_guard<std::mutex> g(m_receiveLock);
            m_receiving = false;
        }
        // Every waiting reader re-tests its own list; waking only one could strand a datagram
        // in the list of a reader that was not the one woken.
        m_receiveMonitor.notify_all();
    }
}

CQvtSmartPtr<DatagramPacket> MultiplexingDatagramSocket::Clone(DatagramPacket* packet) {
    packet->Enter();
    CQvtSmartPtr<DatagramPacket> copy = NewOwned<DatagramPacket>(
        packet->Data(), packet->GetOffset(), packet->GetLength(), packet->GetAddress(), packet->GetPort());
    packet->Leave();
    return copy;
}

void MultiplexingDatagramSocket::MoveInto(DatagramPacket* from, DatagramPacket* to) {
    to->Enter();
    to->SetSocketAddress(from->GetSocketAddress());
    to->SetData(from->TakeData());  // the queued copy has no other owner
    to->Leave();
}

MultiplexedDatagramSocket::MultiplexedDatagramSocket(const CQvtSmartPtr<MultiplexingDatagramSocket>& socket,
                                                     const CQvtSmartPtr<DatagramPacketFilter>& filter)
    : DelegatingDatagramSocket(socket), m_filter(filter), m_multiplexingSocket(socket) {
    if (socket.get() == nullptr) throw std::runtime_error("NULL argument!");
}

MultiplexedDatagramSocket::~MultiplexedDatagramSocket() {
    // By identity only: no owning pointer may be made to an object under destruction.
    if (auto* parent = m_multiplexingSocket.get()) parent->Close(this);
}

void MultiplexedDatagramSocket::Receive(DatagramPacket* packet) {
    MultiplexingDatagramSocket* parent = m_multiplexingSocket.get();
    if (parent == nullptr) return DelegatingDatagramSocket::Receive(packet);
    parent->Receive(this, packet);
}

void MultiplexedDatagramSocket::Close() {
    if (auto* parent = m_multiplexingSocket.get()) parent->Close(this);
}

bool MultiplexedDatagramSocket::Equals(const MultiplexedDatagramSocket& other) const {
    DatagramPacketFilter* mine = m_filter.get();
    DatagramPacketFilter* theirs = other.m_filter.get();
    if (mine == nullptr || theirs == nullptr) return false;
    return mine->Equals(*theirs) && DelegatingDatagramSocket::Equals(other);
}
