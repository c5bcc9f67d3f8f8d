/*
 * Ties a native window, known by its id, to a content view and its layer tree. Frame changes run
 * through setFrame, which resizes the native content and the content view together. Layer changes
 * ask for a display, and requests made before the main loop runs the posted task are merged into
 * one. The task composes the tree into m_lastImage and presents it. Incoming events are routed by
 * sendEvent, to a view where one fits and otherwise to the window's own handlers.
 */
#include "Window.h"

#include "Compositor.h"
#include "GfxLog.h"
#include "MainRunLoop.h"
#include "ResponderDispatch.h"
#include "WindowSystem.h"

namespace kv::gfx {

Window::Window(const Rect& contentRect, unsigned styleMask)
    : Window(contentRect, styleMask, WindowSystem::shared()) {}

// The window system is given the content rectangle, while m_frame includes the title bar: titled
// content of 400 by 300 makes a frame of 400 by 322.
Window::Window(const Rect& contentRect, unsigned styleMask, WindowSystem& system)
    : m_system(system),
      m_frame(frameRectForContentRect(contentRect, styleMask)),
      m_style(styleMask),
      m_alive(std::make_shared<bool>(true)) {
    m_id = m_system.createWindow(contentRect, styleMask, m_title);
    m_system.registerWindow(m_id, this);
}

// The view and its layer may be shared and outlive the window, so their pointers to it are cleared
// first.
Window::~Window() {
    if (m_contentView) {
        if (m_contentView->layer() && m_contentView->layer()->host() == this)
            m_contentView->layer()->setHost(nullptr);
        m_contentView->setWindow(nullptr);
    }
    m_system.unregisterWindow(m_id);
    m_system.destroyWindow(m_id);
}

Rect Window::frameRectForContentRect(const Rect& content, unsigned styleMask) {
    if (!(styleMask & kTitled)) return content;
    return {content.x, content.y, content.width, content.height + kTitleBarHeight};
}

Rect Window::contentRectForFrameRect(const Rect& frame, unsigned styleMask) {
    if (!(styleMask & kTitled)) return frame;
    // A frame lower than the title bar gives a content height of 0 instead of a negative one.
    return {frame.x, frame.y, frame.width, std::max(0.0, frame.height - kTitleBarHeight)};
}

// The content view's origin is (0, 0) because its frame is relative to the content area, not to
// the screen.
void Window::applyNativeFrame(const Rect& content) {
    m_system.setContentRect(m_id, content);
    if (m_contentView) m_contentView->setFrame({0, 0, content.width, content.height});
}

void Window::setFrame(const Rect& frame, bool display) {
    m_frame = frame;
    applyNativeFrame(contentRect());
    if (display) this->display();
}

void Window::setFrameOrigin(Point origin) {
    setFrame({origin.x, origin.y, m_frame.width, m_frame.height}, true);
}

void Window::setContentSize(Size size) {
    Rect content = contentRect();
    // The top-left corner stays where it is, as a window grows downward on the screen.
    Rect resized{content.x, content.maxY() - size.height, size.width, size.height};
    setFrame(frameRectForContentRect(resized), true);
}

void Window::setStyleMask(unsigned style) {
    if (style == m_style) return;
    m_style = style;
    m_system.setStyleMask(m_id, style);
    applyNativeFrame(contentRect());
}

void Window::setTitle(const std::string& title) {
    m_title = title;
    m_system.setTitle(m_id, title);
}

void Window::setLevel(int level) {
    m_level = level;
    m_system.setLevel(m_id, level);
}

void Window::makeKeyAndOrderFront() {
    orderFrontRegardless();
}

void Window::orderFrontRegardless() {
    m_visible = true;
    m_system.setVisible(m_id, true);
    scheduleDisplay();
}

void Window::orderOut() {
    m_visible = false;
    m_system.setVisible(m_id, false);
}

void Window::setNativeFullScreen(bool on) {
    if (on == m_nativeFullScreen) return;
    m_nativeFullScreen = on;
    m_system.setFullScreen(m_id, on);
}

void Window::setContentView(std::shared_ptr<View> view) {
    if (m_contentView) {
        if (m_contentView->layer() && m_contentView->layer()->host() == this)
            m_contentView->layer()->setHost(nullptr);
        m_contentView->setWindow(nullptr);
    }
    // A press that went to the old content must not draw later drags or the release to it.
    m_mouseDownView.reset();
    m_contentView = std::move(view);
    if (!m_contentView) return;
    // Takes the view out of its old superview or other window. This must come before
    // setWindow(this): otherwise removeFromSuperview would find the view to be this window's
    // content and clear it again.
    m_contentView->removeFromSuperview();
    m_contentView->setWindow(this);
    Rect content = contentRect();
    m_contentView->setFrame({0, 0, content.width, content.height});
    hostLayerOf(*m_contentView);
}

void Window::hostLayerOf(View& view) {
    if (&view != m_contentView.get()) return;
    if (view.layer() && view.wantsLayer()) {
        view.layer()->setHost(this);
        scheduleDisplay();
    }
}

void Window::layerTreeChanged(Layer&) {
    scheduleDisplay();
}

// While the window is hidden, requests are dropped; orderFrontRegardless asks again once it is
// visible.
void Window::scheduleDisplay() {
    if (m_displayPending || !m_visible) return;
    m_displayPending = true;
    // The window holds the only lasting strong reference to m_alive, so an expired pointer tells
    // the task that the window is gone and that no member may be touched.
    std::weak_ptr<bool> alive = m_alive;
    appkit::MainRunLoop::main().post(
        [this, alive] {
            if (alive.expired()) return;
            // Cleared before composing, so that a change made during display can schedule another
            // pass.
            m_displayPending = false;
            display();
        },
        WindowSystem::taskOwner());
}

void Window::display() {
    if (!m_contentView || !m_contentView->layer() || !m_contentView->wantsLayer() || m_compositorFailed)
        return;
    if (!m_compositor) {
        try {
            m_compositor = std::make_unique<Compositor>();
        } catch (const std::exception& e) {
            // Remembered so that a failed compositor is logged once and not tried again at each
            // display.
            m_compositorFailed = true;
            GfxLog::error(std::string("window cannot compose its layers: ") + e.what());
            return;
        }
    }
    m_compositor->compose(*m_contentView->layer(), m_lastImage);
    m_system.present(m_id, m_lastImage);
}

Point Window::convertPointToScreen(Point inWindow) const {
    Rect content = contentRect();
    return {content.x + inWindow.x, content.y + inWindow.y};
}

Point Window::convertPointFromScreen(Point onScreen) const {
    Rect content = contentRect();
    return {onScreen.x - content.x, onScreen.y - content.y};
}

// The hit view is the deepest one under the pointer, or null outside the content. The cases that
// return choose their own receiver; a left press and the right button events go on to the hit view
// at the end.
void Window::sendEvent(const Event& e) {
    if (e.isMouse() && m_ignoresMouse) return;
    View* content = m_contentView.get();
    View* hit = content ? content->hitTest(e.locationInWindow) : nullptr;
    switch (e.type) {
        case Event::Type::KeyDown:
        case Event::Type::KeyUp:
            // The content view is the first responder; its default passes the key to the window.
            if (content) {
                handOver(*content, e);
            } else {
                handOver(*this, e);
            }
            return;
        case Event::Type::LeftMouseDown:
            // Held weakly, so a press does not keep a removed view alive; if the view has gone,
            // the drags and the release go to the window.
            m_mouseDownView = hit ? hit->weak_from_this() : std::weak_ptr<View>();
            break;
        case Event::Type::LeftMouseDragged:
        case Event::Type::LeftMouseUp: {
            // Drags and the release go to the view the press went to.
            auto pressed = m_mouseDownView.lock();
            // Forgotten only after the lock above, so the release still reaches the pressed view.
            if (e.type == Event::Type::LeftMouseUp) m_mouseDownView.reset();
            if (pressed) {
                handOver(*pressed, e);
            } else {
                handOver(*this, e);
            }
            return;
        }
        case Event::Type::MouseMoved:
            // A move over a view that doesn't track the mouse is dropped unless the window accepts
            // moves.
            if (hit && (hit->tracksMouse() || m_acceptsMoved)) {
                hit->mouseMoved(e);
            } else if (m_acceptsMoved) {
                mouseMoved(e);
            }
            return;
        case Event::Type::MouseEntered:
        case Event::Type::MouseExited:
            // These go to the content view, not the hit view, because on an exit the pointer may
            // already lie outside every view.
            if (content && content->tracksMouse()) {
                handOver(*content, e);
            } else {
                handOver(*this, e);
            }
            return;
        default:
            break;
    }
    if (hit) {
        handOver(*hit, e);
    } else {
        handOver(*this, e);
    }
}

}  // namespace kv::gfx
