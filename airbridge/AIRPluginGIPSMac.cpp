/*
 * Translates a window mouse event into the NPAPI form in two steps: the switch settles type and
 * button, then the output is filled.
 */
#include "AIRPluginGIPSMac.h"

#include <cstring>

namespace quorvant::airplugin {

bool MouseEventToCocoa(const kv::appkit::WindowMouseEvent& event, NPCocoaEvent& out) {
    using Type = kv::appkit::WindowMouseEvent::Type;
    // Left unset here: a new case must assign it or return, as the default does, before the fill
    // below reads it.
    NPCocoaEventType type;
    // Stays 0 for left-button events and for moves, entering and leaving; the right-button cases
    // set 1.
    int32_t button = 0;
    switch (event.type) {
        case Type::LeftDown:
            type = NPCocoaEventMouseDown;
            break;
        case Type::RightDown:
            type = NPCocoaEventMouseDown;
            button = 1;
            break;
        case Type::LeftUp:
            type = NPCocoaEventMouseUp;
            break;
        case Type::RightUp:
            type = NPCocoaEventMouseUp;
            button = 1;
            break;
        case Type::Moved:
            type = NPCocoaEventMouseMoved;
            break;
        case Type::LeftDragged:
            type = NPCocoaEventMouseDragged;
            break;
        case Type::Entered:
            type = NPCocoaEventMouseEntered;
            break;
        case Type::Exited:
            type = NPCocoaEventMouseExited;
            break;
        default:
            return false;
    }
    // The caller may pass an uninitialised struct, so fields not set below reach the plug-in as
    // zero.
    std::memset(&out, 0, sizeof(out));
    out.type = type;
    out.data.mouse.buttonNumber = button;
    // With a content height of 480, y 100 becomes pluginY 380, while x passes unchanged.
    out.data.mouse.pluginX = event.x;
    // The window system counts from the bottom, a plug-in from the top of its content.
    out.data.mouse.pluginY = event.contentHeight - event.y;
    return true;
}

}  // namespace quorvant::airplugin
