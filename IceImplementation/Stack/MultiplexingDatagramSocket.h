#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "CQvtSmartPtr.h"
#include "DatagramPacketFilter.h"
#include "SafeCloseDatagramSocket.h"

class MultiplexedDatagramSocket;

// One bound port shared by several readers: one thread at a time reads the system socket,
// drops RTP/RTCP, and hands a copy of each other datagram to every child whose filter wants it
// (or to the reader itself when no child does).
class MultiplexingDatagramSocket : public SafeCloseDatagramSocket {
  public:
    using PacketList = std::deque<CQvtSmartPtr<DatagramPacket>>;

    static const std::string s_logger;
    // Datagrams waiting for a reader that is slow or gone are dropped beyond this many, so that
    // a flood cannot grow a list without end.
    static constexpr size_t kMaxQueuedPackets = 512;

    MultiplexingDatagramSocket();
    explicit MultiplexingDatagramSocket(const IceSocketAddress& address);
    ~MultiplexingDatagramSocket() override;

    void Close() override;
    void Receive(DatagramPacket* packet) override;

    virtual void Close(MultiplexedDatagramSocket* child);
    virtual void CloseForse();
    virtual CQvtSmartPtr<MultiplexedDatagramSocket> GetSocket(
        const CQvtSmartPtr<DatagramPacketFilter>& filter);
    virtual void Receive(MultiplexedDatagramSocket* child, DatagramPacket* packet);
    virtual void Receive(PacketList& list, DatagramPacket* packet);

    static CQvtSmartPtr<DatagramPacket> Clone(DatagramPacket* packet);
    // Gives `to` the sender and the bytes of `from`, which is left empty.
    static void MoveInto(DatagramPacket* from, DatagramPacket* to);

    // Datagrams dropped because a list was full.
    size_t GetDroppedCount() const;

  private:
    void Append(PacketList& list, DatagramPacket* packet);  // receive lock held
    void ReadOnce(PacketList& list, DatagramPacket* packet);

    bool m_receiving = false;
    PacketList m_receivedPackets;
    mutable std::mutex m_receiveLock;  // guards m_receiving and every received list
    std::condition_variable m_receiveMonitor;
    std::vector<CQvtSmartPtr<MultiplexedDatagramSocket>> m_children;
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

    virtual CQvtSmartPtr<DatagramPacketFilter> GetFilter() const { return m_filter; }
    virtual bool Equals(const MultiplexedDatagramSocket& other) const;
    using DelegatingDatagramSocket::Equals;

  private:
    friend class MultiplexingDatagramSocket;

    CQvtSmartPtr<DatagramPacketFilter> m_filter;
    CQvtSmartPtr<MultiplexingDatagramSocket> m_multiplexingSocket;
    MultiplexingDatagramSocket::PacketList m_receivedPackets;  // guarded by the parent's lock
};
