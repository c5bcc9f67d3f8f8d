/*
 * Shows the plug-in's video in full-screen mode, filters pointer events by rendering mode and
 * turns Escape into leaving full screen.
 */
#include "OpenGLFullScreenView.h"

#include "RenderHome.h"

namespace quorvant::avcore {

using kv::gfx::Event;

OpenGLFullScreenView::OpenGLFullScreenView(IVideoRender* render, const kv::gfx::Rect& rect)
    : RenderPointerView(rect, render, "fullscreen") {}

bool OpenGLFullScreenView::passes(Pointer, IVideoRender& render) const {
    return render.GetRenderingMode() != RENDERING_MODE_WINDOW;
}

void OpenGLFullScreenView::keyUp(const Event& e) {
    // The render owns this view, so self keeps it alive until the handler returns, even if
    // SetFullScreen(false) lets go of it.
    auto self = shared_from_this();
    kv::gfx::View::keyUp(e);
    if (e.keyCode != kv::gfx::kKeyCodeEscape || !isInFullScreenMode()) return;
    exitFullScreenMode();
    if (!render()) return;
    render_home::AtEventBoundary("fullscreen keyUp", [&] { render()->SetFullScreen(false); });
}

}  // namespace quorvant::avcore
