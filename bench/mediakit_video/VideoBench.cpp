// Figures of the video engine: H.264 encode and decode rates at VGA and 720p, the CPU of one
// 720p30 call between two engines on loopback, and the time from the camera's picture to the
// receiver's DeliverFrame; then the same call with SRTP and pictures turned into 32-bit RGB beside a
// GStreamer sender and receiver doing that work (openh264enc, rtph264pay, srtpenc; srtpdec,
// rtph264depay, avdec_h264, videoconvert to BGRx) over loopback in the same run.
#include "BenchReport.h"
#include "ChildProcess.h"
#include "GIPSVideoEngine.h"
#include "I420Converter.h"
#include "VideoCallBench.h"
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
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kv::mediakit::video;

namespace {

double now() {
    return double(steadyMicros()) / 1e6;
}

// The figures the closing lines give: encode and decode rates (frames a second) per size, and the
// median delay from capture to delivery of the plain call.
struct CodecRates {
    double encode = 0, decode = 0;
};
double captureToDeliveryMs = -1;

CodecRates codecRates(const char* label, unsigned w, unsigned h) {
    GIPSVideoCodec c = *findCodec("H264");
    c.width = uint16_t(w);
    c.height = uint16_t(h);
    c.startBitrate = w >= 1280 ? 1500 : 800;
    std::string error;
    auto enc = makeEncoder(c, w, h, error);
    auto dec = makeDecoder(kVideoCodecH264, error);
    if (!enc || !dec) {
        std::printf("%s: no codec: %s\n", label, error.c_str());
        return {};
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
    return {kFrames / encSecs, kFrames / decSecs};
}

// Time of the first sighting of each frame counter.
class Stamper : public GIPSViEExternalRenderer {
  public:
    int FrameSizeChange(unsigned int w, unsigned int h, unsigned int) override {
        w_ = w;
        h_ = h;
        return 0;
    }
    int DeliverFrame(unsigned char* buffer, int size) override {
        ++delivered;
        if (draw) {
            // What the video layer does with each picture before it is drawn.
            argb_.resize(size_t(w_) * h_ * 4);
            kv::gfx::I420Converter::toArgb(buffer, size_t(size), int(w_), int(h_), argb_.data(),
                                           argb_.size());
            return 0;
        }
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
    bool draw = false;  // each picture into 32-bit RGB, and nothing else

  private:
    unsigned w_ = 0, h_ = 0;
    std::vector<uint8_t> argb_;
};

const unsigned char kKey[30] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13,
                                0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d};
constexpr int kSeconds = 6;

// Cores used by a GStreamer sender and receiver of the call's work, over kSeconds once both run.
double gstreamerCall720p() {
    std::string hex;
    for (unsigned char b : kKey) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    const int port = kvbench::freePort(43000 + (::getpid() % 1000) * 8);
    const std::string srtp = "srtp-key=(buffer)" + hex +
                             ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)hmac-sha1-80,"
                             "srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80";
    kvsupport::ChildProcess receiver(
        {"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
         "caps=application/x-srtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)H264,"
         "payload=(int)96,ssrc=(uint)4660," +
             srtp,
         "!", "srtpdec", "!", "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!",
         "video/x-raw,format=BGRx", "!", "fakesink"},
        kvsupport::ChildProcess::Quiet());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kvsupport::ChildProcess sender({"gst-launch-1.0",
                                    "-q",
                                    "videotestsrc",
                                    "is-live=true",
                                    "!",
                                    "video/x-raw,format=I420,width=1280,height=720,framerate=30/1",
                                    "!",
                                    "openh264enc",
                                    "bitrate=1500000",
                                    "!",
                                    "rtph264pay",
                                    "pt=96",
                                    "ssrc=4660",
                                    "mtu=1200",
                                    "config-interval=1",
                                    "!",
                                    "srtpenc",
                                    "key=" + hex,
                                    "rtp-cipher=aes-128-icm",
                                    "rtp-auth=hmac-sha1-80",
                                    "rtcp-cipher=aes-128-icm",
                                    "rtcp-auth=hmac-sha1-80",
                                    "!",
                                    "udpsink",
                                    "host=127.0.0.1",
                                    "port=" + std::to_string(port)},
                                   kvsupport::ChildProcess::Quiet());
    // Past the programs' start (plug-in registry, encoder set-up).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto both = [&] {
        return kvbench::processCpuSeconds(sender.pid()) + kvbench::processCpuSeconds(receiver.pid());
    };
    const double cpu0 = both(), wall0 = now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double cores = (both() - cpu0) / (now() - wall0);
    if (!sender.running() || !receiver.running()) {
        std::printf("GStreamer's call ended early: no figure\n");
        return 0;
    }
    return cores;
}

// Our 720p30 call; `anchorForm`: with SRTP and the receiver turning pictures into 32-bit RGB, the work of
// gstreamerCall720p(). Answers the cores used.
double call720p(bool anchorForm) {
    kvbench::LoopbackCall call(1280, 720, 1500, 41000 + (::getpid() % 1000) * 8);
    GIPSVideoEngine *tx = call.tx, *rx = call.rx;
    const int txCh = call.txCh, rxCh = call.rxCh, cap = call.cap;
    auto txBase = call.txBase;
    auto rxBase = call.rxBase;
    if (anchorForm) {
        GIPSViEEncryption::GIPSViE_GetInterface(tx)->GIPSViE_EnableSRTPSend(txCh, 1, 30, 3, 20, 10, 3, kKey,
                                                                            true);
        GIPSViEEncryption::GIPSViE_GetInterface(rx)->GIPSViE_EnableSRTPReceive(rxCh, 1, 30, 3, 20, 10, 3,
                                                                               kKey, true);
    }
    auto capture = call.capture;
    Stamper local, remote;
    GIPSViERender::GIPSViE_GetInterface(tx)->GIPSViE_AddRenderer(cap, kVideoI420, &local);
    GIPSViERender::GIPSViE_GetInterface(tx)->GIPSViE_StartRender(cap);
    remote.draw = anchorForm;
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_AddRenderer(rxCh, kVideoI420, &remote);
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_StartRender(rxCh);
    rxBase->GIPSViE_StartReceive(rxCh);
    txBase->GIPSViE_StartSend(txCh);
    GIPSViE_CaptureCapability cc;
    cc.width = 1280;
    cc.height = 720;
    cc.maxFPS = 30;
    const double cpu0 = kvbench::ownCpuSeconds(), wall0 = now();
    capture->GIPSViE_StartCapture(cap, cc);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    capture->GIPSViE_StopCapture(cap);
    const double cpu = kvbench::ownCpuSeconds() - cpu0, wall = now() - wall0;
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
    if (anchorForm) {
        std::printf("720p30 call with SRTP, pictures into 32-bit RGB: %.2f cores, %d pictures delivered\n",
                    cpu / wall, remote.delivered.load());
    } else {
        std::printf(
            "720p30 call on loopback (capture, encode, send, receive, decode, render): %.2f cores for %zu "
            "of %zu pictures\n",
            cpu / wall, remote.seen.size(), local.seen.size());
        std::printf("(%d pictures delivered)\n", remote.delivered.load());
    }
    if (!delays.empty()) {
        std::printf("capture to DeliverFrame: median %.1f ms, 95th percentile %.1f ms, max %.1f ms\n",
                    delays[delays.size() / 2], delays[delays.size() * 95 / 100], delays.back());
        if (!anchorForm) captureToDeliveryMs = delays[delays.size() / 2];
    }
    return cpu / wall;
}

}  // namespace

int main() {
    const CodecRates vga = codecRates("VGA", 640, 480);
    const CodecRates hd = codecRates("720p", 1280, 720);
    call720p(false);
    const double ours = call720p(true);
    const double theirs = gstreamerCall720p();
    kvbench::PrintVerdict("720p30 call, both ends", ours, "GStreamer", theirs, "cores", false);
    const char* const codecWhy =
        "the kit's codec is libopenh264 itself, which GStreamer's openh264 elements wrap";
    for (const auto& [label, rates] : {std::pair{"VGA", vga}, std::pair{"720p", hd}}) {
        if (rates.encode <= 0) continue;
        kvbench::PrintNoAnchor(std::string(label) + " H.264 encode", rates.encode, "frames/s", codecWhy);
        kvbench::PrintNoAnchor(std::string(label) + " H.264 decode", rates.decode, "frames/s", codecWhy);
    }
    if (captureToDeliveryMs >= 0) {
        kvbench::PrintNoAnchor("720p30 call, capture to DeliverFrame, median", captureToDeliveryMs, "ms",
                               "GStreamer's pipeline has no capture time to measure from");
    }
    kvbench::PrintLoad();
    return 0;
}
