#pragma once

// What the render's views share: they host the render's layers and hand the pointer's events to
// the render, each view deciding which of them it passes on.
//
// Every call into the render is an event boundary: failures are logged and go no further.
// Threads: the main thread only. The render is borrowed (it owns the window and the view).

#include <string>

#include "IVideoRender.h"
#include "View.h"

namespace quorvant::avcore {

class RenderPointerView : public kv::gfx::View {
  public:
    enum class Pointer { Down, Up, Moved, Dragged, Entered, Exited };

    void initVideoRender(IVideoRender* render) { mRender = render; }
    IVideoRender* render() const { return mRender; }

    void mouseDown(const kv::gfx::Event& e) override;
    void mouseUp(const kv::gfx::Event& e) override;
    void mouseMoved(const kv::gfx::Event& e) override;
    void mouseDragged(const kv::gfx::Event& e) override;
    void mouseEntered(const kv::gfx::Event& e) override;
    void mouseExited(const kv::gfx::Event& e) override;

  protected:
    // Tracks the pointer over its whole area (entered, exited and moves, whether or not the window
    // is key). `logName` heads the log lines of the view's events.
    RenderPointerView(const kv::gfx::Rect& frame, IVideoRender* render, std::string logName);

    // Whether a pointer event of this kind goes on to the render.
    virtual bool passes(Pointer kind, IVideoRender& render) const = 0;

    const std::string& logName() const { return mLogName; }

  private:
    void pass(Pointer kind, const char* event, const kv::gfx::Event& e);

    IVideoRender* mRender = nullptr;
    std::string mLogName;
};

}  // namespace quorvant::avcore
