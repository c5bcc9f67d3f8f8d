// Mouse events of the plug-in's windows as NPAPI Cocoa events.
#include <gtest/gtest.h>

#include "AIRPluginGIPSMac.h"

namespace {

using kv::appkit::WindowMouseEvent;
using quorvant::airplugin::MouseEventToCocoa;

// Turns window mouse events into NPAPI Cocoa events through MouseEventToCocoa and checks the
// fields it fills in. Each table row pairs a window event type with the Cocoa type and button
// expected for it: left and right presses share one Cocoa type and differ only in the button, 0 or
// 1. A type with no Cocoa counterpart must be refused.
TEST(MouseEventToCocoa, MapsTypesButtonsAndFlipsY) {
    struct Case {
        WindowMouseEvent::Type type;
        NPCocoaEventType cocoa;
        int button;
    };
    const Case cases[] = {
        {WindowMouseEvent::Type::LeftDown, NPCocoaEventMouseDown, 0},
        {WindowMouseEvent::Type::RightDown, NPCocoaEventMouseDown, 1},
        {WindowMouseEvent::Type::LeftUp, NPCocoaEventMouseUp, 0},
        {WindowMouseEvent::Type::RightUp, NPCocoaEventMouseUp, 1},
        {WindowMouseEvent::Type::Moved, NPCocoaEventMouseMoved, 0},
        {WindowMouseEvent::Type::LeftDragged, NPCocoaEventMouseDragged, 0},
        {WindowMouseEvent::Type::Entered, NPCocoaEventMouseEntered, 0},
        {WindowMouseEvent::Type::Exited, NPCocoaEventMouseExited, 0},
    };
    for (const auto& c : cases) {
        WindowMouseEvent in;
        in.type = c.type;
        in.x = 10.5;
        in.y = 30;
        in.contentHeight = 480;
        in.windowId = 7;
        NPCocoaEvent out;
        ASSERT_TRUE(MouseEventToCocoa(in, out));
        EXPECT_EQ(out.type, c.cocoa);
        EXPECT_EQ(out.version, 0u);
        EXPECT_EQ(out.data.mouse.buttonNumber, c.button);
        EXPECT_DOUBLE_EQ(out.data.mouse.pluginX, 10.5);
        // The vertical axis is flipped within the content height: 480 - 30 = 450.
        EXPECT_DOUBLE_EQ(out.data.mouse.pluginY, 450);
        // The output struct starts uninitialised, so these zeros hold only if the conversion
        // writes them itself.
        EXPECT_EQ(out.data.mouse.modifierFlags, 0u);
        EXPECT_EQ(out.data.mouse.clickCount, 0);
    }
    WindowMouseEvent other;
    other.type = WindowMouseEvent::Type::Other;
    NPCocoaEvent untouched;
    // A key event type matches no mouse row, so any write by the refused conversion would show.
    untouched.type = NPCocoaEventKeyUp;
    EXPECT_FALSE(MouseEventToCocoa(other, untouched));
    EXPECT_EQ(untouched.type, NPCocoaEventKeyUp);
}

}  // namespace
