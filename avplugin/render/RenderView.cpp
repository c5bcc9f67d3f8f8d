#include "RenderView.h"

#include "AvLog.h"
#include "RenderHome.h"
#include "Window.h"

namespace quorvant::avcore {

using kv::gfx::Event;

namespace {
RenderPoint at(const Event& e) {
    return {float(e.locationInWindow.x), float(e.locationInWindow.y)};
}
}  // namespace

RenderView::RenderView(const kv::gfx::Rect& frame) : kv::gfx::View(frame) {
    LogInfo("Init RenderView");
    setTracksMouse(true);
}

// Each handler keeps the view alive: the render may take the window, and this view with it, away
// while it handles the event.
template <class Op>
void RenderView::forward(const char* where, Op op) {
    if (!mRender) return;
    render_home::AtEventBoundary(where, [&] { op(*mRender); });
}

void RenderView::mouseDown(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseDown(e);
    forward("RenderView: mouseDown", [&](IVideoRender& r) { r.onMouseDown(at(e)); });
}

void RenderView::mouseUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseUp(e);
    forward("RenderView: mouseUp", [&](IVideoRender& r) { r.onMouseUp(at(e)); });
}

void RenderView::mouseMoved(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseMoved(e);
    forward("RenderView: mouseMoved", [&](IVideoRender& r) { r.onMouseMoved(at(e)); });
}

void RenderView::mouseDragged(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseDragged(e);
    forward("RenderView: mouseDragged", [&](IVideoRender& r) { r.onMouseMoved(at(e)); });
}

void RenderView::mouseEntered(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseEntered(e);
    forward("RenderView: mouseEntered", [&](IVideoRender& r) {
        if (r.GetRenderingMode() != RENDERING_MODE_WINDOW) r.onMouseEntered(at(e));
    });
}

void RenderView::mouseExited(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseExited(e);
    forward("RenderView: mouseExited", [&](IVideoRender& r) {
        if (r.GetRenderingMode() != RENDERING_MODE_WINDOW) r.onMouseExited(at(e));
    });
}

void RenderView::rightMouseUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::rightMouseUp(e);
    kv::gfx::Rect frame = window() ? window()->frame() : kv::gfx::Rect{};
    RenderPoint onScreen{float(e.locationInWindow.x + frame.x), float(e.locationInWindow.y + frame.y)};
    forward("RenderView: rightMouseUp", [&](IVideoRender& r) { r.onShowMenu(onScreen); });
}

}  // namespace quorvant::avcore
