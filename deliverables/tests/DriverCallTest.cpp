// The call driver's report of an audio call, judged against the wire: the digits it says it sent
// are those the capture shows reaching the peer (read by libsrtp when the call is secure), and its
// counts are of one settled moment, so a side never received more than the other sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <system_error>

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

INSTANTIATE_TEST_SUITE_P(Security, DriverCall,
                         testing::Values(DriverCase{"Srtp", ""}, DriverCase{"Plain", "--no-srtp"}),
                         [](const testing::TestParamInfo<DriverCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
