// What a page asks of a video call while ICE still runs, and hold with video, between two bridges:
// each plug-in in a network namespace of its own with a camera started and a STUN server of the
// test's own. Every sequence of page calls is made once with ICE (the calls reach the answering side
// between its description and the end of the checks) and once without, and both calls must then
// carry the same media: pictures and audio received on each side as the table gives them. A held
// call, held with or without a new exchange of descriptions, shows pictures on neither side, and
// shows them again on both once resumed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

::testing::AssertionResult Ask(Side& s, const std::string& method, const std::vector<std::string>& args,
                               const std::optional<std::string>& data = std::nullopt) {
    const kvdriver::Reply reply = s.bridge->request(method, args, data, 30s);
    if (reply.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s.name << " " << method << ": " << reply.text;
}

// The description with its video section's direction replaced.
std::string VideoDirection(std::string description, const std::string& direction) {
    const auto video = description.find("<media media=\"video\"");
    const auto at = description.find("direction=\"", video);
    if (video == std::string::npos || at == std::string::npos) return description;
    const auto from = at + 11;
    return description.replace(from, description.find('"', from) - from, direction);
}

// A new offer from a and b's answer, `edit` applied to the offer on its way.
::testing::AssertionResult Exchange(Side& a, Side& b, const std::string& leg,
                                    const std::function<std::string(std::string)>& edit = {}) {
    const kvdriver::Reply offer = a.bridge->request("GetLocalSDP", {leg}, {}, 30s);
    if (!offer.ok()) return ::testing::AssertionFailure() << "offer: " << offer.text;
    if (auto taken = Ask(b, "SetRemoteSDP", {leg}, edit ? edit(offer.data) : offer.data); !taken)
        return taken;
    const kvdriver::Reply answer = b.bridge->request("GetLocalSDP", {leg}, {}, 30s);
    if (!answer.ok()) return ::testing::AssertionFailure() << "answer: " << answer.text;
    return Ask(a, "SetRemoteSDP", {leg}, answer.data);
}

// What a call carries: pictures and audio received on side a and on side b.
struct Media {
    bool picturesAtA, picturesAtB, audioAtA, audioAtB;
};

using Steps = std::function<::testing::AssertionResult(Side& a, Side& b, const std::string& leg)>;

// Page calls that b makes right after the call is set up (both descriptions taken, both sides
// active), and the media that the call carries once ICE has ended.
struct PageCase {
    const char* name;
    Steps steps;
    Media after;
};

// A side's readings of one leg.
struct Reading {
    long audioBytes = -1;
    int picturesPerSecond = -1;
};

class PageCalls : public VideoWireSidesTest {
  protected:
    // Small pictures: a round has several calls at once, each side encoding and decoding all of them.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(SetUpVideoSides("kv-page-calls", "QCIF")); }

    // ICE on or off for the legs made from now on.
    ::testing::AssertionResult UseIce(bool on) {
        for (Side* s : {&a, &b}) {
            if (auto set = Ask(*s, "SetUseStun", {on ? "true" : "false"}); !set) return set;
        }
        return ::testing::AssertionSuccess();
    }

    // One call of `leg`, a offering; answers whether it was set up.
    bool Call(const std::string& leg) {
        const ::testing::AssertionResult made = Connect(a, b, leg, Wire::address(0), Wire::address(1), false);
        EXPECT_TRUE(made) << leg;
        return made;
    }

    Reading Read(Side& s, const std::string& leg) {
        Reading r;
        r.audioBytes = s.legStats(leg).bytesReceived;
        r.picturesPerSecond =
            StatisticsNumber(s.bridge->request("GetVideoStatistics", {leg}, {}, 20s).text, "FPS_RX");
        return r;
    }

    // Shown: every side of `legs` has read a picture rate above 0 (each at some moment, for on a
    // loaded machine a second may pass without a picture) within `limit`. Not shown: all rates are 0
    // at once.
    bool PicturesEverywhere(const std::vector<std::string>& legs, bool shown, std::chrono::milliseconds limit,
                            std::string& seen) {
        std::set<std::string> showing;
        return PumpUntil(a, b, limit, [&] {
            seen.clear();
            bool all = true;
            for (const std::string& leg : legs) {
                for (Side* s : {&a, &b}) {
                    const int rate = Read(*s, leg).picturesPerSecond;
                    seen += leg + " " + s->name + " FPS_RX " + std::to_string(rate) + "\n";
                    if (rate > 0) showing.insert(leg + " " + s->name);
                    all = all && (shown ? showing.count(leg + " " + s->name) > 0 : rate <= 0);
                }
            }
            return all;
        });
    }

    void Round(bool ice, const std::vector<PageCase>& cases);
    void Destroy(const std::vector<std::string>& legs) {
        for (const std::string& leg : legs) {
            for (Side* s : {&a, &b}) s->bridge->request("DestroyLeg", {leg}, {}, 20s);
        }
    }
};

void PageCalls::Round(bool ice, const std::vector<PageCase>& cases) {
    ASSERT_TRUE(UseIce(ice));
    const std::string mode = ice ? "ice" : "plain";
    std::vector<std::string> legs;
    bool ready = true;
    for (const PageCase& c : cases) {
        legs.push_back(mode + "-" + std::to_string(legs.size()));
        // The page's calls follow the set-up at once: with ICE the checks have only begun.
        const bool made = Call(legs.back());
        const ::testing::AssertionResult done =
            made ? c.steps(a, b, legs.back()) : ::testing::AssertionFailure();
        EXPECT_TRUE(done) << c.name;
        ready = ready && made && done;
    }
    // Each call settles: every flow the table expects has begun (with ICE, once its checks ended).
    std::string seen;
    std::vector<int> picturesA(legs.size(), 0), picturesB(legs.size(), 0);
    const bool settled =
        ready && PumpUntil(a, b, 40s, [&] {
            seen.clear();
            bool all = true;
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Media& want = cases[i].after;
                const Reading ra = Read(a, legs[i]), rb = Read(b, legs[i]);
                picturesA[i] = std::max(picturesA[i], ra.picturesPerSecond);
                picturesB[i] = std::max(picturesB[i], rb.picturesPerSecond);
                seen += legs[i] + " " + cases[i].name + ": a " + std::to_string(ra.picturesPerSecond) +
                        " fps " + std::to_string(ra.audioBytes) + " B, b " +
                        std::to_string(rb.picturesPerSecond) + " fps " + std::to_string(rb.audioBytes) +
                        " B\n";
                all = all && (!want.picturesAtA || picturesA[i] > 0) &&
                      (!want.picturesAtB || picturesB[i] > 0) && (!want.audioAtA || ra.audioBytes > 0) &&
                      (!want.audioAtB || rb.audioBytes > 0);
            }
            return all;
        });
    EXPECT_TRUE(settled) << mode << ":\n" << seen;
    if (settled) {
        // Three seconds more, read every few hundred milliseconds: the flows that should not be
        // there have had their time to show, and a flow that is there shows in one reading at least
        // (on a loaded machine a second may pass without a picture).
        // A rate covers the second before it was read: a flow that ended as the calls were made
        // (pictures that left before b's calls took effect) reads 0 only two seconds later.
        Pump(a, b, 2s);
        std::vector<Reading> fromA, fromB;
        for (const std::string& leg : legs) {
            fromA.push_back(Read(a, leg));
            fromB.push_back(Read(b, leg));
        }
        std::vector<int> mostA(legs.size(), 0), mostB(legs.size(), 0);
        std::vector<Reading> toA(legs.size()), toB(legs.size());
        for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
            Pump(a, b, 300ms);
            for (std::size_t i = 0; i < legs.size(); ++i) {
                toA[i] = Read(a, legs[i]);
                toB[i] = Read(b, legs[i]);
                mostA[i] = std::max(mostA[i], toA[i].picturesPerSecond);
                mostB[i] = std::max(mostB[i], toB[i].picturesPerSecond);
            }
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(mode + " " + cases[i].name);
            const long audioA = toA[i].audioBytes - fromA[i].audioBytes,
                       audioB = toB[i].audioBytes - fromB[i].audioBytes;
            const Media got{mostA[i] > 0, mostB[i] > 0, audioA > 1000, audioB > 1000};
            const Media& want = cases[i].after;
            const std::string figures = "a: at most " + std::to_string(mostA[i]) + " fps, " +
                                        std::to_string(audioA) + " audio bytes; b: at most " +
                                        std::to_string(mostB[i]) + " fps, " + std::to_string(audioB) +
                                        " audio bytes";
            EXPECT_EQ(got.picturesAtA, want.picturesAtA) << "pictures at a; " << figures;
            EXPECT_EQ(got.picturesAtB, want.picturesAtB) << "pictures at b; " << figures;
            EXPECT_EQ(got.audioAtA, want.audioAtA) << "audio at a; " << figures;
            EXPECT_EQ(got.audioAtB, want.audioAtB) << "audio at b; " << figures;
        }
    }
    Destroy(legs);
    // A side that destroyed a leg while its checks ran still answers.
    EXPECT_TRUE(Ask(b, "GetVersion", {}));
}

Steps Calls(std::vector<std::vector<std::string>> calls) {
    return [calls](Side&, Side& b, const std::string& leg) {
        for (const std::vector<std::string>& call : calls) {
            std::vector<std::string> args;
            for (const std::string& arg : std::vector<std::string>(call.begin() + 1, call.end()))
                args.push_back(arg == "LEG" ? leg : arg);
            if (auto done = Ask(b, call[0], args); !done) return done;
        }
        return ::testing::AssertionSuccess();
    };
}

const Media kEverything{true, true, true, true};

// The table: b's calls while ICE runs, and what the call carries afterwards (as the same calls give
// it without ICE).
const std::vector<PageCase> kCases = {
    {"hold and resume", Calls({{"SetHold", "LEG", "true"}, {"SetHold", "LEG", "false"}}), kEverything},
    // Deactivated, b sends nothing and shows no pictures; its audio is still received.
    {"deactivated", Calls({{"Deactivate", "LEG"}}), {false, false, false, true}},
    {"video off", Calls({{"SetTransmitVideo", "LEG", "false"}}), {false, true, true, true}},
    {"offered again", [](Side& a, Side& b, const std::string& leg) { return Exchange(a, b, leg); },
     kEverything},
    // A peer whose video is inactive is sent no pictures, and its inactive offer is answered
    // inactive: it sends none either.
    {"offered again, video inactive",
     [](Side& a, Side& b, const std::string& leg) {
         return Exchange(a, b, leg,
                         [](std::string offer) { return VideoDirection(std::move(offer), "inactive"); });
     },
     {false, false, true, true}},
    {"camera stopped and started", Calls({{"StopVideoCapture"}, {"StartVideoCapture", "KV Test Pattern B"}}),
     kEverything},
    // b's camera switched to the other one and back, the way a page switches: the choice, then a
    // stop and a start.
    {"camera switched and back",
     Calls({{"SetVideoDevice", "KV Test Pattern A"},
            {"StopVideoCapture"},
            {"StartVideoCapture", "KV Test Pattern A"},
            {"SetVideoDevice", "KV Test Pattern B"},
            {"StopVideoCapture"},
            {"StartVideoCapture", "KV Test Pattern B"}}),
     kEverything},
    {"leg destroyed", Calls({{"DestroyLeg", "LEG"}}), {false, false, false, false}},
};

}  // namespace

// The table's calls without ICE and with it, two rounds each (a few calls at a time).
TEST_F(PageCalls, MadeWhileIceRunsEndAsWithoutIce) {
    const std::vector<PageCase> first(kCases.begin(), kCases.begin() + 4);
    const std::vector<PageCase> second(kCases.begin() + 4, kCases.end());
    for (bool ice : {false, true}) {
        for (const auto* round : {&first, &second}) ASSERT_NO_FATAL_FAILURE(Round(ice, *round));
    }
}

// a holds each call, once with SetHold alone and once followed by a new exchange of descriptions
// (the hold recipe): no pictures on either side while held; resumed the same way, pictures again on
// both.
TEST_F(PageCalls, HoldHoldsVideo) {
    for (bool ice : {false, true}) {
        SCOPED_TRACE(ice ? "ICE" : "no ICE");
        ASSERT_TRUE(UseIce(ice));
        const std::string mode = ice ? "ice" : "plain";
        const std::vector<std::string> legs = {mode + "-alone", mode + "-exchanged"};
        for (const std::string& leg : legs) ASSERT_TRUE(Call(leg));
        std::string seen;
        ASSERT_TRUE(PicturesEverywhere(legs, true, 40s, seen)) << seen;
        for (bool hold : {true, false}) {
            for (const std::string& leg : legs) {
                ASSERT_TRUE(Ask(a, "SetHold", {leg, hold ? "true" : "false"}));
                if (leg == legs[1]) {
                    ASSERT_TRUE(Exchange(a, b, leg));
                }
            }
            const auto from = Clock::now();
            // Held: the rates fall to 0 once a second without a picture has passed, and stay there.
            const bool reached = PicturesEverywhere(legs, !hold, 15s, seen);
            EXPECT_TRUE(reached) << (hold ? "held: " : "resumed: ") << seen;
            std::printf(
                "%s: %s after %lld ms\n", mode.c_str(), hold ? "no pictures" : "pictures again",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count()));
            if (hold && reached) {
                Pump(a, b, 2s);
                EXPECT_TRUE(PicturesEverywhere(legs, false, 0s, seen)) << "still held: " << seen;
            }
        }
        Destroy(legs);
    }
}
