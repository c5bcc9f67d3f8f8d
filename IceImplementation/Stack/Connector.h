#pragma once

#include <mutex>
#include <string>

#include "CQvtSmartPtr.h"
#include "DatagramSocket.h"
#include "ErrorHandler.h"
#include "MessageQueue.h"
#include "Thread.h"
#include "TransportAddress.h"

// The receive thread of one socket: queues every datagram that is not RTP/RTCP as a raw
// message, and sends the stack's messages out through the same socket.
class Connector : public Thread {
  public:
    static const std::string s_logger;

    Connector(const CQvtSmartPtr<DatagramSocket>& socket, const CQvtSmartPtr<MessageQueue>& queue,
              const CQvtSmartPtr<ErrorHandler>& handler);
    ~Connector() override;

    void Start();
    void Stop();
    void SendMessage(const std::vector<unsigned char>& bytes, const CQvtSmartPtr<TransportAddress>& address);
    CQvtSmartPtr<TransportAddress> GetListenAddress() const { return m_listenAddress; }
    CQvtSmartPtr<DatagramSocket> GetSocket();
    std::string ToString() const override;
    void Run() override;

  private:
    CQvtSmartPtr<MessageQueue> m_messageQueue;
    CQvtSmartPtr<DatagramSocket> m_socket;
    mutable std::mutex m_lock;  // guards m_socket and m_running; held for a whole send
    bool m_running = false;
    CQvtSmartPtr<ErrorHandler> m_errorHandler;
    CQvtSmartPtr<TransportAddress> m_listenAddress;
};
