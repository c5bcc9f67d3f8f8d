// The scripting methods for calls and settings, driven through the fake browser on a linked-in
// plug-in: the answers of each error convention, unknown legs, settings read back, the refused
// recording names and the deferred NAT-type query with its purge.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "FakeBrowser.h"
#include "GIPSAV.h"
#include "GIPSAVPlugin.h"
#include "LinkedPlugin.h"
#include "MainRunLoop.h"
#include "SocketAddress.h"

using namespace kvtest;

namespace {

class ScriptingMethods : public ::testing::Test {
  protected:
    void SetUp() override {
        GIPSAVPlugin::ResetFailedStart();
        GIPSAVPlugin::SetFacadeFactory([]() -> GIPSAV* { return new GIPSAV(); });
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
    EXPECT_EQ(text("GetNATType", {Str(""), Int(1)}), "STUN not using");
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

}  // namespace
