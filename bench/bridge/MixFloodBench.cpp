// A page's request answered while a peer floods a video call with conference mixes whose
// participants change with every packet: one bridge hosting the audio/video plug-in, a video call
// between two of its legs on loopback, then a socket of this program's sends to one leg's video
// port, each packet naming 15 CSRCs that no packet before named. Reply times of GetVideoStatistics
// during the flood, against the same request in quiet on the same bridge; the resident memory the
// flood added.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BridgeLink.h"
#include "MixFlood.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Must(kvdriver::BridgeLink& b, const std::string& method, const std::vector<std::string>& args,
          const std::optional<std::string>& data = std::nullopt) {
    const kvdriver::Reply r = b.request(method, args, data);
    if (r.ok()) return;
    std::fprintf(stderr, "%s: %s\n", method.c_str(), r.text.c_str());
    std::exit(2);
}

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Milliseconds of each GetVideoStatistics round trip, for `span`, a request every 100 ms.
std::vector<double> Replies(kvdriver::BridgeLink& b, std::chrono::milliseconds span, long& mostKb) {
    std::vector<double> ms;
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
        const auto t = Clock::now();
        b.request("GetVideoStatistics", {"y"}, {}, 120s);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        mostKb = std::max(mostKb, ResidentKb(b.pid()));
        b.pumpEvents(100ms);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double Median(const std::vector<double>& v) {
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const unsigned rate = argc > 2 ? unsigned(std::atoi(argv[2])) : 500;
    kvdriver::BridgeLink bridge(
        "bench", KV_BRIDGE_BINARY,
        std::map<std::string, std::string>{{"KV_AUDIO_INPUT", "tone:500"}, {"KV_AUDIO_OUTPUT", "null"}});
    bridge.start(30s);
    Must(bridge, "SetLocalIP", {"127.0.0.1"});
    Must(bridge, "SetUseVideo", {"true"});
    Must(bridge, "SetResolution", {"QCIF"});
    Must(bridge, "StartVideoCapture", {"KV Test Pattern A"});
    for (const char* leg : {"x", "y"}) Must(bridge, "CreateLeg", {leg});
    const kvdriver::Reply offer = bridge.request("GetLocalSDP", {"x"});
    Must(bridge, "SetRemoteSDP", {"y"}, offer.data);
    const kvdriver::Reply answer = bridge.request("GetLocalSDP", {"y"});
    Must(bridge, "SetRemoteSDP", {"x"}, answer.data);
    for (const char* leg : {"x", "y"}) Must(bridge, "Activate", {leg});
    const auto video = answer.data.find("media=\"video\"");
    const auto colon = answer.data.find(':', answer.data.find("ip=\"", video));
    const int port = std::atoi(answer.data.c_str() + colon + 1);
    Must(bridge, "SetTransmitVideo", {"x", "false"});
    bridge.pumpEvents(2000ms);

    long quietKb = ResidentKb(bridge.pid()), floodKb = quietKb;
    const std::vector<double> quiet = Replies(bridge, 5s, quietKb);
    std::vector<double> flooded;
    {
        kvsupport::MixFlood flood(uint16_t(port), rate);
        flooded = Replies(bridge, std::chrono::seconds(seconds), floodKb);
    }
    bridge.request("DestroyLeg", {"x"});
    bridge.request("DestroyLeg", {"y"});
    const int code = bridge.finish(60s);

    std::printf(
        "%d s of %u packets a second, 15 new CSRCs each; %zu requests in quiet, %zu under the flood; "
        "the bridge exited with %d\n",
        seconds, rate, quiet.size(), flooded.size(), code);
    kvbench::PrintVerdict("GetVideoStatistics reply under the flood, median", Median(flooded),
                          "the same request in quiet", Median(quiet), "ms", false);
    kvbench::PrintVerdict("GetVideoStatistics reply under the flood, worst",
                          flooded.empty() ? 0 : flooded.back(), "the same request in quiet",
                          quiet.empty() ? 0 : quiet.back(), "ms", false);
    kvbench::PrintNoAnchor("resident memory the flood added", double(floodKb - quietKb) / 1024.0, "MB",
                           "the same bridge before the flood is the reference");
    kvbench::PrintLoad();
    return code == 0 ? 0 : 1;
}
