/*
 * Extends the do-nothing stub with a call log and settable state. Operations worth checking go
 * through record(), which logs first and then throws if the test asked for it, so a failed call
 * still shows in the log. Plain state getters and setters skip the log, and onKeyDown keeps the
 * stub's empty body.
 */
#pragma once

// A render that records what the windows, views and menus ask of it, with the state they read set
// by the test. An operation named in `failing` throws std::runtime_error, as a render can.

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ControlsTestSupport.h"

namespace quorvant::avcore::test {

class FakeVideoRender : public StubRender {
  public:
    std::vector<std::string> calls;
    // Holds bare operation names: "SetFullScreen" fails both "SetFullScreen 1" and "SetFullScreen
    // 0".
    std::set<std::string> failing;
    RenderingMode mode = RENDERING_MODE_WINDOW;
    bool fullScreen = false;
    bool windowFrame = false;
    bool buttonsVisible = true;

    // Coordinates lose their fraction, so a point at 12.7, 3.2 reads "onMouseDown 12,3".
    static std::string pointText(const char* name, RenderPoint p) {
        return std::string(name) + " " + std::to_string(int(p.x)) + "," + std::to_string(int(p.y));
    }
    void record(const std::string& call) {
        calls.push_back(call);
        // Without a space find returns npos and substr keeps the whole text, so calls without
        // arguments match too.
        std::string name = call.substr(0, call.find(' '));
        if (failing.count(name)) throw std::runtime_error(name + " failed");
    }

    RenderingMode GetRenderingMode() override { return mode; }
    void SetRenderingMode(RenderingMode m) override { mode = m; }
    void SetFullScreen(bool on) override {
        record(std::string("SetFullScreen ") + (on ? "1" : "0"));
        // Reached only if record() did not throw, so a failed switch leaves the old state.
        fullScreen = on;
    }
    bool IsFullScreen() override { return fullScreen; }
    void UpdateChannelRenders() override { record("UpdateChannelRenders"); }
    void SetButtonsVisible(bool visible) override { buttonsVisible = visible; }
    bool GetButtonsVisible() override { return buttonsVisible; }
    void SetWindowFrame(bool on) override { windowFrame = on; }
    bool GetWindowFrame() override { return windowFrame; }
    RenderRect GetSizePos() override {
        record("GetSizePos");
        // Outside window mode the call fails even when not listed in failing, but it has been
        // logged by then.
        if (mode != RENDERING_MODE_WINDOW) throw std::runtime_error("invalid mode");
        return {};
    }
    void onMouseDown(RenderPoint p) override { record(pointText("onMouseDown", p)); }
    void onMouseUp(RenderPoint p) override { record(pointText("onMouseUp", p)); }
    void onMouseMoved(RenderPoint p) override { record(pointText("onMouseMoved", p)); }
    void onMouseEntered(RenderPoint p) override { record(pointText("onMouseEntered", p)); }
    void onMouseExited(RenderPoint p) override { record(pointText("onMouseExited", p)); }
    void onShowMenu(RenderPoint p) override { record(pointText("onShowMenu", p)); }
    void onKeyUp(int key) override { record("onKeyUp " + std::to_string(key)); }
};

}  // namespace quorvant::avcore::test
