#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "CVideoHome.h"
#include "FakeVideoRender.h"
#include "HeadlessWindowSystem.h"
#include "MainRunLoop.h"
#include "OpenGLFullScreenView.h"
#include "RenderView.h"
#include "RenderWindow.h"

namespace quorvant::avcore {
namespace {

using namespace std::chrono_literals;
using kv::gfx::Event;
using kv::gfx::Rect;
using kv::gfx::Window;

Event mouse(Event::Type type, double x, double y) {
    Event e;
    e.type = type;
    e.locationInWindow = {x, y};
    return e;
}

Event key(unsigned short code) {
    Event e;
    e.type = Event::Type::KeyUp;
    e.keyCode = code;
    return e;
}

// The separate window as the window mode makes it: titled "Video Window" or borderless, floating,
// with a RenderView given the render as its content.
std::unique_ptr<RenderWindow> makeVideoWindow(const Rect& content, bool frame, IVideoRender* render,
                                              kv::gfx::WindowSystem& system) {
    auto window = std::make_unique<RenderWindow>(
        content, frame ? RenderWindow::kTitledStyle : Window::kBorderless, system);
    window->setLevel(Window::kFloatingLevel);
    window->makeKeyAndOrderFront();
    window->setAcceptsMouseMovedEvents(true);
    auto view = std::make_shared<RenderView>(Rect{0, 0, content.width, content.height});
    view->initVideoRender(render);
    window->setContentView(view);
    return window;
}

// The render sits in the video home, where the window looks for it.
class FullScreenAwareRender : public test::FakeVideoRender {
  public:
    std::function<void(bool)> onSetFullScreen;
    void SetFullScreen(bool on) override {
        FakeVideoRender::SetFullScreen(on);
        if (onSetFullScreen) onSetFullScreen(on);
    }
};

class RenderWindowTest : public ::testing::Test {
  protected:
    // The video home owns the render from here on and deletes it when it lets it go.
    void SetUp() override { CVideoHome::GetInstance()->SetRender(&render); }
    void TearDown() override {
        CVideoHome::GetInstance()->SetRender(nullptr);
        CVideoHome::Destroy();
    }
    // Serves every event injected so far.
    void settle() {
        loop.runUntil([&] { return loop.pendingTasks() == 0; }, 5000ms);
    }
    void inject(Window& w, const Event& e) {
        system.inject(w.windowNumber(), e);
        settle();
    }
    std::vector<std::string> takeCalls() { return std::exchange(render.calls, {}); }

    kv::gfx::HeadlessWindowSystem system{Rect{0, 0, 1920, 1080}};
    kv::appkit::MainRunLoop& loop = kv::appkit::MainRunLoop::main();
    FullScreenAwareRender& render = *new FullScreenAwareRender;
};

TEST_F(RenderWindowTest, TheVideoWindowIsMadeAsTheWindowModeWantsIt) {
    auto titled = makeVideoWindow({100, 200, 640, 480}, true, &render, system);
    auto r = system.record(titled->windowNumber());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Video Window");
    EXPECT_EQ(r->style, 9u);
    EXPECT_EQ(r->content, (Rect{100, 200, 640, 480}));
    EXPECT_EQ(r->level, Window::kFloatingLevel);
    EXPECT_TRUE(r->visible);
    EXPECT_TRUE(titled->acceptsMouseMovedEvents());
    auto view = std::dynamic_pointer_cast<RenderView>(titled->contentView());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->render(), &render);
    EXPECT_EQ(view->frame(), (Rect{0, 0, 640, 480}));

    auto bare = makeVideoWindow({0, 0, 320, 240}, false, &render, system);
    EXPECT_EQ(system.record(bare->windowNumber())->style, 0u);
    EXPECT_EQ(bare->frame(), (Rect{0, 0, 320, 240}));
}

TEST_F(RenderWindowTest, EscapeLeavesFullScreenWhereverItIsPressedAndOnlyThen) {
    auto window = makeVideoWindow({100, 100, 640, 480}, false, &render, system);
    render.onSetFullScreen = [&](bool on) { window->setFullScreen(on); };

    // Not full screen: Escape, here or elsewhere, changes nothing and nothing watches the key.
    EXPECT_FALSE(window->watchesEscape());
    inject(*window, key(kv::gfx::kKeyCodeEscape));
    system.injectGlobalKeyUp(kv::gfx::kKeyCodeEscape);
    settle();
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_FALSE(render.fullScreen);

    render.fullScreen = true;
    window->setFullScreen(true);
    EXPECT_TRUE(window->isFullScreen());
    EXPECT_TRUE(window->watchesEscape());
    EXPECT_EQ(window->frame(), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(window->level(), Window::kShieldingLevel);
    EXPECT_EQ(window->styleMask(), 0u);

    // Another key released in another application does nothing.
    system.injectGlobalKeyUp(12);
    settle();
    EXPECT_TRUE(window->isFullScreen());

    // Escape in another application: the render leaves full screen, which restores the window,
    // with a title bar and its title even though it had none before.
    system.injectGlobalKeyUp(kv::gfx::kKeyCodeEscape);
    settle();
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_FALSE(window->watchesEscape());
    EXPECT_EQ(window->frame(), (Rect{100, 100, 640, 480}));
    EXPECT_EQ(window->level(), Window::kFloatingLevel);
    EXPECT_EQ(window->styleMask(), 9u);
    EXPECT_EQ(window->title(), "Video Window");

    // Escape into the window itself while full screen.
    render.fullScreen = true;
    window->setFullScreen(true);
    takeCalls();
    inject(*window, key(kv::gfx::kKeyCodeEscape));
    EXPECT_FALSE(window->isFullScreen());
    auto calls = takeCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetFullScreen 0"), 1);

    // A window that goes while full screen takes its watch on Escape with it.
    render.onSetFullScreen = nullptr;
    render.fullScreen = true;
    window->setFullScreen(true);
    takeCalls();
    window.reset();
    system.injectGlobalKeyUp(kv::gfx::kKeyCodeEscape);
    settle();
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(RenderWindowTest, AWindowWithoutTitleBarIsDraggedByItsContentOutsideTheButtonBand) {
    auto window = makeVideoWindow({100, 100, 640, 480}, false, &render, system);
    // A press in the band of the buttons never moves the window.
    inject(*window, mouse(Event::Type::LeftMouseDown, 50, 450));
    EXPECT_FALSE(window->isDragged());
    inject(*window, mouse(Event::Type::LeftMouseDragged, 80, 420));
    EXPECT_EQ(window->frame(), (Rect{100, 100, 640, 480}));
    inject(*window, mouse(Event::Type::LeftMouseUp, 80, 420));

    // Below it the window follows the pointer, keeping the grab point.
    inject(*window, mouse(Event::Type::LeftMouseDown, 50, 50));
    EXPECT_TRUE(window->isDragged());
    inject(*window, mouse(Event::Type::LeftMouseDragged, 60, 40));
    EXPECT_EQ(window->frame(), (Rect{110, 90, 640, 480}));
    // Its top stops at the main screen's top; sideways it may leave the screen.
    inject(*window, mouse(Event::Type::LeftMouseDragged, -500, 700));
    EXPECT_EQ(window->frame(), (Rect{-440, 600, 640, 480}));
    inject(*window, mouse(Event::Type::LeftMouseUp, 50, 50));

    // With the buttons hidden the band drags too.
    render.buttonsVisible = false;
    inject(*window, mouse(Event::Type::LeftMouseDown, 50, 450));
    EXPECT_TRUE(window->isDragged());
    inject(*window, mouse(Event::Type::LeftMouseUp, 50, 450));

    // Full screen: no drag.
    render.buttonsVisible = true;
    window->setFullScreen(true);
    inject(*window, mouse(Event::Type::LeftMouseDown, 50, 50));
    inject(*window, mouse(Event::Type::LeftMouseDragged, 90, 90));
    EXPECT_EQ(window->frame(), (Rect{0, 0, 1920, 1080}));
    inject(*window, mouse(Event::Type::LeftMouseUp, 50, 50));
    window->setFullScreen(false);

    // With a title bar (and in the page mode) presses and drags never move the window.
    auto titled = makeVideoWindow({300, 300, 320, 240}, true, &render, system);
    render.windowFrame = true;
    inject(*titled, mouse(Event::Type::LeftMouseDown, 50, 50));
    EXPECT_FALSE(titled->isDragged());
    inject(*titled, mouse(Event::Type::LeftMouseDragged, 90, 90));
    EXPECT_EQ(titled->frame(), (Rect{300, 300, 320, 262}));
}

TEST_F(RenderWindowTest, TheViewHandsThePointerToTheRender) {
    auto window = makeVideoWindow({100, 200, 640, 480}, false, &render, system);
    takeCalls();
    inject(*window, mouse(Event::Type::MouseEntered, 1, 1));
    inject(*window, mouse(Event::Type::LeftMouseDown, 10, 20));
    inject(*window, mouse(Event::Type::LeftMouseDragged, 11, 21));
    inject(*window, mouse(Event::Type::LeftMouseUp, 12, 22));
    inject(*window, mouse(Event::Type::RightMouseUp, 30, 40));
    inject(*window, mouse(Event::Type::MouseExited, 700, 1));
    auto calls = takeCalls();
    // The drag also moves this borderless window, which lays out again (UpdateChannelRenders) and
    // lets the video home take over the new place (GetSizePos).
    calls.erase(
        std::remove_if(calls.begin(), calls.end(),
                       [](const std::string& c) { return c == "UpdateChannelRenders" || c == "GetSizePos"; }),
        calls.end());
    // The window mode passes no enter on (the band is watched by moves) but the leave, which
    // hides the panel; the menu opens at the pointer's screen place.
    EXPECT_EQ(calls, (std::vector<std::string>{"onMouseDown 10,20", "onMouseMoved 11,21", "onMouseUp 12,22",
                                               "onShowMenu 131,241", "onMouseExited 700,1"}));

    // In the page mode (the view of a window that outlived it) enter and leave are passed on.
    render.mode = RENDERING_MODE_PLUGIN;
    inject(*window, mouse(Event::Type::MouseEntered, 1, 1));
    inject(*window, mouse(Event::Type::MouseExited, 2, 2));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"onMouseEntered 1,1", "onMouseExited 2,2"}));
}

TEST_F(RenderWindowTest, FailuresOfTheRenderStopAtTheEventHandler) {
    auto window = makeVideoWindow({100, 200, 640, 480}, false, &render, system);
    render.failing = {"onMouseDown", "onShowMenu", "UpdateChannelRenders", "SetFullScreen"};
    inject(*window, mouse(Event::Type::LeftMouseDown, 10, 20));
    inject(*window, mouse(Event::Type::RightMouseUp, 10, 20));
    window->setFrame({0, 0, 320, 240}, true);
    window->setFullScreen(true);
    inject(*window, key(kv::gfx::kKeyCodeEscape));
    system.injectGlobalKeyUp(kv::gfx::kKeyCodeEscape);
    render.fullScreen = true;
    system.injectGlobalKeyUp(kv::gfx::kKeyCodeEscape);
    settle();
    // Everything after a failure still arrives.
    inject(*window, mouse(Event::Type::LeftMouseUp, 10, 20));
    EXPECT_EQ(render.calls.back(), "onMouseUp 10,20");

    // In the page mode the video home has no window place to take over: the frame change stands.
    render.failing.clear();
    render.mode = RENDERING_MODE_PLUGIN;
    takeCalls();
    auto sent = std::make_unique<WindowParams>(Rect{5, 6, 300, 200});
    window->sendSetFrame(std::move(sent));
    EXPECT_EQ(window->frame(), (Rect{5, 6, 300, 200}));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"UpdateChannelRenders", "GetSizePos"}));
}

TEST_F(RenderWindowTest, TheFullScreenViewLeavesOnEscapeAndPassesThePointerInThePageMode) {
    render.mode = RENDERING_MODE_PLUGIN;
    RenderWindow window({0, 0, 640, 480}, Window::kResizable, system);
    auto view = std::make_shared<OpenGLFullScreenView>(&render, Rect{0, 0, 640, 480});
    window.setContentView(view);
    window.makeKeyAndOrderFront();
    ASSERT_TRUE(view->enterFullScreenMode());
    EXPECT_EQ(window.frame(), (Rect{0, 0, 1920, 1080}));
    takeCalls();

    inject(window, mouse(Event::Type::MouseEntered, 1, 1));
    inject(window, mouse(Event::Type::LeftMouseDown, 5, 6));
    inject(window, mouse(Event::Type::LeftMouseUp, 7, 8));
    inject(window, mouse(Event::Type::MouseExited, 9, 9));
    EXPECT_EQ(takeCalls(), (std::vector<std::string>{"onMouseEntered 1,1", "onMouseDown 5,6", "onMouseUp 7,8",
                                                     "onMouseExited 9,9"}));
    // Another key does nothing; Escape leaves full-screen mode and tells the render.
    inject(window, key(12));
    EXPECT_TRUE(view->isInFullScreenMode());
    inject(window, key(kv::gfx::kKeyCodeEscape));
    EXPECT_FALSE(view->isInFullScreenMode());
    EXPECT_EQ(window.frame(), (Rect{0, 0, 640, 480}));
    // The window's frame change lays out again; the video home finds no window place in the page
    // mode ("invalid mode"), which the frame change survives.
    EXPECT_EQ(takeCalls(),
              (std::vector<std::string>{"UpdateChannelRenders", "GetSizePos", "SetFullScreen 0"}));

    // In the window mode this view passes nothing on.
    render.mode = RENDERING_MODE_WINDOW;
    inject(window, mouse(Event::Type::LeftMouseDown, 5, 6));
    inject(window, mouse(Event::Type::LeftMouseUp, 7, 8));
    EXPECT_TRUE(takeCalls().empty());
}

}  // namespace
}  // namespace quorvant::avcore
