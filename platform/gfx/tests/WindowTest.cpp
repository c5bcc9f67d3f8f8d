/*
 * Runs windows, views, layers and menus against a headless window system, which records the state
 * of each window and lets a test inject events and menu choices. Injected input is queued on the
 * main run loop, so a test injects first and then pumps the loop until a condition holds. Each
 * test has its own window system, but the loop is shared by the process, so monitors that capture
 * locals have to be removed before the test ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "HeadlessWindowSystem.h"
#include "MainRunLoop.h"
#include "Menu.h"
#include "Window.h"

namespace kv::gfx {
namespace {

using namespace std::chrono_literals;

// The type's integer value indexes the names, so their order must match Event::Type. Coordinates
// are cut to whole numbers: a left press at (10, 290) gives "down@10,290".
std::string describe(const Event& e) {
    static const char* names[] = {"down",    "up",      "rdown",  "rup",     "moved",
                                  "dragged", "entered", "exited", "keydown", "keyup"};
    return std::string(names[int(e.type)]) + "@" + std::to_string(int(e.locationInWindow.x)) + "," +
           std::to_string(int(e.locationInWindow.y));
}

// Records what reaches the end of the responder chain.
class RecordingWindow : public Window {
  public:
    using Window::Window;
    // A view may be given this same list as its log, which shows the order in which view and
    // window saw an event.
    std::vector<std::string> seen;
    // Key codes are kept apart from the mouse log, so a test can wait for a key without disturbing
    // the expected mouse order.
    std::vector<unsigned short> keys;
    void mouseDown(const Event& e) override { seen.push_back("window " + describe(e)); }
    void mouseUp(const Event& e) override { seen.push_back("window " + describe(e)); }
    void mouseDragged(const Event& e) override { seen.push_back("window " + describe(e)); }
    void mouseMoved(const Event& e) override { seen.push_back("window " + describe(e)); }
    void keyUp(const Event& e) override { keys.push_back(e.keyCode); }
};

// A view that handles presses itself and passes everything on, as the video views do.
class RecordingView : public View {
  public:
    // The log is held by reference, so the caller's list must still exist whenever an event
    // reaches the view.
    RecordingView(Rect frame, std::vector<std::string>& log) : View(frame), m_log(log) {}
    void mouseDown(const Event& e) override {
        m_log.push_back("view " + describe(e));
        // The base method hands the event to the next responder; without this call the window
        // would not see the press.
        View::mouseDown(e);
    }
    void mouseDragged(const Event& e) override {
        m_log.push_back("view " + describe(e));
        View::mouseDragged(e);
    }
    // This one does not call the base method, so a right release ends at the view.
    void rightMouseUp(const Event& e) override { m_log.push_back("view " + describe(e)); }

  private:
    std::vector<std::string>& m_log;
};

std::shared_ptr<Layer> colouredBox(Rect frame, Color color) {
    auto layer = std::make_shared<Layer>();
    layer->setFrame(frame);
    layer->setBackgroundColor(color);
    return layer;
}

Event mouse(Event::Type type, double x, double y) {
    Event e;
    e.type = type;
    e.locationInWindow = {x, y};
    return e;
}

class WindowTest : public ::testing::Test {
  protected:
    // Gives up after five seconds; the result tells whether the condition was met, so callers that
    // depend on it assert it.
    bool pump(const std::function<bool()>& done) { return loop.runUntil(done, 5000ms); }
    // The size of this screen is what a full-screen window is expected to cover.
    HeadlessWindowSystem system{Rect{0, 0, 1280, 800}};
    appkit::MainRunLoop& loop = appkit::MainRunLoop::main();
};

TEST_F(WindowTest, FramesStylesLevelsAndVisibilityReachTheWindowSystem) {
    RecordingWindow window({100, 50, 640, 480}, Window::kTitled | Window::kResizable, system);
    window.setTitle("Video Window");
    // The constructor takes the content rectangle. The title bar adds 22 on top, so 480 becomes
    // 502, and the origin stays because y counts from the bottom.
    EXPECT_EQ(window.frame(), (Rect{100, 50, 640, 502}));
    auto r = system.record(window.windowNumber());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, (Rect{100, 50, 640, 480}));
    EXPECT_EQ(r->title, "Video Window");
    EXPECT_FALSE(r->visible);
    window.setLevel(Window::kFloatingLevel);
    window.makeKeyAndOrderFront();
    // Read again, so the checks see the state after the level change and the ordering to the
    // front.
    r = system.record(window.windowNumber());
    EXPECT_TRUE(r->visible);
    EXPECT_EQ(r->level, Window::kFloatingLevel);
    // A new style keeps the frame; the content follows it.
    window.setStyleMask(Window::kBorderless);
    EXPECT_EQ(window.frame(), (Rect{100, 50, 640, 502}));
    // A borderless window has no title bar, so the content grows from 480 to the full 502 of the
    // unchanged frame.
    EXPECT_EQ(system.record(window.windowNumber())->content, (Rect{100, 50, 640, 502}));
    window.setFrame({0, 0, 320, 240}, false);
    EXPECT_EQ(system.record(window.windowNumber())->content, (Rect{0, 0, 320, 240}));
    EXPECT_EQ(Window::contentRectForFrameRect({0, 0, 640, 502}, Window::kTitled), (Rect{0, 0, 640, 480}));
    auto id = window.windowNumber();
    {
        // The second window lives only in this block; its destructor must take it out of the
        // window system and leave the first one's record in place.
        RecordingWindow second({0, 0, 10, 10}, 0, system);
        EXPECT_EQ(system.windowCount(), 2u);
    }
    EXPECT_EQ(system.windowCount(), 1u);
    EXPECT_TRUE(system.record(id));
}

TEST_F(WindowTest, EventsFollowTheResponderChainAndReachTheRunLoopsMonitorsFirst) {
    RecordingWindow window({0, 0, 400, 300}, Window::kTitled, system);
    auto view = std::make_shared<RecordingView>(Rect{0, 0, 400, 300}, window.seen);
    window.setContentView(view);
    window.setAcceptsMouseMovedEvents(true);
    std::vector<std::string> order;
    // The monitor belongs to the loop, not to a window, so it filters by window id. It also
    // receives the content height, with which a listener can count from the top: 300 - 290 is 10.
    int monitor = loop.addEventMonitor([&](const appkit::WindowMouseEvent& e) {
        if (e.windowId == window.windowNumber())
            order.push_back("bridge " + std::to_string(int(e.x)) + "," + std::to_string(int(e.y)) + " of " +
                            std::to_string(int(e.contentHeight)));
    });
    system.inject(window.windowNumber(), mouse(Event::Type::LeftMouseDown, 10, 290));
    system.inject(window.windowNumber(), mouse(Event::Type::LeftMouseDragged, 15, 280));
    system.inject(window.windowNumber(), mouse(Event::Type::LeftMouseUp, 20, 270));
    system.inject(window.windowNumber(), mouse(Event::Type::MouseMoved, 30, 30));
    system.inject(window.windowNumber(), mouse(Event::Type::RightMouseUp, 40, 40));
    Event escape;
    escape.type = Event::Type::KeyUp;
    escape.keyCode = kKeyCodeEscape;
    system.inject(window.windowNumber(), escape);
    // The key is injected last, so its arrival means the mouse events queued before it have been
    // delivered.
    ASSERT_TRUE(pump([&] { return window.keys.size() == 1; }));
    // The callback refers to locals of this test and must not stay registered after it.
    loop.removeEventMonitor(monitor);
    // The press and the drag appear twice because the view logs them and passes them on. The view
    // does not override release and move, so only the window logs those.
    const std::vector<std::string> expected = {
        "view down@10,290", "window down@10,290", "view dragged@15,280", "window dragged@15,280",
        "window up@20,270", "window moved@30,30", "view rup@40,40"};
    EXPECT_EQ(window.seen, expected);
    EXPECT_EQ(window.keys, (std::vector<unsigned short>{53}));
    // Five mouse events were injected; the key does not reach the mouse monitor.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "bridge 10,290 of 300");
    // The pointer's place on the screen is kept for the desktop services.
    EXPECT_EQ(appkit::Desktop::mouseLocation().x, 40);

    window.setIgnoresMouseEvents(true);
    system.inject(window.windowNumber(), mouse(Event::Type::LeftMouseDown, 1, 1));
    // Emptying the queue first makes the unchanged count meaningful: a press still waiting would
    // also leave it unchanged.
    pump([&] { return loop.pendingTasks() == 0; });
    EXPECT_EQ(window.seen.size(), expected.size());
}

TEST_F(WindowTest, AHostedLayerTreeIsComposedAndPresentedWhenItChanges) {
    Window window({0, 0, 64, 48}, Window::kBorderless, system);
    auto view = std::make_shared<View>(Rect{0, 0, 64, 48});
    auto root = std::make_shared<Layer>();
    root->setBackgroundColor(Color{1, 0, 0, 1});
    auto inset = std::make_shared<Layer>();
    inset->setFrame({0, 0, 16, 16});
    inset->setBackgroundColor(Color{0, 0, 1, 1});
    root->addSublayer(inset);
    view->setLayer(root);
    view->setWantsLayer(true);
    window.setContentView(view);
    window.orderFrontRegardless();
    // The root layer was never given a frame; it takes the size of the view that hosts it.
    EXPECT_EQ(root->frame(), (Rect{0, 0, 64, 48}));
    auto id = window.windowNumber();
    // Composition happens when the loop turns, so nothing can be expected on screen before
    // pumping.
    ASSERT_TRUE(pump([&] { return system.record(id)->presentations >= 1; }));
    Image shown = system.record(id)->lastImage;
    EXPECT_EQ(shown.pixelFromBottom(40, 40), (Rgba8{255, 0, 0, 255}));
    // The inset covers 0 to 16 on both axes from the bottom-left corner, so (4, 4) is inside it
    // and (40, 40) shows the root.
    EXPECT_EQ(shown.pixelFromBottom(4, 4), (Rgba8{0, 0, 255, 255}));
    // Counted from here, since the first wait only promises at least one presentation.
    int before = system.record(id)->presentations;
    inset->setBackgroundColor(Color{0, 1, 0, 1});
    // The inset now spans 48 to 64 across and 32 to 48 up, the top-right corner, which holds the
    // point (60, 44) read below.
    inset->setFrame({48, 32, 16, 16});
    ASSERT_TRUE(pump([&] { return system.record(id)->presentations > before; }));
    EXPECT_EQ(system.record(id)->presentations, before + 1);  // one composition for the batch
    shown = system.record(id)->lastImage;
    EXPECT_EQ(shown.pixelFromBottom(60, 44), (Rgba8{0, 255, 0, 255}));
    // A resized window resizes the hosted tree.
    window.setFrame({0, 0, 100, 50}, true);
    EXPECT_EQ(root->frame(), (Rect{0, 0, 100, 50}));
    // No pumping in between: the call above, with true as its second argument, must have presented
    // the new size by the time it returned.
    EXPECT_EQ(window.lastPresentedImage().width(), 100);

    // A view that wants a layer but was given none gets a backing layer that takes sublayers.
    auto backed = std::make_shared<View>(Rect{0, 0, 100, 50});
    window.setContentView(backed);
    backed->setWantsLayer(true);
    ASSERT_TRUE(backed->layer());
    EXPECT_EQ(backed->layer()->frame(), (Rect{0, 0, 100, 50}));
    auto container = colouredBox({0, 0, 100, 50}, Color{0, 1, 1, 1});
    backed->layer()->addSublayer(container);
    // Taken before pumping, so the wait ends only with a presentation made after the sublayer was
    // added.
    before = system.record(id)->presentations;
    ASSERT_TRUE(pump([&] { return system.record(id)->presentations > before; }));
    EXPECT_EQ(system.record(id)->lastImage.pixelFromBottom(50, 25), (Rgba8{0, 255, 255, 255}));
}

TEST_F(WindowTest, FullScreenCoversTheScreenAndRestoresTheWindow) {
    Window window({200, 100, 640, 480}, Window::kTitled | Window::kResizable, system);
    window.setLevel(Window::kFloatingLevel);
    auto view = std::make_shared<View>(Rect{0, 0, 640, 480});
    window.setContentView(view);
    auto id = window.windowNumber();
    EXPECT_TRUE(view->enterFullScreenMode());
    // A view that is already in full screen refuses to enter it again.
    EXPECT_FALSE(view->enterFullScreenMode());
    auto r = system.record(id);
    EXPECT_TRUE(r->fullScreen);
    EXPECT_EQ(r->content, (Rect{0, 0, 1280, 800}));
    // Full screen replaces the floating level set above, which must come back on leaving.
    EXPECT_EQ(r->level, Window::kShieldingLevel);
    EXPECT_EQ(view->frame(), (Rect{0, 0, 1280, 800}));
    view->exitFullScreenMode();
    r = system.record(id);
    EXPECT_FALSE(r->fullScreen);
    // The content rectangle from before full screen returns, not just its size.
    EXPECT_EQ(r->content, (Rect{200, 100, 640, 480}));
    EXPECT_EQ(r->level, Window::kFloatingLevel);
    EXPECT_EQ(window.styleMask(), unsigned(Window::kTitled | Window::kResizable));
}

// A module that links this layer purges its work before it is unloaded: nothing of it may run after.
TEST_F(WindowTest, QueuedWorkCarriesTheLayersOwnerAndCanBePurged) {
    RecordingWindow window({0, 0, 100, 100}, Window::kBorderless, system);
    window.setAcceptsMouseMovedEvents(true);
    std::vector<std::string> chosen;
    Menu menu("m");
    menu.addItem(std::make_shared<MenuItem>("A", [&](MenuItem&) { chosen.push_back("A"); }));
    menu.popUp({0, 0}, system);
    // The choice is only queued here, like the move injected next; the loop must not turn before
    // the purge or both would be delivered.
    system.chooseShownMenuItem(0);
    system.inject(window.windowNumber(), mouse(Event::Type::MouseMoved, 5, 5));
    // The menu choice and the mouse move make two; the layer may have queued other work under the
    // same owner, so more is accepted.
    EXPECT_GE(loop.purge(WindowSystem::taskOwner()), 2u);
    // Runs whatever is left, so that empty lists prove the purged tasks were really dropped.
    pump([&] { return loop.pendingTasks() == 0; });
    EXPECT_TRUE(chosen.empty());
    EXPECT_TRUE(window.seen.empty());
}

TEST_F(WindowTest, GlobalKeyMonitorsHearKeysOfOtherApplications) {
    std::vector<unsigned short> heard;
    int id = system.addGlobalKeyUpMonitor([&](const Event& e) { heard.push_back(e.keyCode); });
    system.injectGlobalKeyUp(kKeyCodeEscape);
    ASSERT_TRUE(pump([&] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0], kKeyCodeEscape);
    // The second key must go unheard, so the count stays at one after the queue is drained.
    system.removeGlobalMonitor(id);
    system.injectGlobalKeyUp(kKeyCodeEscape);
    pump([&] { return loop.pendingTasks() == 0; });
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(WindowTest, MenuItemsAreOrderedAndAChoiceCallsBackOnTheMainLoop) {
    Menu menu("KVaneAVPluginGIPS menu");
    std::vector<std::string> chosen;
    auto make = [&](const std::string& title) {
        // The handler logs the represented object and not the title, so "A" shows up as "id-A".
        auto item =
            std::make_shared<MenuItem>(title, [&](MenuItem& i) { chosen.push_back(i.representedObject()); });
        item->setRepresentedObject("id-" + title);
        return item;
    };
    // A menu without items refuses to open.
    EXPECT_FALSE(menu.popUp({10, 10}, system));
    auto a = make("A"), b = make("B"), c = make("C"), d = make("D");
    menu.addItem(a);
    // Positions out of range are clamped: B at 0 gives B, A; C at 99 goes to the end, B, A, C; D
    // at -5 goes to the front, D, B, A, C.
    menu.insertItem(b, 0);
    menu.insertItem(c, 99);
    menu.insertItem(d, -5);
    ASSERT_EQ(menu.numberOfItems(), 4u);
    EXPECT_EQ(menu.itemAt(0), d);
    EXPECT_EQ(menu.itemAt(1), b);
    EXPECT_EQ(menu.itemAt(3), c);
    EXPECT_EQ(menu.indexOfItem(a.get()), 2);
    menu.removeItem(d.get());
    EXPECT_EQ(menu.indexOfItem(d.get()), -1);

    ASSERT_TRUE(menu.popUp({300, 400}, system));
    auto shown = system.shownMenu();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->titles, (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(shown->at, (Point{300, 400}));
    // Index 1 counts in the menu as shown, B, A, C, and so means A.
    system.chooseShownMenuItem(1);
    EXPECT_TRUE(chosen.empty());  // not before the loop turns
    ASSERT_TRUE(pump([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen[0], "id-A");
    EXPECT_FALSE(system.shownMenu());

    // An item removed while the menu is shown is not chosen any more.
    menu.popUp({0, 0}, system);
    menu.removeItem(b.get());
    // With the test's own reference gone as well, neither the menu nor the test holds the item
    // when its place is chosen.
    b.reset();
    system.chooseShownMenuItem(0);
    menu.popUp({0, 0}, system);
    system.chooseShownMenuItem(7);  // no item: closes
    pump([&] { return loop.pendingTasks() == 0; });
    EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
}  // namespace kv::gfx
