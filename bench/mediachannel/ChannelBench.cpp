// Figures of the audio-only plug-in's media channel on loopback:
//   1. CPU per two-way G.711 PCMU call with 20 ms packets: pairs of channels calling each other in
//      real time, each fed 20 ms of microphone audio and emptied of its recording every 20 ms as the
//      media client does, beside the media-engine kit's voice engine carrying the same calls
//      (two channels per call, PCMU, no SRTP);
//   2. the cost of one received PCMU packet handed to a channel (parsing, the peer's decoder and
//      its jitter store), without the socket.
// The last lines: ours against the voice engine, per call, and the load average.
// Usage: kv_media_channel_bench [calls=50] [seconds=5] [all|calls|engine|packet]
#include "BenchReport.h"
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"
#include "OSThread.h"
#include "VMediaChannel.h"
#include "VProtocolPort.h"
#include "VSDP.h"
#include "ZTString.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void pointAt(VMediaChannel* channel, unsigned short port) {
    std::string const text =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
        std::to_string(port) + " RTP/AVP 0\r\n";
    ZTString const* error = nullptr;
    VSDP* sdp = VSDP::parse(text.data(), text.size(), error);
    if (sdp) {
        channel->processPeerRemoteSDP(sdp, 0, true);
        sdp->release();
    }
}

// Prints one run's figures and answers the cores one call takes.
double report(char const* what, int calls, double cpu, double wall) {
    double const cores = cpu / wall;
    double const perCall = calls ? cores / calls : 0;
    std::printf("%s: %d two-way PCMU calls for %.1f s\n", what, calls, wall);
    std::printf("  CPU: %.3f cores  =>  %.4f%% of a core per call, %.0f calls per core\n", cores,
                100.0 * perCall, perCall > 0 ? 1.0 / perCall : 0.0);
    return perCall;
}

double channelCalls(int calls, int seconds) {
    VProtocolPort::udpPorts->setPorts(50000, 50999, false);
    std::vector<VMediaChannel*> channels;
    ZBInetAddr loopback;
    loopback.setIPv4(0x7F000001);
    for (int i = 0; i < 2 * calls; ++i) {
        ZTString const* error = nullptr;
        VMediaChannel* c = VMediaChannel::create(nullptr, &loopback, true, false, error);
        if (!c) {
            std::printf("channel %d not made: %s\n", i, error ? error->getText() : "");
            break;
        }
        channels.push_back(c);
    }
    size_t const legs = channels.size() & ~size_t(1);
    for (size_t i = 0; i < legs; ++i) {
        pointAt(channels[i], channels[i ^ 1]->getRTPPort());
        channels[i]->startRecording();
    }
    // The media clients: 20 ms of a tone into every channel and its recording out, every 20 ms.
    std::vector<char> pcm(320);
    for (unsigned i = 0; i < 160; ++i) {
        auto const v = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * i / 8000.0));
        pcm[2 * i] = static_cast<char>(v);
        pcm[2 * i + 1] = static_cast<char>(uint16_t(v) >> 8);
    }
    std::atomic<bool> running{true};
    std::atomic<uint64_t> recordedBytes{0};
    std::thread client([&] {
        auto next = Clock::now();
        ZBMutableData out;
        while (running) {
            for (size_t i = 0; i < legs; ++i) {
                channels[i]->sendLocalStream(pcm.data(), pcm.size());
                if (channels[i]->readLocalStream(out)) recordedBytes += out.length;
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint64_t const bytes0 = recordedBytes;
    double const cpu0 = cpuSeconds();
    auto const t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double const cpu = cpuSeconds() - cpu0;
    double const wall = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t const bytes = recordedBytes - bytes0;
    running = false;
    client.join();
    double const perCall =
        report("media channel (one thread per channel, the client's 20 ms writer and reader)", int(legs / 2),
               cpu, wall);
    std::printf("  recorded audio %.1f%% of real time per channel\n",
                legs ? 100.0 * double(bytes) / (double(legs) * wall * 16000.0) : 0.0);
    for (VMediaChannel* c : channels) c->closeAndRelease();
    return perCall;
}

double engineCalls(int calls, int seconds) {
    namespace probe = kv::mediakit::probe;
    GIPSVoiceEngine* e = GIPSVoiceEngine::Create();
    GIPSVEBase* base = GIPSVEBase::GIPSVE_GetInterface(e);
    probe::setCapture(e, "tone:440:6000");
    probe::setPlayout(e, "null");
    base->GIPSVE_Init();
    std::vector<int> chans, ports;
    int nextPort = 31000;
    for (int i = 0; i < 2 * calls; ++i) {
        int const ch = base->GIPSVE_CreateChannel();
        if (ch < 0) break;
        while (nextPort < 65000 && base->GIPSVE_SetLocalReceiver(ch, nextPort, -1, "127.0.0.1") != 0)
            nextPort += 2;
        chans.push_back(ch);
        ports.push_back(nextPort);
        nextPort += 2;
    }
    size_t const legs = chans.size() & ~size_t(1);
    for (size_t i = 0; i < legs; ++i) {
        base->GIPSVE_SetSendDestination(chans[i], ports[i ^ 1], "127.0.0.1");
        base->GIPSVE_StartReceive(chans[i]);
        base->GIPSVE_StartPlayout(chans[i]);
        base->GIPSVE_StartSend(chans[i]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double const cpu0 = cpuSeconds();
    auto const t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double const cpu = cpuSeconds() - cpu0;
    double const wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double const perCall =
        report("media-engine kit voice engine (same calls, one engine)", int(legs / 2), cpu, wall);
    base->GIPSVE_Terminate();
    base->GIPSVE_Release();
    GIPSVoiceEngine::Delete(e, false);
    return perCall;
}

void packetCost() {
    auto* channel = new VMediaChannel;
    channel->createPeer(0, nullptr);
    pointAt(channel, 4000);
    ZBInetPair from;
    from.address.setIPv4(0x7F000001);
    from.port = 4000;
    unsigned char packet[172];
    packet[0] = 0x80;
    packet[1] = 0;
    for (unsigned i = 12; i < sizeof packet; ++i) packet[i] = static_cast<unsigned char>(0x80 + i % 40);
    unsigned const n = 200000;
    auto const t0 = Clock::now();
    for (unsigned i = 0; i < n; ++i) {
        uint32_t const ts = i * 160;
        packet[2] = static_cast<unsigned char>(i >> 8);
        packet[3] = static_cast<unsigned char>(i);
        for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<unsigned char>(ts >> (24 - 8 * b));
        packet[8] = 0x12;
        packet[9] = packet[10] = packet[11] = 0x34;
        channel->receiveRTP(packet, sizeof packet, from);
    }
    double const ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    std::printf(
        "received PCMU packet of 20 ms handed to a channel: %.0f ns (%.4f%% of a core at 50 packets/s)\n", ns,
        ns * 50 / 1e7);
    channel->release();
}

}  // namespace

int main(int argc, char** argv) {
    int const calls = argc > 1 ? std::atoi(argv[1]) : 50;
    int const seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string const what = argc > 3 ? argv[3] : "all";
    OSThread::allowHighPriority = false;
    OSProcess::initLibrary();
    VMediaChannel::init();
    double ours = 0, anchor = 0;
    if (what == "all" || what == "packet") packetCost();
    if (what == "all" || what == "calls") ours = channelCalls(calls, seconds);
    if (what == "all" || what == "engine") anchor = engineCalls(calls, seconds);
    VMediaChannel::retire();
    // The anchor is the other plug-in's engine carrying the same calls: what a channel costs here
    // against what the audio/video plug-in pays for one.
    if (ours > 0 && anchor > 0)
        kvbench::PrintVerdict("CPU per two-way PCMU call", 100.0 * ours, "voice engine", 100.0 * anchor,
                              "% of a core", false);
    kvbench::PrintLoad();
    return 0;
}
