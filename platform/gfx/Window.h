// A window of the application: a frame on the main screen (origin at the bottom left), a style
// (borderless or titled, resizable), a title, a level, visibility, and a content view whose layer tree
// is composed and shown in it. Subclasses override the event handlers and setFrame, as the handlers
// are the end of every view's responder chain.
//
// The frame is the content plus, for a titled window, a title bar of 22 points along its top; the
// window system's own decorations (under X11) are drawn by its window manager around the content.
//
// Threads: main thread only, as is every handler call. Events reach a window through the main run
// loop: a mouse event is first given to the loop's window-event monitors (MainRunLoop::postWindowEvent)
// and then, in the same order, to the window.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Event.h"
#include "Geometry.h"
#include "Image.h"
#include "Layer.h"
#include "View.h"

namespace kv::gfx {

class Compositor;
class WindowSystem;

class Window : private LayerHost {
  public:
    enum StyleMask : unsigned {
        kBorderless = 0,
        kTitled = 1,
        kClosable = 2,
        kMiniaturizable = 4,
        kResizable = 8,
    };
    static constexpr double kTitleBarHeight = 22;
    static constexpr int kNormalLevel = 0;
    static constexpr int kFloatingLevel = 3;
    // Above every other window, as full screen wants.
    static constexpr int kShieldingLevel = 2147483630;

    // Not shown until made key or ordered front. Uses the shared window system unless given one.
    Window(const Rect& contentRect, unsigned styleMask);
    Window(const Rect& contentRect, unsigned styleMask, WindowSystem& system);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::uint64_t windowNumber() const { return m_id; }
    WindowSystem& windowSystem() const { return m_system; }

    static Rect frameRectForContentRect(const Rect& content, unsigned styleMask);
    static Rect contentRectForFrameRect(const Rect& frame, unsigned styleMask);
    Rect frameRectForContentRect(const Rect& content) const {
        return frameRectForContentRect(content, m_style);
    }
    Rect contentRectForFrameRect(const Rect& frame) const { return contentRectForFrameRect(frame, m_style); }

    Rect frame() const { return m_frame; }
    // The one place a window's frame changes, the window system's own changes included (a user's
    // resize, full screen): subclasses that follow the frame override it and call this version.
    virtual void setFrame(const Rect& frame, bool display);
    void setFrame(const Rect& frame, bool display, bool animate) { setFrame(frame, display); }
    void setFrameOrigin(Point origin);
    Rect contentRect() const { return contentRectForFrameRect(m_frame); }
    void setContentSize(Size size);

    unsigned styleMask() const { return m_style; }
    // Keeps the content rectangle where it is; the frame follows.
    void setStyleMask(unsigned style);
    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title);
    int level() const { return m_level; }
    void setLevel(int level);

    void makeKeyAndOrderFront();
    void orderFrontRegardless();
    void orderOut();
    bool isVisible() const { return m_visible; }
    bool canHide() const { return m_canHide; }
    void setCanHide(bool can) { m_canHide = can; }
    bool acceptsMouseMovedEvents() const { return m_acceptsMoved; }
    void setAcceptsMouseMovedEvents(bool accepts) { m_acceptsMoved = accepts; }
    bool ignoresMouseEvents() const { return m_ignoresMouse; }
    void setIgnoresMouseEvents(bool ignores) { m_ignoresMouse = ignores; }
    // Native full screen (the window system's own): used by View::enterFullScreenMode.
    void setNativeFullScreen(bool on);
    bool isNativeFullScreen() const { return m_nativeFullScreen; }

    const std::shared_ptr<View>& contentView() const { return m_contentView; }
    // The view takes the whole content area.
    void setContentView(std::shared_ptr<View> view);

    // Composes the content view's layer tree now and shows it.
    void display();
    void flushGraphics() { display(); }
    // What was shown last (empty before the first presentation).
    const Image& lastPresentedImage() const { return m_lastImage; }

    Point convertPointToScreen(Point inWindow) const;
    Point convertPointFromScreen(Point onScreen) const;

    // Hands one event to the handlers (the window system calls it on the main thread).
    virtual void sendEvent(const Event& e);
    // The end of the responder chain: by default nothing happens.
    virtual void mouseDown(const Event& e) {}
    virtual void mouseUp(const Event& e) {}
    virtual void mouseDragged(const Event& e) {}
    virtual void mouseMoved(const Event& e) {}
    virtual void mouseEntered(const Event& e) {}
    virtual void mouseExited(const Event& e) {}
    virtual void rightMouseDown(const Event& e) {}
    virtual void rightMouseUp(const Event& e) {}
    virtual void keyDown(const Event& e) {}
    virtual void keyUp(const Event& e) {}

  private:
    friend class View;
    friend class WindowSystem;
    void layerTreeChanged(Layer& root) override;
    void scheduleDisplay();
    void hostLayerOf(View& view);
    void applyNativeFrame(const Rect& content);

    WindowSystem& m_system;
    std::uint64_t m_id = 0;
    Rect m_frame;
    unsigned m_style;
    std::string m_title;
    int m_level = kNormalLevel;
    bool m_visible = false;
    bool m_canHide = true;
    bool m_acceptsMoved = false;
    bool m_ignoresMouse = false;
    bool m_nativeFullScreen = false;
    std::shared_ptr<View> m_contentView;
    std::weak_ptr<View> m_mouseDownView;
    std::shared_ptr<bool> m_alive;  // posted work holds a weak reference
    bool m_displayPending = false;
    std::unique_ptr<Compositor> m_compositor;
    bool m_compositorFailed = false;
    Image m_lastImage;
};

}  // namespace kv::gfx
