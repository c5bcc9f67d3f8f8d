// Who the peer is, packet by packet: each case is a call's sequence of packets from places and
// SSRCs, with descriptions, transfers and BYEs between them, and how many of each burst are taken.
// A peer at 10.0.0.1:5000 is described (and the destination); behind a NAT it sends from
// 198.51.100.7:40000, and others behind the same NAT from its other ports; a stranger sends from
// 203.0.113.9.
#include "rtp/PeerFilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rtp = kv::mediakit::rtp;
namespace net = kv::mediakit::net;
using Admit = rtp::PeerFilter::Admit;

namespace {

constexpr uint32_t kA = 0xA0A0A0A0, kB = 0xB0B0B0B0, kC = 0xC0C0C0C0, kS = 0x5757A5A5;
const char* const kDescribed = "10.0.0.1:5000";
const char* const kNat = "198.51.100.7:40000";
const char* const kNatNeighbour = "198.51.100.7:40002";
const char* const kStranger = "203.0.113.9:7000";
const char* const kNewDescribed = "10.0.0.2:6000";
const char* const kNewParty = "192.0.2.20:30000";

net::Endpoint endpoint(const std::string& text, int portOffset = 0) {
    const auto colon = text.rfind(':');
    net::Endpoint e;
    EXPECT_TRUE(
        net::makeEndpoint(text.substr(0, colon).c_str(), std::stoi(text.substr(colon + 1)) + portOffset, e))
        << text;
    return e;
}

enum class Op {
    Send,      // `count` packets 20 ms apart, `taken` of them expected taken
    Quiet,     // `count` ms pass
    Describe,  // a description naming `from`
    Transfer,  // a new destination and a description naming `from`
    Bye,       // an RTCP BYE naming `ssrc`
    Flood,     // `count` packets, each after one from each of 8 ports of the stranger's host, out of sequence
};
struct Step {
    Op op;
    const char* from = nullptr;
    uint32_t ssrc = 0;
    int count = 0;
    int taken = 0;
};
Step send(const char* from, uint32_t ssrc, int count, int taken) {
    return {Op::Send, from, ssrc, count, taken};
}
Step quiet(int ms) {
    return {Op::Quiet, nullptr, 0, ms, 0};
}
Step describe(const char* at) {
    return {Op::Describe, at};
}
Step transfer(const char* to) {
    return {Op::Transfer, to};
}
Step bye(uint32_t ssrc) {
    return {Op::Bye, nullptr, ssrc};
}
Step flood(const char* from, uint32_t ssrc, int count, int taken) {
    return {Op::Flood, from, ssrc, count, taken};
}

struct FilterCase {
    const char* name;
    bool ice;  // after ICE nothing is learnt from outside the peer's hosts
    std::vector<Step> steps;
};
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr int kRunLoss = rtp::PeerFilter::kRun - 1;

class PeerFilterCalls : public ::testing::TestWithParam<FilterCase> {};

}  // namespace

TEST_P(PeerFilterCalls, EachBurstIsTakenOrDroppedAsTheRulesSay) {
    const FilterCase& c = GetParam();
    rtp::PeerFilter f;
    const auto agree = [&](const char* at, bool destination) {
        if (destination) f.setDestination(endpoint(at), endpoint(at, 1));
        f.setAgreed({endpoint(at), endpoint(at, 1)}, !c.ice);
    };
    agree(kDescribed, true);
    uint64_t now = 1000;
    std::map<uint32_t, uint16_t> sequence;
    uint32_t noise = 12345;
    const auto random = [&] { return noise = noise * 1103515245u + 12345u; };
    int stepNo = 0;
    for (const Step& s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(++stepNo));
        int taken = 0;
        switch (s.op) {
            case Op::Send:
            case Op::Flood:
                for (int i = 0; i < s.count; ++i) {
                    for (int port = 0; s.op == Op::Flood && port < 8; ++port) {
                        f.admit(endpoint(kStranger, port), random(), uint16_t(random()), now);
                        now += 2;
                    }
                    taken += f.admit(endpoint(s.from), s.ssrc, sequence[s.ssrc]++, now) != Admit::Dropped;
                    now += 20;
                }
                EXPECT_EQ(taken, s.taken) << "of " << s.count << " from " << s.from;
                break;
            case Op::Quiet:
                now += uint64_t(s.count);
                break;
            case Op::Describe:
                agree(s.from, false);
                break;
            case Op::Transfer:
                agree(s.from, true);
                break;
            case Op::Bye:
                f.bye(s.ssrc);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PeerFilterCalls,
    ::testing::Values(
        // A relay that forwards music on hold under a stream of its own, then the party again: each
        // comes back after a run.
        FilterCase{"relay_music_on_hold",
                   false,
                   {send(kDescribed, kA, 10, 10), send(kDescribed, kB, 10, 10),
                    send(kDescribed, kA, 10, 10 - kRunLoss), send(kDescribed, kB, 10, 10 - kRunLoss)}},
        FilterCase{"relay_music_on_hold_ICE",
                   true,
                   {send(kDescribed, kA, 10, 10), send(kDescribed, kB, 10, 10),
                    send(kDescribed, kA, 10, 10 - kRunLoss)}},
        FilterCase{"relay_music_on_hold_new_description",
                   false,
                   {send(kDescribed, kA, 10, 10), send(kDescribed, kB, 10, 10), describe(kDescribed),
                    send(kDescribed, kA, 10, 10 - kRunLoss)}},
        // A restart's stragglers, one at a time among the new stream's packets, take nothing back.
        FilterCase{"restart_stragglers",
                   false,
                   {send(kDescribed, kA, 10, 10), send(kDescribed, kB, 3, 3), send(kDescribed, kA, 1, 0),
                    send(kDescribed, kB, 1, 1), send(kDescribed, kA, 1, 0), send(kDescribed, kB, 5, 5)}},
        // A peer behind a NAT that others share pauses; a neighbour's stream takes over, and the
        // peer takes it back as it sends again.
        FilterCase{
            "shared_NAT_pause",
            false,
            {send(kNat, kA, 10, 10 - kRunLoss), quiet(2500), send(kNatNeighbour, kB, 10, 10 - kRunLoss),
             send(kNat, kA, 10, 10), send(kNatNeighbour, kB, 10, 0)}},
        FilterCase{"shared_NAT_pause_ICE",
                   true,
                   {send(kDescribed, kA, 10, 10), quiet(2500), send("10.0.0.1:5008", kB, 10, 10 - kRunLoss),
                    send(kDescribed, kA, 10, 10), send("10.0.0.1:5008", kB, 10, 0)}},
        // One BYE naming the peer's stream, from the NAT's address: the peer still sending takes
        // it back.
        FilterCase{"BYE_from_the_NAT",
                   false,
                   {send(kNat, kA, 10, 10 - kRunLoss), bye(kA), send(kNatNeighbour, kB, 10, 10 - kRunLoss),
                    send(kNat, kA, 10, 10), send(kNatNeighbour, kB, 5, 0)}},
        // A hold and a resume name the same addresses: nothing is opened to a stranger.
        FilterCase{"stranger_during_hold",
                   false,
                   {send(kNat, kA, 10, 10 - kRunLoss), describe(kDescribed), send(kStranger, kS, 10, 0),
                    describe(kDescribed), send(kNat, kA, 10, 10), send(kStranger, kS, 10, 0)}},
        // A hold of the old kind names no address at all, and opens nothing either.
        FilterCase{"stranger_during_hold_naming_nobody",
                   false,
                   {send(kNat, kA, 10, 10 - kRunLoss), transfer("0.0.0.0:5000"), send(kStranger, kS, 10, 0),
                    transfer(kDescribed), send(kNat, kA, 10, 10), send(kStranger, kS, 10, 0)}},
        // A stranger learnt before the peer's first packet keeps the stream only while it sends.
        FilterCase{"stranger_first_then_stops",
                   false,
                   {send(kStranger, kS, 10, 10 - kRunLoss), send(kNat, kA, 10, 0), quiet(5000),
                    send(kNat, kA, 10, 10 - kRunLoss)}},
        // A peer behind a NAT quiet for long: a stranger gets in, and the peer takes the stream
        // back as it sends again.
        FilterCase{"long_pause_behind_NAT",
                   false,
                   {send(kNat, kA, 10, 10 - kRunLoss), quiet(6000), send(kStranger, kS, 10, 10 - kRunLoss),
                    send(kNat, kA, 10, 10), send(kStranger, kS, 10, 0)}},
        // A transfer: the old party's last packets are not the new party's.
        FilterCase{"transfer_old_party_last_packets",
                   false,
                   {send(kNat, kA, 10, 10 - kRunLoss), transfer(kNewDescribed), send(kNat, kA, 10, 0),
                    send(kNewParty, kC, 10, 10 - kRunLoss), send(kNat, kA, 5, 0)}},
        FilterCase{"transfer_to_a_described_party",
                   false,
                   {send(kDescribed, kA, 10, 10), transfer(kNewDescribed), send(kDescribed, kA, 5, 0),
                    send(kNewDescribed, kC, 10, 10), send(kDescribed, kA, 5, 0)}},
        // A stranger sending out of sequence from 8 ports does not crowd out the peer's run.
        FilterCase{"flood_from_many_ports", false, {flood(kNat, kA, 10, 10 - kRunLoss)}},
        // The peer at its described address wins over a stranger learnt before it.
        FilterCase{"described_peer_over_stranger",
                   false,
                   {send(kStranger, kS, 10, 10 - kRunLoss), send(kDescribed, kA, 10, 10),
                    send(kStranger, kS, 10, 0)}}),
    [](const auto& tp) { return std::string(tp.param.name); });
