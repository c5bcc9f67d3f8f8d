// Gathering candidates with a network interface that leads nowhere (a container bridge, a VPN, a
// host-only adapter): two bridges in network namespaces of the test's own with a STUN server, one of
// them with an extra interface that has an address but no way back from the server. Every
// description that side makes, offer or answer, audio-only or with video, waits at most one STUN
// transaction for that interface (all its components asked at once), and the legs after the first do
// not wait for it again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

struct GatherCase {
    const char* name;
    bool video;
    bool answerFirst;  // the interface's first description is an answer, not an offer
};

void PrintTo(const GatherCase& c, std::ostream* os) {
    *os << c.name;
}

// The address of the interface that leads nowhere: the STUN server's side has no route back to it.
const char* const kDeadAddress = "10.99.0.1";

class BridgeGathering : public WireSidesTest, public ::testing::WithParamInterface<GatherCase> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpStunSides(
            "kv-gather", GetParam().video ? std::optional<std::string>("QCIF") : std::nullopt));
        if (IsSkipped()) return;
        int first = 47100;
        for (Side* s : {&a, &b}) {
            for (const std::vector<std::string>& r : std::vector<std::vector<std::string>>{
                     {"SetUseStun", "true"},
                     {"SetLocalIP", Wire::address(s == &a ? 0 : 1)},
                     {"SetLocalPorts", std::to_string(first), std::to_string(first + 99), "false"}}) {
                const kvdriver::Reply reply =
                    s->bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
                ASSERT_TRUE(reply.ok()) << s->name << " " << r[0] << ": " << reply.text;
            }
            first += 100;
        }
        // Up, with an address, and nothing behind it; the Binding requests sent from it are counted.
        const std::string in = wire->in(1);
        ASSERT_EQ(Sh(in + "ip link add kvdead type veth peer name kvdead1"), 0);
        ASSERT_EQ(Sh(in + "ip addr add " + std::string(kDeadAddress) + "/24 dev kvdead"), 0);
        ASSERT_EQ(Sh(in + "ip link set kvdead up"), 0);
        ASSERT_EQ(Sh(in + "ip link set kvdead1 up"), 0);
        ASSERT_TRUE(wire->nft(1, std::string("table inet kvwire {\n counter dead {}\n chain out {\n"
                                             "  type filter hook output priority 0;\n  ip saddr ") +
                                     kDeadAddress + " udp dport 3478 counter name dead\n }\n}"));
    }

    // How long the request took, in milliseconds; its reply in `reply`.
    static long Timed(Side& s, const std::string& method, const std::string& leg, kvdriver::Reply& reply,
                      const std::optional<std::string>& data = std::nullopt) {
        const auto began = Clock::now();
        reply = s.bridge->request(method, {leg}, data, 30s);
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
    }
};

TEST_P(BridgeGathering, EveryDescriptionWaitsAtMostOneStunTransaction) {
    // The wait is counted in STUN transactions. A description that sent Binding requests through the
    // interface waits for them: at most one transaction's limit (about 1.1 s) beyond the work that is
    // not waiting, which the same description on the side without the interface, made beside it,
    // takes; 1.5 s leaves room for the scheduling of a loaded machine, while two transactions one
    // after another (2.2 s) never fit. A description that sent none waits for none.
    const long bound = 1500;
    const int components = GetParam().video ? 4 : 2;
    long sent = 0;
    // How many Binding requests went through the interface since the last call.
    auto sentNow = [&] {
        const long counted = wire->counter(1, "dead");
        const long now = counted - sent;
        sent = counted;
        return now;
    };
    // The first description made with the interface, offer or answer: every component asked the
    // server through it, all waited for together. Any later one: not asked again, it has just led
    // nowhere.
    auto judge = [&](bool first, long requests, long beside, long alone) {
        if (first) {
            EXPECT_GE(requests, components);
            EXPECT_LE(beside - alone, bound);
        } else {
            EXPECT_EQ(requests, 0) << "Binding requests sent through the interface again";
        }
    };
    auto offers = [&](bool first, const std::string& prefix) {
        for (int i = 0; i < 3; ++i) {
            const std::string leg = prefix + std::to_string(i);
            SCOPED_TRACE(leg);
            kvdriver::Reply offerA;
            kvdriver::Reply offerB;
            for (Side* s : {&a, &b})
                ASSERT_TRUE(s->bridge->request("CreateLeg", {leg}, {}, 20s).ok()) << s->name;
            const long alone = Timed(a, "GetLocalSDP", leg, offerA);
            ASSERT_TRUE(offerA.ok()) << offerA.text;
            const long beside = Timed(b, "GetLocalSDP", leg, offerB);
            ASSERT_TRUE(offerB.ok()) << offerB.text;
            std::printf("%s: the offer took %ld ms with the interface that leads nowhere, %ld ms without\n",
                        leg.c_str(), beside, alone);
            judge(first && i == 0, sentNow(), beside, alone);
        }
    };
    // The answering side, its agent made when the offer comes. The other way round, made after it
    // on the side without the interface, for the work that is not waiting.
    auto answer = [&](bool first) {
        SCOPED_TRACE("answer");
        kvdriver::Reply offer;
        kvdriver::Reply backOffer;
        kvdriver::Reply taken;
        for (Side* s : {&a, &b}) {
            for (const char* leg : {"answer", "back"})
                ASSERT_TRUE(s->bridge->request("CreateLeg", {leg}, {}, 20s).ok()) << s->name << " " << leg;
        }
        Timed(a, "GetLocalSDP", "answer", offer);
        ASSERT_TRUE(offer.ok()) << offer.text;
        EXPECT_EQ(sentNow(), 0);
        const long beside = Timed(b, "SetRemoteSDP", "answer", taken, offer.data);
        ASSERT_TRUE(taken.ok()) << taken.text;
        const long fromB = sentNow();
        Timed(b, "GetLocalSDP", "back", backOffer);
        ASSERT_TRUE(backOffer.ok()) << backOffer.text;
        EXPECT_EQ(sentNow(), 0) << "the offer after the answer";
        const long alone = Timed(a, "SetRemoteSDP", "back", taken, backOffer.data);
        ASSERT_TRUE(taken.ok()) << taken.text;
        std::printf(
            "answer: the offer was taken in %ld ms with the interface that leads nowhere, %ld ms without\n",
            beside, alone);
        judge(first, fromB, beside, alone);
    };
    if (GetParam().answerFirst) {
        answer(true);
        offers(false, "call");
    } else {
        offers(true, "call");
        answer(false);
    }
    // The same server given again keeps what was learnt of the interface.
    ASSERT_TRUE(b.bridge->request("SetUseStun", {"true"}, {}, 20s).ok());
    offers(false, "again");
}

INSTANTIATE_TEST_SUITE_P(Legs, BridgeGathering,
                         ::testing::Values(GatherCase{"AudioOnly", false, false},
                                           GatherCase{"WithVideo", true, false},
                                           GatherCase{"AnswerFirst", false, true},
                                           GatherCase{"AnswerFirstWithVideo", true, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
