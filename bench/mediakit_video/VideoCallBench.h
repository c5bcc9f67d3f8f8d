// What the video benches share: the CPU time of this process and of the programs it started, and
// a call between two engines on loopback, the first sending its test camera's pictures in H.264.
#pragma once

#include "GIPSVideoEngine.h"
#include "video/VideoCodecs.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kvbench {

inline double ownCpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds a process has used, from /proc (0 when it is gone).
inline double processCpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0;
    // State is the third field; utime and stime the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// The first of two free neighbouring ports on 127.0.0.1, from `from` on.
inline int freePort(int from) {
    for (int p = from;; p += 2) {
        bool ok = true;
        for (int q : {p, p + 1}) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(q));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (ok) return p;
    }
}

// Two engines, `tx` sending its first camera to `rx` at `width` x `height` and `kbps`; the camera
// is allocated and connected, nothing started.
struct LoopbackCall {
    LoopbackCall(unsigned width, unsigned height, unsigned kbps, int portFrom) {
        txBase->GIPSViE_Init();
        rxBase->GIPSViE_Init();
        txBase->GIPSViE_CreateChannel(txCh);
        rxBase->GIPSViE_CreateChannel(rxCh);
        const int pTx = freePort(portFrom), pRx = freePort(pTx + 2);
        auto txNet = GIPSViENetwork::GIPSViE_GetInterface(tx);
        auto rxNet = GIPSViENetwork::GIPSViE_GetInterface(rx);
        txNet->GIPSViE_SetLocalReceiver(txCh, uint16_t(pTx), 0, "127.0.0.1");
        rxNet->GIPSViE_SetLocalReceiver(rxCh, uint16_t(pRx), 0, "127.0.0.1");
        txNet->GIPSViE_SetSendDestination(txCh, "127.0.0.1", uint16_t(pRx), 0, 0, 0);
        rxNet->GIPSViE_SetSendDestination(rxCh, "127.0.0.1", uint16_t(pTx), 0, 0, 0);
        GIPSVideoCodec c = *kv::mediakit::video::findCodec("H264");
        c.width = uint16_t(width);
        c.height = uint16_t(height);
        c.startBitrate = kbps;
        GIPSViECodec::GIPSViE_GetInterface(tx)->GIPSViE_SetSendCodec(txCh, c);
        GIPSViECodec::GIPSViE_GetInterface(rx)->GIPSViE_SetReceiveCodec(rxCh, c);
        char name[1024], id[1024];
        capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, id, sizeof id);
        capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), cap);
        capture->GIPSViE_ConnectCaptureDevice(cap, txCh);
    }
    ~LoopbackCall() {
        GIPSVideoEngine::Delete(tx);
        GIPSVideoEngine::Delete(rx);
    }
    LoopbackCall(const LoopbackCall&) = delete;
    LoopbackCall& operator=(const LoopbackCall&) = delete;

    GIPSVideoEngine* tx = GIPSVideoEngine::Create();
    GIPSVideoEngine* rx = GIPSVideoEngine::Create();
    GIPSViEBase* txBase = GIPSViEBase::GIPSViE_GetInterface(tx);
    GIPSViEBase* rxBase = GIPSViEBase::GIPSViE_GetInterface(rx);
    GIPSViECapture* capture = GIPSViECapture::GIPSViE_GetInterface(tx);
    int txCh = -1, rxCh = -1, cap = -1;
};

}  // namespace kvbench
