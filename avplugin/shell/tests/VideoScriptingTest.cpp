// The video and display scripting methods and the performance options through the fake browser on
// the linked-in plug-in: each error convention's answer, settings read back, the argument readings
// (quality as number or text, menu position only with exactly two arguments, lower-case modes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVideoHome.h"
#include "CallLogRender.h"
#include "Desktop.h"
#include "FakeBrowser.h"
#include "GIPSAV.h"
#include "GIPSAVPlugin.h"
#include "LinkedPlugin.h"
#include "VideoRenderFactory.h"

using namespace kvtest;
using quorvant::avcore::CVideoHome;

namespace {

// Each test gets its own browser, plug-in instance and scriptable object. The helpers sort calls
// by expected outcome: text wants success with a String, exception wants a refusal, and call
// checks nothing, so it serves numbers, booleans and bare success checks.
class VideoScripting : public ::testing::Test {
  protected:
    void SetUp() override {
        // No render until a test installs its own: the settings that wait for one are seen waiting.
        quorvant::avcore::SetVideoRenderFactory(nullptr);
        GIPSAVPlugin::ResetFailedStart();
        GIPSAVPlugin::SetFacadeFactory([]() -> GIPSAV* { return new GIPSAV(); });
        // A failed ASSERT here skips the test body, but gtest still runs TearDown. So TearDown has
        // to cope with a null object and with a module that did not load.
        ASSERT_EQ(fake.load(linkedInPlugin()), NPERR_NO_ERROR);
        ASSERT_EQ(fake.newInstance(npp), NPERR_NO_ERROR);
        object = fake.scriptableObject(npp);
        ASSERT_NE(object, nullptr);
    }
    void TearDown() override {
        // The teardown runs in reverse of SetUp: the script object's reference goes first, then
        // the instance, then the module.
        if (object) FakeBrowser::ReleaseObject(object);
        fake.destroyInstance(npp);
        fake.unload();
        GIPSAVPlugin::SetFacadeFactory(nullptr);
        // The factory from InstallFactory captures this fixture, so it must be gone before the
        // fixture is.
        quorvant::avcore::SetVideoRenderFactory(nullptr);
    }
    void InstallFactory() {
        // The lambda notes the newest render in the fixture, so a test can look at what reached
        // it. Until something asks for a render, the pointer stays null.
        quorvant::avcore::SetVideoRenderFactory([this](void**) -> quorvant::avcore::IVideoRender* {
            render = new facadetest::CallLogRender();
            return render;
        });
    }
    CallResult call(const std::string& method, const std::vector<NPVariant>& args = {}) {
        return fake.invoke(object, method, args);
    }
    // The checks are EXPECTs, so a test goes on after a mismatch, and a refused call prints its
    // script exception. An empty answer still has to be a String.
    std::string text(const std::string& method, const std::vector<NPVariant>& args = {}) {
        CallResult r = call(method, args);
        EXPECT_TRUE(r.ok) << method << ": " << r.exception.value_or("");
        EXPECT_EQ(r.type, NPVariantType_String) << method;
        return r.text;
    }
    // A refusal that left no exception gives "", which then fails the caller's comparison with the
    // expected message.
    std::string exception(const std::string& method, const std::vector<NPVariant>& args = {}) {
        CallResult r = call(method, args);
        EXPECT_FALSE(r.ok) << method << " answered " << r.text;
        return r.exception.value_or("");
    }

    FakeBrowser fake;
    NPP_t npp{};
    NPObject* object = nullptr;
    facadetest::CallLogRender* render = nullptr;  // owned by the video home
};

TEST_F(VideoScripting, LayoutQualityAndResolution) {
    EXPECT_EQ(call("GetVideoLayout").intValue, 2);
    // A refused layout answers the same empty text as an accepted one, so reading the value back
    // is the only way to tell them apart.
    EXPECT_EQ(text("SetVideoLayout", {Str("grid")}), "");
    EXPECT_EQ(call("GetVideoLayout").intValue, 2) << "an unknown layout changes nothing";
    EXPECT_EQ(text("SetVideoLayout", {Str("side-by-side")}), "");
    EXPECT_EQ(call("GetVideoLayout").intValue, 3);
    EXPECT_EQ(text("SetVideoLayout", {Str("Single")}), "");
    EXPECT_EQ(call("GetVideoLayout").intValue, 3) << "layout names are case-sensitive";

    EXPECT_EQ(text("SetVideoQuality", {Str("2")}), "");
    EXPECT_EQ(call("GetVideoQuality").intValue, 2);
    // A fractional number is cut, not rounded: 3.9 reads back as 3.
    EXPECT_EQ(text("SetVideoQuality", {Dbl(3.9)}), "");
    EXPECT_EQ(call("GetVideoQuality").intValue, 3);
    // An out-of-range number answers the text "Error", while an argument of the wrong type raises
    // an exception. The two large values below do not fit in 32 bits and must be refused, not
    // wrapped into range.
    EXPECT_EQ(text("SetVideoQuality", {Int(5)}), "Error");
    EXPECT_EQ(text("SetVideoQuality", {Dbl(1e12)}), "Error");
    EXPECT_EQ(text("SetVideoQuality", {Str("99999999999999")}), "Error");
    EXPECT_EQ(exception("SetVideoQuality", {Bool(true)}), "Number expected");
    EXPECT_EQ(call("GetVideoQuality").intValue, 3);

    EXPECT_EQ(text("GetAvailableResolutions"), "QCIF;CIF;VGA;4CIF;SVGA;HD;WHD");
    // Without a render, reading the size raises an exception, yet setting it succeeds and the size
    // is kept for later.
    EXPECT_EQ(exception("GetResolution"), "Render is NULL");
    EXPECT_EQ(text("SetResolution", {Str("4CIF")}), "");
    EXPECT_EQ(CVideoHome::GetInstance()->GetVideoSize(), kViEVGA) << "the size names spell it CIF4";
    EXPECT_EQ(text("SetResolution", {Str("CIF")}), "");
    EXPECT_EQ(CVideoHome::GetInstance()->GetVideoSize(), kViECIF);
    InstallFactory();
    // This call is what creates the render, and upper-case mode names are accepted.
    EXPECT_EQ(text("SetRenderingMode", {Str("WINDOW")}), "");
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(text("GetResolution"), "CIF") << "the waiting size reached the render";
    EXPECT_EQ(text("SetResolution", {Str("HD")}), "");
    EXPECT_EQ(text("GetResolution"), "HD");
}

TEST_F(VideoScripting, VideoOnCameraAndDisplay) {
    EXPECT_FALSE(call("GetUseVideo").boolValue);
    // This refusal comes back as a text result, not as an exception.
    EXPECT_EQ(text("StartVideoCapture", {Str("")}), "Video subsystem doesn't initialized yet")
        << "video is off";
    EXPECT_EQ(text("SetUseVideo", {Bool(true)}), "");
    EXPECT_TRUE(call("GetUseVideo").boolValue);
    // Each name is quoted and followed by a semicolon, the last one included.
    EXPECT_EQ(text("GetVideoDevices"), "\"KV Test Pattern B\";\"KV Test Pattern A\";");
    EXPECT_NE(exception("SetVideoDevice", {Str("nothing")}).find("errCode: 12200"), std::string::npos);
    // The device is picked by a text spelled differently from the list, while StartVideoCapture
    // below takes a name as listed.
    EXPECT_EQ(text("SetVideoDevice", {Str("kv-test-pattern-a")}), "");

    // Without a render the display settings wait.
    EXPECT_EQ(text("SetButtonsVisible", {Bool(false)}), "");
    EXPECT_EQ(text("SetWindowFrame", {Bool(false)}), "");
    EXPECT_EQ(text("SetSizePos", {Int(10), Int(20), Int(320), Int(240)}), "");
    EXPECT_FALSE(call("GetWindowFrame").boolValue);
    EXPECT_EQ(text("GetSizePos"), "10, 20, 320, 240");
    // The same missing render is reported in three ways: two exceptions with different wording and
    // one text starting with ERR:. Each form is pinned here as scripts see it.
    EXPECT_EQ(exception("GetAvailableControls"), "render is null");
    EXPECT_EQ(exception("AddMenuItem", {Str("Mute")}), "Render is NULL");
    EXPECT_EQ(text("DelMenuItem", {Str("0")}), "ERR:Render is NULL");
    EXPECT_EQ(exception("SetSizePos", {Int(1), Int(2), Int(3)}), "4 parameters expected, got 3");

    InstallFactory();
    // Starting the capture creates the render without a SetRenderingMode call, and the mode then
    // reads "plugin".
    EXPECT_EQ(text("StartVideoCapture", {Str("KV Test Pattern B")}), "");
    ASSERT_NE(render, nullptr);
    EXPECT_GE(render->captureId, 0);
    EXPECT_EQ(text("GetRenderingMode"), "plugin");
    EXPECT_EQ(text("SetRenderingMode", {Str("Window")}), "");
    EXPECT_EQ(text("GetRenderingMode"), "window");
    EXPECT_TRUE(call("GetButtonsVisible").ok);
    // Both values were set to false before any render existed, so finding them here shows that the
    // waiting settings were applied.
    EXPECT_FALSE(render->buttons);
    EXPECT_FALSE(render->frame);
    EXPECT_EQ(text("SetRenderingMode", {Str("tab")}), "");
    EXPECT_EQ(text("GetRenderingMode"), "plugin");

    // Earlier calls are dropped so that the exact comparison below sees the menu calls alone.
    render->calls.clear();
    EXPECT_EQ(text("AddMenuItem", {Str("Mute")}), "0");
    EXPECT_EQ(text("AddMenuItem", {Str("Hold"), Int(2)}), "1");
    EXPECT_EQ(text("AddMenuItem", {Str("Park"), Int(2), Int(3)}), "2");
    // Hold has two arguments and passes its 2 on. Park has three, so its position is ignored and
    // it gets -1, just like Mute, which gave none.
    EXPECT_EQ(render->calls,
              (std::vector<std::string>{"AddMenuItem Mute -1", "AddMenuItem Hold 2", "AddMenuItem Park -1"}));
    EXPECT_EQ(text("DelMenuItem", {Str("9")}), "ERR:No such item 9");
    EXPECT_EQ(text("SetAvailableControls", {Str("MUTE,HOLD")}), "");
    EXPECT_EQ(text("GetAvailableControls"), "MUTE,HOLD");
    EXPECT_EQ(text("SetFullScreen", {Bool(true)}), "");
    EXPECT_EQ(render->calls.back(), "SetFullScreen 1");
    // The answer is empty text even though full screen was just switched on.
    EXPECT_EQ(text("GetFullScreen"), "");
    EXPECT_EQ(text("SetBackgroundColor", {Str("#ff8000")}), "");
    // The leading # is dropped and the digits come back in upper case.
    EXPECT_EQ(text("GetBackgroundColor"), "FF8000");
    EXPECT_EQ(exception("SetBackgroundColor", {Str("#f")}),
              "Invalid background color, #f, should be RRGGBB or #RRGGBB");
    kv::appkit::Desktop::setMouseLocation({12.7, 34.2});
    // Fractions of the mouse position are cut: 12.7 becomes 12 and 34.2 becomes 34.
    EXPECT_EQ(text("GetCursorPos"), "12, 34");
    EXPECT_EQ(text("StopVideoCapture"), "");
    EXPECT_EQ(render->calls.back(), "StopLocalRender");
    EXPECT_EQ(text("SetUseVideo", {Bool(false)}), "");
    EXPECT_FALSE(call("GetUseVideo").boolValue);
}

TEST_F(VideoScripting, PerformanceOptions) {
    EXPECT_EQ(text("GetPerformanceControlOptions"), "QVGA;85;25000");
    EXPECT_EQ(text("SetPerformanceControlOptions", {Str("VGA"), Int(70), Int(10000)}), "");
    EXPECT_EQ(text("GetPerformanceControlOptions"), "VGA;70;10000");
    EXPECT_EQ(text("SetResolution", {Str("VGA")}), "");
    EXPECT_EQ(text("ForcePerfomanceAdaptation", {Bool(true), Bool(false)}), "");
    EXPECT_EQ(CVideoHome::GetInstance()->GetVideoSize(), kViESVGA);
    // The first step down takes SVGA back to VGA. The second leaves it there, because the options
    // set above name VGA as the lowest size.
    EXPECT_EQ(text("ForcePerfomanceAdaptation", {Bool(false), Bool(true)}), "");
    EXPECT_EQ(text("ForcePerfomanceAdaptation", {Bool(false), Bool(true)}), "");
    EXPECT_EQ(CVideoHome::GetInstance()->GetVideoSize(), kViEVGA) << "VGA is now the floor";
    // The integer 1 is not accepted in place of a boolean.
    EXPECT_EQ(exception("ForcePerfomanceAdaptation", {Bool(true), Int(1)}), "Bool expected");
    EXPECT_FALSE(call("ForcePerformanceAdaptation", {Bool(true), Bool(true)}).ok)
        << "the script name has no r";
}

}  // namespace
