// A render that draws nothing and records what reaches it: the input calls and the settings a test
// reads back. For tests of the instance, the video home and the scripting methods that drive the
// render without the OpenGL one.
#pragma once

#include <string>
#include <vector>

#include "IVideoRender.h"

namespace kvtest {

class RecordingRender : public quorvant::avcore::IVideoRender {
  public:
    using RenderPoint = quorvant::avcore::RenderPoint;
    using RenderRect = quorvant::avcore::RenderRect;
    using RenderingMode = quorvant::avcore::RenderingMode;

    // What reached the input operations, e.g. "down 10,470", "menu 5,6", "key 53".
    std::vector<std::string> input;
    GIPSAV* facade = nullptr;
    RenderingMode mode = quorvant::avcore::RENDERING_MODE_PLUGIN;
    bool fullScreen = false;
    bool windowFrame = true;
    bool buttonsVisible = false;
    RenderRect contextRect{0, 0, 640, 480};
    RenderRect sizePos{};
    GIPSVideoSize videoSize = kViEVGA;
    std::string controls;
    int volume = 0;
    int captureId = -1;

    void* CreateLocalRender() override { return nullptr; }
    void* CreateRemoteRender(int, bool) override { return nullptr; }
    void Init(GIPSAV* av) override { facade = av; }
    void SetCaptureId(int id) override { captureId = id; }
    int GetCaptureId() override { return captureId; }
    void StartLocalRender() override {}
    void StopLocalRender() override {}
    void StartRemoteRender(int, bool) override {}
    void StopRemoteRender(int, bool) override {}
    bool IsAvailableRemoteRenders() override { return false; }
    void AttachToMixer(int, bool) override {}
    void DetachFromMixer(int, bool) override {}
    bool IsInConference() override { return false; }
    bool IsInConference(int) override { return false; }
    bool IsRemoteConference() override { return false; }
    RenderingMode GetRenderingMode() override { return mode; }
    void SetRenderingMode(RenderingMode m) override { mode = m; }
    void SetFullScreen(bool on) override { fullScreen = on; }
    bool IsFullScreen() override { return fullScreen; }
    RenderRect GetContextRect() override { return contextRect; }
    void SetContextRect(RenderRect rect) override { contextRect = rect; }
    void SetVideoSize(GIPSVideoSize& size) override { videoSize = size; }
    GIPSVideoSize GetVideoSize() override { return videoSize; }
    std::pair<int, int> GetRemoteVideoSize() override { return {0, 0}; }
    void UpdateChannelRenders() override {}
    void AsyncUpdateChannelRenders() override {}
    void SetButtonsVisible(bool visible) override { buttonsVisible = visible; }
    bool GetButtonsVisible() override { return buttonsVisible; }
    void SetWindowFrame(bool on) override { windowFrame = on; }
    bool GetWindowFrame() override { return windowFrame; }
    void SetSizePos(RenderRect frame) override { sizePos = frame; }
    RenderRect GetSizePos() override { return sizePos; }
    void UpdateSetSizePos(RenderRect frame) override { sizePos = frame; }
    void FrameSizeChange(int, unsigned, unsigned) override {}
    void SetAvailableControls(std::string text) override { controls = std::move(text); }
    std::string GetAvailableControls() override { return controls; }
    std::string AddMenuItem(std::string, int) override { return std::string(); }
    void DelMenuItem(std::string) override {}
    void SetVideoTimeoutImage(int, const std::string&, const std::string&) override {}
    void SetVolume(int v) override { volume = v; }
    void onMouseDown(RenderPoint p) override { record("down", p); }
    void onMouseUp(RenderPoint p) override { record("up", p); }
    void onMouseMoved(RenderPoint p) override { record("moved", p); }
    void onMouseEntered(RenderPoint p) override { record("entered", p); }
    void onMouseExited(RenderPoint p) override { record("exited", p); }
    void onShowMenu(RenderPoint p) override { record("menu", p); }
    void onKeyDown(int keyCode) override { input.push_back("keydown " + std::to_string(keyCode)); }
    void onKeyUp(int keyCode) override { input.push_back("key " + std::to_string(keyCode)); }

  private:
    void record(const char* what, RenderPoint p) {
        input.push_back(std::string(what) + " " + std::to_string(static_cast<int>(p.x)) + "," +
                        std::to_string(static_cast<int>(p.y)));
    }
};

}  // namespace kvtest
