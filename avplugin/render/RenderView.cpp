#include "RenderView.h"

#include "AvLog.h"
#include "RenderHome.h"
#include "Window.h"

namespace quorvant::avcore {

using kv::gfx::Event;

RenderView::RenderView(const kv::gfx::Rect& frame) : RenderPointerView(frame, nullptr, "RenderView:") {
    LogInfo("Init RenderView");
}

bool RenderView::passes(Pointer kind, IVideoRender& render) const {
    // In the window the panel's band is watched by moves alone and entering belongs to the page's
    // area; leaving the window is passed on, or a panel shown by a move would stay up after the
    // pointer went elsewhere.
    if (kind == Pointer::Entered) return render.GetRenderingMode() != RENDERING_MODE_WINDOW;
    return true;
}

void RenderView::rightMouseUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::rightMouseUp(e);
    if (!render()) return;
    kv::gfx::Rect frame = window() ? window()->frame() : kv::gfx::Rect{};
    RenderPoint onScreen{float(e.locationInWindow.x + frame.x), float(e.locationInWindow.y + frame.y)};
    render_home::AtEventBoundary("RenderView: rightMouseUp", [&] { render()->onShowMenu(onScreen); });
}

}  // namespace quorvant::avcore
