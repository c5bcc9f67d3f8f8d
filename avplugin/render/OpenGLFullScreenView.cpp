#include "OpenGLFullScreenView.h"

#include "AvLog.h"
#include "RenderHome.h"

namespace quorvant::avcore {

using kv::gfx::Event;

namespace {
RenderPoint at(const Event& e) {
    return {float(e.locationInWindow.x), float(e.locationInWindow.y)};
}
}  // namespace

OpenGLFullScreenView::OpenGLFullScreenView(IVideoRender* render, const kv::gfx::Rect& rect)
    : kv::gfx::View(rect), mRender(render) {
    setTracksMouse(true);
}

void OpenGLFullScreenView::keyUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::keyUp(e);
    if (e.keyCode != kv::gfx::kKeyCodeEscape || !isInFullScreenMode()) return;
    exitFullScreenMode();
    if (!mRender) return;
    render_home::AtEventBoundary("fullscreen keyUp", [&] { mRender->SetFullScreen(false); });
}

template <class Op>
void OpenGLFullScreenView::forward(const char* where, Op op) {
    if (!mRender) return;
    render_home::AtEventBoundary(where, [&] {
        if (mRender->GetRenderingMode() != RENDERING_MODE_WINDOW) op(*mRender);
    });
}

void OpenGLFullScreenView::mouseDown(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseDown(e);
    LogInfo("fullscreen mouseDown");
    forward("fullscreen mouseDown", [&](IVideoRender& r) { r.onMouseDown(at(e)); });
}

void OpenGLFullScreenView::mouseUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseUp(e);
    LogInfo("fullscreen mouseUp");
    forward("fullscreen mouseUp", [&](IVideoRender& r) { r.onMouseUp(at(e)); });
}

void OpenGLFullScreenView::mouseMoved(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseMoved(e);
    forward("fullscreen mouseMoved", [&](IVideoRender& r) { r.onMouseMoved(at(e)); });
}

void OpenGLFullScreenView::mouseDragged(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseDragged(e);
    forward("fullscreen mouseDragged", [&](IVideoRender& r) { r.onMouseMoved(at(e)); });
}

void OpenGLFullScreenView::mouseEntered(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseEntered(e);
    forward("fullscreen mouseEntered", [&](IVideoRender& r) { r.onMouseEntered(at(e)); });
}

void OpenGLFullScreenView::mouseExited(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseExited(e);
    forward("fullscreen mouseExited", [&](IVideoRender& r) { r.onMouseExited(at(e)); });
}

}  // namespace quorvant::avcore
