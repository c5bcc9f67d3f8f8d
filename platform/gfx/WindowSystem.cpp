/*
 * Keeps the state shared by both back ends: the current window system, the window registry and the
 * key monitors. A back end passes a native event to deliver, which records the mouse position at
 * once, posts a bridged copy of mouse events, and queues the event itself as a task on the main
 * run loop. Queued tasks carry an id or a weak reference and resolve it when they run, so a window
 * or item may vanish in between.
 */
#include "WindowSystem.h"

#include <cstdlib>

#include "Desktop.h"
#include "GfxLog.h"
#include "HeadlessWindowSystem.h"
#include "MainRunLoop.h"
#include "Menu.h"
#include "Window.h"
#include "X11WindowSystem.h"

namespace kv::gfx {
namespace {

// Built at the first call, so it does not depend on the order in which static objects of other
// files are initialised. An empty slot means that shared() has to create a system.
std::unique_ptr<WindowSystem>& sharedSlot() {
    static std::unique_ptr<WindowSystem> slot;
    return slot;
}

// Returns false and leaves out untouched for types without a bridged counterpart; deliver then
// posts no bridged event but still sends the ordinary one.
bool toBridgeType(Event::Type type, appkit::WindowMouseEvent::Type& out) {
    using T = appkit::WindowMouseEvent::Type;
    switch (type) {
        case Event::Type::LeftMouseDown:
            out = T::LeftDown;
            return true;
        case Event::Type::LeftMouseUp:
            out = T::LeftUp;
            return true;
        case Event::Type::RightMouseDown:
            out = T::RightDown;
            return true;
        case Event::Type::RightMouseUp:
            out = T::RightUp;
            return true;
        case Event::Type::MouseMoved:
            out = T::Moved;
            return true;
        case Event::Type::LeftMouseDragged:
            out = T::LeftDragged;
            return true;
        case Event::Type::MouseEntered:
            out = T::Entered;
            return true;
        case Event::Type::MouseExited:
            out = T::Exited;
            return true;
        default:
            return false;
    }
}

}  // namespace

WindowSystem::~WindowSystem() = default;

const void* WindowSystem::taskOwner() {
    // One address per copy of this layer, so each module purges only its own work.
    static const char tag = 0;
    return &tag;
}

// A failed X11 start is logged and leaves the slot empty, so the headless system takes over. An
// empty DISPLAY counts as unset. The desktop's screen frame is set once, at creation.
WindowSystem& WindowSystem::shared() {
    auto& slot = sharedSlot();
    if (!slot) {
        const char* display = std::getenv("DISPLAY");
        if (display && *display) {
            try {
                slot = std::make_unique<X11WindowSystem>(display);
            } catch (const std::exception& e) {
                GfxLog::error(std::string("no X11 window system, running headless: ") + e.what());
            }
        }
        if (!slot) slot = std::make_unique<HeadlessWindowSystem>();
        appkit::Desktop::setMainScreenFrame(toDesktop(slot->mainScreenFrame()));
    }
    return *slot;
}

// The assignment destroys the previous system. After a null argument the desktop keeps its last
// screen frame, and the next shared() call creates a new system.
void WindowSystem::setShared(std::unique_ptr<WindowSystem> system) {
    sharedSlot() = std::move(system);
    if (sharedSlot()) appkit::Desktop::setMainScreenFrame(toDesktop(sharedSlot()->mainScreenFrame()));
}

Window* WindowSystem::windowWithId(WindowId id) const {
    auto it = m_windows.find(id);
    return it == m_windows.end() ? nullptr : it->second;
}

void WindowSystem::registerWindow(WindowId id, Window* window) {
    m_windows[id] = window;
}
void WindowSystem::unregisterWindow(WindowId id) {
    m_windows.erase(id);
}

// Ids count up from 1 and are not reused after removal. The back end hears about the first monitor
// only, after it is stored.
int WindowSystem::addGlobalKeyUpMonitor(KeyMonitor monitor) {
    int id = m_nextMonitor++;
    bool first = m_keyMonitors.empty();
    m_keyMonitors.emplace(id, std::move(monitor));
    if (first) globalKeyMonitoringChanged(true);
    return id;
}

// erase returns 0 for an unknown or already removed id, so a repeated removal does not switch
// monitoring off a second time.
void WindowSystem::removeGlobalMonitor(int id) {
    if (m_keyMonitors.erase(id) && m_keyMonitors.empty()) globalKeyMonitoringChanged(false);
}

void WindowSystem::deliver(WindowId id, const Event& event) {
    auto& loop = appkit::MainRunLoop::main();
    Window* window = windowWithId(id);
    if (!window) return;
    Event e = event;
    e.windowNumber = id;
    if (e.isMouse()) {
        appkit::Desktop::setMouseLocation(toDesktop(window->convertPointToScreen(e.locationInWindow)));
        appkit::WindowMouseEvent bridged;
        if (toBridgeType(e.type, bridged.type)) {
            bridged.x = e.locationInWindow.x;
            bridged.y = e.locationInWindow.y;
            bridged.contentHeight = window->contentRect().height;
            bridged.windowId = id;
            loop.postWindowEvent(bridged);
        }
    }
    // The window may be gone by the time this runs: it is looked up again.
    std::weak_ptr<int> alive = m_alive;
    loop.post(
        [this, alive, id, e] {
            if (alive.expired()) return;
            if (Window* w = windowWithId(id)) w->sendEvent(e);
        },
        taskOwner());
}

// The task works on copies of the monitors, so one that adds or removes monitors while it runs
// does not disturb the loop.
void WindowSystem::deliverGlobalKeyUp(const Event& event) {
    std::vector<KeyMonitor> monitors;
    for (auto& [id, monitor] : m_keyMonitors) monitors.push_back(monitor);
    if (monitors.empty()) return;
    appkit::MainRunLoop::main().post(
        [monitors, event] {
            for (auto& monitor : monitors) monitor(event);
        },
        taskOwner());
}

// The item is checked when the task runs: one that has been destroyed or disabled since the click
// is ignored.
void WindowSystem::chooseItem(const std::weak_ptr<MenuItem>& item) {
    appkit::MainRunLoop::main().post(
        [item] {
            if (auto chosen = item.lock(); chosen && chosen->isEnabled()) chosen->perform();
        },
        taskOwner());
}

// Differences below half a unit on each side are no change, so x going from 100 to 100.4 leaves
// the frame alone and a window's own request does not come back to it as news.
void WindowSystem::nativeContentChanged(WindowId id, const Rect& content) {
    Window* window = windowWithId(id);
    if (!window) return;
    Rect current = window->contentRect();
    if (std::abs(current.x - content.x) < 0.5 && std::abs(current.y - content.y) < 0.5 &&
        std::abs(current.width - content.width) < 0.5 && std::abs(current.height - content.height) < 0.5)
        return;
    window->setFrame(window->frameRectForContentRect(content), true);
}

}  // namespace kv::gfx
