#include "SafeCloseDatagramSocket.h"

#include <chrono>

SafeCloseDatagramSocket::SafeCloseDatagramSocket() = default;

SafeCloseDatagramSocket::SafeCloseDatagramSocket(const IceSocketAddress& address)
    : DelegatingDatagramSocket(address) {}

SafeCloseDatagramSocket::~SafeCloseDatagramSocket() = default;

void SafeCloseDatagramSocket::Receive(DatagramPacket* packet) {
    {
        std::lock_guard<std::mutex> g(m_receiversLock);
        ++m_receivers;
    }
    struct Leave {
        SafeCloseDatagramSocket* s;
        ~Leave() {
            std::lock_guard<std::mutex> g(s->m_receiversLock);
            if (s->m_receivers > 0) --s->m_receivers;
            s->m_receiversDone.notify_all();
        }
    } leave{this};
    DelegatingDatagramSocket::Receive(packet);
}

void SafeCloseDatagramSocket::Close() {
    DelegatingDatagramSocket::Close();
    std::unique_lock<std::mutex> g(m_receiversLock);
    while (m_receivers > 0) m_receiversDone.wait_for(g, std::chrono::milliseconds(600000));
}

void SafeCloseDatagramSocket::CloseForse() {
    {
        std::lock_guard<std::mutex> g(m_receiversLock);
        m_receivers = 0;
    }
    m_receiversDone.notify_all();
    DelegatingDatagramSocket::Close();
}
