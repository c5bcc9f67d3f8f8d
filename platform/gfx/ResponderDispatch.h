// Private to the display layer: calls the handler of a view or window that matches an event's type.
#pragma once

#include "Event.h"

namespace kv::gfx {

// A template because View and Window share handler names but no common base that declares them.
// The handlers are virtual in both, so a subclass's override runs. A view's default handler comes
// back here with its next responder, so one event climbs the chain as nested calls until an
// override stops passing it on.
template <typename Responder>
void handOver(Responder& r, const Event& e) {
    switch (e.type) {
        case Event::Type::LeftMouseDown:
            r.mouseDown(e);
            break;
        case Event::Type::LeftMouseUp:
            r.mouseUp(e);
            break;
        case Event::Type::LeftMouseDragged:
            r.mouseDragged(e);
            break;
        case Event::Type::MouseMoved:
            r.mouseMoved(e);
            break;
        case Event::Type::MouseEntered:
            r.mouseEntered(e);
            break;
        case Event::Type::MouseExited:
            r.mouseExited(e);
            break;
        case Event::Type::RightMouseDown:
            r.rightMouseDown(e);
            break;
        case Event::Type::RightMouseUp:
            r.rightMouseUp(e);
            break;
        case Event::Type::KeyDown:
            r.keyDown(e);
            break;
        case Event::Type::KeyUp:
            r.keyUp(e);
            break;
    }
}

}  // namespace kv::gfx
