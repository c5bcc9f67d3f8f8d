// The layer render on a real engine facade: the layouts read back through the compositor with one
// solid colour per stream, the render tables under engine threads, the renderers' lifetimes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "ConferenceTimer.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "PngCodec.h"
#include "VideoError.h"
#include "VideoRenderImpl.h"
#include "VideoTestSupport.h"
#include "Window.h"

namespace kv::gfx {
std::ostream& operator<<(std::ostream& out, const Rect& r) {
    return out << "(" << r.x << "," << r.y << "," << r.width << "," << r.height << ")";
}
}  // namespace kv::gfx

namespace quorvant::avcore {
namespace {

using kv::appkit::MainRunLoop;
using kv::gfx::Rect;
using kv::gfx::Rgba8;

void drain() {
    while (MainRunLoop::main().pumpOnce()) {
    }
}

bool near(Rgba8 a, Rgba8 b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}
::testing::AssertionResult colourAt(const kv::gfx::Image& image, double x, double y, Rgba8 want) {
    const Rgba8 got = image.pixelFromBottom(int(x), int(y));
    if (near(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at (" << x << "," << y << ") " << int(got.r) << "," << int(got.g) << "," << int(got.b)
           << " instead of " << int(want.r) << "," << int(want.g) << "," << int(want.b);
}
bool sameRect(const Rect& a, const Rect& b) {
    auto close = [](double p, double q) { return std::abs(p - q) < 0.01; };
    return close(a.x, b.x) && close(a.y, b.y) && close(a.width, b.width) && close(a.height, b.height);
}

constexpr Rgba8 kRedPx{255, 0, 0, 255}, kGreenPx{0, 255, 0, 255}, kBluePx{0, 0, 255, 255},
    kWhitePx{255, 255, 255, 255}, kBlackPx{0, 0, 0, 255};

// What the engine's render thread does for a picture: announce the size, then deliver a frame.
void feed(CallbackChannelRenderImpl* object, int width, int height, test::Yuv colour) {
    ASSERT_NE(object, nullptr);
    auto frame = test::solidFrame(width, height, colour);
    object->FrameSizeChange(unsigned(width), unsigned(height), 1);
    object->DeliverFrame(frame.data(), int(frame.size()));
}

class LayerRenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drain();
        void* root = nullptr;
        render.reset(static_cast<OpenGLLayerRenderImpl*>(OpenGLLayerRenderImpl::MakeRender(&root)));
        ASSERT_NE(root, nullptr);
        render->Init(&av);
        render->SetContextRect({0, 0, 640, 480});
        engineRender = GIPSViERender::GIPSViE_GetInterface(av.GetVideoEngine());
    }
    void TearDown() override {
        streams.clear();
        render.reset();
        drain();
    }

    // The camera picture on the first camera; the engine's delivery is stopped again so that the test
    // feeds its own frames into the registered render object.
    void startLocal(test::Yuv colour) {
        if (captureId == -1) {
            GIPSViECapture* capture = GIPSViECapture::GIPSViE_GetInterface(av.GetVideoEngine());
            char name[256], id[256];
            ASSERT_EQ(capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, id, sizeof id), 0);
            ASSERT_EQ(capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), captureId), 0);
        }
        render->SetCaptureId(captureId);
        render->StartLocalRender();
        render->StopLocalRender();
        drain();
        ASSERT_NE(render->LocalRenderLayer(), nullptr);
        feed(render->LocalRenderLayer()->getRender(), 640, 480, colour);
        streams[-1] = colour;
    }
    void startRemote(int id, test::Yuv colour) {
        render->StartRemoteRender(id, false);
        drain();
        ASSERT_NE(render->RemoteLayer(id), nullptr);
        feed(render->RemoteLayer(id)->getRender(), 640, 480, colour);
        streams[id] = colour;
    }
    // Every stream delivers a new frame first, as a running engine does many times a second: a
    // picture left without frames for a second is blanked, which a slow (sanitized) run can reach.
    kv::gfx::Image compose() {
        for (auto [id, colour] : streams) {
            auto layer = id == -1 ? render->LocalRenderLayer() : render->RemoteLayer(id);
            if (layer && layer->getRender()) feed(layer->getRender(), 640, 480, colour);
        }
        drain();
        render->UpdateChannelRenders();
        drain();
        return compositor.compose(*render->RootLayer());
    }
    Rect frameOf(int id) { return render->RemoteLayer(id)->frame(); }

    // The layouts are judged without the one-second no-video check, which a slow (sanitized) run
    // would otherwise reach for a picture out of the tree.
    test::ManualClock clock;
    GIPSAV av;
    GIPSViERender* engineRender = nullptr;
    int captureId = -1;
    std::map<int, test::Yuv> streams;  // -1: the camera
    kv::gfx::Compositor compositor;
    std::unique_ptr<OpenGLLayerRenderImpl> render;
};

TEST_F(LayerRenderTest, CameraOnlyFillsTheBaseRectangleWithoutBorder) {
    startLocal(test::kRed);
    auto image = compose();
    EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {0, 0, 640, 480}));
    EXPECT_EQ(render->LocalRenderLayer()->borderWidth(), 0);
    for (auto [x, y] : {std::pair{5, 5}, {320, 240}, {634, 474}}) EXPECT_TRUE(colourAt(image, x, y, kRedPx));

    // A wide page: the picture keeps its proportions, centred, with the root's black on both sides.
    render->SetContextRect({0, 0, 1000, 500});
    image = compose();
    const Rect frame = render->LocalRenderLayer()->frame();
    EXPECT_TRUE(sameRect(frame, {166.67, 0, 666.67, 500})) << frame;
    EXPECT_TRUE(colourAt(image, 100, 250, kBlackPx));
    EXPECT_TRUE(colourAt(image, 500, 250, kRedPx));
    EXPECT_TRUE(colourAt(image, 900, 250, kBlackPx));
}

TEST_F(LayerRenderTest, OneRemotePictureFillsTheAreaWithTheCameraInset) {
    startLocal(test::kRed);
    startRemote(20, test::kGreen);
    auto image = compose();
    EXPECT_TRUE(sameRect(frameOf(20), {0, 0, 640, 480})) << frameOf(20);
    // 30 % of the width at the capture's 4:3, 10 points from the bottom-left corner, with a border.
    EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {10, 10, 192, 144}))
        << render->LocalRenderLayer()->frame();
    EXPECT_EQ(render->LocalRenderLayer()->borderWidth(), 1);
    EXPECT_FALSE(render->LocalRenderLayer()->isHidden());
    EXPECT_TRUE(colourAt(image, 100, 80, kRedPx));
    EXPECT_TRUE(colourAt(image, 400, 300, kGreenPx));
    EXPECT_TRUE(colourAt(image, 600, 450, kGreenPx));
    EXPECT_EQ(render->ConferenceClock(), nullptr);

    // The picture with the largest id is the one shown.
    startRemote(30, test::kBlue);
    image = compose();
    EXPECT_TRUE(colourAt(image, 400, 300, kBluePx));
}

// Conferences of two and three: the remote pictures side by side 42 points below the top half or
// third, the camera a quarter-size picture near the bottom, the clock centred on the bottom edge.
TEST_F(LayerRenderTest, ConferencePicturesStandSideBySide) {
    struct Case {
        int members;
        std::vector<Rect> rects;
    };
    const double w3 = 640.0 / 3;
    const std::vector<Case> cases = {
        {2, {{0, 198, 320, 240}, {320, 198, 320, 240}}},
        {3, {{0, 278, w3, 160}, {w3, 278, w3, 160}, {2 * w3, 278, w3, 160}}},
    };
    const test::Yuv colours[] = {test::kGreen, test::kBlue, test::kWhite};
    const Rgba8 pixels[] = {kGreenPx, kBluePx, kWhitePx};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        TearDown();
        SetUp();
        startLocal(test::kRed);
        for (int i = 0; i < c.members; ++i) {
            startRemote(40 + i, colours[i]);
            render->AttachToMixer(40 + i, false);
        }
        auto image = compose();
        ASSERT_TRUE(render->IsInConference());
        for (int i = 0; i < c.members; ++i) {
            EXPECT_TRUE(sameRect(frameOf(40 + i), c.rects[size_t(i)])) << frameOf(40 + i);
            const Rect r = c.rects[size_t(i)];
            EXPECT_TRUE(colourAt(image, r.x + r.width / 2, r.y + r.height / 2, pixels[i]));
        }
        EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {240, 40, 160, 120}));
        EXPECT_TRUE(colourAt(image, 320, 100, kRedPx));
        ASSERT_NE(render->ConferenceClock(), nullptr);
        EXPECT_TRUE(sameRect(render->ConferenceClock()->frame(), {275, 0, 90, 35}));
        // Above the pictures, below the panel band: the root's black.
        EXPECT_TRUE(colourAt(image, 320, 460, kBlackPx));
    }
}

TEST_F(LayerRenderTest, FourMixedPicturesLeaveOnlyTheCamera) {
    startLocal(test::kRed);
    for (int i = 0; i < 4; ++i) {
        startRemote(50 + i, test::kGreen);
        render->AttachToMixer(50 + i, false);
    }
    auto image = compose();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(frameOf(50 + i).isEmpty());
    EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {240, 40, 160, 120}));
    EXPECT_TRUE(colourAt(image, 320, 100, kRedPx));
    EXPECT_TRUE(colourAt(image, 320, 300, kBlackPx));
}

TEST_F(LayerRenderTest, OneMemberChangesNothingAndLeavingTheConferenceDropsTheClock) {
    startLocal(test::kRed);
    startRemote(60, test::kGreen);
    startRemote(61, test::kBlue);
    compose();
    const Rect before = frameOf(61);
    render->AttachToMixer(60, false);
    compose();
    EXPECT_TRUE(sameRect(frameOf(61), before));
    EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {10, 10, 192, 144}));

    // A member without a picture: the one picture takes the left slot, the camera the right one.
    render->AttachToMixer(99, false);
    compose();
    EXPECT_TRUE(sameRect(frameOf(60), {0, 198, 320, 240})) << frameOf(60);
    EXPECT_TRUE(sameRect(render->LocalRenderLayer()->frame(), {320, 198, 320, 240}));
    EXPECT_NE(render->ConferenceClock(), nullptr);

    render->DetachFromMixer(60, false);
    render->DetachFromMixer(99, false);
    ASSERT_FALSE(render->IsInConference());
    auto image = compose();
    EXPECT_EQ(render->ConferenceClock(), nullptr);
    EXPECT_TRUE(colourAt(image, 400, 300, kBluePx));
}

// A renderer the engine refuses leaves neither a layer nor a table entry behind; the next start
// of the same picture works.
TEST_F(LayerRenderTest, RefusedRendererLeavesNothingBehind) {
    startLocal(test::kRed);
    CallbackChannelRenderImpl squatter(70);
    ASSERT_EQ(engineRender->GIPSViE_AddRenderer(70, kVideoI420, &squatter), 0);
    const std::size_t sublayers = render->RootLayer()->sublayers().size();
    EXPECT_THROW(render->StartRemoteRender(70, false), video_error);
    drain();
    EXPECT_EQ(render->RemoteLayerCount(), 0u);
    EXPECT_FALSE(render->HasRemoteRender(70));
    EXPECT_FALSE(render->IsAvailableRemoteRenders());
    EXPECT_EQ(render->RootLayer()->sublayers().size(), sublayers);

    ASSERT_EQ(engineRender->GIPSViE_RemoveRenderer(70), 0);
    startRemote(70, test::kGreen);
    EXPECT_EQ(render->RemoteLayerCount(), 1u);
    EXPECT_TRUE(colourAt(compose(), 400, 300, kGreenPx));
}

TEST_F(LayerRenderTest, StartsAndStopsKeepOneObjectPerPictureAndRemoveTheRenderer) {
    startLocal(test::kRed);
    startRemote(80, test::kGreen);
    CallbackChannelRenderImpl* object = render->RemoteLayer(80)->getRender();
    render->StartRemoteRender(80, false);
    drain();
    EXPECT_EQ(render->RemoteLayer(80)->getRender(), object);
    EXPECT_EQ(render->RemoteLayerCount(), 1u);
    EXPECT_TRUE(render->HasPerformanceTimer());
    EXPECT_EQ(render->PerformanceInterval(), std::chrono::seconds(25));

    render->StopRemoteRender(81, false);  // never started: nothing
    render->StopRemoteRender(-1, false);
    render->StartRemoteRender(-1, false);
    drain();
    EXPECT_EQ(render->RemoteLayerCount(), 1u);

    render->StopRemoteRender(80, false);
    drain();
    EXPECT_EQ(render->RemoteLayerCount(), 0u);
    EXPECT_FALSE(render->HasPerformanceTimer());
    // The engine no longer knows a renderer for the picture.
    CallbackChannelRenderImpl probe(80);
    EXPECT_EQ(engineRender->GIPSViE_AddRenderer(80, kVideoI420, &probe), 0);
    EXPECT_EQ(engineRender->GIPSViE_RemoveRenderer(80), 0);
    EXPECT_TRUE(colourAt(compose(), 320, 240, kRedPx));
}

TEST_F(LayerRenderTest, EndingTheRenderRemovesEveryRenderer) {
    startLocal(test::kRed);
    const int local = render->GetCaptureId();
    startRemote(90, test::kGreen);
    startRemote(91, test::kBlue);
    render.reset();
    drain();
    for (int id : {local, 90, 91}) {
        CallbackChannelRenderImpl probe(id);
        EXPECT_EQ(engineRender->GIPSViE_AddRenderer(id, kVideoI420, &probe), 0) << id;
        EXPECT_EQ(engineRender->GIPSViE_RemoveRenderer(id), 0);
    }
}

TEST(VideoRenderBase, BaseRectangleKeepsTheVideoProportionsCentred) {
    struct Case {
        RenderRect context;
        Rect want;
    };
    const Case cases[] = {
        {{0, 0, 1000, 500}, {166.67, 0, 666.67, 500}},
        {{0, 0, 640, 640}, {0, 80, 640, 480}},
        {{0, 0, 640, 480}, {0, 0, 640, 480}},
        {{0, 0, 0.00005f, 480}, {0, 0, 0, 0}},
        {{0, 0, 640, 0}, {0, 0, 0, 0}},
    };
    VideoRenderImpl render;
    for (const Case& c : cases) {
        render.SetContextRect(c.context);
        const RenderRect b = render.GetBaseRect();
        EXPECT_TRUE(sameRect({b.x, b.y, b.width, b.height}, c.want))
            << c.context.width << "x" << c.context.height;
    }
}

TEST(VideoRenderBase, WithoutAFacadeStartsAndStopsThrowAndNoneIdsAreIgnored) {
    VideoRenderImpl render;
    for (auto call : {+[](VideoRenderImpl& r) { r.StartLocalRender(); },
                      +[](VideoRenderImpl& r) { r.StartRemoteRender(3, false); },
                      +[](VideoRenderImpl& r) { r.StopRemoteRender(3, false); }}) {
        try {
            call(render);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Render is not initialized");
        }
    }
    EXPECT_NO_THROW(render.StartRemoteRender(-1, false));
    EXPECT_NO_THROW(render.StopRemoteRender(-1, true));
    render.AttachToMixer(-1, false);
    EXPECT_FALSE(render.IsInConference());
    EXPECT_FALSE(render.IsInConference(-1));
    EXPECT_THROW(render.StopLocalRender(), std::runtime_error);
}

TEST(VideoRenderBase, TheSeparateWindowKeepsItsFrameAcrossModes) {
    VideoRenderImpl render;
    EXPECT_THROW(render.GetSizePos(), std::runtime_error);
    render.SetSizePos({1, 2, 3, 4});  // only logged in the page mode
    render.SetRenderingMode(RENDERING_MODE_WINDOW);
    RenderRect frame = render.GetSizePos();
    EXPECT_EQ(frame.x, 0);
    EXPECT_EQ(frame.y, 0);
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 480 + kv::gfx::Window::kTitleBarHeight);
    render.SetSizePos({100, 50, 400, 322});
    render.SetRenderingMode(RENDERING_MODE_PLUGIN);
    try {
        render.GetSizePos();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid mode");
    }
    render.SetWindowFrame(false);
    render.SetRenderingMode(RENDERING_MODE_WINDOW);
    frame = render.GetSizePos();
    EXPECT_FALSE(render.GetWindowFrame());
    // The same frame; without a title bar the content takes all of it.
    EXPECT_EQ(frame.x, 100);
    EXPECT_EQ(frame.y, 50);
    EXPECT_EQ(frame.width, 400);
    EXPECT_EQ(frame.height, 322);
    render.SetRenderingMode(RENDERING_MODE_PLUGIN);
}

TEST(PerformanceInterval, IsTheWholeSecondsOfThePeriodAndAtLeastOne) {
    const std::pair<int, int> cases[] = {{25000, 25}, {25999, 25}, {1000, 1}, {999, 1}, {0, 1}, {-5000, 1}};
    for (auto [period, seconds] : cases)
        EXPECT_EQ(OpenGLLayerRenderImpl::PerformanceIntervalForPeriod(period), std::chrono::seconds(seconds))
            << period;
}

std::string Base64Png(const kv::gfx::Image& image) {
    const std::vector<std::uint8_t> png = kv::gfx::PngCodec::encode(image);
    return base64_encode(std::string(png.begin(), png.end()));
}

kv::gfx::Image SolidImage(int width, int height, kv::gfx::Color colour) {
    kv::gfx::Image image(width, height);
    image.fill(colour);
    return image;
}

// The page's timeout picture is decoded whole when it is handed in, whether or not its stream shows
// yet: what cannot be drawn is refused in the answer, and the picture stored before stays.
TEST_F(LayerRenderTest, TimeoutPictureIsTakenOnlyAsAWholePngWithinBounds) {
    startRemote(95, test::kGreen);
    // A 1 x 1 PNG.
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
    EXPECT_NO_THROW(render->SetVideoTimeoutImage(96, png, "")) << "a stream that has not started yet";
    EXPECT_NO_THROW(render->SetVideoTimeoutImage(95, png, "away"));
    ASSERT_TRUE(render->RemoteLayer(95)->timeoutImage().has_value());
    EXPECT_EQ(render->RemoteLayer(95)->timeoutImage()->width(), 1);
    EXPECT_EQ(render->RemoteLayer(95)->timeoutText(), "away");

    const std::string notPng = "Video timeout image is not a PNG picture in Base64";
    const std::string tooLarge = "Video timeout image is larger than 2048 x 2048 pixels";
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    const std::string whole = base64_decode(png);
    struct Case {
        const char* name;
        std::string image;
        const std::string& answer;
    };
    const Case cases[] = {
        {"a GIF", "R0lGODlhAQABAAAAACw=", notPng},
        {"nothing", "", notPng},
        {"no Base64", "!!", notPng},
        {"the signature alone", "iVBORw0KGgo=", notPng},
        {"the signature and junk", base64_encode(signature + std::string(200, 'j')), notPng},
        {"a PNG cut short", base64_encode(whole.substr(0, whole.size() - 20)), notPng},
        {"4000 x 10", Base64Png(SolidImage(4000, 10, {0, 0, 1, 1})), tooLarge},
        {"10 x 2049", Base64Png(SolidImage(10, 2049, {0, 0, 1, 1})), tooLarge},
    };
    for (const Case& c : cases) {
        for (int id : {95, 97}) {
            SCOPED_TRACE(std::string(c.name) + " for stream " + std::to_string(id));
            std::string answer;
            try {
                render->SetVideoTimeoutImage(id, c.image, "refused");
            } catch (const std::exception& e) {
                answer = e.what();
            }
            EXPECT_EQ(answer, c.answer);
            ASSERT_TRUE(render->RemoteLayer(95)->timeoutImage().has_value());
            EXPECT_EQ(render->RemoteLayer(95)->timeoutImage()->width(), 1);
            EXPECT_EQ(render->RemoteLayer(95)->timeoutText(), "away");
        }
    }
    // At the limit the picture is taken.
    EXPECT_NO_THROW(render->SetVideoTimeoutImage(95, Base64Png(SolidImage(2048, 16, {0, 0, 1, 1})), ""));
    EXPECT_EQ(render->RemoteLayer(95)->timeoutImage()->width(), 2048);
}

// When the peer's picture stops, its timeout picture stands where the picture stood, fitted into the
// picture's frame on black, with the page's text across the bottom; a picture handed in before the
// stream started is kept for it. The next frame shows the stream again.
TEST_F(LayerRenderTest, TimeoutPictureShowsWhereTheStoppedPictureStood) {
    startLocal(test::kRed);
    // 32 x 48: narrower than the stream's 4:3, so black stands on both sides of it.
    render->SetVideoTimeoutImage(20, Base64Png(SolidImage(32, 48, {0, 0, 1, 1})), "Video paused");
    startRemote(20, test::kGreen);
    auto image = compose();
    EXPECT_TRUE(colourAt(image, 400, 300, kGreenPx));

    // The stream stops: no frame for more than a second.
    streams.erase(20);
    clock.advance(std::chrono::milliseconds(1100));
    render->RemoteLayer(20)->OnShowNoVideoTimerCallback();
    ASSERT_TRUE(render->RemoteLayer(20)->showsTimeoutImage());
    drain();
    image = compose();
    // The picture is 320 wide and 480 high in the middle of the 640 x 480 area.
    EXPECT_TRUE(colourAt(image, 320, 300, kBluePx));
    EXPECT_TRUE(colourAt(image, 170, 300, kBluePx));
    EXPECT_TRUE(colourAt(image, 470, 300, kBluePx));
    EXPECT_TRUE(colourAt(image, 150, 300, kBlackPx));
    EXPECT_TRUE(colourAt(image, 630, 300, kBlackPx));
    // The text: white letters across the bottom, nothing white above them.
    auto whiteIn = [&](int fromY, int toY) {
        int white = 0;
        for (int y = fromY; y < toY; ++y)
            for (int x = 0; x < 640; ++x) {
                const Rgba8 p = image.pixelFromBottom(x, y);
                if (p.r > 200 && p.g > 200 && p.b > 200) ++white;
            }
        return white;
    };
    EXPECT_GT(whiteIn(32, 80), 100);
    EXPECT_EQ(whiteIn(80, 480), 0);
    // The camera inset is untouched.
    EXPECT_TRUE(colourAt(image, 100, 80, kRedPx));

    // The stream is back.
    streams[20] = test::kGreen;
    render->RemoteLayer(20)->setShowTimeoutImage(false);
    image = compose();
    EXPECT_TRUE(colourAt(image, 320, 300, kGreenPx));
    EXPECT_TRUE(colourAt(image, 150, 300, kGreenPx));
}

// Controls set while the render has no panel yet are kept, answered and applied to the panel.
TEST_F(LayerRenderTest, ControlsSetBeforeThePanelAreKept) {
    ASSERT_FALSE(render->ButtonPanel());
    render->SetAvailableControls("MUTE;HOLD");
    EXPECT_EQ(render->GetAvailableControls(), "MUTE;HOLD");
    render->CreateButtonPanel();
    EXPECT_EQ(render->GetAvailableControls(), "MUTE;HOLD");
}

// Engine threads start, mix and stop demultiplexed pictures while the main thread lays out, walks
// the tables and composes; every step lands, in order, on the main thread.
TEST_F(LayerRenderTest, EngineThreadsChangeTheTablesWhileTheMainThreadWalksThem) {
    startLocal(test::kRed);
    startRemote(100, test::kGreen);
    render->AttachToMixer(100, false);
    std::atomic<int> running{4};
    std::atomic<int> failures{0};
    std::vector<std::thread> engines;
    for (int t = 0; t < 4; ++t) {
        engines.emplace_back([&, t] {
            const int base = 200 + t * 10;
            for (int round = 0; round < 25; ++round) {
                for (int id = base; id < base + 3; ++id) {
                    try {
                        render->StartRemoteRender(id, true);
                        render->AttachToMixer(id, true);
                        render->AsyncUpdateChannelRenders();
                    } catch (const std::exception&) {
                        failures.fetch_add(1);
                    }
                }
                for (int id = base; id < base + 3; ++id) {
                    try {
                        render->DetachFromMixer(id, true);
                        render->StopRemoteRender(id, true);
                    } catch (const std::exception&) {
                        failures.fetch_add(1);
                    }
                }
            }
            running.fetch_sub(1);
        });
    }
    GIPSVideoSize size = kViEQVGA;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        MainRunLoop::main().pumpOnce(std::chrono::milliseconds(1));
        render->UpdateChannelRenders();
        render->IsInConference(100);
        render->GetBaseRect();
        render->SetVideoSize(size);
        compositor.compose(*render->RootLayer());
    }
    for (auto& engine : engines) engine.join();
    drain();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(render->RemoteRenderIds(), std::vector<int>{100});
    EXPECT_EQ(render->MixRenderIds(), std::vector<int>{100});
    EXPECT_EQ(render->RemoteLayerCount(), 1u);
}

}  // namespace
}  // namespace quorvant::avcore
