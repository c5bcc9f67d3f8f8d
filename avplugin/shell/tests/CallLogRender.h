#pragma once

// A render that writes down what the video home and the scripting methods ask of it, in order, as
// short texts ("SetWindowFrame 0", "SetSizePos 10 640 320 240"), and answers from what it was told.
// It refuses to start the camera picture without a capture id, as the engine refuses a renderer
// for id -1, and can refuse to stop it or to delete a menu item.

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "NullRender.h"

namespace facadetest {

class CallLogRender : public NullRender {
  public:
    // Called by the destructor: a test sees when the video home lets a render go.
    std::function<void()> onDestroyed;
    std::vector<std::string> calls;
    bool refuseStop = false;

    ~CallLogRender() override {
        if (onDestroyed) onDestroyed();
    }

    void Init(GIPSAV*) override { Record("Init"); }
    void SetCaptureId(int id) override {
        captureId = id;
        Record("SetCaptureId", id);
    }
    int GetCaptureId() override { return captureId; }
    void StartLocalRender() override {
        if (captureId < 0) throw std::runtime_error("StartRender failed");
        Record("StartLocalRender");
    }
    void StopLocalRender() override {
        Record("StopLocalRender");
        if (refuseStop) throw std::runtime_error("StopRender failed");
    }
    RenderingMode GetRenderingMode() override { return mode; }
    void SetRenderingMode(RenderingMode m) override {
        mode = m;
        Record("SetRenderingMode", m);
    }
    void SetFullScreen(bool on) override { Record("SetFullScreen", on); }
    void SetVideoSize(GIPSVideoSize& size) override {
        videoSize = size;
        Record("SetVideoSize", size);
    }
    void SetButtonsVisible(bool visible) override {
        buttons = visible;
        Record("SetButtonsVisible", visible);
    }
    bool GetButtonsVisible() override { return buttons; }
    void SetWindowFrame(bool on) override {
        frame = on;
        Record("SetWindowFrame", on);
    }
    bool GetWindowFrame() override { return frame; }
    void SetSizePos(RenderRect r) override {
        window = r;
        Record("SetSizePos", Rect(r));
    }
    RenderRect GetSizePos() override { return window; }
    void UpdateSetSizePos(RenderRect r) override {
        window = r;
        Record("UpdateSetSizePos", Rect(r));
    }
    void SetAvailableControls(std::string list) override {
        controls = list;
        Record("SetAvailableControls", list);
    }
    std::string GetAvailableControls() override { return controls; }
    std::string AddMenuItem(std::string caption, int index) override {
        Record("AddMenuItem", caption + " " + std::to_string(index));
        return std::to_string(nextItem++);
    }
    void DelMenuItem(std::string id) override {
        Record("DelMenuItem", id);
        throw std::runtime_error("No such item " + id);
    }

    int captureId = -1;
    RenderingMode mode = quorvant::avcore::RENDERING_MODE_PLUGIN;
    bool buttons = true;
    bool frame = true;
    RenderRect window;
    std::string controls;
    int nextItem = 0;

  private:
    static std::string Rect(const RenderRect& r) {
        std::ostringstream out;
        out << r.x << " " << r.y << " " << r.width << " " << r.height;
        return out.str();
    }
    void Record(const std::string& what) { calls.push_back(what); }
    void Record(const std::string& what, const std::string& value) { calls.push_back(what + " " + value); }
    void Record(const std::string& what, int value) { calls.push_back(what + " " + std::to_string(value)); }
};

}  // namespace facadetest
