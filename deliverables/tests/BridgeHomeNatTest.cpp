// Video calls between two bridges in home networks (HomeNetworks.h): from one home behind its NAT
// to another behind another, where only ICE with the STUN server's help finds a way through, and
// between two hosts of one home, where the plug-in skips ICE and sends to the peer's own address at
// once. Audio and pictures arrive both ways, a few seconds of them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "HomeNetworks.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

struct HomeCase {
    const char* name;
    std::vector<int> hosts;  // per home
    int bHome, bHost;        // a is host 0 of home 0
    bool skipsIce;
};

// Test names stay readable in CTest's list.
void PrintTo(const HomeCase& c, std::ostream* out) {
    *out << c.name;
}

const char* const kSkipLine = "decided both peers are local, and skip ICE";

class BridgeHomes : public TwoSidesTest, public ::testing::WithParamInterface<HomeCase> {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund")) GTEST_SKIP() << "needs root, nft, ip, stund";
        homes = std::make_unique<Homes>(GetParam().hosts);
        ASSERT_EQ(homes->failed(), "") << "could not build the homes";
        server = std::make_unique<kvsupport::ChildProcess>(homes->stunServer());
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(homes->stunListening()) << server->output();
        placeSides("kv-homes");
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            ASSERT_NO_FATAL_FAILURE(
                StartSide(one, s == 0 ? homes->exec(0, 0) : homes->exec(GetParam().bHome, GetParam().bHost)));
            ASSERT_TRUE(UseStun(one));
            ASSERT_TRUE(StartVideo(one, s == 0 ? "KV Test Pattern A" : "KV Test Pattern B"));
        }
    }
    void TearDown() override {
        TwoSidesTest::TearDown();
        server.reset();
        homes.reset();
    }

    // What a side's plug-in logged.
    std::string pluginLog(const Side& s) const {
        std::ifstream in(s.home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Audio bytes and pictures received on both sides beyond what they had.
    bool bothReceive(const std::string& leg, long audioA, long audioB, std::string& seen) {
        seen.clear();
        bool all = true;
        for (auto [s, from] : {std::pair{&a, audioA}, std::pair{&b, audioB}}) {
            const std::string video = s->bridge->request("GetVideoStatistics", {leg}, {}, 20s).text;
            const long audio = s->legStats(leg).bytesReceived;
            seen += s->name + ": audio bytes received " + std::to_string(audio) + "\n" + video;
            all = all && audio > from && StatisticsNumber(video, "FPS_RX") > 0;
        }
        return all;
    }

    std::unique_ptr<Homes> homes;
    std::unique_ptr<kvsupport::ChildProcess> server;
};

TEST_P(BridgeHomes, AudioAndPicturesBothWays) {
    const HomeCase& c = GetParam();
    const std::string leg = "home";
    ASSERT_TRUE(Connect(a, b, leg, Homes::address(0, 0), Homes::address(c.bHome, c.bHost), false));
    // The answerer decides: ICE only when the offerer is on one of its own networks.
    EXPECT_EQ(pluginLog(b).find(kSkipLine) != std::string::npos, c.skipsIce) << pluginLog(b);
    EXPECT_EQ(Attrs(b.description, "ice-pwd").empty(), c.skipsIce) << b.description;
    std::string seen;
    EXPECT_TRUE(PumpUntil(a, b, 30s, [&] { return bothReceive(leg, 0, 0, seen); })) << seen;
    // And still a few seconds later.
    const long audioA = a.legStats(leg).bytesReceived, audioB = b.legStats(leg).bytesReceived;
    Pump(a, b, 2s);
    EXPECT_TRUE(PumpUntil(a, b, 10s, [&] { return bothReceive(leg, audioA, audioB, seen); })) << seen;
    for (Side* s : {&a, &b}) EXPECT_TRUE(s->bridge->request("DestroyLeg", {leg}, {}, 20s).ok()) << s->name;
}

INSTANTIATE_TEST_SUITE_P(Homes, BridgeHomes,
                         ::testing::Values(HomeCase{"TwoHomesBehindNats", {1, 1}, 1, 0, false},
                                           HomeCase{"OneHome", {2}, 0, 1, true}),
                         [](const ::testing::TestParamInfo<HomeCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
