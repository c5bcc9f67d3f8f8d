// The window system on an X11 display: Xlib windows placed where the frames say (the window manager
// keeps the content where it was asked to be and decorates around it), the styles through
// _MOTIF_WM_HINTS, levels above the normal one through _NET_WM_STATE_ABOVE, full screen through
// _NET_WM_STATE_FULLSCREEN, composed pictures shown with XPutImage, and pop-up menus drawn with the
// canvas in override-redirect windows.
//
// Threads: every Xlib call is made on the main thread. A watcher thread only waits for the display
// connection to become readable and then asks the main run loop to read the events.
#pragma once

#include <memory>
#include <string>

#include "WindowSystem.h"

namespace kv::gfx {

class X11WindowSystem : public WindowSystem {
  public:
    // Opens the display (":1" and the like). Throws std::runtime_error when it cannot.
    explicit X11WindowSystem(const std::string& displayName);
    ~X11WindowSystem() override;

    std::string name() const override { return "x11"; }
    Rect mainScreenFrame() override;
    // The X window of one of ours (0 when unknown), for outside tools that look at it.
    unsigned long nativeWindow(WindowId id) const;
    // The X window of the menu being shown, 0 when none is.
    unsigned long nativeMenuWindow() const;

  protected:
    WindowId createWindow(const Rect& content, unsigned style, const std::string& title) override;
    void destroyWindow(WindowId id) override;
    void setContentRect(WindowId id, const Rect& content) override;
    void setTitle(WindowId id, const std::string& title) override;
    void setStyleMask(WindowId id, unsigned style) override;
    void setLevel(WindowId id, int level) override;
    void setVisible(WindowId id, bool visible) override;
    void setFullScreen(WindowId id, bool on) override;
    void present(WindowId id, const Image& image) override;
    void popUpMenu(const std::vector<std::shared_ptr<MenuItem>>& items, Point screenPoint) override;
    void globalKeyMonitoringChanged(bool on) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kv::gfx
