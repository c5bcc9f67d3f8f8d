/*
 * Drives real windows on a virtual X server and checks them from outside, with xprop, xdotool and
 * pixels read through Xlib. One server session and one window system serve the whole suite, while
 * each test makes its own windows or menus. The server and the window manager act on requests in
 * their own time, so the tests pump the main loop until the wanted state appears. Frames count y
 * from the bottom of the screen and X counts from the top, so expected positions are flipped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "MainRunLoop.h"
#include "Menu.h"
#include "Window.h"
#include "X11WindowSystem.h"
#include "XvfbSession.h"

// Last: Xlib's macros would otherwise rename parts of the test frame.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool

namespace kv::gfx {
namespace {

using namespace std::chrono_literals;
// The height is needed to flip positions: the X coordinate of a content's top edge is 1024 - (y +
// height).
constexpr int kScreenWidth = 1280, kScreenHeight = 1024;

using Geometry = testing::WindowGeometry;

class RecordingWindow : public Window {
  public:
    using Window::Window;
    // Right presses and pointer moves are not recorded, so after a right click the first entry is
    // the release.
    std::vector<Event> events;
    void mouseDown(const Event& e) override { events.push_back(e); }
    void mouseUp(const Event& e) override { events.push_back(e); }
    void rightMouseUp(const Event& e) override { events.push_back(e); }
    void keyUp(const Event& e) override { events.push_back(e); }
};

class X11WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        session = new testing::XvfbSession(kScreenWidth, kScreenHeight);
        // Without a running server the window system stays null; the assertion in SetUp then ends
        // each test before its body could use it.
        if (session->ok()) system = new X11WindowSystem(session->display());
    }
    static void TearDownTestSuite() {
        // The window system goes first, because it was opened on the display that the session
        // provides.
        delete system;
        system = nullptr;
        delete session;
        session = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(session->ok()) << session->error(); }

    // Ten seconds by default, as a wait can depend on the X server, the window manager and an
    // outside tool.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
        return loop.runUntil(done, limit);
    }
    static std::string hex(unsigned long xid) {
        // Room for "0x", the 16 digits of a 64-bit id and the closing zero.
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", xid);
        return text;
    }
    Geometry geometry(const Window& window) {
        // windowNumber is this layer's own id; the X tools need the native id it maps to.
        return session->geometry(system->nativeWindow(window.windowNumber()));
    }
    std::string property(const Window& window, const std::string& name) {
        return session->run("xprop -id " + hex(system->nativeWindow(window.windowNumber())) + " " + name);
    }
    // Moves the pointer to a point of the window's content (y counted from its top) and clicks.
    void click(const Window& window, int x, int yFromTop, int button = 1) {
        // xdotool takes screen coordinates, so the window's current position is added. With --sync
        // it waits for the pointer to move before it clicks.
        Geometry g = geometry(window);
        session->run("xdotool mousemove --sync " + std::to_string(g.x + x) + " " +
                     std::to_string(g.y + yFromTop) + " click " + std::to_string(button));
    }

    static testing::XvfbSession* session;
    static X11WindowSystem* system;
    appkit::MainRunLoop& loop = appkit::MainRunLoop::main();
};

testing::XvfbSession* X11WindowTest::session = nullptr;
X11WindowSystem* X11WindowTest::system = nullptr;

TEST_F(X11WindowTest, ATitledWindowAppearsWhereItsFrameSays) {
    Window window({100, 200, 320, 240}, Window::kTitled | Window::kResizable, *system);
    window.setTitle("Video Window");
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(pump([&] { return geometry(window).viewable; }));
    // The content reaches from 200 to 440 above the bottom, so its top edge lies at 1024 - 440 =
    // 584 in X. This is a separate wait because a window can be viewable before it is in its final
    // place.
    ASSERT_TRUE(pump([&] { return geometry(window).y == kScreenHeight - 440; })) << geometry(window).y;
    Geometry g = geometry(window);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.width, 320);
    EXPECT_EQ(g.height, 240);
    EXPECT_EQ(g.title, "Video Window");
    // In the Motif hints 0x2 marks the decorations field as valid, and the third number is that
    // field: 1 asks for a decorated window, 0 for a bare one.
    EXPECT_NE(property(window, "_MOTIF_WM_HINTS").find("0x2, 0x0, 0x1"), std::string::npos);

    Window plain({10, 10, 64, 64}, Window::kBorderless, *system);
    plain.setLevel(Window::kFloatingLevel);
    plain.orderFrontRegardless();
    ASSERT_TRUE(pump([&] { return geometry(plain).viewable; }));
    EXPECT_NE(property(plain, "_MOTIF_WM_HINTS").find("0x2, 0x0, 0x0"), std::string::npos);
    EXPECT_NE(property(plain, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);

    // Moving and resizing through the frame.
    window.setFrame({300, 100, 200, 150 + Window::kTitleBarHeight}, true);
    // Position and size may change in separate steps, so all four are awaited together. The top
    // edge is 100 + 150 = 250 above the bottom; the title bar in the frame is not part of the
    // content.
    ASSERT_TRUE(pump([&] {
        Geometry now = geometry(window);
        return now.x == 300 && now.width == 200 && now.height == 150 && now.y == kScreenHeight - 250;
    }));
}

TEST_F(X11WindowTest, ClicksAndEscapeArriveInWindowCoordinatesFromTheBottomLeft) {
    RecordingWindow window({200, 300, 300, 200}, Window::kTitled, *system);
    window.setTitle("events");
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(pump([&] { return geometry(window).viewable; }));
    std::vector<appkit::WindowMouseEvent> bridged;
    int monitor = loop.addEventMonitor([&](const appkit::WindowMouseEvent& e) { bridged.push_back(e); });
    click(window, 30, 40);
    // Waits for both the press and the release, since both entries are read below.
    ASSERT_TRUE(pump([&] { return window.events.size() >= 2; }));
    EXPECT_EQ(window.events[0].type, Event::Type::LeftMouseDown);
    // 40 below the top of a content 200 high is 160 above its bottom.
    EXPECT_EQ(window.events[0].locationInWindow, (Point{30, 160}));
    EXPECT_EQ(window.events[1].type, Event::Type::LeftMouseUp);
    ASSERT_FALSE(bridged.empty());
    // Other mouse events may reach the monitor too, so the press is searched for and not expected
    // at a fixed place.
    bool sawDown = false;
    for (const auto& b : bridged)
        if (b.type == appkit::WindowMouseEvent::Type::LeftDown) {
            sawDown = true;
            EXPECT_EQ(b.x, 30);
            EXPECT_EQ(b.y, 160);
            EXPECT_EQ(b.contentHeight, 200);
            EXPECT_EQ(b.windowId, window.windowNumber());
        }
    EXPECT_TRUE(sawDown);
    // The monitor writes to a local list and must be gone before the test returns.
    loop.removeEventMonitor(monitor);

    window.events.clear();
    click(window, 250, 10, 3);
    ASSERT_TRUE(pump([&] { return !window.events.empty(); }));
    // Button 3 is the right button.
    EXPECT_EQ(window.events[0].type, Event::Type::RightMouseUp);
    EXPECT_EQ(window.events[0].locationInWindow, (Point{250, 190}));

    window.events.clear();
    std::string xid = hex(system->nativeWindow(window.windowNumber()));
    // Waits until the window has the focus, so the key goes to it and not elsewhere.
    session->run("xdotool windowfocus --sync " + xid + " key Escape");
    ASSERT_TRUE(pump([&] { return !window.events.empty(); }));
    EXPECT_EQ(window.events[0].type, Event::Type::KeyUp);
    EXPECT_EQ(window.events[0].keyCode, kKeyCodeEscape);
}

TEST_F(X11WindowTest, FullScreenOnAndOff) {
    Window window({50, 60, 320, 240}, Window::kTitled | Window::kResizable, *system);
    auto view = std::make_shared<View>(Rect{0, 0, 320, 240});
    window.setContentView(view);
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(pump([&] { return geometry(window).viewable; }));
    ASSERT_TRUE(view->enterFullScreenMode());
    // The call above returns before the window manager has acted, so the size on the server is
    // awaited.
    ASSERT_TRUE(pump([&] {
        Geometry g = geometry(window);
        return g.x == 0 && g.y == 0 && g.width == kScreenWidth && g.height == kScreenHeight;
    })) << geometry(window).width;
    EXPECT_NE(property(window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    EXPECT_EQ(view->frame(), (Rect{0, 0, kScreenWidth, kScreenHeight}));
    view->exitFullScreenMode();
    // Back in place the top edge is 60 + 240 = 300 above the bottom, at 724 in X.
    ASSERT_TRUE(pump([&] {
        Geometry g = geometry(window);
        return g.x == 50 && g.width == 320 && g.height == 240 && g.y == kScreenHeight - 300;
    })) << geometry(window).x
        << "," << geometry(window).y << " " << geometry(window).width;
    EXPECT_EQ(property(window, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
    EXPECT_EQ(window.contentRect(), (Rect{50, 60, 320, 240}));
}

TEST_F(X11WindowTest, ComposedLayersAreShownInTheWindow) {
    Window window({400, 400, 120, 80}, Window::kBorderless, *system);
    auto view = std::make_shared<View>(Rect{0, 0, 120, 80});
    auto root = std::make_shared<Layer>();
    root->setBackgroundColor(Color{0, 0, 1, 1});
    auto corner = std::make_shared<Layer>();
    corner->setFrame({0, 0, 20, 20});
    corner->setBackgroundColor(Color{1, 0, 0, 1});
    root->addSublayer(corner);
    view->setLayer(root);
    view->setWantsLayer(true);
    window.setContentView(view);
    window.orderFrontRegardless();
    // This shows only that an image was composed and presented on this side; whether the server
    // shows it is checked by the pixels below.
    ASSERT_TRUE(pump([&] { return geometry(window).viewable && !window.lastPresentedImage().isEmpty(); }));
    // A connection of the test's own reads the pixels from the server, apart from the one the
    // window system uses.
    Display* dpy = XOpenDisplay(session->display().c_str());
    ASSERT_NE(dpy, nullptr);
    auto pixelAt = [&](int x, int yFromTop) {
        XImage* image = XGetImage(dpy, system->nativeWindow(window.windowNumber()), x, yFromTop, 1, 1,
                                  AllPlanes, ZPixmap);
        // A failed read counts as black, which matches neither of the expected colours.
        unsigned long p = image ? XGetPixel(image, 0, 0) : 0;
        if (image) XDestroyImage(image);
        // Keeps the 24 colour bits and drops whatever the server leaves above them.
        return p & 0xffffff;
    };
    ASSERT_TRUE(pump([&] { return pixelAt(60, 10) == 0x0000ff; })) << std::hex << pixelAt(60, 10);
    EXPECT_EQ(pixelAt(5, 75), 0xff0000u);  // the bottom-left corner
    XCloseDisplay(dpy);
}

TEST_F(X11WindowTest, AMenuPopsUpAndAClickChoosesAnItem) {
    Menu menu("menu");
    std::vector<std::string> chosen;
    for (std::string title : {"First", "Second", "Third"}) {
        auto item = std::make_shared<MenuItem>(title, [&](MenuItem& i) { chosen.push_back(i.title()); });
        menu.addItem(item);
    }
    // The menu's top edge is at 1024 - 600 = 424 in X. The click goes to 424 + 2 + 33 = 459, which
    // is 35 below it and within the second item.
    ASSERT_TRUE(menu.popUp({500, 600}, *system));
    ASSERT_NE(system->nativeMenuWindow(), 0u);
    // A click before the server has mapped the menu lands on the root window instead.
    ASSERT_TRUE(pump([&] { return session->geometry(system->nativeMenuWindow()).viewable; }));
    // Its top-left corner at the point: the second item is 22 to 44 pixels below it.
    session->run("xdotool mousemove --sync 520 " + std::to_string(kScreenHeight - 600 + 2 + 33) + " click 1");
    ASSERT_TRUE(pump([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"Second"}));
    EXPECT_EQ(system->nativeMenuWindow(), 0u);
    // A click outside closes it without a choice.
    ASSERT_TRUE(menu.popUp({500, 600}, *system));
    ASSERT_TRUE(pump([&] { return session->geometry(system->nativeMenuWindow()).viewable; }));
    // The menu starts at x 500, so (10, 10) is well outside it.
    session->run("xdotool mousemove --sync 10 10 click 1");
    ASSERT_TRUE(pump([&] { return system->nativeMenuWindow() == 0; }));
    // The result is ignored on purpose: this only gives a choice queued by mistake the time to run
    // before the count is checked.
    pump([&] { return loop.pendingTasks() == 0; }, 500ms);
    EXPECT_EQ(chosen.size(), 1u);
}

TEST_F(X11WindowTest, EscapeInAnotherApplicationReachesTheGlobalMonitor) {
    std::vector<unsigned short> heard;
    int id = system->addGlobalKeyUpMonitor([&](const Event& e) { heard.push_back(e.keyCode); });
    // No window of ours has the focus: the key belongs to the desktop.
    session->run("xdotool key Escape");
    ASSERT_TRUE(pump([&] { return !heard.empty(); }));
    EXPECT_EQ(heard[0], kKeyCodeEscape);
    // The callback refers to the local list, so it is removed before the list goes away.
    system->removeGlobalMonitor(id);
}

}  // namespace
}  // namespace kv::gfx
