// A video call between two bridge processes, each hosting the plug-in bundle with video switched
// on: the wire carries four RTP streams (audio and video each way), the peer's picture reaches the
// receiving render (its size is adjusted to it and frames arrive at the receiving channel), and a
// step the page asks for is announced to the peer in a "Perf" application packet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BridgeLink.h"
#include "BridgeTestSupport.h"
#include "ChannelSupport.h"

using bridgetest::Ok;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

// The port of a description's section of that media: ip="host:PORT".
int SectionPort(const std::string& xml, const std::string& media) {
    auto at = xml.find("media=\"" + media + "\"");
    if (at == std::string::npos) return -1;
    auto ip = xml.find("ip=\"", at);
    auto colon = xml.find(':', ip);
    return std::atoi(xml.c_str() + colon + 1);
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string item;
    while (std::getline(in, item, ',')) fields.push_back(item);
    return fields;
}

// A number after "NAME: " in a statistics text; -1 when absent.
int StatisticsNumber(const std::string& text, const std::string& name) {
    auto at = text.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 2);
}

class BridgeVideoCall : public bridgetest::CallTest {
  protected:
    void SetUp() override {
        if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
        MakeFolder("kv-video-call");
    }
    std::unique_ptr<BridgeLink> bridge(const std::string& name) {
        return Start(name, {{"KV_AUDIO_INPUT", "tone:500"}, {"KV_AUDIO_OUTPUT", "null"}});
    }
};

TEST_F(BridgeVideoCall, FourStreamsThePeersPictureAndAnnouncedSteps) {
    const int base = kvtest::freePortPair();
    const std::string pcap = (dir / "wire.pcap").string();
    avcore_test::Capture capture(pcap,
                                 "udp portrange " + std::to_string(base) + "-" + std::to_string(base + 40));
    ASSERT_TRUE(capture.ready());

    auto a = bridge("a");
    auto b = bridge("b");
    int range = base;
    for (BridgeLink* s : {a.get(), b.get()}) {
        Ok(*s, "SetLocalIP", {"127.0.0.1"});
        Ok(*s, "SetLocalPorts", {std::to_string(range), std::to_string(range + 19), "true"});
        range += 20;
        // Video on before any rendering mode is chosen: the call must carry video all the same.
        Ok(*s, "SetUseVideo", {"true"});
        Ok(*s, "SetResolution", {"CIF"});
        Ok(*s, "CreateLeg", {"call"});
    }
    Ok(*a, "StartVideoCapture", {"KV Test Pattern A"});
    Ok(*b, "StartVideoCapture", {"KV Test Pattern B"});
    Reply offer = a->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    ASSERT_GT(SectionPort(offer.data, "video"), 0) << offer.data;
    Ok(*b, "SetRemoteSDP", {"call"}, offer.data);
    Reply answer = b->request("GetLocalSDP", {"call"});
    ASSERT_TRUE(answer.ok()) << answer.text;
    Ok(*a, "SetRemoteSDP", {"call"}, answer.data);
    Ok(*a, "Activate", {"call"});
    Ok(*b, "Activate", {"call"});
    EXPECT_EQ(a->request("GetTransmitVideo", {"call"}).text, "true");
    EXPECT_EQ(b->request("GetTransmitVideo", {"call"}).text, "true");

    // The peer's picture has arrived once each side's channel counts received frames and its render
    // has refitted to the picture's size. A loaded machine (sanitizers, parallel tests) takes a while.
    Reply statsA, statsB;
    auto pictureArrived = [&] {
        statsA = a->request("GetVideoStatistics", {"call"});
        statsB = b->request("GetVideoStatistics", {"call"});
        return StatisticsNumber(statsA.text, "FPS_RX") > 0 && StatisticsNumber(statsB.text, "FPS_RX") > 0 &&
               SawEvent("a", "WindowSizeAdjusted") && SawEvent("b", "WindowSizeAdjusted");
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!pictureArrived() && std::chrono::steady_clock::now() < deadline) {
        a->pumpEvents(100ms);
        b->pumpEvents(100ms);
    }
    // The page's step up on side a is announced to b; b's own step is not. Each is sent within its
    // request; the pumps leave the packets time to reach the capture.
    Ok(*a, "ForcePerfomanceAdaptation", {"true", "false"});
    Ok(*b, "ForcePerfomanceAdaptation", {"true", "true"});
    a->pumpEvents(1000ms);
    b->pumpEvents(1000ms);
    for (BridgeLink* s : {a.get(), b.get()}) Ok(*s, "DestroyLeg", {"call"});
    // Ending a bridge with running video takes a while on a loaded machine (over 10 s seen).
    EXPECT_EQ(a->finish(30s), 0);
    EXPECT_EQ(b->finish(30s), 0);
    ASSERT_TRUE(capture.finish());

    // The peer's picture arrived at each side's channel and render.
    EXPECT_GT(StatisticsNumber(statsB.text, "FPS_RX"), 0) << statsB.text;
    EXPECT_GT(StatisticsNumber(statsA.text, "FPS_RX"), 0) << statsA.text;
    EXPECT_TRUE(SawEvent("a", "WindowSizeAdjusted")) << "a's render took b's picture";
    EXPECT_TRUE(SawEvent("b", "WindowSizeAdjusted")) << "b's render took a's picture";

    const int ports[] = {SectionPort(offer.data, "audio"), SectionPort(answer.data, "audio"),
                         SectionPort(offer.data, "video"), SectionPort(answer.data, "video")};
    std::vector<std::string> options;
    for (int p : ports) {
        options.insert(options.end(), {"-d", "udp.port==" + std::to_string(p) + ",rtp"});
        options.insert(options.end(), {"-d", "udp.port==" + std::to_string(p + 1) + ",rtcp"});
    }
    std::map<std::string, int> streams;  // "ssrc dst-port" -> packets
    for (const std::string& line :
         avcore_test::tsharkFields(pcap, options, "rtp", {"rtp.ssrc", "udp.dstport"})) {
        auto f = Split(line);
        if (f.size() == 2) ++streams[f[0] + " " + f[1]];
    }
    std::set<std::string> destinations;
    for (const auto& [key, count] : streams) {
        if (count > 20) destinations.insert(key.substr(key.find(' ') + 1));
    }
    std::string seen;
    for (const auto& [key, count] : streams) seen += key + ":" + std::to_string(count) + " ";
    EXPECT_EQ(destinations.size(), 4u) << "audio and video each way: " << seen << "\n"
                                       << offer.data << "\n"
                                       << answer.data;
    for (int p : ports) EXPECT_TRUE(destinations.count(std::to_string(p))) << "a stream to port " << p;

    int perfToB = 0, perfToA = 0;
    for (const std::string& line : avcore_test::tsharkFields(pcap, options, "rtcp.app.name == \"Perf\"",
                                                             {"udp.dstport", "rtcp.app.data"})) {
        auto f = Split(line);
        if (f.empty()) continue;
        if (f[0] == std::to_string(ports[3] + 1)) ++perfToB;
        if (f[0] == std::to_string(ports[2] + 1)) ++perfToA;
    }
    EXPECT_GT(perfToB, 0) << "a's page-made step is announced to b";
    EXPECT_EQ(perfToA, 0) << "b's step marked as the peer's own is not announced";
}

}  // namespace
