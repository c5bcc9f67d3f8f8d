#pragma once
#include "FreePorts.h"
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace kvtest {

// A UDP socket bound to `port` on 127.0.0.1 asking for `receiveBuffer` bytes of room, or -1.
inline int boundLoopbackUdp(int port, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// An even port whose successor is free too (RTP and RTCP), never one answered before in this
// process nor one the kernel may give a socket bound to port 0 meanwhile.
inline int freePortPair() {
    return kvsupport::FreeUdpPort(true);
}

// Waits for a condition with a deadline; answers whether it came true.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// One initialised engine with its base interface, torn down in order.
class Engine {
  public:
    explicit Engine(const char* capture = "silence", bool manual = false) {
        engine = GIPSVoiceEngine::Create();
        base = GIPSVEBase::GIPSVE_GetInterface(engine);
        kv::mediakit::probe::setCapture(engine, capture);
        kv::mediakit::probe::setPlayout(engine, "null");
        kv::mediakit::probe::setManualClock(engine, manual);
        kv::mediakit::probe::setRtcpInterval(engine, 200);
        EXPECT_EQ(base->GIPSVE_Init(), 0);
    }
    ~Engine() {
        base->GIPSVE_Terminate();
        base->GIPSVE_Release();
        EXPECT_TRUE(GIPSVoiceEngine::Delete(engine, false));
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    template <typename I>
    struct Ref {
        I* p;
        explicit Ref(GIPSVoiceEngine* e) : p(I::GIPSVE_GetInterface(e)) {}
        ~Ref() { p->GIPSVE_Release(); }
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        I* operator->() const { return p; }
    };
    template <typename I>
    Ref<I> get() {
        return Ref<I>(engine);
    }

    // A channel receiving on `port` and sending to `peerPort`, both on 127.0.0.1.
    int call(int port, int peerPort) {
        const int ch = base->GIPSVE_CreateChannel();
        EXPECT_GE(ch, 0);
        EXPECT_EQ(base->GIPSVE_SetLocalReceiver(ch, port, -1, "127.0.0.1"), 0) << base->GIPSVE_LastError();
        EXPECT_EQ(base->GIPSVE_SetSendDestination(ch, peerPort, "127.0.0.1"), 0);
        return ch;
    }
    void start(int ch) {
        EXPECT_EQ(base->GIPSVE_StartReceive(ch), 0);
        EXPECT_EQ(base->GIPSVE_StartPlayout(ch), 0);
        EXPECT_EQ(base->GIPSVE_StartSend(ch), 0);
    }

    GIPSVoiceEngine* engine;
    GIPSVEBase* base;
};

}  // namespace kvtest
