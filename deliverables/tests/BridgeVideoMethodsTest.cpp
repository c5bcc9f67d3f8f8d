// The video and display methods and the performance options through the bridge process: what the
// bridge carries answers as the plug-in does, and display settings made before any render exists
// are kept and read back.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BridgeLink.h"
#include "BridgeTestSupport.h"

using bridgetest::Ok;
using bridgetest::StartBridge;
using kvdriver::BridgeLink;
using kvdriver::Reply;
using namespace std::chrono_literals;

namespace {

std::string Text(BridgeLink& b, const std::string& command, const std::vector<std::string>& params = {}) {
    Reply r = b.request(command, params);
    EXPECT_EQ(r.code, 200) << command << ": " << r.text;
    return r.text;
}

TEST(BridgeVideoMethods, AnswersAndSettingsReadBack) {
    auto b = StartBridge();
    EXPECT_EQ(Text(*b, "GetAvailableResolutions"), "QCIF;CIF;VGA;4CIF;SVGA;HD;WHD");
    EXPECT_EQ(Text(*b, "GetUseVideo"), "false");
    EXPECT_EQ(Text(*b, "SetUseVideo", {"true"}), "OK");
    EXPECT_EQ(Text(*b, "GetUseVideo"), "true");
    EXPECT_EQ(Text(*b, "GetVideoDevices"), "\"KV Test Pattern B\";\"KV Test Pattern A\";");

    EXPECT_EQ(Text(*b, "SetVideoLayout", {"side-by-side"}), "OK");
    EXPECT_EQ(Text(*b, "GetVideoLayout"), "3");
    EXPECT_EQ(Text(*b, "SetVideoQuality", {"2"}), "OK");
    EXPECT_EQ(Text(*b, "GetVideoQuality"), "2");
    EXPECT_EQ(b->request("SetVideoQuality", {"7"}).text, "Error");

    EXPECT_EQ(Text(*b, "SetResolution", {"CIF"}), "OK");
    EXPECT_EQ(Text(*b, "SetBackgroundColor", {"#ff8000"}), "OK");
    EXPECT_EQ(Text(*b, "GetBackgroundColor"), "FF8000");
    // As the reference writes it and GetBackgroundColor answers it: six digits without the "#".
    EXPECT_EQ(Text(*b, "SetBackgroundColor", {"123456"}), "OK");
    EXPECT_EQ(Text(*b, "GetBackgroundColor"), "123456");
    EXPECT_EQ(Text(*b, "SetButtonsVisible", {"false"}), "OK");
    EXPECT_EQ(Text(*b, "SetWindowFrame", {"false"}), "OK");
    EXPECT_EQ(Text(*b, "SetSizePos", {"10", "20", "320", "240"}), "OK");
    EXPECT_EQ(Text(*b, "GetSizePos"), "10, 20, 320, 240");
    EXPECT_EQ(Text(*b, "GetButtonsVisible"), "false");
    EXPECT_EQ(Text(*b, "GetRenderingMode"), "plugin");
    EXPECT_FALSE(Text(*b, "GetCursorPos").empty());

    EXPECT_EQ(Text(*b, "GetPerformanceControlOptions"), "QVGA;85;25000");
    EXPECT_EQ(Text(*b, "SetPerformanceControlOptions", {"VGA", "70", "10000"}), "OK");
    EXPECT_EQ(Text(*b, "GetPerformanceControlOptions"), "VGA;70;10000");
    EXPECT_EQ(Text(*b, "ForcePerfomanceAdaptation", {"true", "false"}), "OK");
    EXPECT_EQ(Text(*b, "SetUseVideo", {"false"}), "OK");
    EXPECT_EQ(Text(*b, "GetUseVideo"), "false");
    EXPECT_EQ(b->finish(20s), 0);
}

// A query that cannot answer fails: before video is set up there is no render, and a failure's
// text answered with 200 would be taken for the answer (a client stores it as the menu item's id).
TEST(BridgeVideoMethods, QueriesWithoutTheirAnswerFail) {
    struct Case {
        const char* command;
        std::vector<std::string> params;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"AddMenuItem", {"Mute"}, "Render is NULL"},    {"AddMenuItem", {"Mute", "0"}, "Render is NULL"},
        {"GetResolution", {}, "Render is NULL"},        {"GetAvailableControls", {}, "render is null"},
        {"GetNATType", {"", "true"}, "STUN not using"},
    };
    auto b = StartBridge();
    for (const Case& c : cases) {
        Reply r = b->request(c.command, c.params);
        EXPECT_EQ(r.code, 500) << c.command << ": " << r.text;
        EXPECT_EQ(r.text, c.text) << c.command;
    }
    // Once video is on there is a render, and the same queries answer.
    Ok(*b, "SetUseVideo", {"true"});
    EXPECT_EQ(Text(*b, "AddMenuItem", {"Mute"}), "0");
    EXPECT_EQ(Text(*b, "GetResolution"), "VGA");
    EXPECT_FALSE(Text(*b, "GetAvailableControls").empty());
    EXPECT_EQ(b->finish(20s), 0);
}

// The camera is chosen again and again, before, during and after a capture: the engine allocates a
// camera once, so each choice works only if the one it replaces was let go.
TEST(BridgeVideoMethods, CamerasSwitchBackAndForth) {
    const std::string a = "KV Test Pattern A", bee = "KV Test Pattern B";
    auto b = StartBridge();
    Ok(*b, "SetUseVideo", {"true"});
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Text(*b, "SetVideoDevice", {a}), "OK") << i;
        EXPECT_EQ(Text(*b, "SetVideoDevice", {bee}), "OK") << i;
    }
    Ok(*b, "StartVideoCapture");
    // While B shows, A is chosen for the next start, then B again, then A.
    for (const std::string& camera : {a, bee, a})
        EXPECT_EQ(Text(*b, "SetVideoDevice", {camera}), "OK") << camera;
    Ok(*b, "StopVideoCapture");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Text(*b, "SetVideoDevice", {bee}), "OK") << i;
        EXPECT_EQ(Text(*b, "SetVideoDevice", {a}), "OK") << i;
    }
    Ok(*b, "StartVideoCapture");
    Ok(*b, "StopVideoCapture");
    EXPECT_EQ(b->finish(20s), 0);
}

// A window drawn by the display layer, the plug-in reloaded and a window drawn again: the bridge
// still ends with code 0. Under the sanitizers that means nothing the unloaded bundle kept is left
// without an owner, and the display layer's libraries' own doings stay out of the reports although
// the bundle that links them is loaded only later.
TEST(BridgeVideoMethods, WindowsDrawnAcrossAReloadLeaveTheBridgeEndingCleanly) {
    auto b = StartBridge();
    int adjusted = 0;
    b->onEvent([&](const std::string&, const std::string& line) {
        adjusted += line.find("WindowSizeAdjusted") != std::string::npos;
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round) Ok(*b, "Reinit", {"GIPS"});
        Ok(*b, "SetUseVideo", {"true"});
        // Not the render's first size, so the camera's first picture makes it refit.
        Ok(*b, "SetResolution", {"CIF"});
        Ok(*b, "CreateLeg", {"call"});
        Ok(*b, "StartVideoCapture", {"KV Test Pattern A"});
        Ok(*b, "SetRenderingMode", {"window"});
        // The camera's pictures reach the window's render once it refits to their size.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (adjusted <= round && std::chrono::steady_clock::now() < deadline) b->pumpEvents(100ms);
        EXPECT_GT(adjusted, round) << "the window's render took the camera's pictures";
        Ok(*b, "DestroyLeg", {"call"});
    }
    EXPECT_EQ(b->finish(30s), 0);
}

}  // namespace
