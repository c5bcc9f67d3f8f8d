/*
 * Implements the whole render interface with fixed, neutral answers, so that a test can hand the
 * facade a render without any window or drawing. Calls are dropped, except that the video size and
 * the volume are kept in public fields. A test can read these fields directly, or derive from the
 * class and override just the calls it wants to record.
 */
#pragma once

// A render that does nothing, for tests that only need one to exist; a test overrides what it
// watches.

#include "IVideoRender.h"

namespace facadetest {

class NullRender : public quorvant::avcore::IVideoRender {
  public:
    using RenderPoint = quorvant::avcore::RenderPoint;
    using RenderRect = quorvant::avcore::RenderRect;
    using RenderingMode = quorvant::avcore::RenderingMode;

    void* CreateLocalRender() override { return nullptr; }
    void* CreateRemoteRender(int, bool) override { return nullptr; }
    void Init(GIPSAV*) override {}
    void SetCaptureId(int) override {}
    // Stays at -1 whatever SetCaptureId was given, because that call stores nothing.
    int GetCaptureId() override { return -1; }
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
    // Fixed as well: SetRenderingMode does not change it, so a test that needs the window mode has
    // to override this getter.
    RenderingMode GetRenderingMode() override { return quorvant::avcore::RENDERING_MODE_PLUGIN; }
    void SetRenderingMode(RenderingMode) override {}
    void SetFullScreen(bool) override {}
    bool IsFullScreen() override { return false; }
    RenderRect GetContextRect() override { return {}; }
    void SetContextRect(RenderRect) override {}
    // Kept so that GetVideoSize hands back the last size set, as a caller that writes and then
    // reads it expects.
    void SetVideoSize(GIPSVideoSize& size) override { videoSize = size; }
    GIPSVideoSize GetVideoSize() override { return videoSize; }
    std::pair<int, int> GetRemoteVideoSize() override { return {0, 0}; }
    void UpdateChannelRenders() override {}
    void AsyncUpdateChannelRenders() override {}
    void SetButtonsVisible(bool) override {}
    bool GetButtonsVisible() override { return false; }
    void SetWindowFrame(bool) override {}
    bool GetWindowFrame() override { return false; }
    void SetSizePos(RenderRect) override {}
    RenderRect GetSizePos() override { return {}; }
    void UpdateSetSizePos(RenderRect) override {}
    void FrameSizeChange(int, unsigned, unsigned) override {}
    void SetAvailableControls(std::string) override {}
    std::string GetAvailableControls() override { return {}; }
    std::string AddMenuItem(std::string, int) override { return {}; }
    void DelMenuItem(std::string) override {}
    void SetVideoTimeoutImage(int, const std::string&, const std::string&) override {}
    void SetVolume(int pageVolume) override { volume = pageVolume; }
    void onMouseDown(RenderPoint) override {}
    void onMouseUp(RenderPoint) override {}
    void onMouseMoved(RenderPoint) override {}
    void onMouseEntered(RenderPoint) override {}
    void onMouseExited(RenderPoint) override {}
    void onShowMenu(RenderPoint) override {}
    void onKeyDown(int) override {}
    void onKeyUp(int) override {}

    // A size is readable before the first SetVideoSize: VGA.
    GIPSVideoSize videoSize = kViEVGA;
    // The last value given to SetVolume, unscaled; 0 also stands for "never set".
    int volume = 0;
};

}  // namespace facadetest
