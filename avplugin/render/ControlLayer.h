#pragma once

// The pointer interface of every in-window control. The owner of a control (the button panel, a
// video tile) finds the control under the pointer and calls these; controls never see native events.
//
// Points are in the receiving control's own layer coordinates (origin at the bottom left).
// Threads: the host's main thread only. A control may report an action from inside these calls, and
// the page may answer that report synchronously (for instance by rebuilding the panel): an owner keeps
// the control alive across the call and re-checks its own state afterwards.

#include "Geometry.h"

namespace quorvant::avcore {

class ControlLayer {
  public:
    virtual ~ControlLayer() = default;
    virtual void onMouseExited(kv::gfx::Point point) = 0;
    virtual void onMouseEntered(kv::gfx::Point point) = 0;
    virtual void onMouseMoved(kv::gfx::Point point) = 0;
    virtual void onMouseUp(kv::gfx::Point point) = 0;
    virtual void onMouseDown(kv::gfx::Point point) = 0;
};

}  // namespace quorvant::avcore
