// A page that goes away with its calls still up: two bridges call each other (each plug-in in a
// network namespace of its own, with a STUN server of the test's own for the calls with ICE), then
// one side ends with `exit` and the other reloads its plug-in with `Reinit` while their legs are
// active, carrying media or still waiting for ICE with the page's requests held. The bridge that
// exits ends with code 0, and the reloaded plug-in answers and makes a call of its own. A bridge
// asked to end by SIGTERM, SIGINT or SIGHUP ends as `exit` ends it, also when its client stopped
// reading and its standard output is full: its plug-in shut down, the recording of what it heard
// closed with a header that counts what was written, code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

struct EndCase {
    const char* name;
    bool ice;
    bool video;
    int legs;
    // The calls end before their media flow: with ICE, while the checks run and the page's
    // Activate and SetHold wait for them.
    bool beforeMedia;
    // The answering side exits and the offering side reloads; otherwise the other way round.
    bool answererExits;
    // How the leaving bridge is asked to end: `exit`, or the signal named.
    int ending = 0;
    // The leaving bridge's client stopped reading: its standard output is full when it is asked to
    // end, with requests still read in behind the reply it cannot write.
    bool outputFull = false;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

::testing::AssertionResult Ask(Side& s, const std::string& method, const std::vector<std::string>& args,
                               const std::optional<std::string>& data = std::nullopt) {
    const kvdriver::Reply reply = s.bridge->request(method, args, data, 30s);
    if (reply.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << s.name << " " << method << ": " << reply.text;
}

// A WAV file whose header counts what it holds: RIFF's size and the data chunk's, with the
// chunk running to the end of the file. Otherwise what is wrong.
std::string WavHeaderFault(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        return static_cast<std::size_t>(v);
    };
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return path.string() + ": not a WAV file (" + std::to_string(bytes.size()) + " bytes)";
    if (le32(4) != bytes.size() - 8)
        return "RIFF counts " + std::to_string(le32(4) + 8) + " bytes of " + std::to_string(bytes.size());
    for (std::size_t at = 12; at + 8 <= bytes.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1)) {
        if (bytes.compare(at, 4, "data") != 0) continue;
        const std::size_t held = bytes.size() - at - 8;
        if (le32(at + 4) != held)
            return "the data chunk counts " + std::to_string(le32(at + 4)) + " bytes of " +
                   std::to_string(held);
        if (held == 0) return "no audio was written";
        return {};
    }
    return "no data chunk";
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sanitizer's report in a side's standard error (the CI runs write theirs to files of their own,
// which it counts).
bool SanitizerReport(const std::string& text) {
    for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

class BridgeEnd : public WireSidesTest, public ::testing::WithParamInterface<EndCase> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpStunSides(
            "kv-bridge-end", GetParam().video ? std::optional<std::string>("QCIF") : std::nullopt));
        if (IsSkipped()) return;
        for (Side* s : {&a, &b}) ASSERT_TRUE(Ask(*s, "SetUseStun", {GetParam().ice ? "true" : "false"}));
    }

    // Every leg has received audio on both sides, and pictures where the calls carry video.
    bool MediaEverywhere(const std::vector<std::string>& legs, std::string& seen) {
        return PumpUntil(a, b, 40s, [&] {
            seen.clear();
            bool all = true;
            for (const std::string& leg : legs) {
                for (Side* s : {&a, &b}) {
                    const long audio = s->legStats(leg).bytesReceived;
                    const int pictures = StatisticsNumber(
                        s->bridge->request("GetVideoStatistics", {leg}, {}, 20s).text, "FPS_RX");
                    seen += leg + " " + s->name + ": " + std::to_string(audio) + " B, " +
                            std::to_string(pictures) + " fps\n";
                    all = all && audio > 0 && (!GetParam().video || pictures > 0);
                }
            }
            return all;
        });
    }

    // A call between two legs of the reloaded plug-in: both receive audio.
    void CallsItself(Side& s, int sideIndex) {
        SCOPED_TRACE(s.name + " after Reinit");
        ASSERT_TRUE(Ask(s, "GetVersion", {}));
        ASSERT_TRUE(Ask(s, "SetLocalIP", {Wire::address(sideIndex)}));
        for (const char* leg : {"x", "y"}) {
            ASSERT_TRUE(Ask(s, "CreateLeg", {leg}));
            ASSERT_TRUE(Ask(s, "StartLegStatistics", {leg}));
        }
        const kvdriver::Reply offer = s.bridge->request("GetLocalSDP", {"x"}, {}, 30s);
        ASSERT_TRUE(offer.ok()) << offer.text;
        ASSERT_TRUE(Ask(s, "SetRemoteSDP", {"y"}, offer.data));
        const kvdriver::Reply answer = s.bridge->request("GetLocalSDP", {"y"}, {}, 30s);
        ASSERT_TRUE(answer.ok()) << answer.text;
        ASSERT_TRUE(Ask(s, "SetRemoteSDP", {"x"}, answer.data));
        for (const char* leg : {"x", "y"}) ASSERT_TRUE(Ask(s, "Activate", {leg}));
        long x = 0, y = 0;
        const auto until = Clock::now() + 20s;
        while (Clock::now() < until && (x <= 0 || y <= 0)) {
            s.bridge->pumpEvents(200ms);
            x = s.legStats("x").bytesReceived;
            y = s.legStats("y").bytesReceived;
        }
        EXPECT_GT(x, 0) << "audio received by x";
        EXPECT_GT(y, 0) << "audio received by y";
        for (const char* leg : {"x", "y"}) EXPECT_TRUE(Ask(s, "DestroyLeg", {leg}));
    }
};

TEST_P(BridgeEnd, ExitAndReinitWithLegsUp) {
    const EndCase& c = GetParam();
    std::vector<std::string> legs;
    for (int i = 0; i < c.legs; ++i) {
        legs.push_back("call" + std::to_string(i));
        ASSERT_TRUE(Connect(a, b, legs.back(), Wire::address(0), Wire::address(1), false)) << legs.back();
        // With ICE the checks have only begun: the hold waits for them, as Activate does.
        if (c.beforeMedia) {
            ASSERT_TRUE(Ask(b, "SetHold", {legs.back(), "true"}));
        }
    }
    if (!c.beforeMedia) {
        std::string seen;
        ASSERT_TRUE(MediaEverywhere(legs, seen)) << seen;
    }
    Side& leaving = c.answererExits ? b : a;
    Side& staying = c.answererExits ? a : b;
    const int stayingIndex = c.answererExits ? 0 : 1;
    if (c.outputFull) {
        // Replies (16 bytes each) for more than the output pipe holds; the requests fit in what the
        // bridge reads before it blocks and its input pipe.
        std::string requests;
        for (int i = 0; i < 5000; ++i) requests += "f" + std::to_string(i) + " IsMute " + legs.front() + "\n";
        leaving.bridge->sendUnread(requests);
        const auto until = Clock::now() + 30s;
        while (!leaving.bridge->outputFull()) {
            ASSERT_LT(Clock::now(), until) << "the output never filled";
            std::this_thread::sleep_for(10ms);
        }
    }
    // Ending a bridge with running video takes a while on a loaded machine.
    EXPECT_EQ(leaving.bridge->finish(60s, c.ending, !c.outputFull), 0) << FileText(leaving.errors());
    if (!c.beforeMedia) {
        EXPECT_EQ(WavHeaderFault(leaving.heard()), "") << leaving.name << " hears";
    }
    EXPECT_TRUE(Ask(staying, "Reinit", {"GIPS"}));
    ASSERT_NO_FATAL_FAILURE(CallsItself(staying, stayingIndex));
    EXPECT_EQ(staying.bridge->finish(60s), 0) << FileText(staying.errors());
    for (Side* s : {&a, &b}) {
        const std::string errors = FileText(s->errors());
        EXPECT_FALSE(SanitizerReport(errors)) << s->name << ":\n" << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeEnd,
    ::testing::Values(EndCase{"OneVideoLeg", false, true, 1, false, true},
                      EndCase{"ThreeVideoLegs", false, true, 3, false, false},
                      EndCase{"TwoAudioLegs", false, false, 2, false, true},
                      EndCase{"TwoVideoLegsWithIce", true, true, 2, false, true},
                      EndCase{"VideoLegsHeldForIce", true, true, 2, true, false},
                      EndCase{"AudioLegsHeldForIce", true, false, 2, true, true},
                      EndCase{"TwoAudioLegsEndedBySigterm", false, false, 2, false, true, SIGTERM},
                      EndCase{"VideoLegEndedBySigint", false, true, 1, false, false, SIGINT},
                      EndCase{"TwoAudioLegsEndedBySighup", false, false, 2, false, true, SIGHUP},
                      EndCase{"VideoLegEndedBySigtermUnread", false, true, 1, false, true, SIGTERM, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
