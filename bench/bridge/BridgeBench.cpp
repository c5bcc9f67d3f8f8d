// Command round trip (request line written to reply line read) and event-line latency through the
// bridge process with the test plug-in, beside the plug-in's own time for the same call made
// in-process. The anchor of the round trip is the floor any bridge has: a line echoed by cat
// through the same kind of pipes, so the ratio says how much the bridge adds to a process hop.
// Prints percentiles in microseconds.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BridgeProcess.h"
#include "ChildProcess.h"
#include "MediaPlugin.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The next line from the bridge; a bridge silent for ten seconds ends the run.
std::string line(kvtest::BridgeProcess& bridge) {
    auto l = bridge.readLine(std::chrono::seconds(10));
    if (!l) std::exit(2);
    return *l;
}

void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-34s n=%zu  p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f us\n", what, us.size(), at(0.5),
                at(0.9), at(0.99), us.back());
}

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    const std::string plugins = fs::canonical(KV_TEST_PLUGIN_FOLDER).string();

    // The plug-in's own time for the same call, in this process.
    auto* host = quorvant::media::CMediaPlugin::Instance();
    host->setLibraryFolder(quorvant::media::LibraryLoadingPlace_ExecutableFolder, plugins);
    host->setLibraryFolder(quorvant::media::LibraryLoadingPlace_UserPlugins, "");
    host->setLibraryFolder(quorvant::media::LibraryLoadingPlace_SystemPlugins, "");
    host->reinit("GIPS");
    host->createLeg("a", "", "");
    std::vector<double> own;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        host->getInputLevel("a");
        own.push_back(since(t));
    }
    host->Clear();

    std::vector<double> roundTrip;
    std::vector<double> event;
    {
        kvtest::BridgeProcess bridge({{"airbridge.libraryFolder.executable", plugins},
                                      {"airbridge.libraryFolder.user", ""},
                                      {"airbridge.libraryFolder.system", ""}});
        bridge.start();
        if (line(bridge) != "READY") return 4;
        bridge.send("c CreateLeg a\n");
        line(bridge);
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            bridge.send("r GetInputLevel a\n");
            line(bridge);
            roundTrip.push_back(since(t));
        }
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            bridge.send("d SendDTMF a 5\n");
            line(bridge);  // reply
            line(bridge);  // ASYNC DTMF a 5
            event.push_back(since(t));
        }
        bridge.send("exit\n");
        bridge.closeInput();
        bridge.wait(std::chrono::seconds(10));
    }

    // The same lines through cat: two pipes and a process that only copies.
    std::vector<double> echo;
    {
        kvsupport::ChildProcess::Options options;
        options.pipeInput = true;
        kvsupport::ChildProcess cat({"cat"}, options);
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            cat.send("r GetInputLevel a\n");
            if (!cat.readLine(10000)) return 5;
            echo.push_back(since(t));
        }
        cat.closeInput();
        cat.wait(10000);
    }

    report("plug-in call in-process", own);
    report("line echoed by cat", echo);
    report("round trip (line to reply)", roundTrip);
    report("request to event line", event);
    std::sort(own.begin(), own.end());
    std::sort(echo.begin(), echo.end());
    std::sort(roundTrip.begin(), roundTrip.end());
    std::printf("median round trip beyond the plug-in: %.1f us (target <= 200)\n",
                roundTrip[roundTrip.size() / 2] - own[own.size() / 2]);
    kvbench::PrintVerdict("median request through the bridge", roundTrip[roundTrip.size() / 2],
                          "line echoed by cat", echo[echo.size() / 2], "us", false,
                          "the plug-in's own call takes " + kvbench::Figure(own[own.size() / 2]) +
                              " us of it; the rest is the bridge's framing, its hand-over to the main thread "
                              "and the pipes");
    kvbench::PrintLoad();
    return 0;
}
