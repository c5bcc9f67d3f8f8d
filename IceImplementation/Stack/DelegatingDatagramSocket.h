#pragma once

#include "CQvtSmartPtr.h"
#include "DatagramSocket.h"

class MultiplexingDatagramSocket;

// Forwards every operation to a shared (multiplexing) socket when it has one, else runs it on
// its own socket.
class DelegatingDatagramSocket : public DatagramSocket {
  public:
    DelegatingDatagramSocket();
    explicit DelegatingDatagramSocket(const IceSocketAddress& address);
    explicit DelegatingDatagramSocket(const CQvtSmartPtr<MultiplexingDatagramSocket>& delegate);
    ~DelegatingDatagramSocket() override;

    using DatagramSocket::Bind;
    using DatagramSocket::Connect;
    using DatagramSocket::Equals;

    void Close() override;
    void Disconnect() override;
    int Send(DatagramPacket* packet) override;
    void Receive(DatagramPacket* packet) override;
    void ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) override;
    uint32_t GetLocalAddress() const override;
    uint16_t GetLocalPort() const override;
    IceSocketAddress GetInetAddress() const override;
    IceSocketAddress GetLocalSocketAddress() const override;
    IceSocketAddress GetRemoteSocketAddress() const override;
    uint16_t GetPort() const override;
    int GetReceiveBufferSize() const override;
    bool IsBound() const override;
    bool IsClosed() const override;
    bool IsConnected() const override;
    // The socket that owns the descriptor is the one to wait for.
    bool WaitReleased(std::chrono::steady_clock::time_point deadline) override;

    virtual bool Bind(IceSocketAddress& address);
    virtual void Connect(IceSocketAddress& address);
    virtual bool Equals(const DelegatingDatagramSocket& other) const;

  protected:
    // The delegate, or null when there is none or it is gone.
    MultiplexingDatagramSocket* Delegate() const;

  private:
    CQvtSmartPtr<MultiplexingDatagramSocket> m_delegate;
};
