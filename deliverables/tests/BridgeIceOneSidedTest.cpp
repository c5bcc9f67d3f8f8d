// A video call with ICE between two bridges where one side's ICE completes and the other's fails:
// the controlling side's nominations reach the peer, which selects them and completes, but the
// answers to them never come back, so the controlling side gives up and falls back to the
// description's default addresses. And checks reach the offerer only at its second and third
// addresses, so that the pairs it selects leave from an address that is not its default.
// Pictures and sound must still arrive both ways: a side must be ready to receive on every one of
// its candidates, not only on the one its own checks selected.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// Each side's media ports, as Connect sets them.
const char* const kPortsA = "47100-47199";
const char* const kPortsB = "47200-47299";

// Counters of the RTP packets (version 2; STUN's first bits are 0) that a side sends and receives
// on its media ports, and of the ports it answers as closed; and the faults of the wire:
// - a side remembers the ports from which it sent a check that nominates (a binding request whose
//   attribute after PRIORITY and ICE-CONTROLLING is USE-CANDIDATE, 0x0025) and drops every binding
//   success response (0x0101) that reaches those ports afterwards;
// - side a drops the checks that reach its first address.
std::string Rules(int side) {
    const std::string ports = side == 0 ? kPortsA : kPortsB;
    std::string rules =
        "table inet kvwire {\n"
        " counter rtpOut {}\n counter rtpIn {}\n counter closed {}\n"
        " set nominating { type inet_service; flags dynamic; }\n"
        " chain out { type filter hook output priority 0;\n"
        "  udp sport " +
        ports +
        " @th,64,16 0x0001 @th,384,16 0x0025 add @nominating { udp sport }\n"
        "  udp sport " +
        ports +
        " @th,64,2 2 counter name rtpOut\n"
        "  icmp type destination-unreachable counter name closed\n"
        " }\n"
        " chain in { type filter hook input priority 0;\n"
        "  udp dport @nominating @th,64,16 0x0101 drop\n";
    if (side == 0)
        rules += "  ip daddr " + Wire::address(0) + " udp dport " + ports + " @th,64,16 0x0001 drop\n";
    rules += "  udp dport " + ports + " @th,64,2 2 counter name rtpIn\n }\n}\n";
    return rules;
}

class BridgeIceOneSided : public VideoWireSidesTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpVideoSides("kv-ice-one-sided", "QCIF"));
        if (IsSkipped()) return;
        for (int s = 0; s < 2; ++s) {
            ASSERT_TRUE(UseStun(side(s)));
            ASSERT_TRUE(wire->nft(s, Rules(s))) << Rules(s);
        }
    }
    // How a side's ICE ended, from its plug-in's log (the bridge passes no ICE results on):
    // "Terminated" when it completed, "Failed", or empty while it runs.
    static std::string ended(const Side& s) {
        std::ifstream in(s.home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        for (const char* state : {"Terminated", "Failed"}) {
            if (log.find(std::string("State: ") + state) != std::string::npos) return state;
        }
        return {};
    }
};

TEST_F(BridgeIceOneSided, MediaArriveBothWaysWhenOnlyOneSideCompletes) {
    const std::string leg = "half";
    ASSERT_TRUE(Connect(a, b, leg, Wire::address(0), Wire::address(1), false));
    // The wire's faults did what they are for: one side completed, the other fell back.
    std::string endA, endB;
    EXPECT_TRUE(PumpUntil(a, b, 40s,
                          [&] {
                              endA = ended(a);
                              endB = ended(b);
                              return !endA.empty() && !endB.empty();
                          }))
        << "a: " << endA << ", b: " << endB;
    ASSERT_NE(endA.empty() ? endB : endA, "") << "neither side's ICE ended";
    ASSERT_NE(endA, endB) << "both sides' ICE ended alike: the wire's faults missed";
    ASSERT_TRUE(endA == "Terminated" || endB == "Terminated") << endA << " / " << endB;

    // Pictures shown and sound received both ways, a few seconds after ICE.
    std::string seen;
    long heard[2] = {};
    for (int s = 0; s < 2; ++s) heard[s] = side(s).legStats(leg).bytesReceived;
    const bool both = PumpUntil(a, b, 15s, [&] {
        seen.clear();
        bool all = true;
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            const std::string video = one.bridge->request("GetVideoStatistics", {leg}, {}, 20s).text;
            const long bytes = one.legStats(leg).bytesReceived;
            seen += one.name + ": audio bytes received " + std::to_string(bytes) + ", RTP packets sent " +
                    std::to_string(wire->counter(s, "rtpOut")) + ", received " +
                    std::to_string(wire->counter(s, "rtpIn")) + ", ports answered closed " +
                    std::to_string(wire->counter(s, "closed")) + "\n" + video;
            all = all && StatisticsNumber(video, "FPS_RX") > 0 && bytes > heard[s] + 2000;
        }
        return all;
    });
    EXPECT_TRUE(both) << "a's ICE: " << endA << ", b's: " << endB << "\n" << seen;
    for (Side* s : {&a, &b}) EXPECT_TRUE(s->bridge->request("DestroyLeg", {leg}, {}, 20s).ok()) << s->name;
}

}  // namespace
