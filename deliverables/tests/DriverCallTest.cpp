// The call driver's report of an audio call, judged against the wire: the digits it says it sent
// are those the capture shows reaching the peer (read by libsrtp when the call is secure), and its
// counts are of one settled moment, so a side never received more than the other sent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace {

struct DriverCase {
    const char* name;
    const char* srtpOption;  // empty: SRTP on, the driver's default
};

void PrintTo(const DriverCase& c, std::ostream* out) {
    *out << c.name;
}

class DriverCall : public testing::TestWithParam<DriverCase> {};

// One direction's summary line: "a -> b  N packets on the wire, M missing; bytes: S sent..., R
// received; b counts L lost".
struct Way {
    long packets = -1, missing = -1, sent = -1, received = -1, lost = -1;
};

Way ReadWay(const std::string& output, const std::string& name) {
    static const std::regex kLine(
        R"(packets on the wire, (\d+) missing; bytes: (\d+) sent(?: \([^)]*\))?, (\d+) received; . counts (\d+) lost)");
    Way way;
    const auto at = output.find("  " + name + " ");
    if (at == std::string::npos) return way;
    const std::string line = output.substr(at, output.find('\n', at) - at);
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) return way;
    way.packets = std::stol(line.substr(line.find_first_of("0123456789", name.size() + 2)));
    way.missing = std::stol(m[1]);
    way.sent = std::stol(m[2]);
    way.received = std::stol(m[3]);
    way.lost = std::stol(m[4]);
    return way;
}

// A source or sink that the bridges could not open is refused with the driver's other wrong options,
// named with its value and what is wrong with it, before any bridge starts.
TEST(DriverOptions, AWrongSourceOrSinkIsRefusedBeforeAnyBridgeStarts) {
    const std::string missing = "/tmp/kv-no-such-tone-" + std::to_string(::getpid()) + ".wav";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--input-a", "file:" + missing},
         "--input-a file:" + missing + ": cannot open " + missing + ": No such file or directory"},
        {{"--input-b", "tone:abc"}, "--input-b tone:abc: bad tone: the frequency \"abc\" is not a number"},
        {{"--output-a", "file:/nonexistent/out.wav"},
         "--output-a file:/nonexistent/out.wav: cannot create /nonexistent/out.wav: No such file or "
         "directory"},
        {{"--input-a", "microphone"}, "--input-a microphone: unknown capture device: microphone"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> argv{KV_CALL_DRIVER};
        argv.insert(argv.end(), options.begin(), options.end());
        kvsupport::ChildProcess::Options how;
        how.searchPath = false;
        kvsupport::ChildProcess driver(argv, how);
        EXPECT_EQ(driver.wait(20000), 2) << driver.output();
        EXPECT_NE(driver.output().find("kv-call-driver: " + message), std::string::npos) << driver.output();
    }
}

// On a machine without the programs that judge the call (sox hears the tones, dumpcap records the
// wire), the driver names what is missing instead of reporting silence or a capture that never
// answered. PATH holds a folder of links to everything else it starts, or nothing at all.
TEST(DriverTools, NamesTheProgramsItCannotFind) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-driver-tools-" + std::to_string(::getpid()));
    const std::filesystem::path bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::istringstream folders(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        for (const char* tool : {"tshark", "xdotool", "ffmpeg"}) {
            const std::filesystem::path found = std::filesystem::path(folder) / tool;
            if (!std::filesystem::exists(bin / tool) && ::access(found.c_str(), X_OK) == 0)
                std::filesystem::create_symlink(found, bin / tool);
        }
    }
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {{"links to the others", bin.string()}, {"an empty PATH", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvsupport::ChildProcess::Options options;
        options.searchPath = false;
        options.env["PATH"] = c.path;
        kvsupport::ChildProcess driver(
            {KV_CALL_DRIVER, "--seconds", "1", "--dtmf", "5", "--out", dir.string()}, options);
        const int code = driver.wait(120000);
        const std::string& output = driver.output();
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("capture: none (dumpcap is not installed (not on PATH))"), std::string::npos)
            << output;
        for (const char* side : {"a", "b"})
            EXPECT_NE(output.find(std::string("side ") + side +
                                  " hears               not judged: sox is not installed (not on PATH)"),
                      std::string::npos)
                << output;
        EXPECT_EQ(output.find("hears               none"), std::string::npos) << output;
        EXPECT_EQ(output.find("no answer"), std::string::npos) << output;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_P(DriverCall, ReportsTheDigitsAndCountsTheWireShows) {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver's capture needs root";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kv-driver-call-" + std::string(GetParam().name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{KV_CALL_DRIVER, "--seconds", "1", "--dtmf", "5#9", "--out", dir.string()};
    if (*GetParam().srtpOption) argv.push_back(GetParam().srtpOption);
    kvsupport::ChildProcess::Options options;
    options.searchPath = false;
    kvsupport::ChildProcess driver(argv, options);
    // The driver bounds each of its own waits; this bounds the whole run all the same.
    const int code = driver.wait(120000);
    const std::string& output = driver.output();
    EXPECT_EQ(code, 0) << output;

    EXPECT_NE(output.find("side a: sent DTMF 5 # 9, one request per digit"), std::string::npos) << output;
    EXPECT_NE(output.find("the wire carried 5 # 9 to b"), std::string::npos) << output;
    for (const char* name : {"a -> b", "b -> a"}) {
        SCOPED_TRACE(name);
        const Way way = ReadWay(output, name);
        // A second and more of 20 ms packets each way.
        EXPECT_GT(way.packets, 50) << output;
        EXPECT_EQ(way.missing, 0) << output;
        EXPECT_EQ(way.lost, 0) << output;
        EXPECT_GT(way.received, 0) << output;
        EXPECT_LE(way.received, way.sent) << output;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The children of `parent` that run `name`, read from /proc.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the name may hold spaces, so it is read up to the last ')'.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name)
            found.push_back(std::stoi(pid));
    }
    return found;
}

class DriverEnded : public testing::TestWithParam<int> {};

// However the driver ends (a supervisor's SIGTERM, Ctrl-C, SIGKILL), its capture, which runs as
// root, ends with it.
TEST_P(DriverEnded, LeavesNoCaptureRunning) {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver's capture needs root";
    if (!kvsupport::HaveProgram("dumpcap")) GTEST_SKIP() << "dumpcap is not installed";
    // The capture is orphaned when the driver ends: it comes to this process, which can then tell
    // a capture that ended from one still running, and reap it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("kv-driver-ended-" + std::to_string(GetParam()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    kvsupport::ChildProcess::Options options;
    options.searchPath = false;
    kvsupport::ChildProcess driver({KV_CALL_DRIVER, "--seconds", "60", "--out", dir.string()}, options);
    ASSERT_TRUE(driver.waitFor("capture: the wire between the sides goes to", 60000)) << driver.output();
    const std::vector<pid_t> captures = ChildrenNamed(driver.pid(), "dumpcap");
    ASSERT_EQ(captures.size(), 1u) << driver.output();
    const pid_t capture = captures.front();
    driver.signal(GetParam());
    EXPECT_EQ(driver.wait(10000), 128 + GetParam()) << driver.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(capture, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ended, capture) << "dumpcap still runs a second after the driver ended";
    if (ended != capture) {
        ::kill(capture, SIGKILL);
        ::waitpid(capture, &status, 0);
    }
    // The bridges were orphaned too; they end at the end of their input, which went with the driver.
    const auto bridgesDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < bridgesDeadline) {
        const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped < 0) break;  // none left
        if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Signal, DriverEnded, testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) {
                             return std::string(param.param == SIGTERM  ? "Term"
                                                : param.param == SIGINT ? "Interrupt"
                                                                        : "Kill");
                         });

INSTANTIATE_TEST_SUITE_P(Security, DriverCall,
                         testing::Values(DriverCase{"Srtp", ""}, DriverCase{"Plain", "--no-srtp"}),
                         [](const testing::TestParamInfo<DriverCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
