#pragma once

// The content view of the separate video window: it hosts the render's root layer there and hands
// the window's pointer events to the render (the right button's release opens the context menu at
// the pointer's place on the screen). Enter and leave are not passed on in the window mode.
//
// Every call into the render is an event boundary: failures are logged and go no further.
// Threads: the main thread only. The render is borrowed (it owns the window and this view).

#include "RenderPointerView.h"

namespace quorvant::avcore {

class RenderView : public RenderPointerView {
  public:
    explicit RenderView(const kv::gfx::Rect& frame);

    void rightMouseUp(const kv::gfx::Event& e) override;

  protected:
    bool passes(Pointer kind, IVideoRender& render) const override;
};

}  // namespace quorvant::avcore
