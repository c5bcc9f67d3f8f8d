// Figures of the ICE agent on loopback: time from the start of checks to Completed, CreateAgent time with
// a reachable and an unreachable STUN server, threads per agent, and CreateAgent/Free cycles.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <agent.h>
#include <glib.h>

#include "Agent.h"
#include "BenchReport.h"
#include "Candidate.h"
#include "CandidateHarvester.h"
#include "ChildProcess.h"
#include "IceComponent.h"
#include "IceHelper.h"
#include "IceLog.h"
#include "IceMediaStream.h"
#include "PeerPrograms.h"
#include "PropertyChangeEvent.h"
#include "StackProperties.h"
#include "System.h"

namespace {

using Clock = std::chrono::steady_clock;

int CountEntries(const char* folder) {
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count - 2;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

int BoundUdp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

uint16_t PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class CompletionClock : public Object, public PropertyChangeListener {
  public:
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetNewValue() == IceProcessingState::COMPLETED)
            completedAt.store(Clock::now().time_since_epoch().count());
    }
    std::atomic<Clock::rep> completedAt{0};
};

struct Side {
    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
    CQvtSmartPtr<CompletionClock> clock;
};

Side Make(const std::string& address, int32_t port, int components = 2, int32_t ta = -1) {
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, address);
    Side side;
    side.agent = NewOwned<Agent>();
    if (ta > 0) side.agent->SetTa(ta);
    side.stream = side.agent->CreateMediaStream("audio");
    for (int c = 0; c < components; ++c)
        side.agent->CreateComponent(side.stream, Transport(Transport::UDP), port + c, port + c,
                                    port + 100 + c);
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
    side.clock = NewOwned<CompletionClock>();
    side.agent->AddStateChangeListener(side.clock);
    return side;
}

// What one side tells the other (credentials and candidates), one item a line, ended by "end".
std::string Describe(const Side& side) {
    std::string text =
        "ufrag " + side.agent->GetLocalUfrag() + "\npassword " + side.agent->GetLocalPassword() + "\n";
    std::list<CQvtSmartPtr<IceComponent>> components;
    side.stream->GetComponents(components);
    for (const auto& component : components)
        for (const auto& candidate : component->GetLocalCandidates())
            text += "candidate " + std::to_string(component->GetComponentID()) + " " +
                    std::to_string(candidate->GetTransportAddress()->GetAddress()) + " " +
                    std::to_string(candidate->GetTransportAddress()->GetPort()) + " " +
                    candidate->GetType().ToString() + " " + candidate->GetFoundation() + " " +
                    std::to_string(candidate->GetPriority()) + "\n";
    return text + "end\n";
}

// Reads the peer's description from `next` (a line source) into this side; false when it broke off.
template <class NextLine>
bool Learn(Side& side, NextLine next) {
    for (;;) {
        std::optional<std::string> line = next();
        if (!line) return false;
        std::istringstream words(*line);
        std::string key;
        words >> key;
        if (key == "end") return true;
        std::string value;
        if (key == "ufrag" && words >> value) side.stream->SetRemoteUfrag(value);
        if (key == "password" && words >> value) side.stream->SetRemotePassword(value);
        if (key != "candidate") continue;
        int id = 0;
        uint32_t address = 0;
        uint16_t port = 0;
        std::string type, foundation;
        int64_t priority = 0;
        words >> id >> address >> port >> type >> foundation >> priority;
        CQvtSmartPtr<IceComponent> mine = side.stream->GetComponent(id);
        if (mine.get() == nullptr) continue;
        mine->AddRemoteCandidate(
            NewOwned<RemoteCandidate>(NewOwned<TransportAddress>(address, port, Transport(Transport::UDP)),
                                      mine, CandidateType::Parse(type), foundation, priority));
    }
}

// The times fall into steps of Ta, one for each pacing tick an answer came too late for: the
// spread tells a median that moved by a step from one that moved by the wire.
using kvbench::RunTimes;

Clock::rep WaitForCompletion(const Side& side, Clock::time_point deadline) {
    while (side.clock->completedAt == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return side.clock->completedAt;
}

// The controlled agent of a run lives in a child process (this program with "--peer"), so that the two
// agents share neither a scheduler's view of one process nor its allocator. It answers each "agent
// <components> <ta>" with its description, takes ours, says "ready", starts on "start" and reports
// "completed <steady clock count>" (0 when it did not complete).
int RunPeer() {
    std::string command;
    int components = 0;
    int32_t ta = 0;
    auto next = []() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        return line;
    };
    while (std::cin >> command >> components >> ta) {
        std::cin.ignore();
        Side side = Make("127.0.0.3", 48200, components, ta);
        side.agent->SetControlling(false);
        side.agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
        std::cout << Describe(side) << std::flush;
        if (!Learn(side, next)) return 1;
        std::cout << "ready" << std::endl;
        std::string start;
        if (!std::getline(std::cin, start)) return 1;
        side.agent->StartConnectivityEstablishment();
        const Clock::rep at = WaitForCompletion(side, Clock::now() + std::chrono::seconds(5));
        std::cout << "completed " << at << std::endl;
        side.agent->Free();
    }
    return 0;
}

// Ta 20 ms is the agent's default pacing; with two components the specified floor is five paced
// sends (5 x Ta plus the round trips).
// Answers the controlling agent's times.
RunTimes OursAgainstOurs(int runs, int components, int32_t ta, bool eachRun = false) {
    RunTimes controlling;
    RunTimes controlled;
    kvsupport::ChildProcess::Options options;
    options.searchPath = false;
    options.pipeInput = true;
    options.error = kvsupport::ChildProcess::Sink::Inherit;
    kvsupport::ChildProcess peer({"/proc/self/exe", "--peer"}, options);
    auto next = [&peer] { return peer.readLine(5000); };
    for (int run = 0; run < runs; ++run) {
        Side a = Make("127.0.0.2", 48000, components, ta);
        a.agent->SetControlling(true);
        a.agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
        peer.send("agent " + std::to_string(components) + " " + std::to_string(ta) + "\n");
        Learn(a, next);
        peer.send(Describe(a));
        const std::optional<std::string> ready = next();
        const auto start = Clock::now();
        const auto wallStart = std::chrono::system_clock::now();
        a.agent->StartConnectivityEstablishment();
        peer.send("start\n");
        const auto deadline = start + std::chrono::seconds(5);
        const Clock::rep ours = WaitForCompletion(a, deadline);
        const std::optional<std::string> report = peer.readLine(6000);
        Clock::rep theirs = 0;
        if (ready && report && report->rfind("completed ", 0) == 0) theirs = std::stoll(report->substr(10));
        auto since = [&](Clock::rep at) {
            return std::chrono::duration<double, std::milli>(Clock::duration(at) - start.time_since_epoch())
                .count();
        };
        // 0: never completed.
        auto note = [&](RunTimes& times, Clock::rep at) { at == 0 ? times.fail() : times.add(since(at)); };
        note(controlling, ours);
        note(controlled, theirs);
        if (eachRun)
            std::printf("run %d at %.6f: controlling %s, controlled %s\n", run,
                        std::chrono::duration<double>(wallStart.time_since_epoch()).count(),
                        ours ? (std::to_string(since(ours)) + " ms").c_str() : "not completed",
                        theirs ? (std::to_string(since(theirs)) + " ms").c_str() : "not completed");
        a.agent->Free();
    }
    peer.closeInput();
    peer.wait(3000);
    std::printf(
        "ours vs ours (peer in a child process), start of checks to Completed (median of the completed of "
        "%d, "
        "%d component%s, Ta %d ms): controlling %.1f ms%s%s, controlled %.1f ms%s%s\n",
        runs, components, components == 1 ? "" : "s", ta, controlling.median(), controlling.spread().c_str(),
        controlling.failures().c_str(), controlled.median(), controlled.spread().c_str(),
        controlled.failures().c_str());
    return controlling;
}

// The anchor: two libnice agents (RFC 5245 mode, regular nomination like ours) in one process on
// one main loop, host candidates on the same two loopback addresses, pacing at the same Ta; from
// the moment both know each other to every component of both being ready.
struct NiceSide {
    NiceAgent* agent = nullptr;
    guint stream = 0;
    int ready = 0;
};

void NiceStateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    if (state == NICE_COMPONENT_STATE_READY) ++static_cast<NiceSide*>(data)->ready;
}

void NiceReceived(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

void NiceGathered(NiceAgent*, guint, gpointer data) {
    *static_cast<bool*>(data) = true;
}

NiceSide NiceMake(GMainContext* context, const char* address, bool controlling, int components, int ta,
                  bool& gathered) {
    NiceSide side;
    side.agent =
        nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_REGULAR_NOMINATION);
    g_object_set(side.agent, "controlling-mode", controlling, "upnp", FALSE, "stun-pacing-timer", guint(ta),
                 NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, address);
    nice_agent_add_local_address(side.agent, &local);
    g_signal_connect(side.agent, "candidate-gathering-done", G_CALLBACK(NiceGathered), &gathered);
    side.stream = nice_agent_add_stream(side.agent, guint(components));
    for (int c = 1; c <= components; ++c)
        nice_agent_attach_recv(side.agent, side.stream, guint(c), context, NiceReceived, nullptr);
    nice_agent_gather_candidates(side.agent, side.stream);
    return side;
}

void NiceIntroduce(NiceSide& to, const NiceSide& from, int components) {
    gchar* ufrag = nullptr;
    gchar* password = nullptr;
    nice_agent_get_local_credentials(from.agent, from.stream, &ufrag, &password);
    nice_agent_set_remote_credentials(to.agent, to.stream, ufrag, password);
    g_free(ufrag);
    g_free(password);
    for (int c = 1; c <= components; ++c) {
        GSList* candidates = nice_agent_get_local_candidates(from.agent, from.stream, guint(c));
        nice_agent_set_remote_candidates(to.agent, to.stream, guint(c), candidates);
        g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
}

RunTimes NiceAgainstNice(int runs, int components, int ta) {
    RunTimes times;
    GMainContext* context = g_main_context_new();
    for (int run = 0; run < runs; ++run) {
        bool gatheredA = false, gatheredB = false;
        NiceSide a = NiceMake(context, "127.0.0.2", true, components, ta, gatheredA);
        NiceSide b = NiceMake(context, "127.0.0.3", false, components, ta, gatheredB);
        g_signal_connect(a.agent, "component-state-changed", G_CALLBACK(NiceStateChanged), &a);
        g_signal_connect(b.agent, "component-state-changed", G_CALLBACK(NiceStateChanged), &b);
        const auto gatherDeadline = Clock::now() + std::chrono::seconds(5);
        while ((!gatheredA || !gatheredB) && Clock::now() < gatherDeadline)
            g_main_context_iteration(context, TRUE);
        const auto start = Clock::now();
        NiceIntroduce(a, b, components);
        NiceIntroduce(b, a, components);
        const auto deadline = start + std::chrono::seconds(5);
        while ((a.ready < components || b.ready < components) && Clock::now() < deadline)
            g_main_context_iteration(context, TRUE);
        const bool done = a.ready >= components && b.ready >= components;
        if (done) {
            times.add(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
            times.fail();
        }
        g_object_unref(a.agent);
        g_object_unref(b.agent);
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
    g_main_context_unref(context);
    std::printf(
        "libnice vs libnice, remote candidates set to every component ready (median of the completed of %d, "
        "%d component%s, Ta %d ms): %.1f ms%s%s\n",
        runs, components, components == 1 ? "" : "s", ta, times.median(), times.spread().c_str(),
        times.failures().c_str());
    return times;
}

void CreateAgentTimes(uint16_t reachablePort, uint16_t silentPort) {
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.9");
    for (auto [label, port] : {std::pair<const char*, uint16_t>{"reachable", reachablePort},
                               std::pair<const char*, uint16_t>{"unreachable", silentPort}}) {
        if (port == 0) {
            std::printf("CreateAgent with a %s STUN server: no server\n", label);
            continue;
        }
        IceHelper helper("127.0.0.1", port);
        const auto start = Clock::now();
        CQvtSmartPtr<Agent> agent = helper.CreateAgent("audio", 48400);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const int threads = CountEntries("/proc/self/task");
        std::printf("CreateAgent with a %s STUN server: %.1f ms (process threads with the agent: %d)\n",
                    label, ms, threads);
        agent->Free();
    }
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
}

void Cycles(int count, uint16_t stunPort) {
    System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.9");
    IceHelper helper("127.0.0.1", stunPort);
    auto cycle = [&] {
        CQvtSmartPtr<Agent> agent = helper.CreateAgent("audio", 48600);
        agent->Free();
    };
    cycle();  // the first one disables nothing process-wide but warms the allocator
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fdsBefore = CountEntries("/proc/self/fd");
    const int threadsBefore = CountEntries("/proc/self/task");
    const long rssBefore = ResidentKb();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) cycle();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::printf(
        "%d CreateAgent/Free cycles (reachable STUN server) in %.1f s: descriptors %d -> %d, threads %d -> "
        "%d, "
        "resident %ld -> %ld kB\n",
        count, seconds, fdsBefore, CountEntries("/proc/self/fd"), threadsBefore,
        CountEntries("/proc/self/task"), rssBefore, ResidentKb());
    System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
}

// KV_ICE_BENCH_LOG=<file> has each agent write its detailed log, the peer process to <file>.peer: the
// lines cost time, so only for finding out what a slow run did.
void StartLog(bool peer) {
    const char* file = std::getenv("KV_ICE_BENCH_LOG");
    if (file == nullptr) return;
    IceLog::Instance().SetFileName(std::string(file) + (peer ? ".peer" : ""));
    IceLog::Instance().SetLevel(IceLogLevel::Verbose);
}

}  // namespace

int main(int argc, char** argv) {
    System::SetProperty(StackProperties::TERMINATION_DELAY, "50");
    const bool peer = argc > 1 && std::string(argv[1]) == "--peer";
    StartLog(peer);
    if (peer) return RunPeer();
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    signal(SIGPIPE, SIG_IGN);
    kvbench::PrintLoad();
    // KV_ICE_BENCH_ONLY="<components> <Ta> <runs>" runs only our agents in that case and prints each run
    // with the wall-clock time of its start, to find a slow run in a capture of the wire.
    if (const char* only = std::getenv("KV_ICE_BENCH_ONLY")) {
        int components = 1, ta = 20, runs = 20;
        std::istringstream(only) >> components >> ta >> runs;
        OursAgainstOurs(runs, components, ta, true);
        return 0;
    }
    struct Case {
        int components, ta;
        RunTimes ours{}, nice{};
    };
    std::vector<Case> cases{{2, 20}, {1, 20}, {2, 5}, {1, 5}};
    for (Case& c : cases) {
        c.ours = OursAgainstOurs(20, c.components, c.ta);
        c.nice = NiceAgainstNice(20, c.components, c.ta);
    }

    const int probe = BoundUdp(0);
    const uint16_t stunPort = PortOf(probe);
    close(probe);
    kvsupport::ChildProcess coturn(kvsupport::CoturnStunServer(stunPort), kvsupport::ChildProcess::Quiet());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int silent = BoundUdp(0);
    CreateAgentTimes(coturn.started() ? stunPort : 0, PortOf(silent));
    close(silent);
    if (coturn.started()) Cycles(cycles, stunPort);
    for (const Case& c : cases) {
        const std::string what = "start of checks to Completed, median, " + std::to_string(c.components) +
                                 " component" + (c.components == 1 ? "" : "s") + ", Ta " +
                                 std::to_string(c.ta) + " ms";
        if (c.ours.completed() == 0 || c.nice.completed() == 0) {
            std::printf("%s: no figure: ours completed %zu of %zu runs, libnice %zu of %zu\n", what.c_str(),
                        c.ours.completed(), c.ours.completed() + c.ours.failed(), c.nice.completed(),
                        c.nice.completed() + c.nice.failed());
            continue;
        }
        std::string caveat;
        if (c.ours.failed() + c.nice.failed() > 0) {
            caveat = "medians of the completed runs; left out, for they did not complete within 5 s: ours " +
                     std::to_string(c.ours.failed()) + ", libnice " + std::to_string(c.nice.failed());
        }
        kvbench::PrintVerdict(what, c.ours.median(), "libnice", c.nice.median(), "ms", false, caveat);
    }
    kvbench::PrintLoad();
    return 0;
}
