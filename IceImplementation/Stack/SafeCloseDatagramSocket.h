#pragma once

#include <condition_variable>
#include <mutex>

#include "DelegatingDatagramSocket.h"

// Close returns only once no thread is left inside Receive.
class SafeCloseDatagramSocket : public DelegatingDatagramSocket {
  public:
    SafeCloseDatagramSocket();
    explicit SafeCloseDatagramSocket(const IceSocketAddress& address);
    ~SafeCloseDatagramSocket() override;

    void Close() override;
    void Receive(DatagramPacket* packet) override;
    void ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) override;
    void CloseForse();

  private:
    // Counts the calling thread among the receivers for its lifetime.
    class Receiving {
      public:
        explicit Receiving(SafeCloseDatagramSocket* socket);
        ~Receiving();
        Receiving(const Receiving&) = delete;
        Receiving& operator=(const Receiving&) = delete;

      private:
        SafeCloseDatagramSocket* m_socket;
    };

    // A predicate wait instead of the object's pulse monitor: a notification that fell between
    // the count test and the wait would otherwise hold Close for the full ten-minute wait.
    std::mutex m_receiversLock;
    std::condition_variable m_receiversDone;
    int m_receivers = 0;
};
