#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "DatagramPacket.h"
#include "DatagramPacketFilter.h"
#include "SafeCloseDatagramSocket.h"

class MultiplexedDatagramSocket;

// One bound port shared by several readers: one thread at a time reads the system socket (a
// burst at a time), drops RTP/RTCP, and hands each other datagram to every child whose filter
// wants it (or to the reader itself when no child does).
class MultiplexingDatagramSocket : public SafeCloseDatagramSocket {
  public:
    using PacketList = std::deque<ReceivedDatagram>;

    static const std::string s_logger;
    // Datagrams waiting for a reader that is slow or gone are dropped beyond this many, so that
    // a flood cannot grow a list without end.
    static constexpr size_t kMaxQueuedPackets = 512;

    MultiplexingDatagramSocket();
    explicit MultiplexingDatagramSocket(const IceSocketAddress& address);
    ~MultiplexingDatagramSocket() override;

    void Close() override;
    void Receive(DatagramPacket* packet) override;
    void ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) override;

    virtual void Close(MultiplexedDatagramSocket* child);
    virtual void CloseForse();
    virtual CQvtSmartPtr<MultiplexedDatagramSocket> GetSocket(
        const CQvtSmartPtr<DatagramPacketFilter>& filter);
    virtual void Receive(MultiplexedDatagramSocket* child, DatagramPacket* packet);
    virtual void Receive(PacketList& list, DatagramPacket* packet);
    virtual void ReceiveMany(MultiplexedDatagramSocket* child, std::vector<ReceivedDatagram>& into,
                             size_t most);
    // Moves up to `most` datagrams of `list` into `into`, reading the system socket for every
    // reader while `list` is empty.
    virtual void ReceiveMany(PacketList& list, std::vector<ReceivedDatagram>& into, size_t most);

    // Datagrams dropped because a list was full.
    size_t GetDroppedCount() const;

  private:
    // Hands each datagram of `burst` to its readers' lists (children and receive locks held);
    // answers how many were RTP or RTCP, which nobody here wants.
    size_t Distribute(std::vector<ReceivedDatagram>& burst, PacketList& own);
    void Append(PacketList& list, ReceivedDatagram&& datagram);  // receive lock held

    bool m_receiving = false;
    PacketList m_receivedPackets;
    mutable std::mutex m_receiveLock;  // guards m_receiving and every received list
    std::condition_variable m_receiveMonitor;
    std::vector<CQvtSmartPtr<MultiplexedDatagramSocket>> m_children;
    DatagramPacket m_probe{uint16_t(0)};  // shown to the filters; guarded by both locks
    std::mutex m_childrenGuard;
    size_t m_dropped = 0;
};

// A reader of a multiplexing socket that sees only what its filter accepts.
class MultiplexedDatagramSocket : public DelegatingDatagramSocket {
  public:
    MultiplexedDatagramSocket(const CQvtSmartPtr<MultiplexingDatagramSocket>& socket,
                              const CQvtSmartPtr<DatagramPacketFilter>& filter);
    ~MultiplexedDatagramSocket() override;

    void Close() override;
    void Receive(DatagramPacket* packet) override;
    void ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) override;

    virtual CQvtSmartPtr<DatagramPacketFilter> GetFilter() const { return m_filter; }
    virtual bool Equals(const MultiplexedDatagramSocket& other) const;
    using DelegatingDatagramSocket::Equals;

  private:
    friend class MultiplexingDatagramSocket;

    CQvtSmartPtr<DatagramPacketFilter> m_filter;
    CQvtSmartPtr<MultiplexingDatagramSocket> m_multiplexingSocket;
    MultiplexingDatagramSocket::PacketList m_receivedPackets;  // guarded by the parent's lock
};
