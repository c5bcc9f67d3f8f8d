// The scripting methods for calls and settings, driven through the fake browser on a linked-in
// plug-in: the answers of each error convention, unknown legs, settings read back, the refused
// recording names, the deferred NAT-type query with its purge, and a hostile page's calls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "GIPSAV.h"
#include "GIPSAVPlugin.h"
#include "HeldPorts.h"
#include "LinkedPlugin.h"
#include "MainRunLoop.h"
#include "SocketAddress.h"

using namespace kvtest;

namespace {

class ScriptingMethods : public ::testing::Test {
  protected:
    void SetUp() override {
        GIPSAVPlugin::ResetFailedStart();
        GIPSAVPlugin::SetFacadeFactory([this]() -> GIPSAV* { return facade = new GIPSAV(); });
        ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
        baseline = fake.liveObjects();
    }
    void TearDown() override {
        if (object) FakeBrowser::ReleaseObject(object);
        if (started) fake.destroyInstance(npp);
        fake.unload();
        GIPSAVPlugin::SetFacadeFactory(nullptr);
        EXPECT_EQ(fake.liveObjects(), baseline);
    }
    void start() {
        ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
        started = true;
        object = fake.scriptableObject(npp);
        ASSERT_NE(object, nullptr);
    }
    CallResult call(const std::string& method, const std::vector<NPVariant>& args = {}) {
        return fake.invoke(object, method, args);
    }
    // The text a method answered; a call that raised or did not answer a text fails the test.
    std::string text(const std::string& method, const std::vector<NPVariant>& args = {}) {
        CallResult r = call(method, args);
        EXPECT_TRUE(r.ok) << method << ": " << r.exception.value_or("");
        EXPECT_EQ(r.type, NPVariantType_String) << method;
        return r.text;
    }

    FakeBrowser fake;
    NPP_t npp{};
    NPObject* object = nullptr;
    GIPSAV* facade = nullptr;  // the instance's own
    bool started = false;
    std::size_t baseline = 0;
};

TEST_F(ScriptingMethods, UnknownLegsAndPlainAnswers) {
    start();
    EXPECT_EQ(text("GetStatus"), "Not implemented");
    EXPECT_FALSE(text("GetVersion").empty());
    struct Case {
        const char* method;
        std::vector<NPVariant> args;
    };
    const std::vector<Case> legCalls = {
        {"Activate", {Str("nobody")}},
        {"Deactivate", {Str("nobody")}},
        {"SetRemoteSDP", {Str("nobody"), Str("<sdp/>"), Str("xml")}},
        {"SetHold", {Str("nobody"), Bool(true)}},
        {"SendDTMF", {Str("nobody"), Str("123")}},
        {"GetInputLevel", {Str("nobody")}},
        {"PlayToLocal", {Str("nobody"), Str(""), Int(0)}},
        {"PlayToRemote", {Str("nobody"), Str(""), Int(0)}},
        {"AttachToMixerCSRC", {Str("nobody"), Int(1)}},
        {"IsMute", {Str("nobody")}},
        {"GetMuteRemote", {Str("nobody")}},
        {"EnableSRTP", {Str("nobody")}},
        {"DisableSRTP", {Str("nobody")}},
        {"DestroyLeg", {Str("nobody")}},
    };
    for (const Case& c : legCalls) EXPECT_EQ(text(c.method, c.args), "No leg found") << c.method;
    CallResult sdp = call("GetLocalSDP", {Str("nobody"), Str("xml")});
    EXPECT_TRUE(sdp.ok);
    EXPECT_EQ(sdp.type, NPVariantType_Null) << "no description, not an error text";
    // The facade's own lookups raise: a script exception with the facade's text.
    CallResult stats = call("GetLegStatistics", {Str("nobody")});
    EXPECT_FALSE(stats.ok);
    EXPECT_EQ(stats.exception.value_or(""), "No leg found");
    // A wrong argument type is the framework's script exception.
    EXPECT_EQ(call("SetHold", {Str("leg"), Int(1)}).exception.value_or(""), "Bool expected");
    EXPECT_TRUE(fake.exceptions().size() >= 1);
}

TEST_F(ScriptingMethods, SettingsReadBackAndRefusals) {
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    // The facade's own reason is the answer, as the address reader gives it.
    std::string reason;
    try {
        quorvant::util::SocketAddress::from("999.1.1.1");
    } catch (const std::exception& e) {
        reason = e.what();
    }
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(text("SetLocalIP", {Str("999.1.1.1")}), reason);
    EXPECT_EQ(call("SetLocalIP").exception.value_or(""), "1 parameters expected, got 0");
    EXPECT_EQ(text("SetLocalPorts", {Int(40000), Int(40100), Bool(false)}), "");
    EXPECT_EQ(call("SetLocalPorts", {Int(40000), Int(40100)}).exception.value_or(""),
              "3 parameters expected, got 2");
    EXPECT_EQ(text("ListDevices", {Str("speaker")}), "");
    EXPECT_NE(text("ListDevices", {Str("audioOutput")}).find("\"Default Output\";"), std::string::npos);
    for (int bad : {0, 101}) {
        EXPECT_EQ(text("SetInputVolume", {Str("leg"), Int(bad)}), "Invalid volume level");
        EXPECT_EQ(text("SetOutputVolume", {Str("leg"), Int(bad)}), "Invalid volume level");
    }
    EXPECT_EQ(text("SetCodecOrder", {Str("audio"), Str("")}), "Can't parse codec order");
    for (bool on : {false, true}) {
        EXPECT_TRUE(call("SetAEC", {Bool(on)}).ok);
        EXPECT_TRUE(call("SetNoiseSuppression", {Bool(on)}).ok);
        EXPECT_TRUE(call("SetAGC", {Bool(on)}).ok);
        EXPECT_EQ(call("GetAEC").boolValue, on);
        EXPECT_EQ(call("GetNoiseSuppression").boolValue, on);
        EXPECT_EQ(call("GetAGC").boolValue, on);
    }
    EXPECT_TRUE(call("SetAudioQuality", {Int(2)}).ok);
    EXPECT_EQ(call("GetAudioQuality").intValue, 2);
    EXPECT_FALSE(call("SetAudioQuality", {Int(9)}).ok);
    EXPECT_EQ(text("SetVolumeAmplification", {Dbl(2.5)}), "");
    EXPECT_DOUBLE_EQ(call("GetVolumeAmplification").doubleValue, 2.5);
    EXPECT_FALSE(call("SetVolumeAmplification", {Int(11)}).ok) << "out of range reaches the page";
    CallResult unused = call("GetNATType", {Str(""), Int(1)});
    EXPECT_FALSE(unused.ok) << "no type to answer is a failure, not an answer: " << unused.text;
    EXPECT_EQ(unused.exception.value_or(""), "STUN not using");
}

// A STUN port is a 16-bit number: one outside it is refused and the settings stay as they were,
// through the port setting and through the port part of a server text alike.
TEST_F(ScriptingMethods, StunPortsOutsideSixteenBitsAreRefused) {
    start();
    EXPECT_EQ(text("SetUseStun", {Bool(false), Str("127.0.0.1:3479")}), "");
    struct Case {
        const char* method;
        std::vector<NPVariant> args;
        const char* answer;
        int port;  // the stored port afterwards
    };
    const std::vector<Case> cases = {
        {"SetStunPort", {Int(70000)}, "Invalid STUN port", 3479},
        {"SetStunPort", {Int(-1)}, "Invalid STUN port", 3479},
        {"SetStunPort", {Int(65536)}, "Invalid STUN port", 3479},
        {"SetStunPort", {Int(65535)}, "", 65535},
        {"SetStunPort", {Int(0)}, "", 3478},
        {"SetUseStun", {Bool(false), Str("127.0.0.2:70000")}, "Invalid STUN port", 3478},
        {"SetUseStun", {Bool(true), Str("127.0.0.2:-5")}, "Invalid STUN port", 3478},
        {"SetUseStun", {Bool(false), Str("127.0.0.2:99999999999999999999")}, "Invalid STUN port", 3478},
        {"SetStunServer", {Str("127.0.0.2:65536")}, "Invalid STUN port", 3478},
        {"SetUseStun", {Bool(false), Str("127.0.0.2:1")}, "", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.method, c.args), c.answer) << c.method;
        EXPECT_EQ(call("GetStunPort").intValue, c.port) << c.method;
    }
    EXPECT_EQ(text("GetStunServer"), "127.0.0.2") << "only the accepted server text was stored";
    EXPECT_FALSE(call("GetUseStun").boolValue);
}

// A server whose name does not resolve is refused, and the settings stay as they were together with
// the helper that new legs make their ICE agents with, through each setting that names a server.
TEST_F(ScriptingMethods, AnUnresolvableStunServerLeavesTheSettingsAsTheyWere) {
    start();
    const std::string refusal = "Unknown address:no-such-host.invalid";
    EXPECT_EQ(text("SetUseStun", {Bool(false), Str("127.0.0.1:3479")}), "");
    EXPECT_EQ(text("SetUseStun", {Bool(true), Str("no-such-host.invalid")}), refusal);
    EXPECT_FALSE(call("GetUseStun").boolValue);
    EXPECT_EQ(text("GetStunServer"), "127.0.0.1");
    EXPECT_EQ(facade->GetIceHelper(), nullptr);

    EXPECT_EQ(text("SetUseStun", {Bool(true), Str("")}), "");
    const IceHelper* const helper = facade->GetIceHelper();
    ASSERT_NE(helper, nullptr);
    const std::vector<std::pair<const char*, std::vector<NPVariant>>> refused = {
        {"SetUseStun", {Bool(true), Str("no-such-host.invalid:5000")}},
        {"SetStunServer", {Str("no-such-host.invalid:5000")}},
    };
    for (const auto& [method, args] : refused) {
        EXPECT_EQ(text(method, args), refusal) << method;
        EXPECT_TRUE(call("GetUseStun").boolValue) << method;
        EXPECT_EQ(text("GetStunServer"), "127.0.0.1") << method;
        EXPECT_EQ(call("GetStunPort").intValue, 3479) << method;
        EXPECT_EQ(facade->GetIceHelper(), helper) << method;
    }
}

// The settings given again for the same server keep the helper, and with it what it learnt of the
// local addresses through which that server answers nothing; another server gets a helper of its own.
TEST_F(ScriptingMethods, TheSameStunServerGivenAgainKeepsItsHelper) {
    start();
    EXPECT_EQ(text("SetUseStun", {Bool(true), Str("127.0.0.1:3479")}), "");
    const IceHelper* const helper = facade->GetIceHelper();
    ASSERT_NE(helper, nullptr);
    struct Row {
        const char* method;
        std::vector<NPVariant> args;
        bool kept;
    };
    const std::vector<Row> rows = {
        {"SetUseStun", {Bool(true), Str("127.0.0.1:3479")}, true},
        {"SetUseStun", {Bool(true), Str("")}, true},
        {"SetStunServer", {Str("127.0.0.1:3479")}, true},
        {"SetStunPort", {Int(3479)}, true},
        {"SetStunPort", {Int(3480)}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(text(row.method, row.args), "") << row.method;
        EXPECT_EQ(facade->GetIceHelper() == helper, row.kept) << row.method;
    }
}

// A leg made twice is refused; two legs of one page call each other, and while they do a recording
// may only name a plain file of its own folder.
TEST_F(ScriptingMethods, LegsCallAndHostileRecordingNamesAreRefused) {
    fake.hasWindow = false;
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    EXPECT_EQ(text("CreateLeg", {Str("a")}), "");
    EXPECT_TRUE(fake.exceptions().empty()) << "a page without a window is no failure of CreateLeg";
    EXPECT_EQ(text("CreateLeg", {Str("a")}), "Leg already created");
    EXPECT_EQ(text("CreateLeg", {Str("b")}), "");
    EXPECT_EQ(text("SetRemoteSDP", {Str("a"), Str("<sdp"), Str("xml")}).empty(), false) << "truncated XML";
    EXPECT_EQ(text("SetRemoteSDP", {Str("a"), Str("v=0"), Str("sdp")}), "Error parsing SDP");
    for (auto [from, to] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
        CallResult local = call("GetLocalSDP", {Str(from), Str("xml")});
        ASSERT_EQ(local.type, NPVariantType_String);
        ASSERT_EQ(local.text.rfind("<sdp", 0), 0u) << local.text;
        EXPECT_EQ(text("SetRemoteSDP", {Str(to), Str(local.text.c_str()), Str("XML")}), "");
    }
    EXPECT_EQ(text("Activate", {Str("a")}), "");
    EXPECT_EQ(text("Activate", {Str("b")}), "");
    for (const char* name : {"../escape", "/etc/passwd", "a/b", ".."})
        EXPECT_EQ(text("StartRecording", {Str(name), Str("T:5s")}), "Invalid file name") << name;
    EXPECT_EQ(text("SendDTMF", {Str("a"), Str("12#")}), "");
    EXPECT_EQ(text("SetHold", {Str("a"), Bool(true)}), "");
    EXPECT_EQ(text("SetHold", {Str("a"), Bool(false)}), "");
    EXPECT_EQ(text("DestroyLeg", {Str("a")}), "");
    EXPECT_EQ(text("DestroyLeg", {Str("b")}), "");
    EXPECT_EQ(text("DestroyLeg", {Str("b")}), "No leg found");
}

// The audio port a description offers, or 0.
int OfferedAudioPort(const std::string& description) {
    std::smatch found;
    static const std::regex audio(R"re(media="audio"[^>]*ip="[^"]*:([0-9]+)")re");
    return std::regex_search(description, found, audio) ? std::stoi(found[1]) : 0;
}

// With every port of its range held by another program the leg is refused when it is made, with
// the channel's reason, and no leg is left; once a pair is free the leg's description offers a port
// that is really bound.
TEST_F(ScriptingMethods, ALegWhoseWholePortRangeIsTakenIsRefused) {
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    EXPECT_EQ(text("SetLocalPorts", {Int(43100), Int(43199), Bool(false)}), "");
    {
        const kvsupport::HeldUdpPorts taken(facade->GetMinPort(), uint16_t(facade->GetMaxPort() + 1));
        ASSERT_GT(taken.held(), 0);
        EXPECT_EQ(text("CreateLeg", {Str("a")}), "All requested ports are busy");
        EXPECT_EQ(call("GetLocalSDP", {Str("a"), Str("xml")}).type, NPVariantType_Null) << "a leg was kept";
        EXPECT_EQ(text("DestroyLeg", {Str("a")}), "No leg found");
    }
    EXPECT_EQ(text("CreateLeg", {Str("a")}), "");
    CallResult local = call("GetLocalSDP", {Str("a"), Str("xml")});
    ASSERT_EQ(local.type, NPVariantType_String);
    const int port = OfferedAudioPort(local.text);
    ASSERT_GE(port, facade->GetMinPort()) << local.text;
    ASSERT_LE(port, facade->GetMaxPort()) << local.text;
    const kvsupport::HeldUdpPorts offered{uint16_t(port), uint16_t(port)};
    EXPECT_EQ(offered.held(), 0) << "nothing listens on the offered port " << port;
    EXPECT_EQ(text("DestroyLeg", {Str("a")}), "");
}

// A deferred query answers at once; a facade that ends first never sees its query run.
TEST_F(ScriptingMethods, DeferredNatQueryIsDroppedWithItsFacade) {
    start();
    PageObject* ice = fake.newPageFunction();
    ASSERT_TRUE(call("SetIceCallback", {Obj(FakeBrowser::asNPObject(ice))}).ok);
    EXPECT_EQ(text("GetNATType", {Str(";;"), Int(0)}), "");
    FakeBrowser::ReleaseObject(object);
    object = nullptr;
    fake.destroyInstance(npp);
    started = false;
    EXPECT_EQ(GIPSAVPlugin::UseCount(), 0);
    kv::appkit::MainRunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(fake.callsOf(ice).empty());
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(ice));
}

// The deferred query reports its result as the "NAT_TYPE" event after the call returned.
TEST_F(ScriptingMethods, DeferredNatQueryReportsThroughTheIceCallback) {
    start();
    PageObject* ice = fake.newPageFunction();
    ASSERT_TRUE(call("SetIceCallback", {Obj(FakeBrowser::asNPObject(ice))}).ok);
    EXPECT_EQ(text("GetNATType", {Str(";;"), Int(0)}), "");
    EXPECT_TRUE(fake.callsOf(ice).empty()) << "not before the call returned";
    ASSERT_TRUE(kv::appkit::MainRunLoop::main().runUntil([&] { return !fake.callsOf(ice).empty(); },
                                                         std::chrono::milliseconds(5000)));
    EXPECT_EQ(fake.callsOf(ice)[0].args, (std::vector<std::string>{"NAT_TYPE", ""}));
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(ice));
}

// Calls a hostile page makes, each answered with what went wrong; none is taken for another call.
TEST_F(ScriptingMethods, HostilePageCallsAreAnsweredWithTheirFault) {
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    EXPECT_EQ(text("SetLocalPorts", {Int(41000), Int(41100), Bool(false)}), "");
    EXPECT_EQ(text("CreateLeg", {Str("a")}), "");
    const std::string longName(1 << 20, 'n');
    const std::string echoed = longName.substr(0, 259) + "...";
    struct Case {
        const char* method;
        std::vector<std::string> args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // Only an empty block stops the sound; other text must be Base64.
        {"PlayToLocal", {"a", "not base64!"}, "Sound data is not Base64"},
        {"PlayToRemote", {"a", "not base64!"}, "Sound data is not Base64"},
        {"PlayToLocal", {"a", "QUJD=QUJD"}, "Sound data is not Base64"},
        {"PlayToRemote", {"a", "Q"}, "Sound data is not Base64"},
        {"PlayToLocal", {"a", "\n"}, "Sound data is not Base64"},
        {"PlayToLocal", {"a", ""}, ""},
        {"PlayToRemote", {"a", ""}, ""},
        // Each server entry answers for itself; none runs a discovery here.
        {"GetNATType", {"127.0.0.9:69536"}, "|127.0.0.9:69536:Port out of range;"},
        {"GetNATType",
         {"127.0.0.9:-1;[::1]:3478"},
         "|127.0.0.9:-1:Port out of range;[::1]:3478:Unknown address:[;"},
        {"GetNATType", {longName}, "|" + echoed + ":Server name too long;"},
        // Payload types RTP cannot carry.
        {"SetRemoteSDP",
         {"a", "<sdp><media ip=\"127.0.0.1:40000\"><codec id=\"128\" name=\"PCMU/8000\"/></media></sdp>"},
         "Payload type 128 is out of range"},
        {"SetRemoteSDP",
         {"a", "<sdp><media ip=\"127.0.0.1:40000\"><codec id=\"65536\" name=\"PCMU/8000\"/></media></sdp>"},
         "Payload type 65536 is out of range"},
        {"SetRemoteSDP",
         {"a", "<sdp><media ip=\"127.0.0.1:40000\"><codec id=\"-1\" name=\"PCMU/8000\"/></media></sdp>"},
         "Payload type -1 is out of range"},
    };
    for (const Case& c : cases) {
        std::vector<NPVariant> args;
        for (const std::string& a : c.args) args.push_back(Str(a.c_str()));
        if (std::string(c.method).rfind("PlayTo", 0) == 0) args.push_back(Int(0));
        if (std::string(c.method) == "GetNATType") args.push_back(Int(1));
        if (std::string(c.method) == "SetRemoteSDP") args.push_back(Str("xml"));
        EXPECT_EQ(text(c.method, args), c.answer) << c.method << " " << c.args.front().substr(0, 80);
    }
    EXPECT_EQ(text("DestroyLeg", {Str("a")}), "");
}

// A discovery moves on from a local port that another socket holds (a leg's, as a rule), and when
// every port of the range is held it says so, for its server alone.
TEST_F(ScriptingMethods, NatQueryWhosePortRangeIsHeldSaysSo) {
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    EXPECT_EQ(text("SetLocalPorts", {Int(41000), Int(41064), Bool(false)}), "");
    std::vector<int> holders;
    for (int port = 41000; port <= 41064; port += 2) {
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(holder, 0);
        holders.push_back(holder);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << port;
    }
    EXPECT_EQ(
        text("GetNATType", {Str("127.0.0.9"), Int(1)}),
        "|127.0.0.9:Can't bind local address 127.0.0.1 on any port of 41000-41064: Address already in use;");
    for (int holder : holders) ::close(holder);
}

// A deferred query against a server that never answers waits for it on a thread of its own: the
// main thread serves later work first, and the page may have only a few such queries waiting.
TEST_F(ScriptingMethods, DeferredNatQueryLeavesTheMainThreadFreeAndIsBounded) {
    start();
    EXPECT_EQ(text("SetLocalIP", {Str("127.0.0.1")}), "");
    PageObject* ice = fake.newPageFunction();
    ASSERT_TRUE(call("SetIceCallback", {Obj(FakeBrowser::asNPObject(ice))}).ok);
    // Nothing listens in this test's own network namespace.
    EXPECT_EQ(text("GetNATType", {Str("127.0.0.9"), Int(0)}), "");
    bool later = false;
    kv::appkit::MainRunLoop::main().post([&] { later = true; });
    ASSERT_TRUE(
        kv::appkit::MainRunLoop::main().runUntil([&] { return later; }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(fake.callsOf(ice).empty()) << "the later work waited for the discovery";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text("GetNATType", {Str("127.0.0.9"), Int(0)}), "") << i;
    CallResult tooMany = call("GetNATType", {Str("127.0.0.9"), Int(0)});
    EXPECT_FALSE(tooMany.ok) << tooMany.text;
    EXPECT_EQ(tooMany.exception.value_or(""), "Too many NAT-type queries");
    ASSERT_TRUE(kv::appkit::MainRunLoop::main().runUntil([&] { return !fake.callsOf(ice).empty(); },
                                                         std::chrono::milliseconds(30000)));
    EXPECT_EQ(fake.callsOf(ice)[0].args, (std::vector<std::string>{"NAT_TYPE", "|127.0.0.9:Firewall;"}));
    EXPECT_EQ(text("GetNATType", {Str("127.0.0.9"), Int(0)}), "") << "one reported, one more may wait";
    // The queries still waiting end with the page, the one running when the module goes.
    FakeBrowser::ReleaseObject(FakeBrowser::asNPObject(ice));
}

}  // namespace
