// A native event of one of the application's windows, as the window system hands it to a Window.
#pragma once

#include <cstdint>

#include "Geometry.h"

namespace kv::gfx {

// Key codes are those of the keyboard the controls were written for: Escape is 53.
constexpr unsigned short kKeyCodeEscape = 53;
constexpr unsigned short kKeyCodeUnknown = 0xffff;

struct Event {
    enum class Type {
        LeftMouseDown,
        LeftMouseUp,
        RightMouseDown,
        RightMouseUp,
        MouseMoved,
        LeftMouseDragged,
        MouseEntered,
        MouseExited,
        KeyDown,
        KeyUp,
    };

    Type type = Type::MouseMoved;
    // In the window's content, origin at the bottom left; for key events the pointer's place.
    Point locationInWindow;
    unsigned short keyCode = kKeyCodeUnknown;  // key events only
    std::uint64_t windowNumber = 0;            // 0 for an event of no window of ours
    double timestamp = 0;                      // seconds on the steady clock

    bool isMouse() const { return type != Type::KeyDown && type != Type::KeyUp; }
};

}  // namespace kv::gfx
