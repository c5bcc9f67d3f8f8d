/*
 * Wraps one UDP/IPv4 descriptor so that threads can send and receive while another one closes it.
 * Socket I/O borrows the descriptor through HandleUse, which counts the users; Close swaps the
 * handle for -1, wakes blocked readers and closes the descriptor at once or leaves that to the
 * last borrower. m_handleLock guards this hand-over, while m_addressLock separately guards the
 * stored local and remote addresses. Send stores the destination and goes on to SendData; both
 * receive paths share the rules for close marks and retries. Failed calls surface as
 * CNetworkException with an errno value.
 */
#include "DatagramSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "DatagramPacket.h"
#include "IceLog.h"

const std::string DatagramSocket::s_logger = "DatagramSocket";

namespace {
// The UDP length field has 16 bits, so no IPv4 datagram is larger than this.
constexpr int kReceiveBufferSize = 65535;
constexpr int kSendAttempts = 5;

// Only the port changes byte order, the address is copied as it stands and so must already be in
// network order. Port 5060 (0x13C4) is stored as the bytes 13 C4.
sockaddr_in ToSockaddr(const IceSocketAddress& a) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(a.GetPort());
    s.sin_addr.s_addr = a.GetAddress();
    return s;
}
}  // namespace

DatagramSocket::DatagramSocket() {
    OpenHandle();
}

DatagramSocket::DatagramSocket(const IceSocketAddress& address) {
    OpenHandle();
    // A destructor does not run for an object whose constructor throws, so a failed Bind has to
    // give the descriptor back here.
    try {
        Bind(address);
    } catch (...) {
        // The harvester retries over many ports; leave no descriptor behind for each refusal.
        int h = m_handle.exchange(-1);
        if (h >= 0) ::close(h);
        throw;
    }
}

DatagramSocket::~DatagramSocket() {
    DatagramSocket::Close();
}

void DatagramSocket::OpenHandle() {
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the descriptor, and
    // with it the port.
    int h = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (h < 0) throw CNetworkException("socket", errno);
    m_handle.store(h);
}

std::string DatagramSocket::ToString() const {
    if (m_handle.load() >= 0) return "DatagramSocket@" + GetLocalSocketAddress().ToString();
    return "DatagramSocket@closed";
}

bool DatagramSocket::Bind(const IceSocketAddress& address) {
    // A bound socket reports success without looking at the address, even if it differs from the
    // first one.
    if (m_bound.load()) return true;
    HandleUse use(this, "bind");
    int h = use.handle;
    sockaddr_in local = ToSockaddr(address);
    {
        std::lock_guard<std::mutex> g(m_addressLock);
        m_local = local;
    }
    if (::bind(h, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Saved at once, since later calls may overwrite errno before the exception is built.
        int err = errno;
        std::lock_guard<std::mutex> g(m_addressLock);
        m_local = sockaddr_in{};
        throw CNetworkException("bind", err);
    }
    // After the bind on purpose: set before, it would let a second socket share a port that the
    // harvester expects to see refused with EADDRINUSE.
    int one = 1;
    (void)::setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    m_bound.store(true);
    return true;
}

void DatagramSocket::Connect(const IceSocketAddress& address) {
    sockaddr_in remote = ToSockaddr(address);
    {
        std::lock_guard<std::mutex> g(m_addressLock);
        m_remote = remote;
    }
    HandleUse use(this, "connect");
    if (::connect(use.handle, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        throw CNetworkException("connect", errno);
    m_notConnected.store(false);
    // Connecting an unbound UDP socket makes the system choose a local port, so the socket counts
    // as bound from here on.
    m_bound.store(true);
}

void DatagramSocket::Disconnect() {
    // Must come before the lock: for an open socket the log text in Close reads the local address,
    // which takes the same non-recursive mutex.
    Close();
    std::lock_guard<std::mutex> g(m_addressLock);
    m_remote = sockaddr_in{};
    m_local = sockaddr_in{};
}

int DatagramSocket::AcquireHandle(const char* call) {
    // Check and count happen under the lock that Close holds for its swap. A borrower is therefore
    // either counted before the close, which then waits for it, or finds -1 and throws EBADF.
    std::lock_guard<std::mutex> g(m_handleLock);
    int h = m_handle.load();
    if (h < 0) throw CNetworkException(call, EBADF);
    ++m_handleUsers;
    return h;
}

void DatagramSocket::ReleaseHandle() {
    std::lock_guard<std::mutex> g(m_handleLock);
    // If Close came while two calls were running, the first release takes the count from 2 to 1
    // and does nothing; the second reaches 0 and closes the descriptor.
    if (--m_handleUsers == 0 && m_closePending >= 0) {
        // Closed under the lock, so that WaitReleased never reports a port that is still held.
        ::close(m_closePending);
        m_closePending = -1;
        m_released.notify_all();
    }
}

void DatagramSocket::Close() {
    IceLog::Instance().D(s_logger, "Try to close socket: " + ToString());
    // Set before the shutdown below, so that a reader woken by it already sees the flag in
    // IsCloseMark.
    m_shutDown.store(true);
    int h = -1;
    {
        std::lock_guard<std::mutex> g(m_handleLock);
        // A repeated Close gets -1 from the swap and leaves descriptor and pending close alone, so
        // nothing is closed twice.
        h = m_handle.exchange(-1);
        if (h >= 0) {
            // shutdown first: it is what wakes a thread blocked in recvfrom on this socket.
            ::shutdown(h, SHUT_RDWR);
            if (m_handleUsers == 0) {
                ::close(h);
                m_released.notify_all();
            } else {
                m_closePending = h;
            }
        }
    }
    if (h >= 0) IceLog::Instance().D(s_logger, "Socket closed" + ToString());
    m_notConnected.store(true);
    m_bound.store(false);
}

bool DatagramSocket::WaitReleased(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> g(m_handleLock);
    // The first condition means that Close has run, the second that no borrower still keeps the
    // descriptor open. If both hold already, this returns true without waiting.
    return m_released.wait_until(g, deadline, [this] { return m_handle.load() < 0 && m_closePending < 0; });
}

int DatagramSocket::Send(DatagramPacket* packet) {
    if (packet == nullptr) throw CNetworkException("send", EINVAL);
    {
        std::lock_guard<std::mutex> g(m_addressLock);
        // Each send replaces the stored remote address, so GetRemoteSocketAddress and GetPort then
        // report the latest destination.
        m_remote = sockaddr_in{};
        m_remote.sin_family = AF_INET;
        m_remote.sin_port = htons(packet->GetPort());
        m_remote.sin_addr.s_addr = packet->GetAddress();
    }
    const std::vector<unsigned char>& data = packet->Data();
    return SendData(data.data(), packet->GetLength());
}

int DatagramSocket::SendData(const std::vector<unsigned char>& data, int32_t length) {
    // The sign is tested first, because a negative length cast to size_t would become a huge
    // number.
    if (length < 0 || static_cast<size_t>(length) > data.size()) throw CNetworkException("send", EINVAL);
    return SendData(data.data(), length);
}

int DatagramSocket::SendData(const unsigned char* data, int32_t length) {
    sockaddr_in remote;
    {
        // Works on a copy, so the address lock is not held while waiting for the socket or
        // sending.
        std::lock_guard<std::mutex> g(m_addressLock);
        remote = m_remote;
    }
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        // Borrowed anew for each attempt: a Close between two attempts ends the send with EBADF.
        HandleUse use(this, "send");
        int h = use.handle;
        pollfd pfd{h, POLLOUT, 0};
        // 500,000 ns are half a millisecond, so five attempts without room in the send buffer give
        // up after about 2.5 ms. An interrupted wait uses up an attempt too.
        timespec wait{0, 500 * 1000};
        int r = ::ppoll(&pfd, 1, &wait, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw CNetworkException("poll", errno);
        }
        if (r == 0) continue;
        if (pfd.revents & POLLNVAL) throw CNetworkException("send", EBADF);
        ssize_t n = ::sendto(h, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&remote),
                             sizeof remote);
        if (n < 0) throw CNetworkException("sendto", errno);
        return static_cast<int>(n);
    }
    // Silently dropping the datagram would look like a lost packet to every caller above.
    throw CNetworkException("send", EAGAIN);
}

// An empty datagram is legal in UDP: with an IPv4 sender and no Close begun, 0 bytes are passed on
// as data.
bool DatagramSocket::IsCloseMark(size_t n, socklen_t senderLength, const sockaddr_in& sender) const {
    // shutdown() wakes a blocked read with 0 bytes and no sender: that is a close, not a datagram.
    return n == 0 && (senderLength == 0 || sender.sin_family != AF_INET || m_shutDown.load());
}

void DatagramSocket::RetryOrThrow(int err, const char* call) {
    if (err == EINTR) return;
    if (err == ECONNRESET) {
        // The refusal of an earlier send, not a fault of this socket.
        std::lock_guard<std::mutex> g(m_addressLock);
        // Clearing the address limits how often a refusal is skipped: a second one with no send or
        // connect in between finds 0 here and is thrown.
        if (m_remote.sin_addr.s_addr != 0) {
            m_remote = sockaddr_in{};
            return;
        }
    }
    throw CNetworkException(call, err);
}

int DatagramSocket::ReceiveData(unsigned char* buffer, int32_t size, IceSocketAddress& from) {
    for (;;) {
        HandleUse use(this, "recvfrom");
        int h = use.handle;
        // Zeroed so that a read without a sender leaves sin_family different from AF_INET, which
        // IsCloseMark relies on.
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        ssize_t n =
            ::recvfrom(h, buffer, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (n >= 0) {
            // The throw releases the borrowed handle on its way out, which lets a pending close
            // finish.
            if (IsCloseMark(static_cast<size_t>(n), len, sender)) throw CNetworkException("recvfrom", EBADF);
            from = IceSocketAddress(sender.sin_addr.s_addr, ntohs(sender.sin_port));
            return static_cast<int>(n);
        }
        RetryOrThrow(errno, "recvfrom");
    }
}

void DatagramSocket::Receive(DatagramPacket* packet) {
    if (packet == nullptr) throw CNetworkException("recvfrom", EINVAL);
    // Read into a buffer kept by the thread for any datagram size, then keep only the
    // datagram: no buffer of the largest size is cleared or held per datagram.
    thread_local std::vector<unsigned char> scratch(kReceiveBufferSize);
    IceSocketAddress from;
    // Throws before the packet is touched, so a failed receive leaves its old bytes and address in
    // place.
    const int n = ReceiveData(scratch.data(), kReceiveBufferSize, from);
    packet->SetData(std::vector<unsigned char>(scratch.begin(), scratch.begin() + n));
    packet->SetSocketAddress(
        NewOwned<TransportAddress>(from.GetAddress(), from.GetPort(), Transport(Transport::UDP)));
}

void DatagramSocket::ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) {
    // The slot arrays below have kBurst entries; a larger request would run past them.
    most = std::min(most, kBurst);
    // Without this, a request for 0 would append nothing and be taken for a closed socket at the
    // end.
    if (most == 0) return;
    // One buffer of the largest datagram per slot, kept by the thread and never cleared: only the
    // pages a datagram is written to are ever backed, and nothing is cut short.
    struct Slots {
        std::unique_ptr<unsigned char[]> buffers{new unsigned char[kBurst * kReceiveBufferSize]};
        iovec vectors[kBurst];
        sockaddr_in senders[kBurst];
        mmsghdr headers[kBurst];
    };
    // Each reading thread reserves 16 * 65535 = 1,048,560 bytes for its buffers until it ends.
    thread_local Slots slots;
    for (;;) {
        // Refilled for every try, because recvmmsg writes its results, such as the sender's
        // length, into the same headers.
        for (size_t i = 0; i < most; ++i) {
            slots.vectors[i] = {slots.buffers.get() + i * kReceiveBufferSize, kReceiveBufferSize};
            slots.senders[i] = sockaddr_in{};
            slots.headers[i] = mmsghdr{};
            slots.headers[i].msg_hdr.msg_name = &slots.senders[i];
            slots.headers[i].msg_hdr.msg_namelen = sizeof slots.senders[i];
            slots.headers[i].msg_hdr.msg_iov = &slots.vectors[i];
            slots.headers[i].msg_hdr.msg_iovlen = 1;
        }
        HandleUse use(this, "recvfrom");
        // Blocks for the first datagram only; the rest are what is already there.
        int n = ::recvmmsg(use.handle, slots.headers, static_cast<unsigned>(most), MSG_WAITFORONE, nullptr);
        if (n < 0) {
            RetryOrThrow(errno, "recvfrom");
            continue;
        }
        // The caller's vector may already hold datagrams; this marks where the present burst
        // begins.
        const size_t before = into.size();
        for (int i = 0; i < n; ++i) {
            const mmsghdr& h = slots.headers[i];
            const sockaddr_in& sender = slots.senders[i];
            // Nothing from the mark onwards is taken. If it is in the first slot, nothing was
            // appended and the size check below throws.
            if (IsCloseMark(h.msg_len, h.msg_hdr.msg_namelen, sender)) break;
            const unsigned char* data = slots.buffers.get() + static_cast<size_t>(i) * kReceiveBufferSize;
            ReceivedDatagram d{std::vector<unsigned char>(data, data + h.msg_len), {}};
            const uint16_t port = ntohs(sender.sin_port);
            // Only the datagram just before is compared, and only within this burst. Senders A, A,
            // B, A give three address objects: the first two share one, the last A gets a new one.
            if (into.size() > before && into.back().from->GetAddress() == sender.sin_addr.s_addr &&
                into.back().from->GetPort() == port)
                d.from = into.back().from;
            else
                d.from = MakeQvtSmartPtr<TransportAddress>(sender.sin_addr.s_addr, port,
                                                           Transport(Transport::UDP));
            into.push_back(std::move(d));
        }
        // A close behind datagrams is seen again by the next read, which finds the handle gone.
        if (into.size() == before) throw CNetworkException("recvfrom", EBADF);
        return;
    }
}

uint32_t DatagramSocket::GetLocalAddress() const {
    std::lock_guard<std::mutex> g(m_addressLock);
    return m_local.sin_addr.s_addr;
}

uint16_t DatagramSocket::GetLocalPort() const {
    std::lock_guard<std::mutex> g(m_addressLock);
    return ntohs(m_local.sin_port);
}

IceSocketAddress DatagramSocket::GetLocalSocketAddress() const {
    return IceSocketAddress(GetLocalAddress(), GetLocalPort());
}

IceSocketAddress DatagramSocket::GetRemoteSocketAddress() const {
    // One lock for both parts, so that the pair cannot mix the destinations of two sends.
    std::lock_guard<std::mutex> g(m_addressLock);
    return IceSocketAddress(m_remote.sin_addr.s_addr, ntohs(m_remote.sin_port));
}

IceSocketAddress DatagramSocket::GetInetAddress() const {
    return GetRemoteSocketAddress();
}

uint16_t DatagramSocket::GetPort() const {
    std::lock_guard<std::mutex> g(m_addressLock);
    return ntohs(m_remote.sin_port);
}

// The largest datagram one read can take, not the size of the system's receive queue.
int DatagramSocket::GetReceiveBufferSize() const {
    return kReceiveBufferSize;
}
bool DatagramSocket::IsBound() const {
    return m_bound.load();
}
bool DatagramSocket::IsClosed() const {
    return m_notConnected.load();
}
bool DatagramSocket::IsConnected() const {
    return !m_notConnected.load();
}

bool DatagramSocket::Equals(const DatagramSocket& other) const {
    if (&other == this) return true;
    IceSocketAddress r1 = GetRemoteSocketAddress(), r2 = other.GetRemoteSocketAddress();
    IceSocketAddress l1 = GetLocalSocketAddress(), l2 = other.GetLocalSocketAddress();
    // Open sockets have different descriptor numbers, so two distinct objects can match only when
    // both are closed (-1) and their addresses agree.
    return m_handle.load() == other.m_handle.load() && r1.GetAddress() == r2.GetAddress() &&
           r1.GetPort() == r2.GetPort() && l1.GetAddress() == l2.GetAddress() && l1.GetPort() == l2.GetPort();
}

bool DatagramSocket::WaitForData(int32_t ms) {
    // Held during the whole wait, so a Close from another thread leaves the descriptor open until
    // poll returns.
    HandleUse use(this, "poll");
    pollfd pfd{use.handle, POLLIN, 0};
    // A negative ms waits without limit, 0 only looks at the present state.
    int r = ::poll(&pfd, 1, ms);
    std::printf("select returned: %d\n", r);
    if (r < 0) throw CNetworkException("poll", errno);
    // poll also counts a socket that has nothing but an error to report, hence the separate test
    // for POLLIN.
    bool readable = r > 0 && (pfd.revents & POLLIN);
    std::printf("DatagramSocket::WaitForData will return: %d\n", readable ? 1 : 0);
    return readable;
}
