// Figures of the video engine: H.264 encode and decode rates at VGA and 720p, the CPU of one
// 720p30 call between two engines on loopback, and the time from the camera's picture to the
// receiver's DeliverFrame.
#include "BenchReport.h"
#include "GIPSVideoEngine.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace kv::mediakit::video;

namespace {

double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now() {
    return double(steadyMicros()) / 1e6;
}

void codecRates(const char* label, unsigned w, unsigned h) {
    GIPSVideoCodec c = *findCodec("H264");
    c.width = uint16_t(w);
    c.height = uint16_t(h);
    c.startBitrate = w >= 1280 ? 1500 : 800;
    std::string error;
    auto enc = makeEncoder(c, w, h, error);
    auto dec = makeDecoder(kVideoCodecH264, error);
    if (!enc || !dec) {
        std::printf("%s: no codec: %s\n", label, error.c_str());
        return;
    }
    constexpr int kFrames = 300;
    std::vector<VideoFrame> frames(30);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].allocate(w, h);
        drawPattern(frames[i], uint32_t(i), 0x1234);
    }
    std::vector<std::vector<RtpPayload>> packets(kFrames);
    double t0 = now();
    for (int i = 0; i < kFrames; ++i) {
        VideoFrame& f = frames[size_t(i) % frames.size()];
        f.captureTimeUs = uint64_t(i) * 33333;
        enc->encode(f, i == 0, packets[size_t(i)]);
    }
    const double encSecs = now() - t0;
    uint16_t seq = 0;
    int decoded = 0;
    t0 = now();
    for (int i = 0; i < kFrames; ++i) {
        VideoFrame out;
        for (const auto& p : packets[size_t(i)]) {
            if (dec->addPacket(p.data.data(), p.data.size(), uint32_t(i) * 3000, seq++, p.marker, out))
                ++decoded;
        }
    }
    const double decSecs = now() - t0;
    std::printf("%-5s H.264 encode %7.1f frames/s   decode %7.1f frames/s (%d of %d decoded)\n", label,
                kFrames / encSecs, kFrames / decSecs, decoded, kFrames);
}

int freePort(int from) {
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

// Time of the first sighting of each frame counter.
class Stamper : public GIPSViEExternalRenderer {
  public:
    int FrameSizeChange(unsigned int w, unsigned int h, unsigned int) override {
        w_ = w;
        h_ = h;
        return 0;
    }
    int DeliverFrame(unsigned char* buffer, int) override {
        ++delivered;
        uint32_t c = 0;
        uint16_t t = 0;
        if (!readPattern(buffer, w_, h_, c, t)) return 0;
        std::lock_guard<std::mutex> lock(m);
        seen.emplace(c, now());
        return 0;
    }
    std::mutex m;
    std::map<uint32_t, double> seen;
    std::atomic<int> delivered{0};

  private:
    unsigned w_ = 0, h_ = 0;
};

// Prints the call's figures and answers the cores it took.
double call720p() {
    GIPSVideoEngine* tx = GIPSVideoEngine::Create();
    GIPSVideoEngine* rx = GIPSVideoEngine::Create();
    auto txBase = GIPSViEBase::GIPSViE_GetInterface(tx);
    auto rxBase = GIPSViEBase::GIPSViE_GetInterface(rx);
    txBase->GIPSViE_Init();
    rxBase->GIPSViE_Init();
    int txCh = -1, rxCh = -1, cap = -1;
    txBase->GIPSViE_CreateChannel(txCh);
    rxBase->GIPSViE_CreateChannel(rxCh);
    const int pTx = freePort(41000 + (::getpid() % 1000) * 8), pRx = freePort(pTx + 2);
    GIPSViENetwork::GIPSViE_GetInterface(tx)->GIPSViE_SetLocalReceiver(txCh, uint16_t(pTx), 0, "127.0.0.1");
    GIPSViENetwork::GIPSViE_GetInterface(rx)->GIPSViE_SetLocalReceiver(rxCh, uint16_t(pRx), 0, "127.0.0.1");
    GIPSViENetwork::GIPSViE_GetInterface(tx)->GIPSViE_SetSendDestination(txCh, "127.0.0.1", uint16_t(pRx), 0,
                                                                         0, 0);
    GIPSViENetwork::GIPSViE_GetInterface(rx)->GIPSViE_SetSendDestination(rxCh, "127.0.0.1", uint16_t(pTx), 0,
                                                                         0, 0);
    GIPSVideoCodec c = *findCodec("H264");
    c.width = 1280;
    c.height = 720;
    c.startBitrate = 1500;
    GIPSViECodec::GIPSViE_GetInterface(tx)->GIPSViE_SetSendCodec(txCh, c);
    GIPSViECodec::GIPSViE_GetInterface(rx)->GIPSViE_SetReceiveCodec(rxCh, c);
    auto capture = GIPSViECapture::GIPSViE_GetInterface(tx);
    char name[1024], id[1024];
    capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, id, sizeof id);
    capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), cap);
    Stamper local, remote;
    GIPSViERender::GIPSViE_GetInterface(tx)->GIPSViE_AddRenderer(cap, kVideoI420, &local);
    GIPSViERender::GIPSViE_GetInterface(tx)->GIPSViE_StartRender(cap);
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_AddRenderer(rxCh, kVideoI420, &remote);
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_StartRender(rxCh);
    capture->GIPSViE_ConnectCaptureDevice(cap, txCh);
    rxBase->GIPSViE_StartReceive(rxCh);
    txBase->GIPSViE_StartSend(txCh);
    GIPSViE_CaptureCapability cc;
    cc.width = 1280;
    cc.height = 720;
    cc.maxFPS = 30;
    const double cpu0 = cpuSeconds(), wall0 = now();
    capture->GIPSViE_StartCapture(cap, cc);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    capture->GIPSViE_StopCapture(cap);
    const double cpu = cpuSeconds() - cpu0, wall = now() - wall0;
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_RemoveRenderer(rxCh);
    GIPSViERender::GIPSViE_GetInterface(tx)->GIPSViE_RemoveRenderer(cap);

    std::vector<double> delays;
    {
        std::lock_guard<std::mutex> a(local.m), b(remote.m);
        for (const auto& [counter, t] : remote.seen) {
            auto it = local.seen.find(counter);
            if (it != local.seen.end()) delays.push_back((t - it->second) * 1000);
        }
    }
    std::sort(delays.begin(), delays.end());
    std::printf(
        "720p30 call on loopback (capture, encode, send, receive, decode, render): %.2f cores for %zu of %zu "
        "pictures\n",
        cpu / wall, remote.seen.size(), local.seen.size());
    std::printf("(%d pictures delivered)\n", remote.delivered.load());
    if (!delays.empty()) {
        std::printf("capture to DeliverFrame: median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n",
                    delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.back());
    }
    GIPSVideoEngine::Delete(tx);
    GIPSVideoEngine::Delete(rx);
    return cpu / wall;
}

}  // namespace

int main() {
    codecRates("VGA", 640, 480);
    codecRates("720p", 1280, 720);
    const double cores = call720p();
    kvbench::PrintNoAnchor("CPU of a 720p30 call on loopback, both ends", cores, "cores",
                           "no other video engine is built beside ours");
    kvbench::PrintLoad();
    return 0;
}
