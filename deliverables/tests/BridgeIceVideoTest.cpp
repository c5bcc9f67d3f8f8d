// Video calls between two bridges with ICE: each plug-in in a network namespace of its own with
// STUN on and a camera started, in both offer directions, with SRTP and without, two calls at a
// time. Pictures arrive both ways (each side's video statistics count received frames), and on the
// wire each side's video leaves from the address and port where the other side sends its own, one
// of the video section's host candidates: the ends of the pairs that ICE selected.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

struct IceVideoCase {
    const char* name;
    bool bOffers;
    bool srtp;
};

// "ip:port" of the RTP component's candidates in a section.
std::set<std::string> RtpCandidates(const std::string& section) {
    std::set<std::string> found;
    for (const std::string& line : Attrs(section, "candidate")) {
        std::istringstream words(line);
        std::string foundation, component, transport, priority, address, port;
        words >> foundation >> component >> transport >> priority >> address >> port;
        if (component == "1") found.insert(address + ":" + port);
    }
    return found;
}

// The payload type of a section's first codec.
std::string FirstPayloadType(const std::string& section) {
    const auto at = section.find("<codec id=\"");
    if (at == std::string::npos) return {};
    return section.substr(at + 11, section.find('"', at + 11) - at - 11);
}

class BridgeIceVideo : public WireSidesTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpWire("kv-ice-video", {"stund", "dumpcap", "tshark"}));
        if (IsSkipped()) return;
        server = std::make_unique<kvsupport::ChildProcess>(StunServer(*wire));
        ASSERT_TRUE(server->started());
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            ASSERT_NO_FATAL_FAILURE(StartSide(one, wire->exec(s)));
            ASSERT_TRUE(UseStun(one));
            ASSERT_TRUE(StartVideo(one, s == 0 ? "KV Test Pattern A" : "KV Test Pattern B"));
        }
    }
    void TearDown() override {
        WireSidesTest::TearDown();
        server.reset();
    }

    // Starts capturing the wire at side a's end; answers the capture's file.
    std::string capture(const std::string& name) {
        const std::string pcap = (dir / (name + ".pcap")).string();
        std::vector<std::string> command = wire->exec(0);
        for (const std::string& arg : {std::string("dumpcap"), std::string("-i"), wire->device(0),
                                       std::string("-f"), std::string("udp"), std::string("-w"), pcap})
            command.push_back(arg);
        dumpcap = std::make_unique<kvsupport::ChildProcess>(command);
        EXPECT_TRUE(dumpcap->waitFor("Capturing on", kvsupport::kPeerStartMs)) << dumpcap->output();
        return pcap;
    }
    // The calls of `round` at once, each on a leg of its own; the judgement of their pictures and
    // of the wire.
    void Run(const std::vector<IceVideoCase>& round, const std::string& name);

    void stopCapture() {
        dumpcap->signal(SIGINT);
        EXPECT_EQ(dumpcap->wait(15000), 0) << dumpcap->output();
        dumpcap.reset();
    }

    std::unique_ptr<kvsupport::ChildProcess> server;
    std::unique_ptr<kvsupport::ChildProcess> dumpcap;
};

// The video RTP flows of a capture: "source destination" -> packets, both as "ip:port".
std::map<std::string, long> VideoFlows(const std::string& pcap, const std::string& payloadType) {
    std::map<std::string, long> flows;
    const std::string out = ShOut(
        "tshark -r " + pcap + " -o rtp.heuristic_rtp:TRUE -Y 'rtp.version==2 && rtp.p_type==" + payloadType +
        "' -T fields -e ip.src -e udp.srcport -e ip.dst -e udp.dstport 2>/dev/null");
    std::istringstream lines(out);
    std::string srcIp, srcPort, dstIp, dstPort;
    while (lines >> srcIp >> srcPort >> dstIp >> dstPort)
        ++flows[srcIp + ":" + srcPort + " " + dstIp + ":" + dstPort];
    return flows;
}

// What a call left to judge: its leg and each side's description.
struct Call {
    IceVideoCase c;
    std::string leg;
    std::string ofA, ofB;
};

void ExpectSelectedPairs(const std::string& pcap, const Call& call);

void BridgeIceVideo::Run(const std::vector<IceVideoCase>& round, const std::string& name) {
    const std::string pcap = capture(name);
    std::vector<Call> calls;
    bool connected = true;
    for (const IceVideoCase& c : round) {
        const std::string leg = name + "-" + std::to_string(calls.size());
        Side& offerer = c.bOffers ? b : a;
        Side& answerer = c.bOffers ? a : b;
        const ::testing::AssertionResult made =
            Connect(offerer, answerer, leg, Wire::address(c.bOffers ? 1 : 0),
                    Wire::address(c.bOffers ? 0 : 1), c.srtp);
        EXPECT_TRUE(made) << c.name;
        connected = connected && made;
        calls.push_back(Call{c, leg, a.description, b.description});
    }
    std::string stats;
    const bool received = connected && PumpUntil(a, b, 40s, [&] {
                              stats.clear();
                              bool all = true;
                              for (const Call& call : calls) {
                                  for (Side* s : {&a, &b}) {
                                      const std::string text =
                                          s->bridge->request("GetVideoStatistics", {call.leg}, {}, 20s).text;
                                      stats += call.leg + " " + s->name + ":\n" + text;
                                      all = all && StatisticsNumber(text, "FPS_RX") > 0;
                                  }
                              }
                              return all;
                          });
    // A second of pictures for the wire to show.
    if (received) Pump(a, b, 1s);
    for (const Call& call : calls) {
        for (Side* s : {&a, &b})
            EXPECT_TRUE(s->bridge->request("DestroyLeg", {call.leg}, {}, 20s).ok()) << s->name;
    }
    stopCapture();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(received) << stats;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.c.name);
        ExpectSelectedPairs(pcap, call);
    }
}

// Each direction's pictures go from one end of the selected pair to the other, and the other
// direction's the opposite way: both ends are host candidates of the video sections.
void ExpectSelectedPairs(const std::string& pcap, const Call& call) {
    for (const std::string* description : {&call.ofA, &call.ofB}) {
        const std::string video = Section(*description, "video");
        ASSERT_FALSE(RtpCandidates(video).empty()) << "ICE in play: " << *description;
        EXPECT_EQ(video.find("crypto") != std::string::npos, call.c.srtp) << video;
    }
    const std::string payloadType = FirstPayloadType(Section(call.c.bOffers ? call.ofA : call.ofB, "video"));
    ASSERT_FALSE(payloadType.empty()) << call.ofA << "\n" << call.ofB;
    const std::set<std::string> ofA = RtpCandidates(Section(call.ofA, "video"));
    const std::set<std::string> ofB = RtpCandidates(Section(call.ofB, "video"));
    std::string seen;
    std::map<std::string, std::string> toward;  // source -> destination, this call's flows of some length
    for (const auto& [flow, count] : VideoFlows(pcap, payloadType)) {
        seen += flow + ": " + std::to_string(count) + "\n";
        const std::string source = flow.substr(0, flow.find(' ')),
                          destination = flow.substr(flow.find(' ') + 1);
        const bool ours =
            ofA.count(source) || ofB.count(source) || ofA.count(destination) || ofB.count(destination);
        if (ours && count > 20) toward[source] = destination;
    }
    ASSERT_EQ(toward.size(), 2u) << "one video flow each way:\n" << seen;
    for (const auto& [source, destination] : toward) {
        const bool fromA = ofA.count(source) > 0;
        EXPECT_TRUE(fromA || ofB.count(source)) << source << " is no video candidate:\n" << seen;
        EXPECT_TRUE((fromA ? ofB : ofA).count(destination))
            << destination << " is no candidate of the receiver's video:\n"
            << seen;
        const auto back = toward.find(destination);
        EXPECT_TRUE(back != toward.end() && back->second == source)
            << "the pictures from " << destination << " go back to " << source << ":\n"
            << seen;
    }
}

}  // namespace

// One pair of bridges for all cases; two calls at a time, a leg of its own for each, so that each
// round has both offer directions.
TEST_F(BridgeIceVideo, PicturesCrossOnTheSelectedPairs) {
    const std::vector<std::vector<IceVideoCase>> rounds = {
        {{"a offers, SRTP", false, true}, {"b offers, clear", true, false}},
        {{"b offers, SRTP", true, true}, {"a offers, clear", false, false}}};
    int number = 0;
    for (const auto& round : rounds) Run(round, "round" + std::to_string(number++));
}
