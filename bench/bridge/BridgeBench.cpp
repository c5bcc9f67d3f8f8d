// Command round trip (request line written to reply line read) and event-line latency through the
// bridge process with the test plug-in, against the plug-in's own time for the same call made
// in-process. Prints percentiles in microseconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MediaPlugin.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class Child {
  public:
    explicit Child(const std::string& folder) {
        int in[2];
        int out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
        std::string program = folder + "/KestrelvaneAIRPluginGIPS";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Child() {
        send("exit\n");
        ::close(m_in);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_out);
    }
    void send(const std::string& s) {
        if (::write(m_in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(1);
    }
    std::string line() {
        for (;;) {
            auto nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return l;
            }
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) std::exit(2);
            char chunk[4096];
            ssize_t n = ::read(m_out, chunk, sizeof(chunk));
            if (n <= 0) std::exit(3);
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t m_pid;
    int m_in;
    int m_out;
    std::string m_buffer;
};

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

    char pattern[] = "/tmp/kv-bridge-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    std::string folder = pattern;
    fs::copy_file(KV_BRIDGE_BINARY, folder + "/KestrelvaneAIRPluginGIPS");
    std::ofstream(folder + "/KestrelvaneAIRPluginGIPS.properties")
        << "airbridge.libraryFolder.executable = " << plugins << "\nairbridge.libraryFolder.user =\n"
        << "airbridge.libraryFolder.system =\n";
    std::vector<double> roundTrip;
    std::vector<double> event;
    {
        Child bridge(folder);
        if (bridge.line() != "READY") return 4;
        bridge.send("c CreateLeg a\n");
        bridge.line();
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            bridge.send("r GetInputLevel a\n");
            bridge.line();
            roundTrip.push_back(since(t));
        }
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            bridge.send("d SendDTMF a 5\n");
            bridge.line();  // reply
            bridge.line();  // ASYNC DTMF a 5
            event.push_back(since(t));
        }
    }
    fs::remove_all(folder);

    report("plug-in call in-process", own);
    report("round trip (line to reply)", roundTrip);
    report("request to event line", event);
    std::sort(own.begin(), own.end());
    std::sort(roundTrip.begin(), roundTrip.end());
    std::printf("median round trip beyond the plug-in: %.1f us (target <= 200)\n",
                roundTrip[roundTrip.size() / 2] - own[own.size() / 2]);
    return 0;
}
