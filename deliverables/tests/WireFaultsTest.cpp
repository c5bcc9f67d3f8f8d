// A call over SRTP between two bridges in network namespaces of their own, with nftables spoiling
// the wire between them: random loss from the first packet (ICE included), a burst of heavy loss,
// duplicated packets, a few seconds of silence in both directions, a peer whose packets suddenly
// come from another port. The call goes on through all of it, the receivers count what the wire
// dropped, each side still hears the other's tone, and both bridges end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PeerSupport.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

const char* const kLeg = "call";

// A side's own table: what arrives for its RTP port is counted, then passes the faults chain.
std::string Table(int rtpPort) {
    const std::string port = std::to_string(rtpPort);
    return "table inet kvwire {\n"
           "  counter rtp_in { }\n"
           "  counter rtp_dropped { }\n"
           "  chain input { type filter hook input priority 0; policy accept;\n"
           "    udp dport " +
           port +
           " @th,64,2 2 counter name rtp_in\n"
           "    jump faults\n  }\n"
           "  chain faults { }\n"
           "}";
}

// Drops `permille` of the datagrams that arrive at a side: RTP ones counted on their own.
std::vector<std::string> Loss(int permille, int rtpPort) {
    const std::string n = std::to_string(permille), port = std::to_string(rtpPort);
    return {
        "udp dport " + port + " @th,64,2 2 numgen random mod 1000 < " + n + " counter name rtp_dropped drop",
        "udp dport != " + port + " numgen random mod 1000 < " + n + " drop"};
}

std::vector<std::string> Blackout(int rtpPort) {
    return {"udp dport " + std::to_string(rtpPort) + " @th,64,2 2 counter name rtp_dropped drop",
            "meta l4proto udp drop"};
}

class WireFaults : public TwoSidesTest {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund"))
            GTEST_SKIP() << "needs root, nft, ip and stund";
        wire = std::make_unique<Wire>();
        ASSERT_TRUE(wire->ok()) << "could not build the namespaces";
        placeSides("kv-wire");
    }
    // Replaces the faults chain of a side's table with `rules`.
    bool faults(int side, const std::vector<std::string>& rules) {
        std::string script = "flush chain inet kvwire faults\n";
        for (const std::string& r : rules) script += "add rule inet kvwire faults " + r + "\n";
        return wire->nft(side, script);
    }
    bool faultsBoth(const std::vector<std::string>& forA, const std::vector<std::string>& forB) {
        return faults(0, forA) && faults(1, forB);
    }

    // Puts `forA` and `forB` on the wires for `span` and compares what each receiver counts as
    // lost with what its wire dropped of the RTP meant for it.
    void lossMatches(const std::vector<std::string>& forA, const std::vector<std::string>& forB,
                     std::chrono::milliseconds span, const char* phase) {
        SCOPED_TRACE(phase);
        // Both readings are taken on a clean wire with the receivers caught up. While loss runs, a
        // packet dropped between reading a receiver's count and reading its wire's counter (each
        // read takes its own process, slow on a busy machine), or dropped before a starved receiver
        // has seen the gap it leaves, would land in one reading and not the other.
        ASSERT_TRUE(settled());
        long lost[2], dropped[2], arrived[2];
        for (int s = 0; s < 2; ++s) {
            lost[s] = side(s).legStats(kLeg).cumulativeLost;
            dropped[s] = wire->counter(s, "rtp_dropped");
            arrived[s] = wire->counter(s, "rtp_in");
        }
        ASSERT_TRUE(faultsBoth(forA, forB));
        Pump(a, b, span);
        ASSERT_TRUE(settled());
        for (int s = 0; s < 2; ++s) {
            SCOPED_TRACE(side(s).name);
            const long lostNow = side(s).legStats(kLeg).cumulativeLost - lost[s];
            const long droppedNow = wire->counter(s, "rtp_dropped") - dropped[s];
            const long arrivedNow = wire->counter(s, "rtp_in") - arrived[s];
            std::printf("%s, %s: %ld RTP packets arrived, %ld dropped, %ld counted lost\n", phase,
                        side(s).name.c_str(), arrivedNow, droppedNow, lostNow);
            EXPECT_GT(arrivedNow, 0);
            EXPECT_GT(droppedNow, 0) << "the wire dropped nothing of " << arrivedNow;
            // The receiver sees gaps in the sequence numbers: a packet lost at the very end of the
            // span may only be counted when the next one arrives.
            EXPECT_NEAR(double(lostNow), double(droppedNow), std::max(3.0, 0.2 * double(droppedNow)))
                << arrivedNow << " RTP packets arrived at the wire";
        }
    }

    // Clears the faults and lets the packets still in flight reach the receivers: a gap is only
    // counted once the packet after it arrives.
    bool settled() {
        if (!faultsBoth({}, {})) return false;
        Pump(a, b, 300ms);
        return true;
    }

    std::unique_ptr<Wire> wire;
};

TEST_F(WireFaults, LossBurstDuplicatesSilenceAndAMovedPortOverSrtp) {
    // A STUN server on side a's network gives both sides' ICE agents their candidates.
    kvsupport::ChildProcess server(StunServer(*wire));
    ASSERT_TRUE(server.started());

    ASSERT_NO_FATAL_FAILURE(StartSide(a, wire->exec(0)));
    ASSERT_NO_FATAL_FAILURE(StartSide(b, wire->exec(1)));
    for (Side* s : {&a, &b}) {
        ASSERT_TRUE(UseStun(*s));
        // The bridge carries no ICE events: the agent's log tells how ICE ended.
        ASSERT_TRUE(s->bridge->request("SetLogLevel", {"2"}).ok());
    }
    // 5% loss in both directions from the start: the STUN and ICE exchanges go through it too.
    for (int s = 0; s < 2; ++s) {
        ASSERT_TRUE(wire->nft(s, Table(1)));
        ASSERT_TRUE(faults(s, {"meta l4proto udp numgen random mod 1000 < 50 drop"}));
    }
    ASSERT_TRUE(Connect(a, b, kLeg, Wire::address(0), Wire::address(1), true));
    ASSERT_GT(a.audioPort, 0);
    EXPECT_NE(a.description.find("candidate"), std::string::npos) << "ICE in play: " << a.description;
    ASSERT_GT(b.audioPort, 0);
    ASSERT_TRUE(MediaGrows(a, b, kLeg, 0, 0, 20s)) << "no media both ways\n"
                                                   << a.stats(kLeg) << b.stats(kLeg);
    ASSERT_TRUE(PumpUntil(a, b, 10s, [&] {
        return a.saw(std::string("SRTP_ESTABLISHED ") + kLeg) &&
               b.saw(std::string("SRTP_ESTABLISHED ") + kLeg);
    }));
    // From here each side counts the RTP meant for it.
    for (int s = 0; s < 2; ++s) {
        ASSERT_TRUE(wire->nft(s, "delete table inet kvwire\n" + Table(side(s).audioPort)));
    }

    lossMatches(Loss(50, a.audioPort), Loss(50, b.audioPort), 8s, "5% loss");
    lossMatches(Loss(300, a.audioPort), Loss(300, b.audioPort), 2s, "a burst of 30% loss");

    {
        SCOPED_TRACE("5% duplicates");
        // The sender's end of the veth sends a copy of some of its packets; the mark keeps a copy
        // from being copied again.
        for (int s = 0; s < 2; ++s) {
            const std::string dev = wire->device(s);
            ASSERT_TRUE(wire->nft(
                s, "table netdev kvdup {\n  chain out { type filter hook egress device \"" + dev +
                       "\" priority 0;\n    meta mark 0x4b56 accept\n"
                       "    udp dport " +
                       std::to_string(side(1 - s).audioPort) +
                       " numgen random mod 1000 < 50 meta mark set 0x4b56 dup to \"" + dev + "\"\n  }\n}"));
        }
        const long fromA = a.legStats(kLeg).bytesReceived, fromB = b.legStats(kLeg).bytesReceived;
        const long inA = wire->counter(0, "rtp_in");
        Pump(a, b, 3s);
        EXPECT_TRUE(MediaGrows(a, b, kLeg, fromA, fromB, 5s));
        EXPECT_GT(wire->counter(0, "rtp_in") - inA, 150) << "3 s of 20 ms packets, some twice";
        for (int s = 0; s < 2; ++s) ASSERT_TRUE(wire->nft(s, "delete table netdev kvdup"));
    }

    {
        SCOPED_TRACE("4 s of silence both ways");
        ASSERT_TRUE(faultsBoth(Blackout(a.audioPort), Blackout(b.audioPort)));
        Pump(a, b, 500ms);
        const long silentA = a.legStats(kLeg).bytesReceived, silentB = b.legStats(kLeg).bytesReceived;
        Pump(a, b, 3500ms);
        EXPECT_EQ(a.legStats(kLeg).bytesReceived, silentA) << "the blackout let audio through";
        EXPECT_EQ(b.legStats(kLeg).bytesReceived, silentB) << "the blackout let audio through";
        EXPECT_GT(wire->counter(0, "rtp_dropped") + wire->counter(1, "rtp_dropped"), 300);
        ASSERT_TRUE(faultsBoth({}, {}));
        EXPECT_TRUE(MediaGrows(a, b, kLeg, silentA, silentB, 10s)) << "media did not come back";
        Pump(a, b, 3s);
    }

    {
        SCOPED_TRACE("a sends from another port");
        const std::string from = std::to_string(a.audioPort);
        ASSERT_TRUE(wire->nft(0,
                              "table inet kvmove {\n  chain out { type filter hook output priority 0;\n"
                              "    udp sport " +
                                  from + " udp sport set " + std::to_string(a.audioPort + 50) + "\n  }\n}"));
        Pump(a, b, 500ms);
        const long fromA = a.legStats(kLeg).bytesReceived, fromB = b.legStats(kLeg).bytesReceived;
        EXPECT_TRUE(MediaGrows(a, b, kLeg, fromA, fromB, 5s)) << "the call stopped when a's port moved";
        Pump(a, b, 2s);
        ASSERT_TRUE(wire->nft(0, "delete table inet kvmove"));
    }

    Pump(a, b, 2s);
    const auto hangUp = HangUp(a, b, kLeg);
    EXPECT_EQ(a.bridge->finish(15s), 0);
    EXPECT_EQ(b.bridge->finish(15s), 0);

    for (const Side* s : {&a, &b}) {
        std::ifstream log(s->home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("State changed from Running to Completed"), std::string::npos)
            << s->name << ": ICE under loss";
    }

    // Loss concealed: the tone runs through most of what each side heard (the silence is a gap of
    // its own) and is there at the end.
    ExpectTonesHeard(a, b, 0.7, hangUp);
}

}  // namespace
