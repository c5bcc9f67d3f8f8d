/*
 * Counts the threads inside Receive and ReceiveMany through a scoped Receiving object, so the
 * count also drops when a receive throws. Close waits for that count to reach zero, while
 * CloseForse clears it and does not wait.
 */
#include "SafeCloseDatagramSocket.h"

#include <chrono>

SafeCloseDatagramSocket::SafeCloseDatagramSocket() = default;

SafeCloseDatagramSocket::SafeCloseDatagramSocket(const IceSocketAddress& address)
    : DelegatingDatagramSocket(address) {}

SafeCloseDatagramSocket::~SafeCloseDatagramSocket() = default;

SafeCloseDatagramSocket::Receiving::Receiving(SafeCloseDatagramSocket* socket) : m_socket(socket) {
    std::lock_guard<std::mutex> g(m_socket->m_receiversLock);
    ++m_socket->m_receivers;
}

SafeCloseDatagramSocket::Receiving::~Receiving() {
    std::lock_guard<std::mutex> g(m_socket->m_receiversLock);
    // CloseForse may have zeroed the count while this thread was still receiving; the test keeps
    // it from going negative.
    if (m_socket->m_receivers > 0) --m_socket->m_receivers;
    m_socket->m_receiversDone.notify_all();
}

void SafeCloseDatagramSocket::Receive(DatagramPacket* packet) {
    Receiving receiving(this);
    DelegatingDatagramSocket::Receive(packet);
}

void SafeCloseDatagramSocket::ReceiveMany(std::vector<ReceivedDatagram>& into, size_t most) {
    Receiving receiving(this);
    DelegatingDatagramSocket::ReceiveMany(into, most);
}

void SafeCloseDatagramSocket::Close() {
    // Closes before waiting and without the lock, which departing receivers need to lower the
    // count.
    DelegatingDatagramSocket::Close();
    std::unique_lock<std::mutex> g(m_receiversLock);
    while (m_receivers > 0) m_receiversDone.wait_for(g, std::chrono::milliseconds(600000));
}

void SafeCloseDatagramSocket::CloseForse() {
    {
        std::lock_guard<std::mutex> g(m_receiversLock);
        // Also releases a Close that is waiting on another thread.
        m_receivers = 0;
    }
    m_receiversDone.notify_all();
    DelegatingDatagramSocket::Close();
}
