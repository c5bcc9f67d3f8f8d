/*
 * Receives datagrams from one socket on its own thread and queues them as raw messages, and sends
 * messages through the same socket. Start sets the running flag and launches Run, which rereads
 * the flag under m_lock around each receive; Stop clears it and drops the socket. A receive error
 * is reported to the error handler and ends the loop. Each connector also holds a ticket in an
 * optional shared tally, through which others can wait for connectors to be destroyed.
 */
#include "Connector.h"

#include <stdexcept>

#include "DatagramPacket.h"
#include "IceLog.h"

const std::string Connector::s_logger = "Connector";

// A null tally is allowed and means that this connector is not counted.
ConnectorTally::Ticket::Ticket(std::shared_ptr<ConnectorTally> tally) : m_tally(std::move(tally)) {
    if (!m_tally) return;
    std::lock_guard<std::mutex> g(m_tally->m_lock);
    ++m_tally->m_live;
}

ConnectorTally::Ticket::~Ticket() {
    if (!m_tally) return;
    // The lock is left at the end of the body, before the member m_tally lets go of the tally, so
    // the mutex outlives its unlocking.
    std::lock_guard<std::mutex> g(m_tally->m_lock);
    --m_tally->m_live;
    m_tally->m_changed.notify_all();
}

// The tally whose connector runs on this thread, set by Run; null on other threads.
thread_local const ConnectorTally* ConnectorTally::t_current = nullptr;

bool ConnectorTally::WaitUntilAtMost(size_t count, std::chrono::milliseconds limit) {
    // A connector's own thread cannot wait for its own connector to go, as that one is still
    // running this call. Asked there for at most 0, it waits until m_live is 1 or less.
    if (t_current == this) ++count;
    std::unique_lock<std::mutex> g(m_lock);
    // Returns false if the limit passes with too many still alive; wake-ups that do not satisfy
    // the count just wait on.
    return m_changed.wait_for(g, limit, [&] { return m_live <= count; });
}

size_t ConnectorTally::Live() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_live;
}

Connector::Connector(const CQvtSmartPtr<DatagramSocket>& socket, const CQvtSmartPtr<MessageQueue>& queue,
                     const CQvtSmartPtr<ErrorHandler>& handler, std::shared_ptr<ConnectorTally> tally)
    : Thread("Connector"),
      m_ticket(std::move(tally)),
      m_messageQueue(queue),
      m_socket(socket),
      m_errorHandler(handler) {
    DatagramSocket* s = socket.get();
    // Read once here, so the address can still be reported after Stop has let go of the socket.
    // Without a socket it is address 0, port 0.
    m_listenAddress = NewOwned<TransportAddress>(s ? s->GetLocalAddress() : 0, s ? s->GetLocalPort() : 0,
                                                 Transport(Transport::UDP));
}

Connector::~Connector() {
    Stop();
}

void Connector::Start() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Has to be set before the thread starts, since Run leaves its loop as soon as it sees
        // false.
        m_running = true;
    }
    SetDaemon(true);
    Thread::Start();
}

// Neither closes the socket nor waits for the thread. Run holds its own reference during a receive
// and notices the stop at its next check. May be called repeatedly.
void Connector::Stop() {
    CQvtSmartPtr<DatagramSocket> released;  // let go after the lock
    std::lock_guard<std::mutex> g(m_lock);
    m_running = false;
    released = m_socket;
    m_socket = CQvtSmartPtr<DatagramSocket>();
}

CQvtSmartPtr<DatagramSocket> Connector::GetSocket() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_socket;
}

void Connector::SendMessage(const std::vector<unsigned char>& bytes,
                            const CQvtSmartPtr<TransportAddress>& address) {
    TransportAddress* to = address.get();
    // A missing address is reported with the same error as a closed socket.
    if (to == nullptr) throw std::runtime_error("Socket was closed");
    DatagramPacket packet(bytes, 0, static_cast<uint16_t>(bytes.size()), to->GetAddress(), to->GetPort());
    // Held over the send: Send writes the socket's remote address first.
    std::lock_guard<std::mutex> g(m_lock);
    // Checked under the lock that Stop takes too, so a stop waits for a running send and later
    // sends throw.
    DatagramSocket* s = m_socket.get();
    if (s == nullptr || !m_running) throw std::runtime_error("Socket was closed");
    s->Send(&packet);
}

std::string Connector::ToString() const {
    std::lock_guard<std::mutex> g(m_lock);
    TransportAddress* a = m_listenAddress.get();
    return "Qvt.Connector@" + (a ? a->ToString() : std::string()) + " status: " + (m_running ? "" : "not") +
           " running";
}

// Each pass takes the socket under the lock, receives a burst without it, and queues what is left
// after filtering. Exceptions are handled inside the loop, which then ends at the next check of
// m_running.
void Connector::Run() {
    ConnectorTally::t_current = m_ticket.m_tally.get();
    // Both vectors live outside the loop so that their storage is reused from burst to burst.
    std::vector<ReceivedDatagram> burst;
    std::vector<CQvtSmartPtr<RawMessage>> messages;
    for (;;) {
        try {
            CQvtSmartPtr<DatagramSocket> socket;
            {
                std::lock_guard<std::mutex> g(m_lock);
                if (!m_running) break;
                // A reference of its own keeps the socket object available during the receive even
                // if Stop drops the member meanwhile.
                socket = m_socket;
            }
            DatagramSocket* s = socket.get();
            if (s == nullptr) break;
            burst.clear();
            s->ReceiveMany(burst, DatagramSocket::kBurst);
            {
                std::lock_guard<std::mutex> g(m_lock);
                // A stop during the receive discards the burst just read.
                if (!m_running) break;
            }
            messages.clear();
            for (ReceivedDatagram& d : burst) {
                IceLog::Instance().V(s_logger, "received datagram");
                // Must precede the look at the first byte below.
                if (d.bytes.empty()) continue;
                // The top two bits of the first byte tell the protocols apart: RTP version 2 has
                // 10, STUN has 00. So 0x90 & 0xC0 = 0x80 is dropped, while 0x01 & 0xC0 = 0 goes
                // on.
                if ((d.bytes[0] & 0xC0) == 0x80) {
                    IceLog::Instance().W(s_logger, "RTP or RTPC packet was retrieved");
                    continue;
                }
                // Read before the bytes are moved away; inside the call below the order of
                // evaluating the arguments would not be fixed.
                const auto length = static_cast<uint16_t>(d.bytes.size());
                messages.push_back(
                    MakeQvtSmartPtr<RawMessage>(std::move(d.bytes), length, d.from, m_listenAddress));
            }
            // The whole burst under one lock and with one wake-up of the processors.
            m_messageQueue->Add(messages);
        } catch (const DatagramSocket::CNetworkException& e) {
            IceLog::Instance().W(s_logger, "A net access point has gone useless:", e);
            CQvtSmartPtr<ErrorHandler> handler = m_errorHandler;
            // Called without m_lock, so the handler can call Stop on this connector, which takes
            // that lock.
            if (handler.get() != nullptr) handler->HandleFatalError(ThisPtr<Connector>(true), e.what(), e);
            // The manager has stopped us; a socket closed under us must not spin here.
            std::lock_guard<std::mutex> g(m_lock);
            m_running = false;
        } catch (const std::exception& e) {
            IceLog::Instance().W(s_logger, "A net access point has gone useless:", e);
            // Copied out so that the lock is free again before Stop takes it; m_lock is not
            // recursive.
            bool running;
            {
                std::lock_guard<std::mutex> g(m_lock);
                running = m_running;
            }
            // An error that arrives after a stop is only logged, since the receive was being ended
            // anyway.
            if (running) {
                // Stopped before the handler is told, so by then sends already fail and the loop
                // will not receive again.
                Stop();
                CQvtSmartPtr<ErrorHandler> handler = m_errorHandler;
                if (handler.get() != nullptr)
                    handler->HandleFatalError(
                        ThisPtr<Connector>(true),
                        "A socket exception was thrown while trying to receive a message.", e);
            }
        }
    }
}
