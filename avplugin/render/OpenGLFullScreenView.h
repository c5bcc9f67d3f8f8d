#pragma once

// Threads: the main thread only. The render is borrowed (it owns the full-screen window and this
// view). Every call into the render is an event boundary: failures are logged and go no further.

#include "RenderPointerView.h"

namespace quorvant::avcore {

// The view that the render puts into full-screen mode in the "plugin" mode. Escape leaves
// full-screen mode and asks the render to leave full screen.
class OpenGLFullScreenView : public RenderPointerView {
  public:
    OpenGLFullScreenView(IVideoRender* render, const kv::gfx::Rect& rect);

    void keyUp(const kv::gfx::Event& e) override;

  protected:
    // Pointer events go on unless the render is in the window mode.
    bool passes(Pointer kind, IVideoRender& render) const override;
};

}  // namespace quorvant::avcore
