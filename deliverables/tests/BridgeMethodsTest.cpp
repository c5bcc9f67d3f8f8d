// The plug-in's scripting methods through the bridge process: answers and settings read back,
// hostile descriptions and requests each answered with a clear error while the bridge and the
// other leg go on, and many legs made and destroyed without leaking descriptors, threads or memory.
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AIRCommandNames.h"
#include "BridgeLink.h"
#include "BridgeTestSupport.h"
#include "ChildProcess.h"
#include "HeldPorts.h"
#include "PeerPrograms.h"

using bridgetest::StartBridge;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

const char* const kGoodAudio =
    "<sdp ip=\"127.0.0.1\" sessionID=\"1\" sessionVersion=\"1\"><media media=\"audio\" protocol=\"RTP/AVP\" "
    "ip=\"127.0.0.1:40000\"><codec id=\"0\" name=\"PCMU/8000\"/></media></sdp>";

TEST(BridgeMethods, AnswersAndSettingsReadBack) {
    auto b = StartBridge();
    Reply version = b->request("GetVersion");
    ASSERT_TRUE(version.ok());
    EXPECT_NE(version.data.find("2.0.0.0"), std::string::npos) << version.data;
    Reply status = b->request("GetStatus");
    EXPECT_EQ(status.code, 200);
    EXPECT_EQ(status.text, "Not implemented");

    // The plug-in's own reason for an amplification out of range, not a text of the bridge's.
    Reply amplification = b->request("SetVolumeAmplification", {"11"});
    EXPECT_EQ(amplification.code, 500);
    EXPECT_EQ(amplification.text, "Invalid amplification range, 11.000000, should be 1.000000 - 10.000000");

    for (const char* on : {"false", "true"}) {
        for (auto [set, get] :
             {std::pair{"SetAEC", "GetAEC"}, std::pair{"SetNoiseSuppression", "GetNoiseSuppression"},
              std::pair{"SetAGC", "GetAGC"}}) {
            EXPECT_TRUE(b->request(set, {on}).ok()) << set;
            EXPECT_EQ(b->request(get).text, on) << get;
        }
    }
    EXPECT_EQ(b->request("GetNATType", {"", "true"}).text, "STUN not using");
    EXPECT_TRUE(b->request("SetStunServer", {"127.0.0.1:3479"}).ok());
    EXPECT_TRUE(b->request("SetUseStun", {"true"}).ok());
    EXPECT_EQ(b->request("GetUseStun").text, "true");
    EXPECT_EQ(b->request("GetStunServer").text, "127.0.0.1");
    Reply unknownHost = b->request("SetStunServer", {"no-such-host.invalid"});
    EXPECT_EQ(unknownHost.code, 500);
    EXPECT_EQ(unknownHost.text, "Unknown address:no-such-host.invalid");
    EXPECT_EQ(b->request("GetStunServer").text, "127.0.0.1") << "a refused server is not stored";
    EXPECT_TRUE(b->request("SetUseStun", {"false"}).ok());
    // Refused as a whole: STUN stays off with the server it had.
    Reply unknownUse = b->request("SetUseStun", {"true", "no-such-host.invalid"});
    EXPECT_EQ(unknownUse.code, 500);
    EXPECT_EQ(unknownUse.text, "Unknown address:no-such-host.invalid");
    EXPECT_EQ(b->request("GetUseStun").text, "false");
    EXPECT_EQ(b->request("GetStunServer").text, "127.0.0.1");
    EXPECT_TRUE(b->request("SetVolumeAmplification", {"2.5"}).ok());
    EXPECT_EQ(b->request("GetVolumeAmplification").text, "2.500000");
    for (const char* volume : {"30", "80"}) {
        EXPECT_TRUE(b->request("SetInputVolume", {"leg", volume}).ok());
        EXPECT_TRUE(b->request("SetOutputVolume", {"leg", volume}).ok());
        EXPECT_EQ(b->request("GetInputVolume").text, volume);
        EXPECT_EQ(b->request("GetOutputVolume").text, volume);
    }
    EXPECT_EQ(b->request("SetInputVolume", {"leg", "101"}).text, "Invalid volume level");
    EXPECT_EQ(b->request("SetOutputVolume", {"leg", "0"}).text, "Invalid volume level");
    EXPECT_NE(b->request("ListDevices", {"audioInput"}).text.find("\"Default Input\";"), std::string::npos);
    EXPECT_EQ(b->request("ListDevices", {"speaker"}).text, "OK") << "the empty list";
    // The facade's reason: addresses are read as numbers only, so the resolver's "no such name".
    EXPECT_EQ(b->request("SetLocalIP", {"not-an-address"}).text, gai_strerror(EAI_NONAME));
    EXPECT_EQ(b->request("SetLocalPorts", {"70000", "70010", "false"}).text, "Invalid port range");
    EXPECT_TRUE(b->request("SetLocalPorts", {"41000", "41010", "false"}).ok());
    EXPECT_EQ(b->finish(10s), 0);
}

// Every command that names a leg, against a bridge that holds "call1" and is asked about "cal1".
struct LegCommand {
    const char* command;
    std::vector<std::string> after;  // the parameters after the leg
    std::optional<std::string> block = std::nullopt;
    int code = 500;
    const char* text = "No leg found";
};

const std::vector<LegCommand>& LegCommands() {
    static const std::vector<LegCommand> list = {
        {"DestroyLeg", {}},
        {"Activate", {}},
        {"Deactivate", {}},
        {"AttachToMixer", {}},
        {"DetachFromMixer", {}},
        {"StartLegStatistics", {}},
        {"StopLegStatistics", {}},
        {"EnableSRTP", {}},
        {"DisableSRTP", {}},
        {"GetLocalSDP", {}},
        {"SetRemoteSDP", {}, std::string(kGoodAudio)},
        {"SendDTMF", {"1"}},
        {"PlayToLocal", {"0"}, std::string("\"\"")},
        {"PlayToRemote", {"0"}, std::string("\"\"")},
        {"SetHold", {"true"}},
        {"SetMute", {"true"}},
        {"AttachToMixerCSRC", {"true"}},
        {"SetMuteRemote", {"true"}},
        {"SetTransmitVideo", {"true"}},
        {"GetInputLevel", {}},
        {"IsMute", {}},
        {"IsMuteRemote", {}},
        {"GetMuteRemote", {}},
        {"GetTransmitVideo", {}},
        {"IsVideoCall", {}},
        {"GetVideoStatistics", {}},
        {"GetLegStatistics", {}},
        {"SetVideoTimeoutImage", {"image", "text"}},
        // These two set the volume of every leg and only log the one they name.
        {"SetInputVolume", {"50"}, std::nullopt, 200, "OK"},
        {"SetOutputVolume", {"50"}, std::nullopt, 200, "OK"},
        // The plug-in has no such method, whatever the leg.
        {"GetRemoteEnergy", {}, std::nullopt, 500, "Not implemented"},
    };
    return list;
}

// The bridge's commands that name no leg, or make one.
const std::set<std::string> kCommandsWithoutLeg = {"CreateLeg",
                                                   "GetOutputVolume",
                                                   "GetInputVolume",
                                                   "SetLocalIP",
                                                   "SetVideoLayout",
                                                   "SetResolution",
                                                   "SetVideoDevice",
                                                   "SetRenderingMode",
                                                   "SetBackgroundColor",
                                                   "DelMenuItem",
                                                   "SetAvailableControls",
                                                   "SetStunServer",
                                                   "SetLocalPorts",
                                                   "ListDevices",
                                                   "SetLogLevel",
                                                   "SetVideoQuality",
                                                   "GetVersion",
                                                   "GetUseAEC",
                                                   "GetAEC",
                                                   "GetUseNS",
                                                   "GetNoiseSuppression",
                                                   "GetUseAGC",
                                                   "GetAGC",
                                                   "SetUseAEC",
                                                   "SetAEC",
                                                   "SetUseNS",
                                                   "SetNoiseSuppression",
                                                   "SetUseAGC",
                                                   "SetAGC",
                                                   "SetUseVideo",
                                                   "SetFullScreen",
                                                   "SetButtonsVisible",
                                                   "SetWindowFrame",
                                                   "EnableVolumeIndication",
                                                   "GetUseVideo",
                                                   "GetButtonsVisible",
                                                   "GetWindowFrame",
                                                   "GetUseStun",
                                                   "GetVideoQuality",
                                                   "GetVideoLayout",
                                                   "GetResolution",
                                                   "GetVideoDevices",
                                                   "GetRenderingMode",
                                                   "GetBackgroundColor",
                                                   "GetAvailableResolutions",
                                                   "GetSizePos",
                                                   "GetAvailableControls",
                                                   "GetAECMode",
                                                   "GetStunServer",
                                                   "GetStatus",
                                                   "GetCursorPos",
                                                   "GetPerformanceControlOptions",
                                                   "GetVolumeAmplification",
                                                   "ToggleFrames",
                                                   "StopVideoCapture",
                                                   "SetSizePos",
                                                   "StartVideoCapture",
                                                   "AddMenuItem",
                                                   "SetAECMode",
                                                   "SetUseStun",
                                                   "GetNATType",
                                                   "SetVolumeAmplification",
                                                   "SetPerformanceControlOptions",
                                                   "ForcePerfomanceAdaptation",
                                                   "Reinit",
                                                   "SetCodecOrder"};

TEST(BridgeMethods, TheLegTableCoversEveryCommandThatNamesALeg) {
    std::set<std::string> inTable;
    for (const LegCommand& c : LegCommands()) inTable.insert(c.command);
    const std::vector<std::string> all = {
#define KV_NAME_TEXT(name) #name,
        KV_AIR_COMMANDS(KV_NAME_TEXT)
#undef KV_NAME_TEXT
    };
    for (const std::string& name : all) {
        EXPECT_EQ(inTable.count(name) + kCommandsWithoutLeg.count(name), 1u) << name;
    }
    EXPECT_EQ(inTable.size() + kCommandsWithoutLeg.size(), all.size());
}

// One mistake, one answer: whatever the command, a misspelt leg is refused with the plug-in's own
// text, and the leg that was meant is left as it was.
TEST(BridgeMethods, AMisspeltLegIsUnknownToEveryCommandThatUsesIt) {
    auto b = StartBridge();
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    ASSERT_TRUE(b->request("CreateLeg", {"call1"}).ok());
    for (const LegCommand& c : LegCommands()) {
        std::vector<std::string> params{"cal1"};
        params.insert(params.end(), c.after.begin(), c.after.end());
        Reply r = b->request(c.command, params, c.block);
        EXPECT_EQ(r.code, c.code) << c.command << ": " << r.text;
        EXPECT_EQ(r.text, c.text) << c.command;
    }
    Reply offer = b->request("GetLocalSDP", {"call1"});
    EXPECT_TRUE(offer.ok()) << offer.text;
    EXPECT_EQ(offer.data.rfind("<sdp", 0), 0u) << offer.data;
    EXPECT_EQ(b->request("GetVideoStatistics", {"call1"}).code, 200) << "a leg without video has none";
    EXPECT_TRUE(b->request("GetLegStatistics", {"call1"}).ok());
    EXPECT_TRUE(b->request("DestroyLeg", {"call1"}).ok());
    EXPECT_EQ(b->finish(10s), 0);
}

// The README's call with STUN, as written there: a STUN server on 127.0.0.1:3478 and the call's own
// address 127.0.0.1. ICE gathers on the host's other addresses (this namespace's 192.0.2.1), and
// the description carries its credentials and candidates. On a host with loopback alone up there
// is nothing to gather on: the answer says so rather than "internal server error".
TEST(BridgeMethods, TheStunRecipeGivesADescriptionWithIceOrSaysWhatItLacks) {
    if (::geteuid() != 0 || !kvsupport::HaveProgram("turnserver") || !kvsupport::HaveProgram("unshare"))
        GTEST_SKIP() << "needs root, coturn and unshare";
    kvsupport::ChildProcess coturn(kvsupport::CoturnStunServer(3478), kvsupport::ChildProcess::Quiet());
    for (int i = 0; i < 200 && !kvsupport::UdpPortTaken("127.0.0.1", 3478); ++i) ::usleep(50000);
    ASSERT_TRUE(kvsupport::UdpPortTaken("127.0.0.1", 3478)) << "turnserver did not come up";
    const std::vector<std::vector<std::string>> recipe = {
        {"SetLocalIP", "127.0.0.1"}, {"SetUseStun", "true", "127.0.0.1:3478"}, {"CreateLeg", "call1"}};

    auto b = StartBridge();
    for (const auto& line : recipe) {
        Reply r = b->request(line[0], {line.begin() + 1, line.end()});
        EXPECT_TRUE(r.ok()) << line[0] << ": " << r.text;
    }
    Reply offer = b->request("GetLocalSDP", {"call1"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    EXPECT_NE(offer.data.find("name=\"ice-ufrag\""), std::string::npos) << offer.data;
    EXPECT_NE(offer.data.find(" 192.0.2.1 "), std::string::npos) << "a candidate there: " << offer.data;
    EXPECT_NE(offer.data.find("typ host"), std::string::npos) << offer.data;
    EXPECT_EQ(b->finish(10s), 0);

    // Loopback alone, in a network namespace of its own.
    BridgeLink alone("alone", KV_BRIDGE_BINARY, {{"KV_AUDIO_INPUT", "tone:700"}, {"KV_AUDIO_OUTPUT", "null"}},
                     {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""});
    alone.start(20s);
    for (const auto& line : recipe) {
        Reply r = alone.request(line[0], {line.begin() + 1, line.end()});
        EXPECT_TRUE(r.ok()) << line[0] << ": " << r.text;
    }
    Reply refused = alone.request("GetLocalSDP", {"call1"});
    EXPECT_EQ(refused.code, 500);
    EXPECT_EQ(refused.text,
              "No address for ICE candidates: STUN is on, and ICE leaves loopback out, but this host has no "
              "other address up");
    EXPECT_EQ(alone.finish(10s), 0);
}

// A device setting with a typo: each plug-in names the setting, its value and what is wrong with it,
// in the answer to the request that needed the device and on the bridge's standard error (the
// audio/video plug-in's engines open the devices when it starts, so every request needs them).
TEST(BridgeMethods, AWrongDeviceSettingIsNamedWithItsValueAndWhatIsWrong) {
    const std::string missing = "/tmp/kv-no-such-tone-" + std::to_string(::getpid()) + ".wav";
    struct Case {
        const char* plugin;
        const char* variable;
        std::string value;
        std::string why;
        const char* request;  // the request whose answer names it
    };
    const std::vector<Case> cases = {
        {"GIPS", "KV_AUDIO_INPUT", "file:" + missing,
         "cannot open " + missing + ": No such file or directory", "t3 CreateLeg call1"},
        {"GIPS", "KV_AUDIO_OUTPUT", "file:/nonexistent/out.wav",
         "cannot create /nonexistent/out.wav: No such file or directory", "t3 CreateLeg call1"},
        {"GIPS", "KV_AUDIO_INPUT", "tone:abc", "bad tone: the frequency \"abc\" is not a number",
         "t3 CreateLeg call1"},
        {"KVS", "KV_AUDIO_INPUT", "file:" + missing, "cannot open " + missing + ": No such file or directory",
         "t4 Activate call1"},
        {"KVS", "KV_AUDIO_INPUT", "tone:abc", "bad tone: the frequency \"abc\" is not a number",
         "t4 Activate call1"},
        {"KVS", "KV_AUDIO_OUTPUT", "file:/nonexistent/out.wav",
         "cannot create /nonexistent/out.wav: No such file or directory", "t3 CreateLeg call1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + c.variable + "=" + c.value);
        kvsupport::ChildProcess::Options options;
        options.searchPath = false;
        options.pipeInput = true;
        options.env = {{"KV_AUDIO_INPUT", "tone:700"}, {"KV_AUDIO_OUTPUT", "null"}};
        options.env[c.variable] = c.value;
        kvsupport::ChildProcess bridge({KV_BRIDGE_BINARY, c.plugin}, options);
        ASSERT_TRUE(bridge.waitFor("READY\n", 20000)) << bridge.output();
        const std::string setting = std::string(c.variable) + "=" + c.value + ": " + c.why;
        const std::string tag = std::string(c.request).substr(0, 2);
        for (const char* request : {"t1 SetLocalIP 127.0.0.1", "t2 SetLocalPorts 44000 44099 false",
                                    "t3 CreateLeg call1", "t4 Activate call1"}) {
            ASSERT_TRUE(bridge.send(std::string(request) + "\n"));
            const std::string own = std::string(request).substr(0, 3);
            ASSERT_TRUE(bridge.waitFor("\n" + own, 20000)) << bridge.output();
            if (request == std::string(c.request)) break;
        }
        ASSERT_TRUE(bridge.waitFor(setting, 20000)) << bridge.output();
        // The answer itself: one line, code 500, with the setting in it.
        const std::string& out = bridge.output();
        const auto at = out.find("\n" + tag + " ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string answer = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_EQ(answer.rfind(tag + " 500 \"", 0), 0u) << answer;
        const std::string text = BridgeLink::unquote(answer.substr(tag.size() + 5));
        EXPECT_NE(text.find(setting), std::string::npos) << answer;
        // And standard error, whose lines come between the protocol's (which start with a tag).
        bool onStandardError = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const bool reply =
                line.size() > 1 && line[0] == 't' && std::isdigit(static_cast<unsigned char>(line[1]));
            onStandardError = onStandardError || (!reply && line.find(setting) != std::string::npos);
        }
        EXPECT_TRUE(onStandardError) << out;
        ASSERT_TRUE(bridge.send("exit\n"));
        EXPECT_EQ(bridge.wait(15000), 0) << out;
    }
}

// A port range that another program holds whole: the leg is refused with the plug-in's reason, and
// the bridge and its next leg go on once a pair is free again.
TEST(BridgeMethods, ALegWhoseWholePortRangeIsTakenIsRefused) {
    auto b = StartBridge();
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    ASSERT_TRUE(b->request("SetLocalPorts", {"43300", "43399", "false"}).ok());
    {
        // The range as the plug-in widens it to even bounds, and each port above a pair's.
        const kvsupport::HeldUdpPorts taken(43300, 43401);
        ASSERT_GT(taken.held(), 0);
        Reply refused = b->request("CreateLeg", {"call1"});
        EXPECT_EQ(refused.code, 500);
        EXPECT_EQ(refused.text, "All requested ports are busy");
        EXPECT_EQ(b->request("DestroyLeg", {"call1"}).text, "No leg found") << "a leg was kept";
    }
    ASSERT_TRUE(b->request("CreateLeg", {"call1"}).ok());
    Reply offer = b->request("GetLocalSDP", {"call1"});
    EXPECT_TRUE(offer.ok());
    EXPECT_EQ(offer.data.rfind("<sdp", 0), 0u) << offer.data;
    EXPECT_TRUE(b->request("DestroyLeg", {"call1"}).ok());
    EXPECT_EQ(b->finish(10s), 0);
}

TEST(BridgeMethods, HostileInputsAreRefusedAndTheOtherLegGoesOn) {
    auto b = StartBridge();
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    ASSERT_TRUE(b->request("CreateLeg", {"keep"}).ok());
    ASSERT_TRUE(b->request("CreateLeg", {"x"}).ok());
    Reply twice = b->request("CreateLeg", {"x"});
    EXPECT_EQ(twice.code, 500);
    EXPECT_EQ(twice.text, "Leg already created");
    Reply offer = b->request("GetLocalSDP", {"keep"});
    ASSERT_TRUE(offer.ok());

    const std::string good = kGoodAudio;
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto nested = [&](std::size_t levels, bool closed) {
        std::string opening, closing;
        for (std::size_t i = 0; i < levels; ++i) opening += "<x>";
        for (std::size_t i = 0; closed && i < levels; ++i) closing += "</x>";
        return with("<codec", opening + closing + "<codec");
    };
    // What each is answered; empty where any text will do.
    struct Case {
        const char* what;
        std::string text;
        std::string answer;
    };
    const std::vector<Case> hostile = {
        {"malformed", "<sdp><media media=\"audio\"><codec></sdp>", ""},
        {"truncated", good.substr(0, good.size() / 2), ""},
        {"not XML", std::string(1 << 20, 'a'), ""},
        {"no codecs", with("<codec id=\"0\" name=\"PCMU/8000\"/>", ""), ""},
        {"port out of range", with("127.0.0.1:40000", "127.0.0.1:70000"), ""},
        {"address out of range", with("127.0.0.1:40000", "300.0.0.1:40000"), ""},
        {"payload type 4000", with("id=\"0\"", "id=\"4000\""), "Payload type 4000 is out of range"},
        {"payload type 128", with("id=\"0\"", "id=\"128\""), "Payload type 128 is out of range"},
        {"payload type 65536", with("id=\"0\"", "id=\"65536\""), "Payload type 65536 is out of range"},
        {"payload type -1", with("id=\"0\"", "id=\"-1\""), "Payload type -1 is out of range"},
        // The parser recursed once per level on the main thread's stack, and such a text ended the
        // bridge.
        {"100,000 levels closed", nested(100000, true), "Error parsing SDP"},
        {"100,000 levels never closed", nested(100000, false), "Error parsing SDP"},
        {"deeper than the limit", nested(30, true), "Error parsing SDP"},
    };
    for (const Case& c : hostile) {
        Reply r = b->request("SetRemoteSDP", {"x"}, c.text);
        EXPECT_EQ(r.code, 500) << c.what;
        EXPECT_FALSE(r.text.empty()) << c.what;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.text, c.answer) << c.what;
        }
    }
    Reply unknown = b->request("SetRemoteSDP", {"nobody"}, good);
    EXPECT_EQ(unknown.text, "No leg found");
    // The bridge and the other leg go on.
    EXPECT_TRUE(b->request("SetRemoteSDP", {"keep"}, good).ok());
    EXPECT_TRUE(b->request("Activate", {"keep"}).ok());
    EXPECT_TRUE(b->request("GetLegStatistics", {"keep"}).ok());
    EXPECT_TRUE(b->request("DestroyLeg", {"x"}).ok());
    EXPECT_TRUE(b->request("DestroyLeg", {"keep"}).ok());
    EXPECT_EQ(b->finish(10s), 0);
}

// A crypto line asking for SRTP without encryption is refused with the plug-in's reason and raises
// no "SRTP_ESTABLISHED"; the same description without that session parameter is taken.
TEST(BridgeMethods, ACryptoLineForUnencryptedSrtpIsRefusedWithoutSrtpEstablished) {
    auto b = StartBridge();
    int established = 0;
    b->onEvent([&](const std::string&, const std::string& line) {
        established += line.rfind("SRTP_ESTABLISHED x", 0) == 0;
    });
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    for (const char* leg : {"offerer", "x"}) {
        ASSERT_TRUE(b->request("CreateLeg", {leg}).ok());
        ASSERT_TRUE(b->request("EnableSRTP", {leg}).ok());
    }
    const Reply offer = b->request("GetLocalSDP", {"offerer"});
    ASSERT_TRUE(offer.ok()) << offer.text;
    const std::size_t key = offer.data.find("inline:");
    ASSERT_NE(key, std::string::npos) << offer.data;
    std::string unencrypted = offer.data;
    unencrypted.insert(unencrypted.find('<', key), " UNENCRYPTED_SRTP");

    const Reply refused = b->request("SetRemoteSDP", {"x"}, unencrypted);
    EXPECT_EQ(refused.code, 500);
    EXPECT_EQ(refused.text, "Invalid crypto attribute: unencrypted SRTP (UNENCRYPTED_SRTP) is not supported");
    EXPECT_TRUE(b->request("SetRemoteSDP", {"x"}, offer.data).ok());
    // The events come in the order the leg raised them: one raised for the refused description would
    // arrive before the accepted one's.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (established == 0 && std::chrono::steady_clock::now() < end) b->pumpEvents(100ms);
    EXPECT_EQ(established, 1);
    EXPECT_EQ(b->finish(10s), 0);
}

TEST(BridgeMethods, ManyLegsLeaveDescriptorsThreadsAndMemoryWhereTheyWere) {
    auto b = StartBridge();
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    auto cycle = [&](int i) {
        const std::string leg = "leg" + std::to_string(i);
        ASSERT_TRUE(b->request("CreateLeg", {leg}).ok());
        ASSERT_TRUE(b->request("GetLocalSDP", {leg}).ok());
        ASSERT_TRUE(b->request("DestroyLeg", {leg}).ok());
    };
    // Warm-up: the engine's pools and the allocator settle first.
    for (int i = 0; i < 30; ++i) cycle(i);
    const bridgetest::Resources before = bridgetest::Resources::Of(b->pid());
    for (int i = 30; i < 330; ++i) {
        cycle(i);
        if (HasFatalFailure()) return;
    }
    const bridgetest::Resources after = bridgetest::Resources::Of(b->pid());
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
#if defined(KV_SANITIZER_ADDRESS) || defined(KV_SANITIZER_THREAD)
    // The sanitizers keep freed memory in quarantine; their leak check at the bridge's exit (its
    // exit code) stands for the resident size here.
#else
    EXPECT_LT(after.residentKb - before.residentKb, 8 * 1024) << "resident memory grew by more than 8 MiB";
#endif
    EXPECT_EQ(b->finish(10s), 0);
}

}  // namespace
