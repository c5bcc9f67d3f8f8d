#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "CQvtSmartPtr.h"
#include "DatagramSocket.h"
#include "ErrorHandler.h"
#include "MessageQueue.h"
#include "Thread.h"
#include "TransportAddress.h"

// The connectors of one network access that still exist. A connector is freed only after its
// thread's last step (its object is held by the thread until then), so once the count falls to the
// connectors still in use, none of the others runs or logs any more.
class ConnectorTally {
  public:
    // Held by a connector from its making to the end of its destruction.
    class Ticket {
      public:
        explicit Ticket(std::shared_ptr<ConnectorTally> tally);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

      private:
        std::shared_ptr<ConnectorTally> m_tally;
        friend class Connector;
    };
    // True when at most `count` connectors are left within `limit`. On a connector's own thread its
    // connector is not waited for: it cannot end while its thread waits.
    bool WaitUntilAtMost(size_t count, std::chrono::milliseconds limit);
    size_t Live();

    // The tally of the connector whose thread this is.
    static thread_local const ConnectorTally* t_current;

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_live = 0;
};

// The receive thread of one socket: queues every datagram that is not RTP/RTCP as a raw
// message, and sends the stack's messages out through the same socket.
class Connector : public Thread {
  public:
    static const std::string s_logger;

    Connector(const CQvtSmartPtr<DatagramSocket>& socket, const CQvtSmartPtr<MessageQueue>& queue,
              const CQvtSmartPtr<ErrorHandler>& handler, std::shared_ptr<ConnectorTally> tally = nullptr);
    ~Connector() override;

    void Start();
    void Stop();
    void SendMessage(const std::vector<unsigned char>& bytes, const CQvtSmartPtr<TransportAddress>& address);
    CQvtSmartPtr<TransportAddress> GetListenAddress() const { return m_listenAddress; }
    CQvtSmartPtr<DatagramSocket> GetSocket();
    std::string ToString() const override;
    void Run() override;

  private:
    // First, so that it is released last: after every other member, whose release may log.
    ConnectorTally::Ticket m_ticket;
    CQvtSmartPtr<MessageQueue> m_messageQueue;
    CQvtSmartPtr<DatagramSocket> m_socket;
    mutable std::mutex m_lock;  // guards m_socket and m_running; held for a whole send
    bool m_running = false;
    CQvtSmartPtr<ErrorHandler> m_errorHandler;
    CQvtSmartPtr<TransportAddress> m_listenAddress;
};
