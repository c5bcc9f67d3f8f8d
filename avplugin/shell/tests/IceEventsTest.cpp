// ICE results as the page sees them: two legs of one plug-in call each other with ICE and SRTP
// through the fake browser, in a network namespace of this process's own with stund as the STUN
// server. One page function serves as both the ICE callback and the user-action callback, so its
// record holds every event in the order the page received them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "FakeBrowser.h"
#include "GIPSAV.h"
#include "GIPSAVPlugin.h"
#include "LinkedPlugin.h"
#include "MainRunLoop.h"
#include "PeerPrograms.h"

using namespace kvtest;

namespace {

int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

class IceEvents : public ::testing::Test {
  protected:
    // The whole process moves into a fresh network namespace before any engine thread exists:
    // a pair of linked ends carries the documentation addresses, and stund answers on two of them. The
    // namespace ends with the process.
    static void SetUpTestSuite() {
        if (::geteuid() != 0 || Sh("command -v stund") != 0 || ::unshare(CLONE_NEWNET) != 0) return;
        for (const char* step : {"ip link set lo up", "ip link add kv0 type veth peer name kv1",
                                 "ip addr add 198.51.100.1/24 dev kv0", "ip addr add 198.51.100.2/24 dev kv1",
                                 "ip link set kv0 up", "ip link set kv1 up"}) {
            if (Sh(step) != 0) return;
        }
        s_stund = new kvsupport::ChildProcess({"stund", "-h", "198.51.100.1", "-a", "198.51.100.2"},
                                              kvsupport::ChildProcess::Quiet());
        if (!s_stund->started()) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // stund binds 198.51.100.1:3478 once it serves.
        const auto serving = [] { return kvsupport::UdpPortTaken("198.51.100.1", 3478); };
        while (!serving() && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
        s_ready = serving();
    }
    static void TearDownTestSuite() {
        delete s_stund;
        s_stund = nullptr;
    }
    void SetUp() override {
        if (!s_ready) GTEST_SKIP() << "needs root, network namespaces and stund";
        GIPSAVPlugin::ResetFailedStart();
        GIPSAVPlugin::SetFacadeFactory([]() -> GIPSAV* { return new GIPSAV(); });
        ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
        ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
        started = true;
        object = fake.scriptableObject(npp);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        if (page) FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(page));
        if (object) FakeBrowser::ReleaseObject(object);
        if (started) fake.destroyInstance(npp);
        if (started) fake.unload();
        GIPSAVPlugin::SetFacadeFactory(nullptr);
    }
    // The answer text of a method that must succeed.
    void Ok(const std::string& method, const std::vector<NPVariant>& args) {
        CallResult r = fake.invoke(object, method, args);
        ASSERT_TRUE(r.ok) << method << ": " << r.exception.value_or("");
        ASSERT_EQ(r.text, "") << method;
    }
    std::string Description(const char* leg) {
        CallResult r = fake.invoke(object, "GetLocalSDP", {Str(leg), Str("xml")});
        EXPECT_EQ(r.type, NPVariantType_String) << leg;
        return r.text;
    }
    // What the page function received, each call as its arguments joined by spaces.
    std::vector<std::string> Received() const {
        std::vector<std::string> out;
        for (const PageCall& call : fake.callsOf(page)) {
            std::string line;
            for (const std::string& arg : call.args) line += (line.empty() ? "" : " ") + arg;
            out.push_back(line);
        }
        return out;
    }

    static inline kvsupport::ChildProcess* s_stund = nullptr;
    static inline bool s_ready = false;
    FakeBrowser fake;
    NPP_t npp{};
    NPObject* object = nullptr;
    PageObject* page = nullptr;
    bool started = false;
};

TEST_F(IceEvents, EachLegReportsIceEstablishedOnceAndOnlyThenItsKeys) {
    page = fake.newPageFunction();
    ASSERT_TRUE(fake.invoke(object, "SetIceCallback", {Obj(FakeBrowser::asNPObject(page))}).ok);
    ASSERT_TRUE(fake.setProperty(object, "onUserAction", Obj(FakeBrowser::asNPObject(page))));
    Ok("SetLocalIP", {Str("198.51.100.1")});
    Ok("SetUseStun", {Bool(true), Str("198.51.100.1")});
    for (const char* leg : {"a", "b"}) {
        Ok("CreateLeg", {Str(leg)});
        Ok("EnableSRTP", {Str(leg)});
    }
    const std::string offer = Description("a");
    ASSERT_NE(offer.find("candidate"), std::string::npos) << "the offer carries ICE candidates: " << offer;
    Ok("Activate", {Str("a")});
    Ok("SetRemoteSDP", {Str("b"), Str(offer.c_str()), Str("xml")});
    Ok("Activate", {Str("b")});
    const std::string answer = Description("b");
    Ok("SetRemoteSDP", {Str("a"), Str(answer.c_str()), Str("xml")});
    EXPECT_TRUE(Received().empty()) << "nothing is reported before the checks ran";

    const std::vector<std::string> wanted = {"a ICE_ESTABLISHED", "b ICE_ESTABLISHED", "SRTP_ESTABLISHED a ",
                                             "SRTP_ESTABLISHED b "};
    auto all = [&] {
        const auto got = Received();
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const std::string& w) { return std::count(got.begin(), got.end(), w) > 0; });
    };
    ASSERT_TRUE(kv::appkit::MainRunLoop::main().runUntil(all, std::chrono::seconds(30)))
        << ::testing::PrintToString(Received());
    // Anything late would arrive meanwhile.
    kv::appkit::MainRunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
    const auto got = Received();
    EXPECT_EQ(got.size(), wanted.size()) << "each once, nothing else: " << ::testing::PrintToString(got);
    for (const char* leg : {"a", "b"}) {
        const auto ice = std::find(got.begin(), got.end(), std::string(leg) + " ICE_ESTABLISHED");
        const auto keys = std::find(got.begin(), got.end(), std::string("SRTP_ESTABLISHED ") + leg + " ");
        EXPECT_LT(ice - got.begin(), keys - got.begin())
            << leg << ": keys only after the checks ended " << ::testing::PrintToString(got);
    }
    for (const PageCall& call : fake.callsOf(page)) EXPECT_TRUE(call.onMainThread);
    Ok("DestroyLeg", {Str("a")});
    Ok("DestroyLeg", {Str("b")});
}

}  // namespace
