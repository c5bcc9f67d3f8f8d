#pragma once

// The content view of the separate video window: it hosts the render's root layer there and hands
// the window's pointer events to the render (the right button's release opens the context menu at
// the pointer's place on the screen). Enter and leave are not passed on in the window mode.
//
// Every call into the render is an event boundary: failures are logged and go no further.
// Threads: the main thread only. The render is borrowed (it owns the window and this view).

#include "IVideoRender.h"
#include "View.h"

namespace quorvant::avcore {

class RenderView : public kv::gfx::View {
  public:
    // Tracks the pointer over its whole area (entered, exited and moves, whether or not the window
    // is key).
    explicit RenderView(const kv::gfx::Rect& frame);

    void initVideoRender(IVideoRender* render) { mRender = render; }
    IVideoRender* render() const { return mRender; }

    void mouseDown(const kv::gfx::Event& e) override;
    void mouseUp(const kv::gfx::Event& e) override;
    void mouseMoved(const kv::gfx::Event& e) override;
    void mouseDragged(const kv::gfx::Event& e) override;
    void mouseEntered(const kv::gfx::Event& e) override;
    void mouseExited(const kv::gfx::Event& e) override;
    void rightMouseUp(const kv::gfx::Event& e) override;

  private:
    template <class Op>
    void forward(const char* where, Op op);

    IVideoRender* mRender = nullptr;
};

}  // namespace quorvant::avcore
