// Whole-call figures of the voice engine on loopback:
//   1. CPU per two-way G.711 call with SRTP and the calls one core carries, from many channels
//      of one engine calling each other in real time;
//      beside the anchor: the same calls as a bare loop doing only what a call cannot do without
//      (spandsp's G.711, libsrtp, one send and one receive per packet), paced by the same 20 ms;
//   2. one-way latency of a settled call, from a tone burst entering one engine's microphone to
//      its detection in the other engine's playout; and the same in a call's first second, while
//      the receiver still keeps the delay it started with.
// Usage: kv_voice_calls_bench [calls=300] [seconds=5] [all|latency|start|tick|calls]
// (one part alone is for a profiler's eyes)
#include "BenchReport.h"
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spandsp.h>
#include <srtp2/srtp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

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

const unsigned char kKey[30] = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};

srtp_t srtpSession(bool outbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<unsigned char*>(kKey);
    policy.window_size = 128;
    srtp_t session = nullptr;
    srtp_create(&session, &policy);
    return session;
}

// The anchor: `calls` two-way calls as a bare loop on one thread, each end every 20 ms encoding a
// 20 ms frame with spandsp's G.711, protecting it with libsrtp and sending it, and receiving,
// unprotecting and decoding what arrived. No jitter buffer, mixing, clock or statistics: the
// floor a call's packets cost. Answers the cores it used per two-way call.
double bareCalls(int calls, int seconds, double& receivedShare) {
    struct End {
        int fd = -1;
        sockaddr_in peer{};
        srtp_t out = nullptr, in = nullptr;
        uint16_t sequence = 0;
    };
    std::vector<End> ends(size_t(2 * calls));
    std::vector<sockaddr_in> addresses(ends.size());
    for (size_t i = 0; i < ends.size(); ++i) {
        ends[i].fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        addresses[i].sin_family = AF_INET;
        addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(ends[i].fd, reinterpret_cast<sockaddr*>(&addresses[i]), sizeof addresses[i]);
        socklen_t len = sizeof addresses[i];
        ::getsockname(ends[i].fd, reinterpret_cast<sockaddr*>(&addresses[i]), &len);
        ends[i].out = srtpSession(true);
        ends[i].in = srtpSession(false);
    }
    for (size_t i = 0; i < ends.size(); ++i) ends[i].peer = addresses[i ^ 1];
    int16_t pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = int16_t(6000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    uint8_t packet[12 + 160 + SRTP_MAX_TRAILER_LEN];
    int16_t decoded[160];
    long received = 0;
    volatile long heard = 0;  // so that the decoding is not left out
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto tick = t0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        for (size_t i = 0; i < ends.size(); ++i) {
            End& e = ends[i];
            packet[0] = 0x80;
            packet[1] = 0;
            packet[2] = uint8_t(e.sequence >> 8);
            packet[3] = uint8_t(e.sequence);
            const uint32_t timestamp = uint32_t(e.sequence) * 160, ssrc = uint32_t(i + 1);
            for (int b = 0; b < 4; ++b) {
                packet[4 + b] = uint8_t(timestamp >> (24 - 8 * b));
                packet[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
            }
            ++e.sequence;
            for (int k = 0; k < 160; ++k) packet[12 + k] = linear_to_ulaw(pcm[k]);
            int len = 172;
            srtp_protect(e.out, packet, &len);
            ::sendto(e.fd, packet, size_t(len), 0, reinterpret_cast<sockaddr*>(&e.peer), sizeof e.peer);
        }
        for (End& e : ends) {
            ssize_t n;
            while ((n = ::recv(e.fd, packet, sizeof packet, 0)) > 0) {
                int len = int(n);
                if (srtp_unprotect(e.in, packet, &len) != srtp_err_status_ok) continue;
                for (int k = 0; k < len - 12; ++k) decoded[k] = ulaw_to_linear(packet[12 + k]);
                heard = heard + decoded[0];
                ++received;
            }
        }
        tick += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(tick);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cores = (cpuSeconds() - cpu0) / wall;
    for (End& e : ends) {
        ::close(e.fd);
        srtp_dealloc(e.out);
        srtp_dealloc(e.in);
    }
    receivedShare = double(received) / (double(ends.size()) * wall * 50.0);
    std::printf(
        "anchor: %d bare two-way calls (spandsp G.711, libsrtp, send and receive per packet): %.3f cores "
        "for %.1f s, packets received %.1f%% of the 20 ms pace\n",
        calls, cores, wall, 100.0 * receivedShare);
    return cores / calls;
}

// Cores per two-way call of the engine; 0 for the stepped run, which measures the clock alone.
double capacity(int calls, int seconds, bool stepped) {
    Engine eng("tone:440:6000");
    probe::setManualClock(eng.e, stepped);
    auto* enc = GIPSVEEncryption::GIPSVE_GetInterface(eng.e);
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
        enc->GIPSVE_EnableSRTPSend(chans[size_t(i)], 1, 30, 3, 20, 10, 3, kKey, true);
        enc->GIPSVE_EnableSRTPReceive(chans[size_t(i)], 1, 30, 3, 20, 10, 3, kKey, true);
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
        return 0;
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
    return perCall;
}

// The median one-way latency in milliseconds.
double latency(int bursts, int settleMs) {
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
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string what = argc > 3 ? argv[3] : "all";
    double settled = 0, ours = 0, anchor = 0, anchorReceived = 0;
    if (what == "all" || what == "start") latency(4, 300);
    if (what == "all" || what == "latency") settled = latency(15, 3000);
    if (what == "all" || what == "tick") capacity(calls, seconds, true);
    if (what == "all" || what == "calls") {
        srtp_init();
        ours = capacity(calls, seconds, false);
        anchor = bareCalls(calls, seconds, anchorReceived);
    }
    if (settled > 0)
        kvbench::PrintNoAnchor("one-way latency of a settled call", settled, "ms",
                               "a 20 ms frame and the jitter buffer's least delay are its floor");
    if (ours > 0 && anchor > 0) {
        // A bare loop that falls behind its pace does less work per call than a call needs, and so
        // looks cheaper than it is: say so beside the ratio.
        char share[64];
        std::snprintf(share, sizeof share, "%.1f%%", 100.0 * anchorReceived);
        const std::string caveat =
            anchorReceived < 0.99
                ? std::string("the bare loop received only ") + share +
                      " of its packets at the 20 ms pace: its cost per call is of less work than a call's, "
                      "so it is ahead by more than it would be at the full pace"
                : std::string("the bare loop received ") + share + " of its packets at the 20 ms pace";
        kvbench::PrintVerdict("two-way calls per core", 1.0 / ours, "bare loop", 1.0 / anchor, "calls", true,
                              caveat);
    }
    kvbench::PrintLoad();
    return 0;
}
