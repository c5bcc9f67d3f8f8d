// Time from both descriptions applied to media arriving at both ends, for two call legs of one facade
// on loopback: without ICE, and with ICE (host candidates on 127.0.0.1, coturn as the STUN server).
// The ICE road's own waits (the agent's delay between Completed and Terminated, and the accept step's
// pause while the ICE sockets let go of the ports) are printed apart from the rest.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVCCallback.h"
#include "Agent.h"
#include "BenchReport.h"
#include "CMediaLeg.h"
#include "CandidateHarvester.h"
#include "ChildProcess.h"
#include "GIPSAV.h"
#include "KvMediaProbe.h"
#include "MainRunLoop.h"
#include "PeerPrograms.h"
#include "SessionDesc.h"
#include "StackProperties.h"
#include "System.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::SessionDesc;
using quorvant::avcore::SessionDescPtr;

class Results : public AVCCallback {
  public:
    void OnIceEvent(const std::string& subject, const std::string& event) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (event == "ICE_ESTABLISHED") ++m_established;
        if (m_established == 2 && !m_both) m_both = Clock::now();
    }
    std::optional<Clock::time_point> Both() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_both;
    }
    void Reset() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_established = 0;
        m_both.reset();
    }

  private:
    std::mutex m_mutex;
    int m_established = 0;
    std::optional<Clock::time_point> m_both;
};

bool Serve(const std::function<bool()>& done, int timeoutMs) {
    auto& loop = kv::appkit::MainRunLoop::main();
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (done()) return true;
        loop.pumpOnce(std::chrono::milliseconds(1));
    }
    return done();
}

SessionDescPtr Carry(GIPSAV& av, const SessionDescPtr& description) {
    quorvant::avcore::ViECodecPtr codec(av.GetVideoEngine());
    return SessionDesc::fromString(codec, description->asXML(), quorvant::avcore::SDP_FORMAT_XML);
}

uint64_t Received(GIPSAV& av, const CMediaLegPtr& leg) {
    kv::mediakit::probe::Counters counters{};
    kv::mediakit::probe::counters(av.GetVoiceEngine(), leg->GetAudioChannelId(), counters);
    return counters.rtpReceived;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Call {
    double total = -1;
    double toEstablished = -1;
};

// One call: offer, answer, activation; then served until both ends received media.
Call OneCall(GIPSAV& av, Results& results, int index) {
    results.Reset();
    const std::string ida = "a" + std::to_string(index), idb = "b" + std::to_string(index);
    CMediaLegPtr a = av.createLeg(ida, "", "", nullptr), b = av.createLeg(idb, "", "", nullptr);
    b->SetRemoteSdp(Carry(av, a->GetLocalSDP()));
    a->SetRemoteSdp(Carry(av, b->GetLocalSDP()));
    const auto applied = Clock::now();
    a->Activate(false);
    b->Activate(false);
    Call call;
    // The first audio packet follows the activation's keep-alives.
    if (Serve([&] { return Received(av, a) > 3 && Received(av, b) > 3; }, 20000))
        call.total = Ms(Clock::now() - applied);
    if (auto both = results.Both()) call.toEstablished = Ms(*both - applied);
    a.reset();
    b.reset();
    av.destroyLeg(ida);
    av.destroyLeg(idb);
    Serve([] { return kv::appkit::MainRunLoop::main().pendingTasks() == 0; }, 2000);
    return call;
}

// Prints the road's figures and answers its median, in milliseconds.
double Road(const char* name, bool ice, int calls, uint16_t stunPort) {
    Results results;
    GIPSAV av;
    av.setLocalIP("127.0.0.1");
    av.SetCallback(&results);
    if (ice) av.SetUseStun(true, "127.0.0.1:" + std::to_string(stunPort));
    std::vector<double> totals, established;
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
        const Call call = OneCall(av, results, i);
        if (call.total < 0) {
            ++failed;
            continue;
        }
        totals.push_back(call.total);
        if (call.toEstablished >= 0) established.push_back(call.total - call.toEstablished);
    }
    const double total = Median(totals);
    std::printf("%s: descriptions applied to media at both ends, median of %zu calls: %.1f ms", name,
                totals.size(), total);
    if (failed) std::printf(" (%d calls without media)", failed);
    std::printf("\n");
    if (ice) {
        const int termination =
            StackProperties::GetInt(StackProperties::TERMINATION_DELAY, Agent::DEFAULT_TERMINATION_DELAY);
        // Both legs run their accept steps on the one main thread, one after the other.
        const int acceptWaits = 2 * 500;
        std::printf(
            "  own waits: delay after Completed %d ms, accept steps' pause %d ms (two legs in turn)\n",
            termination, acceptWaits);
        std::printf("  both ICE_ESTABLISHED to media at both ends (accept steps included): median %.1f ms\n",
                    Median(established));
        std::printf("  the rest (checks, hand-over, binding, first packets): %.1f ms\n",
                    total - termination - acceptWaits);
    }
    return total;
}

uint16_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20;
    signal(SIGPIPE, SIG_IGN);
    const double plain = Road("without ICE", false, calls, 0);

    const uint16_t stunPort = FreeUdpPort();
    kvsupport::ChildProcess coturn(kvsupport::CoturnStunServer(stunPort), kvsupport::ChildProcess::Quiet());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // ICE leaves loopback out of its host candidates unless it is named.
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.1");
    const double ice = Road("with ICE", true, calls, stunPort);
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
    const char* const why = "no other implementation of these legs to run beside them";
    kvbench::PrintNoAnchor("descriptions applied to media at both ends, without ICE, median", plain, "ms",
                           why);
    kvbench::PrintNoAnchor("descriptions applied to media at both ends, with ICE, median", ice, "ms", why);
    kvbench::PrintLoad();
    return 0;
}
