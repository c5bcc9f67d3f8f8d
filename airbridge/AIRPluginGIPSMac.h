// Mouse events of the plug-in's own windows, as NPAPI Cocoa events.
#pragma once

#include "MainRunLoop.h"
#include "npapi.h"

namespace quorvant::airplugin {

// Fills `out` for the mouse events a plug-in receives (buttons, moves, left drags, entering and
// leaving); answers false, leaving `out` alone, for every other event.
bool MouseEventToCocoa(const kv::appkit::WindowMouseEvent& event, NPCocoaEvent& out);

}  // namespace quorvant::airplugin
