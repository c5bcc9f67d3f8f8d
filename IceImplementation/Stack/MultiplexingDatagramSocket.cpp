/*
 * Lets several readers share one system socket without a thread of its own. A reader whose list is
 * empty becomes the one that reads the system socket, sorts the burst into the lists of all
 * readers, and then looks at its own list again; the others wait on m_receiveMonitor meanwhile.
 * m_receiving marks that somebody is reading. A MultiplexedDatagramSocket is one such reader, with
 * its own filter and list, and passes its receive calls to the parent, which does the work for
 * both.
 */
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

// Equal filters share one child: a second call with an equal filter returns the existing socket,
// so both callers draw from the same list. Search and insertion happen under one lock, so two
// threads cannot both create a child for the same filter.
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

// Only takes the child off the list, so that Distribute no longer offers it datagrams. The system
// socket stays open for the other readers.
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

void MultiplexingDatagramSocket::ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) {
    ReceiveMany(m_receivedPackets, into, most);
}

void MultiplexingDatagramSocket::Receive(MultiplexedDatagramSocket* child, DatagramPacket* packet) {
    if (child == nullptr) throw std::runtime_error("NULL argument!");
    Receive(child->m_receivedPackets, packet);
}

void MultiplexingDatagramSocket::ReceiveMany(MultiplexedDatagramSocket* child,
                                             std::vector<ReceivedDatagram>& into, size_t most) {
    if (child == nullptr) throw std::runtime_error("NULL argument!");
    ReceiveMany(child->m_receivedPackets, into, most);
}

size_t MultiplexingDatagramSocket::GetDroppedCount() const {
    std::lock_guard<std::mutex> g(m_receiveLock);
    return m_dropped;
}

// When the list is full the new datagram is the one lost; the 512 already waiting keep their place
// and order.
void MultiplexingDatagramSocket::Append(PacketList& list, ReceivedDatagram&& datagram) {
    if (list.size() >= kMaxQueuedPackets) {
        ++m_dropped;
        return;
    }
    list.push_back(std::move(datagram));
}

// `own` is the list of the reader that did the system read; it gets what no filter accepts. The
// children lock keeps each child registered while pointers to its list are held in `wanting`.
size_t MultiplexingDatagramSocket::Distribute(std::vector<ReceivedDatagram>& burst, PacketList& own) {
    std::vector<PacketList*> wanting;
    size_t dropped = 0;
    for (ReceivedDatagram& d : burst) {
        // A zero-length datagram has no first byte to classify; nobody here wants it.
        if (d.bytes.empty()) continue;
        // RTP and RTCP carry version 2 in the top two bits, so their first byte lies in 0x80 to
        // 0xBF. 0x80 & 0xC0 is 0x80 and is dropped; a STUN message starting with 0x01 gives 0x00
        // and goes on to the filters. These are counted apart from m_dropped, which is for full
        // lists.
        if ((d.bytes[0] & 0xC0) == 0x80) {
            ++dropped;
            continue;
        }
        // The filters look at a packet: lend it the datagram for the while.
        m_probe.SetSocketAddress(d.from);
        m_probe.SetData(std::move(d.bytes));
        wanting.clear();
        for (auto& child : m_children) {
            MultiplexedDatagramSocket* c = child.get();
            DatagramPacketFilter* f = c != nullptr ? c->m_filter.get() : nullptr;
            if (f != nullptr && f->Accept(&m_probe)) wanting.push_back(&c->m_receivedPackets);
        }
        // The bytes go back into the datagram before it is copied or moved to the lists; until
        // then they belong to the probe.
        d.bytes = m_probe.TakeData();
        if (wanting.empty()) wanting.push_back(&own);
        // Copies for all but the last reader, who gets the datagram itself.
        for (size_t i = 0; i + 1 < wanting.size(); ++i) Append(*wanting[i], ReceivedDatagram(d));
        Append(*wanting.back(), std::move(d));
    }
    // Lets go of the last sender's address, which the probe would otherwise hold until the next
    // burst.
    m_probe.SetSocketAddress(CQvtSmartPtr<TransportAddress>());
    return dropped;
}

// Returns only with at least one datagram, or by an exception, unless `most` is 0. Datagrams
// already queued are handed out before anything new is read. After its own read the reader starts
// over, since the whole burst may have gone to others.
void MultiplexingDatagramSocket::ReceiveMany(PacketList& list, std::vector<ReceivedDatagram>& into,
                                             size_t most) {
    if (most == 0) return;
    std::vector<ReceivedDatagram> burst;
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_receiveLock);
            // Waits only while somebody else is reading. When that reader is done and this list is
            // still empty, the loop ends and this thread takes over the reading.
            while (list.empty() && m_receiving)
                m_receiveMonitor.wait_for(g, std::chrono::milliseconds(600000));
            if (!list.empty()) {
                for (size_t n = 0; n < most && !list.empty(); ++n) {
                    into.push_back(std::move(list.front()));
                    list.pop_front();
                }
                return;
            }
            // Set under the same lock as the test above, so two threads cannot both become the
            // reader. The read itself runs without the lock, which lets others empty their lists
            // while it blocks.
            m_receiving = true;
        }
        burst.clear();
        try {
            SafeCloseDatagramSocket::ReceiveMany(burst, kBurst);
        } catch (...) {
            {
                // Without this reset the other readers would go on waiting for a thread that has
                // left. Once woken, one of them takes over the read.
                std::lock_guard<std::mutex> g(m_receiveLock);
                m_receiving = false;
            }
            m_receiveMonitor.notify_all();
            throw;
        }
        size_t media;
        {
            // The children lock comes first, then the receive lock; code that needs both must keep
            // this order or risk a deadlock.
            std::lock_guard<std::mutex> children(m_childrenGuard);
            std::lock_guard<std::mutex> g(m_receiveLock);
            media = Distribute(burst, list);
            m_receiving = false;
        }
        // Every waiting reader re-tests its own list; waking only one could strand a datagram
        // in the list of a reader that was not the one woken.
        m_receiveMonitor.notify_all();
        // Logged after both locks are left, so that logging does not hold up the other readers.
        for (; media > 0; --media) IceLog::Instance().W(s_logger, "RTP or RTPC packet was retrieved.");
    }
}

void MultiplexingDatagramSocket::Receive(PacketList& list, DatagramPacket* packet) {
    std::vector<ReceivedDatagram> one;
    // Asking for one either yields exactly one or throws, so front() below is valid.
    ReceiveMany(list, one, 1);
    // Address and data are set within one Enter/Leave pair, so that they change together for
    // whoever uses the same pair.
    packet->Enter();
    packet->SetSocketAddress(one.front().from);
    packet->SetData(std::move(one.front().bytes));
    packet->Leave();
}

// The parent is kept twice: in the base, which forwards the ordinary socket calls to it, and here,
// for receiving and unregistering.
MultiplexedDatagramSocket::MultiplexedDatagramSocket(const CQvtSmartPtr<MultiplexingDatagramSocket>& socket,
                                                     const CQvtSmartPtr<DatagramPacketFilter>& filter)
    : DelegatingDatagramSocket(socket), m_filter(filter), m_multiplexingSocket(socket) {
    if (socket.get() == nullptr) throw std::runtime_error("NULL argument!");
}

MultiplexedDatagramSocket::~MultiplexedDatagramSocket() {
    // By identity only: no owning pointer may be made to an object under destruction.
    if (auto* parent = m_multiplexingSocket.get()) parent->Close(this);
}

// Goes through the parent with `this`, so that this child's list is read; the base version knows
// nothing of that list.
void MultiplexedDatagramSocket::Receive(DatagramPacket* packet) {
    MultiplexingDatagramSocket* parent = m_multiplexingSocket.get();
    if (parent == nullptr) return DelegatingDatagramSocket::Receive(packet);
    parent->Receive(this, packet);
}

void MultiplexedDatagramSocket::ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) {
    MultiplexingDatagramSocket* parent = m_multiplexingSocket.get();
    if (parent == nullptr) return DelegatingDatagramSocket::ReceiveMany(into, most);
    parent->ReceiveMany(this, into, most);
}

// Unregisters this reader only; the shared socket is not closed, unlike with an ordinary socket.
void MultiplexedDatagramSocket::Close() {
    if (auto* parent = m_multiplexingSocket.get()) parent->Close(this);
}

// Needs a filter on both sides: two sockets without one are not equal. Equal filters alone do not
// suffice either, as the base comparison must also agree.
bool MultiplexedDatagramSocket::Equals(const MultiplexedDatagramSocket& other) const {
    DatagramPacketFilter* mine = m_filter.get();
    DatagramPacketFilter* theirs = other.m_filter.get();
    if (mine == nullptr || theirs == nullptr) return false;
    return mine->Equals(*theirs) && DelegatingDatagramSocket::Equals(other);
}
