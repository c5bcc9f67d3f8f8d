// The native side of windows, behind one interface with two back ends: headless (windows are
// records, events are injected by tests) and X11 (real windows on the display named by DISPLAY).
// The shared window system is X11 when DISPLAY is set and the display opens, headless otherwise.
//
// Every operation is for the main thread. Native events are turned into Events and delivered
// through the main run loop (see Window); the pointer's place and the main screen's frame are kept
// current in the desktop services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "Geometry.h"
#include "Image.h"

namespace kv::gfx {

class Menu;
class MenuItem;
class Window;

class WindowSystem {
  public:
    using WindowId = std::uint64_t;
    using KeyMonitor = std::function<void(const Event&)>;

    virtual ~WindowSystem();

    // Created at first use: X11 when DISPLAY is set and opens, else headless.
    static WindowSystem& shared();
    // For tests and hosts: replaces the shared window system (no window may be open in the old one).
    static void setShared(std::unique_ptr<WindowSystem> system);

    virtual std::string name() const = 0;  // "headless" or "x11"
    virtual Rect mainScreenFrame() = 0;

    // Monitors of key-up events wherever they happen, also in other applications' windows (under
    // X11 only the Escape key can be seen there). Called on the main thread.
    int addGlobalKeyUpMonitor(KeyMonitor monitor);
    void removeGlobalMonitor(int id);

    Window* windowWithId(WindowId id) const;

    // The owner of every task this layer posts to the main run loop. This layer's code lives in the
    // module that links it (a plug-in bundle): before that module is unloaded it ends the shared
    // window system (setShared(nullptr), which also stops the X11 watcher thread) once its windows
    // are gone, and then purges this owner, so that no queued task is left pointing into it.
    static const void* taskOwner();

  protected:
    friend class Window;
    friend class Menu;

    WindowSystem() = default;

    // The native operations behind Window; the content rectangle is in screen coordinates.
    virtual WindowId createWindow(const Rect& content, unsigned style, const std::string& title) = 0;
    virtual void destroyWindow(WindowId id) = 0;
    virtual void setContentRect(WindowId id, const Rect& content) = 0;
    virtual void setTitle(WindowId id, const std::string& title) = 0;
    virtual void setStyleMask(WindowId id, unsigned style) = 0;
    virtual void setLevel(WindowId id, int level) = 0;
    virtual void setVisible(WindowId id, bool visible) = 0;
    virtual void setFullScreen(WindowId id, bool on) = 0;
    virtual void present(WindowId id, const Image& image) = 0;
    // Shows the items' titles; the choice is handed to chooseItem.
    virtual void popUpMenu(const std::vector<std::shared_ptr<MenuItem>>& items, Point screenPoint) = 0;
    virtual void globalKeyMonitoringChanged(bool on) {}

    // For the back ends, from the main thread or any other: hands a native event to its window
    // through the main run loop.
    void deliver(WindowId id, const Event& event);
    void deliverGlobalKeyUp(const Event& event);
    // Performs a chosen item on the main thread (a later turn of the run loop).
    static void chooseItem(const std::weak_ptr<MenuItem>& item);
    // The back end's own change of a window's content rectangle (the window manager resized it).
    void nativeContentChanged(WindowId id, const Rect& content);

  private:
    void registerWindow(WindowId id, Window* window);
    void unregisterWindow(WindowId id);

    std::map<WindowId, Window*> m_windows;  // borrowed: each window unregisters itself
    std::map<int, KeyMonitor> m_keyMonitors;
    int m_nextMonitor = 1;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // posted work holds a weak reference
};

}  // namespace kv::gfx
