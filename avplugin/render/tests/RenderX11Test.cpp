#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "ButtonPanelLayer.h"
#include "CVideoHome.h"
#include "CallbackChannelRenderImpl.h"
#include "GIPSAV.h"
#include "IUserActionSink.h"
#include "MainRunLoop.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "PngCodec.h"
#include "RenderWindow.h"
#include "VideoTestSupport.h"
#include "X11WindowSystem.h"
#include "XvfbSession.h"

// Last: Xlib's macros would otherwise rename parts of the test frame.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool

namespace quorvant::avcore {
namespace {

using namespace std::chrono_literals;
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

using Geometry = kv::gfx::testing::WindowGeometry;

class RecordingSink : public IUserActionSink {
  public:
    std::vector<std::string> actions;
    void CallUserAction(const std::string& action, const std::string& first,
                        const std::string& second) override {
        actions.push_back(action + "|" + first + "|" + second);
    }
};

// The video window on a private X display: a real engine facade, the layer render in the window
// mode, a camera picture and one remote stream, judged by xwininfo, xdotool and the X server's
// own pixels.
class RenderX11Test : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { session = new kv::gfx::testing::XvfbSession(kScreenWidth, kScreenHeight); }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    void SetUp() override {
        if (!session->ok()) GTEST_SKIP() << "no X server could be started: " << session->error();
        auto system = std::make_unique<kv::gfx::X11WindowSystem>(session->display());
        x11 = system.get();
        kv::gfx::WindowSystem::setShared(std::move(system));
        av = std::make_unique<GIPSAV>();
        root = OpenGLRenderLayer::create(nullptr);
        root->setFrame({0, 0, 640, 480});
        render = new OpenGLLayerRenderImpl(root);
        render->Init(av.get());
        CVideoHome::GetInstance()->Init(av.get(), &sink);
        CVideoHome::GetInstance()->SetRender(render);
        render->SetContextRect({0, 0, 640, 480});
    }
    void TearDown() override {
        if (!session->ok()) return;
        CVideoHome::Destroy();
        pump([&] { return loop.pendingTasks() == 0; }, 2000ms);
        av.reset();
        kv::gfx::WindowSystem::setShared(nullptr);
    }

    // Generous: under ThreadSanitizer on a loaded two-core machine the first picture took over 10 s
    // to reach the X server. The bound only ends a wait that would otherwise hang.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
        return loop.runUntil(done, limit);
    }
    RenderWindow* videoWindow() {
        for (kv::gfx::WindowSystem::WindowId id = 1; id < 1000; ++id)
            if (auto* w = dynamic_cast<RenderWindow*>(x11->windowWithId(id));
                w && w->title() == "Video Window")
                return w;
        for (kv::gfx::WindowSystem::WindowId id = 1; id < 1000; ++id)
            if (auto* w = dynamic_cast<RenderWindow*>(x11->windowWithId(id))) return w;
        return nullptr;
    }
    // The video window without its frame at 100, 220 (640 x 480), once X shows it; null otherwise.
    RenderWindow* showWindowWithoutFrame() {
        render->SetWindowFrame(false);
        render->UpdateSetSizePos({100, 220, 640, 480});
        render->SetRenderingMode(RENDERING_MODE_WINDOW);
        RenderWindow* window = videoWindow();
        return window && pump([&] { return geometry(*window).viewable; }) ? window : nullptr;
    }
    Geometry geometry(const kv::gfx::Window& window) {
        return session->geometry(x11->nativeWindow(window.windowNumber()));
    }
    // The X server's pixel at a point of the window (y from its top), as 0xRRGGBB.
    unsigned long pixelAt(const kv::gfx::Window& window, int x, int yFromTop) {
        Display* dpy = XOpenDisplay(session->display().c_str());
        if (!dpy) return 0;
        XImage* image =
            XGetImage(dpy, x11->nativeWindow(window.windowNumber()), x, yFromTop, 1, 1, AllPlanes, ZPixmap);
        unsigned long p = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
        if (image) XDestroyImage(image);
        XCloseDisplay(dpy);
        return p;
    }

    // The camera (the engine's test pattern) and a remote stream on an engine channel.
    int startPictures() {
        GIPSVideoEngine* engine = av->GetVideoEngine();
        GIPSViECapture* capture = GIPSViECapture::GIPSViE_GetInterface(engine);
        char name[256] = {}, unique[256] = {};
        EXPECT_EQ(capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, unique, sizeof unique), 0);
        int captureId = -1;
        EXPECT_EQ(capture->GIPSViE_AllocateCaptureDevice(unique, unsigned(std::strlen(unique)), captureId),
                  0);
        render->SetCaptureId(captureId);
        render->StartLocalRender();
        int channel = -1;
        EXPECT_EQ(GIPSViEBase::GIPSViE_GetInterface(engine)->GIPSViE_CreateChannel(channel), 0);
        render->StartRemoteRender(channel, false);
        pump([&] { return render->RemoteLayer(channel) != nullptr; });
        return channel;
    }
    // What the engine's render thread does for a remote stream: a size, then a frame every 40 ms,
    // as a live stream does (a picture without frames for a second is blanked).
    class RemoteStream {
      public:
        RemoteStream(CallbackChannelRenderImpl* object, test::Yuv colour)
            : m_thread([this, object, colour] {
                  auto frame = test::solidFrame(640, 480, colour);
                  object->FrameSizeChange(640, 480, 1);
                  while (!m_stop.load()) {
                      object->DeliverFrame(frame.data(), int(frame.size()));
                      std::this_thread::sleep_for(40ms);
                  }
              }) {}
        ~RemoteStream() {
            m_stop.store(true);
            m_thread.join();
        }

      private:
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    static kv::gfx::testing::XvfbSession* session;
    kv::gfx::X11WindowSystem* x11 = nullptr;
    kv::appkit::MainRunLoop& loop = kv::appkit::MainRunLoop::main();
    std::unique_ptr<GIPSAV> av;
    std::shared_ptr<OpenGLRenderLayer> root;
    OpenGLLayerRenderImpl* render = nullptr;
    RecordingSink sink;
};

kv::gfx::testing::XvfbSession* RenderX11Test::session = nullptr;

TEST_F(RenderX11Test, TheVideoWindowShowsTheRemoteStreamAndItsButtonsWork) {
    // The window's place in screen terms (bottom-left origin): X shows it from the top.
    RenderWindow* window = showWindowWithoutFrame();
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump([&] {
        Geometry g = geometry(*window);
        return g.x == 100 && g.y == kScreenHeight - 220 - 480 && g.width == 640 && g.height == 480;
    })) << geometry(*window).x
        << "," << geometry(*window).y;

    const int channel = startPictures();
    auto layer = render->RemoteLayer(channel);
    ASSERT_TRUE(layer && layer->getRender());
    RemoteStream stream(layer->getRender(), test::kRed);
    // The remote picture fills the area; the camera sits in the lower left corner.
    auto isRed = [](unsigned long p) {
        return (p >> 16) >= 0xf0 && ((p >> 8) & 0xff) < 0x10 && (p & 0xff) < 0x10;
    };
    ASSERT_TRUE(pump([&] { return isRed(pixelAt(*window, 400, 200)); }))
        << std::hex << pixelAt(*window, 400, 200);
    // The camera's picture-in-picture is not the remote stream.
    EXPECT_FALSE(isRed(pixelAt(*window, 60, 400)));

    // The pointer in the button band shows the panel; a click on the end-call button reports it.
    ButtonPanelLayer& panel = *render->ButtonPanel();
    ASSERT_TRUE(pump([&] { return panel.endCallButton() && !panel.endCallButton()->isDisabled(); }));
    Geometry g = geometry(*window);
    session->run("xdotool mousemove --sync " + std::to_string(g.x + 300) + " " + std::to_string(g.y + 300) +
                 " mousemove --sync " + std::to_string(g.x + 27) + " " + std::to_string(g.y + 21));
    ASSERT_TRUE(pump([&] { return !panel.isHidden(); }));
    session->run("xdotool click 1");
    ASSERT_TRUE(pump([&] { return !sink.actions.empty(); }));
    EXPECT_EQ(sink.actions, (std::vector<std::string>{"EndCallButton||"}));

    // A right click opens the page's menu.
    render->AddMenuItem("Share", -1);
    session->run("xdotool mousemove --sync " + std::to_string(g.x + 300) + " " + std::to_string(g.y + 300) +
                 " click 3");
    ASSERT_TRUE(pump([&] { return x11->nativeMenuWindow() != 0; }));
    session->run("xdotool mousemove --sync 5 5 click 1");
    ASSERT_TRUE(pump([&] { return x11->nativeMenuWindow() == 0; }));

    render->SetRenderingMode(RENDERING_MODE_PLUGIN);
}

TEST_F(RenderX11Test, EscapeLeavesTheWindowsFullScreen) {
    render->SetWindowFrame(false);
    render->UpdateSetSizePos({200, 300, 320, 240});
    render->SetRenderingMode(RENDERING_MODE_WINDOW);
    RenderWindow* window = videoWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(pump([&] { return geometry(*window).viewable; }));
    render->SetFullScreen(true);
    ASSERT_TRUE(pump([&] {
        Geometry g = geometry(*window);
        return g.x == 0 && g.y == 0 && g.width == kScreenWidth && g.height == kScreenHeight;
    })) << geometry(*window).width;
    session->run("xdotool key Escape");
    ASSERT_TRUE(pump([&] { return !render->IsFullScreen(); }));
    // Back with a title bar, as the window always comes back from full screen.
    ASSERT_TRUE(pump([&] {
        Geometry g = geometry(*window);
        return g.x == 200 && g.width == 320 && g.height == 240 - int(kv::gfx::Window::kTitleBarHeight);
    })) << geometry(*window).x
        << "," << geometry(*window).y << " " << geometry(*window).width << "x" << geometry(*window).height;
    EXPECT_EQ(window->title(), "Video Window");
    EXPECT_FALSE(window->watchesEscape());
    render->SetRenderingMode(RENDERING_MODE_PLUGIN);
}

// The peer's picture stops: the window shows the page's timeout picture where the picture stood,
// with the page's text below it, as the X server shows the window.
TEST_F(RenderX11Test, TheVideoWindowShowsTheTimeoutPictureWhenThePeersPictureStops) {
    RenderWindow* window = showWindowWithoutFrame();
    ASSERT_TRUE(window);

    const int channel = startPictures();
    auto layer = render->RemoteLayer(channel);
    ASSERT_TRUE(layer && layer->getRender());
    kv::gfx::Image picture(64, 48);
    picture.fill(kv::gfx::Color{0, 0, 1, 1});
    const std::vector<std::uint8_t> png = kv::gfx::PngCodec::encode(picture);
    render->SetVideoTimeoutImage(channel, base64_encode(std::string(png.begin(), png.end())), "Video paused");
    auto isRed = [](unsigned long p) {
        return (p >> 16) >= 0xf0 && ((p >> 8) & 0xff) < 0x10 && (p & 0xff) < 0x10;
    };
    auto isBlue = [](unsigned long p) {
        return (p >> 16) < 0x10 && ((p >> 8) & 0xff) < 0x10 && (p & 0xff) >= 0xf0;
    };
    {
        RemoteStream stream(layer->getRender(), test::kRed);
        ASSERT_TRUE(pump([&] { return isRed(pixelAt(*window, 400, 200)); }))
            << std::hex << pixelAt(*window, 400, 200);
    }
    // The stream has stopped: within a few seconds the picture stands where the stream's stood.
    int painted = 0, shown = 0, polls = 0;
    auto bufferCentre = [&] {
        unsigned long p = 0;
        layer->readBuffer([&](const std::uint8_t* b, std::size_t n) {
            const std::size_t at = (240 * 640 + 320) * 4;
            if (b && n > at + 3)
                p = (unsigned long)b[at + 1] << 16 | (unsigned long)b[at + 2] << 8 | b[at + 3];
        });
        return p;
    };
    ASSERT_TRUE(pump([&] {
        ++polls;
        if (isBlue(bufferCentre())) ++painted;
        if (layer->showsTimeoutImage()) ++shown;
        return isBlue(pixelAt(*window, 400, 200));
    })) << std::hex
        << pixelAt(*window, 400, 200) << " buffer " << bufferCentre() << std::dec << " polls " << polls
        << " painted " << painted << " flag " << shown << " needsDisplay " << layer->needsDisplay();
    EXPECT_TRUE(isBlue(pixelAt(*window, 600, 20)));
    // The text across the bottom: white letters on the picture, in the band above the call clock.
    Display* dpy = XOpenDisplay(session->display().c_str());
    ASSERT_TRUE(dpy);
    XImage* band =
        XGetImage(dpy, x11->nativeWindow(window->windowNumber()), 0, 480 - 80, 640, 48, AllPlanes, ZPixmap);
    ASSERT_TRUE(band);
    int white = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 640; ++x)
            if ((XGetPixel(band, x, y) & 0xffffff) == 0xffffff) ++white;
    XDestroyImage(band);
    XCloseDisplay(dpy);
    EXPECT_GT(white, 50);
    render->SetRenderingMode(RENDERING_MODE_PLUGIN);
}

}  // namespace
}  // namespace quorvant::avcore
