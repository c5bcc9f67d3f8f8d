/*
 * Keeps a tree of views, in which parents own their children and children point back without
 * owning. The window pointer is set on the content view alone, so a nested view finds its window
 * by climbing to the root. Changes of frame or layer go on to the window, which schedules the next
 * presentation. Events climb the same tree through passOn until a handler keeps them.
 */
#include "View.h"

#include <algorithm>

#include "ResponderDispatch.h"
#include "Window.h"
#include "WindowSystem.h"

namespace kv::gfx {
View::View(const Rect& frame) : m_frame(frame) {}

// A subview may outlive this view through another shared pointer, so its borrowed back pointer is
// cleared.
View::~View() {
    for (auto& sub : m_subviews) sub->m_superview = nullptr;
    if (m_layer && m_window && m_layer->host()) m_layer->setHost(nullptr);
}

void View::setFrame(const Rect& frame) {
    m_frame = frame;
    fitLayer();
    setNeedsDisplay(true);
}

// Null when the root of the tree is not a window's content view.
Window* View::window() const {
    const View* v = this;
    while (v->m_superview) v = v->m_superview;
    return v->m_window;
}

void View::setWindow(Window* window) {
    m_window = window;
}

// The view leaves its old parent or window first, so it never sits in two places. Adding a view
// that is already here moves it to the end, which is the front for hitTest.
void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view || view.get() == this) return;
    view->removeFromSuperview();
    m_subviews.push_back(view);
    view->m_superview = this;
}

void View::removeFromSuperview() {
    if (View* parent = m_superview) {
        // The parent may hold the last reference. Without this one, the erase could destroy the
        // view before m_superview is cleared below.
        std::shared_ptr<View> keep = weak_from_this().lock();
        auto& subs = parent->m_subviews;
        subs.erase(std::remove_if(subs.begin(), subs.end(), [this](auto& v) { return v.get() == this; }),
                   subs.end());
        m_superview = nullptr;
        return;
    }
    if (m_window && m_window->contentView().get() == this) m_window->setContentView(nullptr);
}

void View::setLayer(std::shared_ptr<Layer> layer) {
    if (m_layer && m_layer != layer && m_window && m_layer->host()) m_layer->setHost(nullptr);
    m_layer = std::move(layer);
    fitLayer();
    // The window ignores this call unless this is its content view, so a nested view's layer gets
    // no host here.
    if (Window* w = window()) w->hostLayerOf(*this);
}

void View::setWantsLayer(bool wants) {
    m_wantsLayer = wants;
    if (wants && !m_layer) {
        m_layer = std::make_shared<Layer>();
        fitLayer();
    }
    if (Window* w = window()) w->hostLayerOf(*this);
}

void View::setNeedsDisplay(bool needs) {
    if (!needs) return;
    if (Window* w = window()) w->scheduleDisplay();
}

void View::fitLayer() {
    if (m_layer) m_layer->setFrame(bounds());
}

bool View::enterFullScreenMode() {
    Window* w = window();
    if (!w || m_fullScreen) return false;
    // The old frame, style and level must be saved before the calls below overwrite them.
    m_frameBeforeFullScreen = w->frame();
    m_styleBeforeFullScreen = w->styleMask();
    m_levelBeforeFullScreen = w->level();
    m_fullScreen = true;
    // The style changes before the frame: with no title bar to subtract, the content then fills
    // the whole screen frame.
    w->setStyleMask(Window::kBorderless);
    w->setLevel(Window::kShieldingLevel);
    w->setNativeFullScreen(true);
    w->setFrame(w->windowSystem().mainScreenFrame(), true);
    // A nested view is stretched over the content area; the content view itself was already
    // resized by the window's setFrame.
    if (w->contentView().get() != this) setFrame(w->contentView()->bounds());
    return true;
}

void View::exitFullScreenMode() {
    Window* w = window();
    if (!m_fullScreen) return;
    m_fullScreen = false;
    if (!w) return;
    w->setNativeFullScreen(false);
    // The titled style must be back before the frame, so that the title bar is taken off the
    // height again: a frame 622 high gives content 600 high.
    w->setStyleMask(m_styleBeforeFullScreen);
    w->setLevel(m_levelBeforeFullScreen);
    w->setFrame(m_frameBeforeFullScreen, true);
}

// Subtracts the origin of each frame up to the root. For a view at (10, 20) in a content view at
// (0, 0), the window point (15, 50) becomes (5, 30).
Point View::convertPointFromWindow(Point p) const {
    for (const View* v = this; v; v = v->m_superview) {
        p.x -= v->m_frame.x;
        p.y -= v->m_frame.y;
    }
    return p;
}

Point View::convertPointToWindow(Point p) const {
    for (const View* v = this; v; v = v->m_superview) {
        p.x += v->m_frame.x;
        p.y += v->m_frame.y;
    }
    return p;
}

View* View::hitTest(Point inSuperview) {
    if (!m_frame.contains(inSuperview)) return nullptr;
    Point local{inSuperview.x - m_frame.x, inSuperview.y - m_frame.y};
    // Later subviews lie in front, so the search runs backwards. A subview's part outside this
    // view's frame can't be hit, since the check above has already returned.
    for (auto it = m_subviews.rbegin(); it != m_subviews.rend(); ++it)
        if (View* hit = (*it)->hitTest(local)) return hit;
    return this;
}

void View::passOn(const Event& e) {
    if (m_superview) {
        handOver(*m_superview, e);
    } else if (m_window) {
        handOver(*m_window, e);
    }
}

void View::mouseDown(const Event& e) {
    passOn(e);
}
void View::mouseUp(const Event& e) {
    passOn(e);
}
void View::mouseDragged(const Event& e) {
    passOn(e);
}
void View::mouseMoved(const Event& e) {
    passOn(e);
}
void View::mouseEntered(const Event& e) {
    passOn(e);
}
void View::mouseExited(const Event& e) {
    passOn(e);
}
void View::rightMouseDown(const Event& e) {
    passOn(e);
}
void View::rightMouseUp(const Event& e) {
    passOn(e);
}
void View::keyDown(const Event& e) {
    passOn(e);
}
void View::keyUp(const Event& e) {
    passOn(e);
}

}  // namespace kv::gfx
