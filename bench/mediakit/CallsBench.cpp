// Whole-call figures of the voice engine on loopback:
//   1. CPU per two-way G.711 call with SRTP and the calls one core carries, from many channels
//      of one engine calling each other in real time;
//   2. one-way latency of a settled call, from a tone burst entering one engine's microphone to
//      its detection in the other engine's playout; and the same in a call's first second, while
//      the receiver still keeps the delay it started with.
// Usage: kv_voice_calls_bench [calls=300] [seconds=5] [all|latency|start|tick|calls]
// (one part alone is for a profiler's eyes)
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace probe = kv::mediakit::probe;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Engine {
    GIPSVoiceEngine* e = GIPSVoiceEngine::Create();
    GIPSVEBase* base = GIPSVEBase::GIPSVE_GetInterface(e);
    explicit Engine(const char* capture) {
        probe::setCapture(e, capture);
        probe::setPlayout(e, "null");
        base->GIPSVE_Init();
    }
    ~Engine() {
        base->GIPSVE_Terminate();
        base->GIPSVE_Release();
        GIPSVoiceEngine::Delete(e, false);
    }
};

int bindSomewhere(GIPSVEBase* base, int ch, int& nextPort) {
    for (; nextPort < 65000; nextPort += 2) {
        if (base->GIPSVE_SetLocalReceiver(ch, nextPort, -1, "127.0.0.1") == 0) {
            const int p = nextPort;
            nextPort += 2;
            return p;
        }
    }
    return -1;
}

void capacity(int calls, int seconds, bool stepped) {
    Engine eng("tone:440:6000");
    probe::setManualClock(eng.e, stepped);
    auto* enc = GIPSVEEncryption::GIPSVE_GetInterface(eng.e);
    const unsigned char key[30] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
    // Each call is two channels of the engine talking to each other, so both ends of every
    // call (encode, protect, send, receive, unprotect, decode, mix) are on this machine.
    std::vector<int> chans;
    int nextPort = 30000;
    std::vector<int> ports;
    for (int i = 0; i < 2 * calls; ++i) {
        const int ch = eng.base->GIPSVE_CreateChannel();
        if (ch < 0) break;
        const int port = bindSomewhere(eng.base, ch, nextPort);
        if (port < 0) break;
        chans.push_back(ch);
        ports.push_back(port);
    }
    const int legs = int(chans.size()) & ~1;
    for (int i = 0; i < legs; ++i) {
        const int peer = ports[size_t(i ^ 1)];
        eng.base->GIPSVE_SetSendDestination(chans[size_t(i)], peer, "127.0.0.1");
        enc->GIPSVE_EnableSRTPSend(chans[size_t(i)], 1, 30, 3, 20, 10, 3, key, true);
        enc->GIPSVE_EnableSRTPReceive(chans[size_t(i)], 1, 30, 3, 20, 10, 3, key, true);
        eng.base->GIPSVE_StartReceive(chans[size_t(i)]);
        eng.base->GIPSVE_StartPlayout(chans[size_t(i)]);
        eng.base->GIPSVE_StartSend(chans[size_t(i)]);
    }
    if (stepped) {
        // The audio clock's own cost: ticks back to back, with the network thread draining the
        // sockets alongside.
        probe::runTicks(eng.e, 50);
        const auto s0 = Clock::now();
        const double c0 = cpuSeconds();
        const int ticks = 300;
        probe::runTicks(eng.e, ticks);
        const double tickMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count() / ticks;
        std::printf(
            "audio clock tick for %d calls: %.3f ms of the 10 ms budget (%.1f us per call), process CPU %.2f "
            "cores\n",
            legs / 2, tickMs, 1000.0 * tickMs / (legs / 2.0),
            (cpuSeconds() - c0) / (tickMs * ticks / 1000.0));
        enc->GIPSVE_Release();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<probe::Counters> before(static_cast<size_t>(legs)), after(static_cast<size_t>(legs));
    for (int i = 0; i < legs; ++i) probe::counters(eng.e, chans[size_t(i)], before[size_t(i)]);
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    uint64_t sent = 0, received = 0, failures = 0;
    for (int i = 0; i < legs; ++i) {
        probe::counters(eng.e, chans[size_t(i)], after[size_t(i)]);
        sent += after[size_t(i)].rtpSent - before[size_t(i)].rtpSent;
        received += after[size_t(i)].rtpReceived - before[size_t(i)].rtpReceived;
        failures += after[size_t(i)].srtpFailures;
    }
    const double expected = double(legs) * wall * 50.0;
    const double cores = cpu / wall;
    const double perCall = cores / (legs / 2.0);
    std::printf("calls (two channels each, G.711 PCMU 20 ms, SRTP AES_CM_128_HMAC_SHA1_80): %d\n", legs / 2);
    std::printf("  CPU: %.3f cores for %.1f s  =>  %.4f%% of a core per two-way call\n", cores, wall,
                100.0 * perCall);
    std::printf("  two-way calls per core (both ends in this engine): %.0f\n",
                perCall > 0 ? 1.0 / perCall : 0.0);
    std::printf("  channels (one end of a call each) per core: %.0f\n", perCall > 0 ? 2.0 / perCall : 0.0);
    std::printf("  packets sent %.1f%% of the 20 ms pace, received %.1f%% of sent, SRTP failures %llu\n",
                100.0 * double(sent) / expected, sent ? 100.0 * double(received) / double(sent) : 0.0,
                (unsigned long long)failures);
    if (double(sent) < 0.95 * expected) {
        // The audio clock fell behind: fewer packets than calls need, so the figures above
        // understate what a call costs.
        std::printf("  NOT KEEPING PACE: the engine cannot carry %d calls on this machine now\n", legs / 2);
        const double scaled = perCall * expected / double(std::max<uint64_t>(sent, 1));
        std::printf(
            "  scaled to the full pace (an estimate): %.4f%% of a core per call, %.0f calls per core\n",
            100.0 * scaled, 1.0 / scaled);
    }
    enc->GIPSVE_Release();
}

void latency(int bursts, int settleMs) {
    Engine a("silence");
    Engine b("silence");
    int next = 40000;
    const int chA = a.base->GIPSVE_CreateChannel(), chB = b.base->GIPSVE_CreateChannel();
    const int pa = bindSomewhere(a.base, chA, next), pb = bindSomewhere(b.base, chB, next);
    a.base->GIPSVE_SetSendDestination(chA, pb, "127.0.0.1");
    b.base->GIPSVE_SetSendDestination(chB, pa, "127.0.0.1");
    for (auto [base, ch] : {std::pair{a.base, chA}, {b.base, chB}}) {
        base->GIPSVE_StartReceive(ch);
        base->GIPSVE_StartPlayout(ch);
        base->GIPSVE_StartSend(ch);
    }
    // The receiver trims its start delay to what the arrivals need once it has heard the call
    // for a second or two: after 3 s this measures the settled call, after 0.3 s (and four
    // bursts) the delay the call started with.
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    std::vector<double> ms;
    for (int i = 0; i < bursts; ++i) {
        const auto t0 = Clock::now();
        probe::setCapture(a.e, "tone:1000:12000");
        // Detection: the tone dominates the last 10 ms of B's playout.
        while (probe::toneLevel(b.e, -1, 1000, 10) < 3000 && Clock::now() - t0 < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        probe::setCapture(a.e, "silence");
        const auto q = Clock::now();
        while (probe::toneLevel(b.e, -1, 1000, 100) > 50 && Clock::now() - q < std::chrono::seconds(2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "one-way latency on loopback after %.1f s of call, tone burst in to detection out (%d bursts): "
        "median "
        "%.1f ms (quartiles %.1f, %.1f), min %.1f ms, max %.1f ms\n",
        settleMs / 1000.0, bursts, ms[ms.size() / 2], ms[ms.size() / 4], ms[ms.size() * 3 / 4], ms.front(),
        ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string what = argc > 3 ? argv[3] : "all";
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, load)) std::printf("load average: %s", line);
        std::fclose(load);
    }
    if (what == "all" || what == "start") latency(4, 300);
    if (what == "all" || what == "latency") latency(15, 3000);
    if (what == "all" || what == "tick") capacity(calls, seconds, true);
    if (what == "all" || what == "calls") capacity(calls, seconds, false);
    return 0;
}
