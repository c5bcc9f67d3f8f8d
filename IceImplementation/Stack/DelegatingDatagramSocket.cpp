/*
 * Forwards socket calls to another socket, the delegate, if one was given, and otherwise carries
 * them out on the descriptor inherited from DatagramSocket. Each forwarding method makes that
 * choice itself by testing Delegate() for null. Transfer, closing and address queries have to take
 * the same route, or a caller would be told about a socket other than the one it uses.
 */
#include "DelegatingDatagramSocket.h"

#include "MultiplexingDatagramSocket.h"

DelegatingDatagramSocket::DelegatingDatagramSocket() = default;

DelegatingDatagramSocket::DelegatingDatagramSocket(const IceSocketAddress& address)
    : DatagramSocket(address) {}

// The base constructor still opens a descriptor of its own, so this can throw as well. The
// forwarded calls leave that descriptor alone, and the base destructor closes it.
DelegatingDatagramSocket::DelegatingDatagramSocket(const CQvtSmartPtr<MultiplexingDatagramSocket>& delegate)
    : m_delegate(delegate) {}

// Sends no Close to the delegate; only the inherited descriptor is closed, by the base destructor.
DelegatingDatagramSocket::~DelegatingDatagramSocket() = default;

MultiplexingDatagramSocket* DelegatingDatagramSocket::Delegate() const {
    return m_delegate.get();
}

void DelegatingDatagramSocket::Close() {
    if (auto* d = Delegate()) return d->Close();
    // The qualified name is needed here and in the methods below: a plain call would dispatch back
    // to this override without end.
    DatagramSocket::Close();
}

void DelegatingDatagramSocket::Disconnect() {
    if (auto* d = Delegate()) return d->Disconnect();
    DatagramSocket::Disconnect();
}

int DelegatingDatagramSocket::Send(DatagramPacket* packet) {
    if (auto* d = Delegate()) return d->Send(packet);
    return DatagramSocket::Send(packet);
}

void DelegatingDatagramSocket::Receive(DatagramPacket* packet) {
    if (auto* d = Delegate()) return d->Receive(packet);
    DatagramSocket::Receive(packet);
}

void DelegatingDatagramSocket::ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) {
    if (auto* d = Delegate()) return d->ReceiveMany(into, most);
    DatagramSocket::ReceiveMany(into, most);
}

uint32_t DelegatingDatagramSocket::GetLocalAddress() const {
    if (auto* d = Delegate()) return d->GetLocalAddress();
    return DatagramSocket::GetLocalAddress();
}

uint16_t DelegatingDatagramSocket::GetLocalPort() const {
    if (auto* d = Delegate()) return d->GetLocalPort();
    return DatagramSocket::GetLocalPort();
}

IceSocketAddress DelegatingDatagramSocket::GetInetAddress() const {
    if (auto* d = Delegate()) return d->GetInetAddress();
    return DatagramSocket::GetInetAddress();
}

IceSocketAddress DelegatingDatagramSocket::GetLocalSocketAddress() const {
    if (auto* d = Delegate()) return d->GetLocalSocketAddress();
    // The base version calls the virtual GetLocalAddress and GetLocalPort, which pass through this
    // class again before they reach the stored address.
    return DatagramSocket::GetLocalSocketAddress();
}

IceSocketAddress DelegatingDatagramSocket::GetRemoteSocketAddress() const {
    if (auto* d = Delegate()) return d->GetRemoteSocketAddress();
    return DatagramSocket::GetRemoteSocketAddress();
}

uint16_t DelegatingDatagramSocket::GetPort() const {
    if (auto* d = Delegate()) return d->GetPort();
    return DatagramSocket::GetPort();
}

int DelegatingDatagramSocket::GetReceiveBufferSize() const {
    if (auto* d = Delegate()) return d->GetReceiveBufferSize();
    return DatagramSocket::GetReceiveBufferSize();
}

bool DelegatingDatagramSocket::IsBound() const {
    if (auto* d = Delegate()) return d->IsBound();
    return DatagramSocket::IsBound();
}

bool DelegatingDatagramSocket::IsClosed() const {
    if (auto* d = Delegate()) return d->IsClosed();
    return DatagramSocket::IsClosed();
}

bool DelegatingDatagramSocket::IsConnected() const {
    if (auto* d = Delegate()) return d->IsConnected();
    return DatagramSocket::IsConnected();
}

bool DelegatingDatagramSocket::WaitReleased(std::chrono::steady_clock::time_point deadline) {
    // Has to follow the route of Close. The inherited descriptor stays open after a forwarded
    // Close, so waiting on it would run to the deadline and return false.
    if (auto* d = Delegate()) return d->WaitReleased(deadline);
    return DatagramSocket::WaitReleased(deadline);
}

bool DelegatingDatagramSocket::Bind(IceSocketAddress& address) {
    if (auto* d = Delegate()) return d->Bind(address);
    return DatagramSocket::Bind(address);
}

void DelegatingDatagramSocket::Connect(IceSocketAddress& address) {
    if (auto* d = Delegate()) return d->Connect(address);
    DatagramSocket::Connect(address);
}

bool DelegatingDatagramSocket::Equals(const DelegatingDatagramSocket& other) const {
    auto* mine = Delegate();
    auto* theirs = other.Delegate();
    // Without delegates on both sides only the own sockets decide.
    if (mine != nullptr && theirs != nullptr) {
        // The same delegate on both sides passes at once; different ones must be equal by their
        // own comparison.
        if (mine != theirs && !mine->Equals(static_cast<const DelegatingDatagramSocket&>(*theirs)))
            return false;
    } else if ((mine == nullptr) != (theirs == nullptr)) {
        return false;
    }
    // The base comparison uses the virtual address getters, so with delegates it sees their
    // addresses, but it compares the inherited handles of the two objects themselves.
    return DatagramSocket::Equals(other);
}
