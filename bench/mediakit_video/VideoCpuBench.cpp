// CPU per picture delivered of a 720p30 call on loopback, both ends, ours beside GStreamer's doing
// the same work: the same moving picture (our test camera's, drawn by this program for GStreamer
// and handed to it through a pipe), the same encoder with the same settings (openh264 at low
// complexity, one thread, one slice a picture, 1500 kbit/s, a key picture every 90), RTP over
// loopback, a jitter buffer of 50 ms, the same decoder, and the pictures handed over as I420.
// Five runs, each ours then GStreamer's, with their spread.
//
//   kv_mediakit_video_cpu_bench [seconds measured a run, 10] [runs, 5]
#include "BenchReport.h"
#include "ChildProcess.h"
#include "VideoCallBench.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kv::mediakit::video;

namespace {

constexpr unsigned kWidth = 1280, kHeight = 720, kRate = 30, kKbps = 1500;
constexpr int kWarmSeconds = 3;
const char* const kCamera = "KV Test Pattern A";
const char* const kCameraId = "kv-test-pattern-a";

double seconds() {
    return double(steadyMicros()) / 1e6;
}

// The camera's pictures, as the engine's capture thread draws them, written to `path` at the
// camera's pace for `total` seconds.
int drawPictures(const char* path, int total) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return 1;
    VideoFrame frame;
    const uint16_t tag = patternTag(kCameraId);
    const auto period = std::chrono::microseconds(1000000 / kRate);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t counter = 0; counter < uint32_t(total) * kRate; ++counter) {
        frame.allocate(kWidth, kHeight);
        drawPattern(frame, counter, tag);
        drawLabel(frame, kCamera);
        const uint8_t* bytes = frame.y();
        size_t left = size_t(kWidth) * kHeight * 3 / 2;
        while (left > 0) {
            const ssize_t n = ::write(fd, bytes, left);
            if (n <= 0) return 1;
            bytes += n;
            left -= size_t(n);
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
    return 0;
}

class Counter : public GIPSViEExternalRenderer {
  public:
    int FrameSizeChange(unsigned int, unsigned int, unsigned int) override { return 0; }
    int DeliverFrame(unsigned char*, int) override {
        ++delivered;
        return 0;
    }
    std::atomic<long> delivered{0};
};

struct Sample {
    double cpuMsPerPicture = 0;
    double picturesPerSecond = 0;
};

Sample ours(int measured) {
    kvbench::LoopbackCall call(kWidth, kHeight, kKbps, 45000 + (::getpid() % 1000) * 8);
    GIPSVideoEngine* rx = call.rx;
    const int txCh = call.txCh, rxCh = call.rxCh, cap = call.cap;
    auto capture = call.capture;
    Counter remote;
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_AddRenderer(rxCh, kVideoI420, &remote);
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_StartRender(rxCh);
    call.rxBase->GIPSViE_StartReceive(rxCh);
    call.txBase->GIPSViE_StartSend(txCh);
    GIPSViE_CaptureCapability cc;
    cc.width = kWidth;
    cc.height = kHeight;
    cc.maxFPS = kRate;
    capture->GIPSViE_StartCapture(cap, cc);
    std::this_thread::sleep_for(std::chrono::seconds(kWarmSeconds));
    const double cpu0 = kvbench::ownCpuSeconds(), wall0 = seconds();
    const long shown0 = remote.delivered;
    std::this_thread::sleep_for(std::chrono::seconds(measured));
    const double cpu = kvbench::ownCpuSeconds() - cpu0, wall = seconds() - wall0;
    const long shown = remote.delivered - shown0;
    capture->GIPSViE_StopCapture(cap);
    GIPSViERender::GIPSViE_GetInterface(rx)->GIPSViE_RemoveRenderer(rxCh);
    if (shown <= 0) return {};
    return {cpu * 1000 / double(shown), double(shown) / wall};
}

// The pictures fpsdisplaysink has counted so far, from what the receiver printed since the last call.
long renderedSoFar(kvsupport::ChildProcess& receiver, long last) {
    static const std::regex rendered("rendered: (\\d+)");
    while (auto line = receiver.readLine(20)) {
        std::smatch m;
        if (std::regex_search(*line, m, rendered)) last = std::stol(m[1]);
    }
    return last;
}

Sample gstreamer(const std::string& self, int measured) {
    const std::filesystem::path pipe =
        std::filesystem::temp_directory_path() / ("kv_cpu_bench_" + std::to_string(::getpid()));
    std::filesystem::remove(pipe);
    if (::mkfifo(pipe.c_str(), 0600) != 0) return {};
    const int port = kvbench::freePort(47000 + (::getpid() % 1000) * 8);
    // Line by line, so that its count is read while the call goes on.
    kvsupport::ChildProcess receiver(
        {"stdbuf", "-oL", "gst-launch-1.0", "-v", "udpsrc", "address=127.0.0.1",
         "port=" + std::to_string(port), "buffer-size=8388608",
         "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)H264,"
         "payload=(int)96",
         "!", "rtpjitterbuffer", "latency=50", "!", "rtph264depay", "!",
         // openh264dec takes only a stream whose profile its caps name.
         "h264parse", "!", "openh264dec", "!", "fpsdisplaysink", "video-sink=fakesink", "text-overlay=false",
         "sync=false", "fps-update-interval=100"});
    receiver.waitFor("PLAYING", 10000);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    kvsupport::ChildProcess::Options own;
    own.searchPath = false;
    own.output = own.error = kvsupport::ChildProcess::Sink::Discard;
    kvsupport::ChildProcess camera(
        {self, "--draw", pipe.string(), std::to_string(kWarmSeconds + measured + 2)}, own);
    kvsupport::ChildProcess sender({"gst-launch-1.0",
                                    "-q",
                                    "filesrc",
                                    "location=" + pipe.string(),
                                    "blocksize=" + std::to_string(kWidth * kHeight * 3 / 2),
                                    "!",
                                    "rawvideoparse",
                                    "format=i420",
                                    "width=" + std::to_string(kWidth),
                                    "height=" + std::to_string(kHeight),
                                    "framerate=" + std::to_string(kRate) + "/1",
                                    "!",
                                    "openh264enc",
                                    "complexity=low",
                                    "multi-thread=1",
                                    "slice-mode=n-slices",
                                    "num-slices=1",
                                    "rate-control=bitrate",
                                    "bitrate=" + std::to_string(kKbps * 1000),
                                    "gop-size=" + std::to_string(kRate * 3),
                                    "enable-frame-skip=false",
                                    "enable-denoise=false",
                                    "background-detection=false",
                                    "!",
                                    "rtph264pay",
                                    "pt=96",
                                    "mtu=1200",
                                    "!",
                                    "udpsink",
                                    "host=127.0.0.1",
                                    "port=" + std::to_string(port),
                                    "sync=false"},
                                   kvsupport::ChildProcess::Quiet());
    std::this_thread::sleep_for(std::chrono::seconds(kWarmSeconds));
    const auto cpu = [&] {
        return kvbench::processCpuSeconds(camera.pid()) + kvbench::processCpuSeconds(sender.pid()) +
               kvbench::processCpuSeconds(receiver.pid());
    };
    const long shown0 = renderedSoFar(receiver, 0);
    const double cpu0 = cpu(), wall0 = seconds();
    std::this_thread::sleep_for(std::chrono::seconds(measured));
    const double used = cpu() - cpu0, wall = seconds() - wall0;
    const bool drawing = camera.running(), sending = sender.running(), receiving = receiver.running();
    const long shown = renderedSoFar(receiver, shown0) - shown0;
    camera.stop();
    sender.stop();
    receiver.stop();
    std::filesystem::remove(pipe);
    if (!drawing || !sending || !receiving || shown <= 0) {
        std::printf("  GStreamer's run failed: drawing %s, sender %s, receiver %s, %ld pictures\n",
                    drawing ? "on" : "ended", sending ? "on" : "ended", receiving ? "on" : "ended", shown);
        return {};
    }
    return {used * 1000 / double(shown), double(shown) / wall};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--draw") == 0) return drawPictures(argv[2], std::atoi(argv[3]));
    // Each run's line as it ends, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int measured = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!kvsupport::HaveProgram("gst-launch-1.0")) {
        std::printf("gst-launch-1.0 is not installed: no figures\n");
        return 1;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    std::printf(
        "720p30 at %u kbit/s, openh264 low complexity, one thread, one slice; %d s measured a run, "
        "%d runs\n",
        kKbps, measured, runs);
    kvbench::RunTimes oursCpu, anchorCpu;
    for (int run = 1; run <= runs; ++run) {
        const Sample mine = ours(measured);
        const Sample theirs = gstreamer(self, measured);
        std::printf(
            "  run %d: ours %.2f ms a picture (%.1f pictures/s), GStreamer %.2f ms a picture (%.1f "
            "pictures/s)\n",
            run, mine.cpuMsPerPicture, mine.picturesPerSecond, theirs.cpuMsPerPicture,
            theirs.picturesPerSecond);
        if (mine.cpuMsPerPicture > 0)
            oursCpu.add(mine.cpuMsPerPicture);
        else
            oursCpu.fail();
        if (theirs.cpuMsPerPicture > 0)
            anchorCpu.add(theirs.cpuMsPerPicture);
        else
            anchorCpu.fail();
    }
    std::printf("CPU a picture delivered: ours %.2f ms%s%s, GStreamer %.2f ms%s%s\n", oursCpu.median(),
                oursCpu.spread().c_str(), oursCpu.failures().c_str(), anchorCpu.median(),
                anchorCpu.spread().c_str(), anchorCpu.failures().c_str());
    kvbench::PrintVerdict(
        "720p30 call, CPU a picture delivered, both ends", oursCpu.median(), "GStreamer", anchorCpu.median(),
        "ms", false,
        "GStreamer's pictures come through a pipe from the drawing process, a copy ours does "
        "not make");
    const bool goal =
        oursCpu.completed() > 0 && anchorCpu.completed() > 0 && oursCpu.median() <= anchorCpu.median();
    std::printf("goal (ours at or below GStreamer's CPU a picture delivered) %s\n", goal ? "met" : "not met");
    kvbench::PrintLoad();
    return 0;
}
