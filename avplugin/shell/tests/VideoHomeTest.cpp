// The video home on a running facade: video on and off with the engine's observer, the camera
// list and choice, the render it holds and replaces, display settings that wait for a render, the
// separate window's place, the background colour, and the performance side: alarm evaluation, the
// size ladder, the facade's options and steps, and alarms raised by the engine's monitor.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVideoHome.h"
#include "CallLogRender.h"
#include "Desktop.h"
#include "FacadeTestSupport.h"
#include "GIPSAV.h"
#include "KvMediaProbe.h"
#include "KvVideoProbe.h"
#include "QvtVideoHelper.h"
#include "VideoCameraChoice.h"
#include "VideoError.h"
#include "VideoRenderFactory.h"
#include "consts.h"

using facadetest::CallLogRender;
using facadetest::MessageOf;
using quorvant::avcore::CVideoHome;
using quorvant::avcore::PerformanceObserver;
using quorvant::avcore::RenderingMode;

namespace {

class VideoHome : public ::testing::Test {
  protected:
    void SetUp() override {
        // No render until a test installs its own: the settings that wait for one are seen waiting.
        quorvant::avcore::SetVideoRenderFactory(nullptr);
        av = std::make_unique<GIPSAV>();
        home()->Init(av.get(), nullptr);
        savedScreen = kv::appkit::Desktop::mainScreenFrame();
        kv::appkit::Desktop::setMainScreenFrame({0, 0, 1440, 900});
    }
    void TearDown() override {
        quorvant::avcore::SetVideoRenderFactory(nullptr);
        av.reset();  // destroys the video home with it
        kv::appkit::Desktop::setMainScreenFrame(savedScreen);
    }
    static CVideoHome* home() { return CVideoHome::GetInstance(); }

    // Renders the factory makes are recorded here (owned by the video home).
    void InstallFactory() {
        quorvant::avcore::SetVideoRenderFactory([this](void**) -> quorvant::avcore::IVideoRender* {
            auto* render = new CallLogRender();
            made.push_back(render);
            return render;
        });
    }
    bool ObserverSlotFree() {
        struct Probe : GIPSViEBaseObserver {
            void PerformanceAlarm(unsigned) override {}
        } probe;
        GIPSViEBase* base = av->GetViEBase();
        if (base->GIPSViE_RegisterObserver(probe) == -1) return false;
        base->GIPSViE_DeregisterObserver();
        return true;
    }

    std::unique_ptr<GIPSAV> av;
    std::vector<CallLogRender*> made;
    kv::appkit::Rect savedScreen;
};

TEST_F(VideoHome, VideoOnRegistersTheObserverAndOffOrTheEndDeregistersIt) {
    EXPECT_EQ(MessageOf([] { home()->SetUseVideo(true, nullptr); }),
              quorvant::avcore::ERR_INVALID_INITIALIZE_VIDEO_ENGINE);
    EXPECT_FALSE(home()->IsUseVideo());

    kv::mediakit::probe::failNextStart(kv::mediakit::probe::StartStep::VideoInit);
    home()->SetUseVideo(true, av.get());
    EXPECT_FALSE(home()->IsUseVideo()) << "an engine that cannot start leaves video off";
    EXPECT_TRUE(ObserverSlotFree());

    home()->SetUseVideo(true, av.get());
    home()->SetUseVideo(true, av.get());
    EXPECT_TRUE(home()->IsUseVideo());
    EXPECT_FALSE(ObserverSlotFree()) << "the video home's observer is registered";
    home()->SetUseVideo(false, av.get());
    EXPECT_FALSE(home()->IsUseVideo());
    EXPECT_TRUE(ObserverSlotFree());
    home()->SetUseVideo(false, av.get());

    // Switching video on makes the render a host without a layer lacks, so that a call's video is
    // not dropped for want of one.
    InstallFactory();
    home()->SetUseVideo(true, av.get());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(home()->GetRender(), made[0]);

    // The end of the video home with video on and a render that refuses to stop the camera picture:
    // nothing escapes the destructor, and the engine keeps no observer of a deleted object.
    home()->StartVideoCapture("");
    made[0]->refuseStop = true;
    EXPECT_NO_THROW(CVideoHome::Destroy());
    EXPECT_TRUE(ObserverSlotFree());
}

TEST_F(VideoHome, CameraListChoiceAndAllocation) {
    // The kit lists each of its two cameras twice.
    EXPECT_EQ(home()->GetVideoDevices(), "\"KV Test Pattern B\";\"KV Test Pattern A\";");
    std::list<std::string> names;
    home()->GetCaptureDevices(names);
    EXPECT_EQ(names, (std::list<std::string>{"KV Test Pattern A", "KV Test Pattern B"}));

    struct Case {
        std::list<std::string> names;
        std::string wanted;
        std::string chosen;
    };
    const std::vector<Case> cases = {
        {{"A", "B"}, "A", "A"},
        {{"A", "B"}, "C", "B"},
        {{"A", "B"}, "a", "B"},
        {{"A", "B", "Google Camera Adapter 1"}, "", "B"},
        {{"Google Camera Adapter 0"}, "Google Camera Adapter 0", ""},
        {{"", "A", ""}, "", "A"},
        {{}, "A", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvant::avcore::ChooseCaptureDevice(c.names, c.wanted), c.chosen) << c.wanted;

    EXPECT_EQ(MessageOf([] { home()->StartVideoCapture("KV Test Pattern A"); }),
              quorvant::avcore::ERR_VIDEO_DOES_NOT_INIT_YET);
    InstallFactory();
    home()->SetUseVideo(true, av.get());
    home()->StartVideoCapture("KV Test Pattern A");
    ASSERT_EQ(made.size(), 1u) << "video on made the render";
    CallLogRender& render = *made[0];
    ASSERT_GE(render.captureId, 0);
    EXPECT_EQ(render.calls,
              (std::vector<std::string>{"Init", "SetCaptureId " + std::to_string(render.captureId),
                                        "StartLocalRender"}));
    GIPSViECapture* capture = GIPSViECapture::GIPSViE_GetInterface(av->GetVideoEngine());
    int other = -1;
    EXPECT_EQ(capture->GIPSViE_AllocateCaptureDevice("kv-test-pattern-a", 17, other), -1)
        << "A is the camera";
    EXPECT_EQ(av->GetViEBase()->GIPSViE_LastError(), kViECaptureDeviceAlreadyAllocated);
    // A running camera is left alone, whatever is asked.
    home()->StartVideoCapture("KV Test Pattern B");
    EXPECT_EQ(render.calls.size(), 3u);
    home()->StopVideoCapture();
    home()->StopVideoCapture();
    EXPECT_EQ(render.calls.back(), "StopLocalRender");
    EXPECT_EQ(render.calls.size(), 4u);

    // A camera the engine does not know: the engine's own code comes with the failure.
    try {
        home()->SetDevice("no such camera");
        ADD_FAILURE() << "SetDevice accepted an unknown camera";
    } catch (const quorvant::avcore::video_error& e) {
        EXPECT_EQ(e.code(), kViECaptureDeviceDoesNotExist);
        EXPECT_NE(std::string(e.what()).find("errCode: 12200"), std::string::npos) << e.what();
    }
}

TEST_F(VideoHome, ANewRenderReplacesTheOldOneAndTakesOverTheCamera) {
    int destroyed = 0;
    auto* first = new CallLogRender();
    first->onDestroyed = [&] { ++destroyed; };
    home()->SetRender(first);
    home()->SetRender(first);
    EXPECT_EQ(destroyed, 0) << "the same render again is no replacement";

    home()->SetUseVideo(true, av.get());
    home()->StartVideoCapture("");
    const int captureId = first->captureId;
    ASSERT_GE(captureId, 0);

    auto* second = new CallLogRender();
    second->onDestroyed = [&] { ++destroyed; };
    home()->SetRender(second);
    EXPECT_EQ(destroyed, 1) << "the old render is torn down";
    EXPECT_EQ(home()->GetRender(), second);
    EXPECT_EQ(second->calls,
              (std::vector<std::string>{"SetCaptureId " + std::to_string(captureId), "StartLocalRender"}));
    CVideoHome::Destroy();
    EXPECT_EQ(destroyed, 2);
}

// The size lives in the render: a replacement takes the page's choice or the last performance step
// before the camera starts in it, so the camera starts once, at the call's size.
TEST_F(VideoHome, AReplacedRenderKeepsTheVideoSize) {
    home()->SetRender(new CallLogRender());
    home()->SetUseVideo(true, av.get());
    home()->StartVideoCapture("");
    const std::string camera = "SetCaptureId " + std::to_string(home()->GetRender()->GetCaptureId());
    av->SetPerformanceControlOptions("QCIF", 85, 25000);
    const struct {
        const char* how;
        std::function<void()> resize;
        GIPSVideoSize size;
    } cases[] = {
        {"the page's resolution",
         [] {
             GIPSVideoSize cif = kViECIF;
             home()->SetVideoSize(cif);
         },
         kViECIF},
        {"a performance step", [&] { EXPECT_EQ(av->ForcePerformanceAdaptation(false, true), -1); }, kViEQCIF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.resize();
        auto* next = new CallLogRender();
        home()->SetRender(next);
        EXPECT_EQ(next->calls, (std::vector<std::string>{"SetVideoSize " + std::to_string(int(c.size)),
                                                         camera, "StartLocalRender"}));
        EXPECT_EQ(home()->GetVideoSize(), c.size);
    }
}

TEST_F(VideoHome, SettingsWaitForTheRenderAndReachItInTheWindowMode) {
    EXPECT_EQ(home()->GetVideoSize(), kViEVGA) << "a fresh video home speaks of VGA";
    home()->SetButtonsVisible(false);
    home()->SetWindowFrame(false);
    home()->SetSizePos(10, 20, 320, 240);
    home()->SetAvailableControls("MUTE");
    GIPSVideoSize cif = kViECIF;
    home()->SetVideoSize(cif);
    EXPECT_EQ(home()->GetVideoSize(), kViECIF);
    EXPECT_FALSE(home()->GetButtonsVisible());
    EXPECT_FALSE(home()->GetWindowFrame());
    EXPECT_EQ(home()->GetSizePos(), "10, 20, 320, 240");
    EXPECT_EQ(MessageOf([] { home()->GetAvailableControls(); }), "render is null");
    EXPECT_EQ(MessageOf([] { home()->AddMenuItem("x", -1); }), "Render is NULL");
    EXPECT_EQ(MessageOf([] { home()->DelMenuItem("0"); }), "Render is NULL");

    InstallFactory();
    RenderingMode window = quorvant::avcore::RENDERING_MODE_WINDOW;
    home()->SetRenderingMode(window);
    ASSERT_EQ(made.size(), 1u);
    CallLogRender& render = *made[0];
    // The window opens at the stored place (screen 900 high: 900 - 20 - 240 = 640) without frame.
    EXPECT_EQ(render.calls,
              (std::vector<std::string>{"Init", "UpdateSetSizePos 10 640 320 240", "SetWindowFrame 0",
                                        "SetRenderingMode 1", "SetButtonsVisible 0",
                                        "SetSizePos 10 640 320 240", "SetVideoSize 8"}));
    EXPECT_EQ(home()->GetSizePos(), "10, 20, 320, 240");
    // The control list waits for the camera.
    home()->SetUseVideo(true, av.get());
    render.calls.clear();
    home()->StartVideoCapture("");
    EXPECT_EQ(render.calls.back(), "SetAvailableControls MUTE");
    EXPECT_EQ(home()->GetAvailableControls(), "MUTE");

    render.calls.clear();
    home()->SetRenderingMode(window);
    EXPECT_TRUE(render.calls.empty()) << "the same mode only brings the window forward";
    RenderingMode plugin = quorvant::avcore::RENDERING_MODE_PLUGIN;
    home()->SetRenderingMode(plugin);
    EXPECT_EQ(render.calls, (std::vector<std::string>{"SetRenderingMode 0"}));
    EXPECT_EQ(home()->AddMenuItem("Mute", 2), "0");
    EXPECT_EQ(MessageOf([] { home()->DelMenuItem("7"); }), "No such item 7");
}

TEST_F(VideoHome, TheWindowsPlaceInPageTermsStaysOnTheScreen) {
    InstallFactory();
    RenderingMode window = quorvant::avcore::RENDERING_MODE_WINDOW;
    home()->SetRenderingMode(window);
    CallLogRender& render = *made.at(0);
    struct Case {
        int x, y, width, height;
        const char* screen;  // what the render is given, bottom-left origin
        const char* page;    // what GetSizePos answers
    };
    const std::vector<Case> cases = {
        {100, 200, 640, 480, "SetSizePos 100 220 640 480", "100, 200, 640, 480"},
        {-50, -10, 100000, 100000, "SetSizePos 0 0 1440 900", "0, 0, 1440, 900"},
        {1400, 880, 640, 480, "SetSizePos 800 0 640 480", "800, 420, 640, 480"},
        {5, 5, -20, -1, "SetSizePos 5 895 0 0", "5, 5, 0, 0"},
    };
    for (const Case& c : cases) {
        render.calls.clear();
        home()->SetSizePos(c.x, c.y, c.width, c.height);
        EXPECT_EQ(render.calls, std::vector<std::string>{c.screen});
        EXPECT_EQ(home()->GetSizePos(), c.page);
    }
    // A frame the window system moved is read back in page terms.
    render.window = {30, 100, 320, 240};
    home()->UpdateSizePos();
    RenderingMode plugin = quorvant::avcore::RENDERING_MODE_PLUGIN;
    home()->SetRenderingMode(plugin);
    EXPECT_EQ(home()->GetSizePos(), "30, 560, 320, 240");
}

TEST_F(VideoHome, BackgroundColourText) {
    EXPECT_EQ(home()->GetBackgroundColor(), "AAAAAA");
    home()->SetBackgroundColor("#ff8000");
    EXPECT_EQ(home()->GetBackgroundColor(), "FF8000");
    for (int v = 0; v < 256; ++v) {
        char text[16];
        std::snprintf(text, sizeof text, "#%02X%02x%02X", v, v, 255 - v);
        home()->SetBackgroundColor(text);
        char expected[16];
        std::snprintf(expected, sizeof expected, "%02X%02X%02X", v, v, 255 - v);
        ASSERT_EQ(home()->GetBackgroundColor(), expected);
        // What GetBackgroundColor answers is a colour it takes back.
        home()->SetBackgroundColor("AAAAAA");
        home()->SetBackgroundColor(expected);
        ASSERT_EQ(home()->GetBackgroundColor(), expected);
    }
    for (const char* bare : {"123456", "ff8000", "00aBcD"}) {
        home()->SetBackgroundColor(bare);
        std::string upper = bare;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(home()->GetBackgroundColor(), upper) << bare;
    }
    home()->SetBackgroundColor("008000");
    // Any other text is refused and the colour stays, rather than some other colour being read.
    for (const char* refused : {"xzz80g", "#ab", "", "#", "1234567", "#12345", "##123456", "0x123456"}) {
        EXPECT_EQ(MessageOf([&] { home()->SetBackgroundColor(refused); }),
                  std::string("Invalid background color, ") + refused + ", should be RRGGBB or #RRGGBB");
        EXPECT_EQ(home()->GetBackgroundColor(), "008000") << refused;
    }
}

TEST_F(VideoHome, SizeLadder) {
    struct Case {
        GIPSVideoSize from, up, down;
    };
    const std::vector<Case> cases = {
        {kViEQVGA, kViE448P, kViEQQVGA},
        {kViEVGA, kViESVGA, kViE448P},
        {kViEHD, kViEXGA, kViESVGA},
        {kViEXGA, kViEFULL_HD, kViEHD},
        {kViEFULL_HD, kViEFULL_HD, kViEXGA},
        {kViEWHD, kViEWFULL_HD, kViEW576P},
        {kViECIF, kViECIF4, kViEQCIF},
        {kViECGA, kViECGA, kViECGA},
        {kViENTSC, kViENTSC, kViE4SIF},
        {kViEWVGA, kViEWVGA, kViEW448P},
        {kViESQCIF, kViEQQVGA, kViESQCIF},
        {kViEWFULL_HD, kViEWFULL_HD, kViEWHD},
        {kViESizeNone, kViESizeNone, kViESizeNone},
    };
    for (const Case& c : cases) {
        GIPSVideoSize size = c.from;
        home()->SetVideoSize(size);
        EXPECT_EQ(home()->GetNextVideoSize(), c.up) << quorvant::avcore::VideoSizeToString(c.from);
        EXPECT_EQ(home()->GetPrevVideoSize(), c.down) << quorvant::avcore::VideoSizeToString(c.from);
    }
}

// Alarms counted into one period, evaluated from VGA: a step up reaches SVGA, a step down 448P.
TEST_F(VideoHome, AlarmEvaluation) {
    struct Case {
        int alarms;
        int critical;
        int step;
    };
    const std::vector<Case> cases = {
        {0, 0, 0}, {10, 0, 1}, {10, 8, -1}, {4, 3, 0}, {1, 1, -1}, {3, 2, 0},
    };
    PerformanceObserver observer;
    for (const Case& c : cases) {
        GIPSVideoSize vga = kViEVGA;
        home()->SetVideoSize(vga);
        for (int i = 0; i < c.alarms; ++i)
            observer.PerformanceAlarm(i < c.critical ? 86 : 85);  // 85 is the maximum: not critical
        EXPECT_EQ(home()->ProcessPerformanceAlarmInfo(), c.step) << c.alarms << "/" << c.critical;
        EXPECT_EQ(home()->GetVideoSize(), c.step > 0 ? kViESVGA : c.step < 0 ? kViE448P : kViEVGA);
        EXPECT_EQ(home()->ProcessPerformanceAlarmInfo(), 0) << "the counts start again at 0";
    }
}

TEST_F(VideoHome, FacadeOptionsAndSteps) {
    EXPECT_EQ(av->GetPerformanceControlOptions(), "QVGA;85;25000");
    GIPSVideoSize qvga = kViEQVGA;
    home()->SetVideoSize(qvga);
    EXPECT_EQ(av->ForcePerformanceAdaptation(false, false), 0) << "QVGA is the floor";
    EXPECT_EQ(home()->GetVideoSize(), kViEQVGA);
    EXPECT_EQ(av->ForcePerformanceAdaptation(true, false), 1);
    EXPECT_EQ(home()->GetVideoSize(), kViE448P);
    GIPSVideoSize top = kViEFULL_HD;
    home()->SetVideoSize(top);
    EXPECT_EQ(av->ForcePerformanceAdaptation(true, true), 0) << "no rung above";

    // New options are evaluated at once against the alarms counted so far.
    GIPSVideoSize svga = kViESVGA;
    home()->SetVideoSize(svga);
    PerformanceObserver observer;
    observer.PerformanceAlarm(90);
    av->SetPerformanceControlOptions("VGA", 70, 10000);
    EXPECT_EQ(av->GetPerformanceControlOptions(), "VGA;70;10000");
    EXPECT_EQ(av->GetMaxCpuLoad(), 70);
    EXPECT_EQ(av->GetCpuControlPeriod(), 10000);
    EXPECT_EQ(home()->GetVideoSize(), kViEVGA) << "one critical alarm: a step down, to the new floor";
    EXPECT_EQ(av->ForcePerformanceAdaptation(false, true), 0) << "below the new floor VGA";
}

// The engine's monitor raises the alarms: a load above the maximum steps the size down, a load
// under it (but above the alarm threshold) steps it up again.
TEST_F(VideoHome, EngineAlarmsStepTheSizeDownAndUp) {
    namespace probe = kv::mediakit::probe;
    home()->SetUseVideo(true, av.get());
    GIPSVideoSize vga = kViEVGA;
    home()->SetVideoSize(vga);
    probe::setAlarmThreshold(av->GetVideoEngine(), 10);
    auto evaluateUntilStep = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (int step = home()->ProcessPerformanceAlarmInfo()) return step;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 0;
    };
    probe::injectCpuLoad(av->GetVideoEngine(), 97);
    EXPECT_EQ(evaluateUntilStep(), -1);
    EXPECT_EQ(home()->GetVideoSize(), kViE448P);
    probe::injectCpuLoad(av->GetVideoEngine(), 40);
    // A period that still holds an alarm of the old load steps down once more; start again then.
    int step = 0;
    for (int attempt = 0; attempt < 3 && step != 1; ++attempt) {
        GIPSVideoSize p448 = kViE448P;
        home()->SetVideoSize(p448);
        step = evaluateUntilStep();
    }
    EXPECT_EQ(step, 1);
    EXPECT_EQ(home()->GetVideoSize(), kViEVGA);
    probe::injectCpuLoad(av->GetVideoEngine(), -1);
}

}  // namespace
