// A peer that names a new conference mix in every packet, against one bridge: a video call between
// two legs of the bridge's plug-in, and then a socket of the test's sends to one leg's video port
// 500 packets a second, each with 15 CSRCs that no packet before named. The bridge's resident
// memory stays within a bound of its figure before the flood, the page's requests are answered
// all the while, and the bridge ends cleanly afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "MixFlood.h"
#include "WireSupport.h"

using bridgetest::Ok;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

int SectionPort(const std::string& xml, const std::string& media) {
    const auto at = xml.find("media=\"" + media + "\"");
    if (at == std::string::npos) return -1;
    const auto ip = xml.find("ip=\"", at);
    const auto colon = xml.find(':', ip);
    return std::atoi(xml.c_str() + colon + 1);
}

class BridgeMixFlood : public bridgetest::CallTest {
  protected:
    void SetUp() override { MakeFolder("kv-mix-flood"); }
};

TEST_F(BridgeMixFlood, ResidentMemoryStaysBoundedAndRequestsAreAnswered) {
    auto bridge =
        Start("b", {{"KV_AUDIO_INPUT", "tone:500"}, {"KV_AUDIO_OUTPUT", "null"}, {"HOME", dir.string()}});
    Ok(*bridge, "SetLocalIP", {"127.0.0.1"});
    Ok(*bridge, "SetLocalPorts", {"47000", "47099", "true"});
    Ok(*bridge, "SetUseVideo", {"true"});
    Ok(*bridge, "SetResolution", {"QCIF"});
    Ok(*bridge, "StartVideoCapture", {"KV Test Pattern A"});
    for (const char* leg : {"x", "y"}) Ok(*bridge, "CreateLeg", {leg});
    const Reply offer = bridge->request("GetLocalSDP", {"x"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    Ok(*bridge, "SetRemoteSDP", {"y"}, offer.data);
    const Reply answer = bridge->request("GetLocalSDP", {"y"});
    ASSERT_TRUE(answer.ok()) << answer.text;
    Ok(*bridge, "SetRemoteSDP", {"x"}, answer.data);
    for (const char* leg : {"x", "y"}) Ok(*bridge, "Activate", {leg});
    const int port = SectionPort(answer.data, "video");
    ASSERT_GT(port, 0) << answer.data;
    const auto pictures = [&] {
        return wiretest::StatisticsNumber(bridge->request("GetVideoStatistics", {"y"}).text, "FPS_RX");
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pictures() <= 0 && std::chrono::steady_clock::now() < until) bridge->pumpEvents(200ms);
    ASSERT_GT(pictures(), 0) << "y shows x's pictures";
    // From now on y's peer is the test's socket alone.
    Ok(*bridge, "SetTransmitVideo", {"x", "false"});
    bridge->pumpEvents(1500ms);
    long idle = 0;
    for (int i = 0; i < 4; ++i) {
        idle = std::max(idle, wiretest::Resources::Of(bridge->pid()).residentKb);
        bridge->pumpEvents(250ms);
    }

    long most = idle;
    int answered = 0, asked = 0;
    {
        kvsupport::MixFlood flood(uint16_t(port), 500);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            ++asked;
            answered += bridge->request("GetVideoStatistics", {"y"}, {}, 30s).ok();
            most = std::max(most, wiretest::Resources::Of(bridge->pid()).residentKb);
            bridge->pumpEvents(250ms);
        }
        EXPECT_GT(flood.sent(), 2000u);
    }
    bridge->pumpEvents(1000ms);
    most = std::max(most, wiretest::Resources::Of(bridge->pid()).residentKb);
    std::printf("resident: %ld kB idle, at most %ld kB under the flood; %d of %d requests answered\n", idle,
                most, answered, asked);
    EXPECT_EQ(answered, asked);
    if (wiretest::kResidentSizeMeaningful) {
        EXPECT_LE(most - idle, 40 * 1024) << "kB over the idle figure";
    }
    for (const char* leg : {"x", "y"}) Ok(*bridge, "DestroyLeg", {leg});
    EXPECT_EQ(bridge->finish(60s), 0);
}

}  // namespace
