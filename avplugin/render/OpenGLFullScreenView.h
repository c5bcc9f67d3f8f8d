#pragma once

// Threads: the main thread only. The render is borrowed (it owns the full-screen window and this
// view). Every call into the render is an event boundary: failures are logged and go no further.

#include "IVideoRender.h"
#include "View.h"

namespace quorvant::avcore {

// The view that the render puts into full-screen mode in the "plugin" mode. Escape leaves
// full-screen mode and asks the render to leave full screen.
class OpenGLFullScreenView : public kv::gfx::View {
  public:
    OpenGLFullScreenView(IVideoRender* render, const kv::gfx::Rect& rect);

    IVideoRender* render() const { return mRender; }

    void keyUp(const kv::gfx::Event& e) override;
    void mouseDown(const kv::gfx::Event& e) override;
    void mouseUp(const kv::gfx::Event& e) override;
    void mouseMoved(const kv::gfx::Event& e) override;
    void mouseDragged(const kv::gfx::Event& e) override;
    void mouseEntered(const kv::gfx::Event& e) override;
    void mouseExited(const kv::gfx::Event& e) override;

  private:
    // Passes a pointer event on unless the render is in the window mode.
    template <class Op>
    void forward(const char* where, Op op);

    IVideoRender* mRender = nullptr;
};

}  // namespace quorvant::avcore
