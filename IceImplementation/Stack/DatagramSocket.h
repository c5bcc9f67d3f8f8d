#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "Object.h"
#include "TransportAddress.h"

class DatagramPacket;

// A datagram as a socket hands it on: its own bytes and the sender. A sender repeated within one
// burst shares one address object.
struct ReceivedDatagram {
    std::vector<unsigned char> bytes;
    CQvtSmartPtr<TransportAddress> from;
};

// One UDP/IPv4 socket. A closed socket holds the handle -1, and every system call checks for
// that first, so a late send or receive can never land on a descriptor someone else reopened.
class DatagramSocket : public Object {
  public:
    class CNetworkException : public std::exception {
      public:
        CNetworkException(const char* text, int code) : m_code(code) { (void)text; }
        int GetErrorCode() const { return m_code; }

      private:
        int m_code;
    };

    static const std::string s_logger;
    // The most one ReceiveMany takes from the system at once.
    static constexpr size_t kBurst = 16;

    DatagramSocket();
    explicit DatagramSocket(const IceSocketAddress& address);
    ~DatagramSocket() override;

    std::string ToString() const override;

    virtual bool Bind(const IceSocketAddress& address);
    virtual void Close();
    virtual void Connect(const IceSocketAddress& address);
    virtual void Disconnect();
    virtual int Send(DatagramPacket* packet);
    virtual void Receive(DatagramPacket* packet);
    // Waits for one datagram, then appends it and those already waiting behind it, at most
    // `most` in all: a reader wakes once per burst rather than once per datagram.
    virtual void ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most);
    virtual uint32_t GetLocalAddress() const;
    virtual uint16_t GetLocalPort() const;
    virtual IceSocketAddress GetInetAddress() const;
    virtual IceSocketAddress GetLocalSocketAddress() const;
    virtual IceSocketAddress GetRemoteSocketAddress() const;
    virtual uint16_t GetPort() const;
    virtual int GetReceiveBufferSize() const;
    virtual bool IsBound() const;
    virtual bool IsClosed() const;
    virtual bool IsConnected() const;
    virtual bool Equals(const DatagramSocket& other) const;
    // Waits until the descriptor given up by Close is really closed: a reader still inside a system
    // call keeps it, and with it the port, until that thread runs again. False when the deadline
    // came first or the socket was never closed.
    virtual bool WaitReleased(std::chrono::steady_clock::time_point deadline);

    int SendData(const unsigned char* data, int32_t length);
    int SendData(const std::vector<unsigned char>& data, int32_t length);
    int ReceiveData(unsigned char* buffer, int32_t size, IceSocketAddress& from);

    bool WaitForData(int32_t ms);
    static void ConnReset() {}

  private:
    void OpenHandle();
    bool IsCloseMark(size_t n, socklen_t senderLength, const sockaddr_in& sender) const;
    // Returns when the read should simply be tried again, else throws.
    void RetryOrThrow(int err, const char* call);
    // A handle borrowed for one system call; the descriptor is not closed (so its number cannot
    // be reused under us) until the last borrower has given it back.
    int AcquireHandle(const char* call);
    void ReleaseHandle();
    struct HandleUse {
        DatagramSocket* socket;
        int handle;
        HandleUse(DatagramSocket* s, const char* call) : socket(s), handle(s->AcquireHandle(call)) {}
        ~HandleUse() { socket->ReleaseHandle(); }
    };

    std::atomic<bool> m_bound{false};
    std::atomic<bool> m_notConnected{true};
    std::atomic<int> m_handle{-1};
    std::mutex m_handleLock;             // guards the borrow count and the descriptor waiting to be closed
    std::condition_variable m_released;  // the last descriptor was closed
    int m_handleUsers = 0;
    int m_closePending = -1;
    std::atomic<bool> m_shutDown{false};
    mutable std::mutex m_addressLock;  // guards the two addresses; Send writes the remote one
    sockaddr_in m_remote{};
    sockaddr_in m_local{};
};
