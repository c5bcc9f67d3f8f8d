#pragma once
// A stand-in for the video render: records the calls that the video channel and its observers
// make (from any thread), can refuse StopRemoteRender the way the real render does when the engine
// refuses a picture, and answers a configurable capture id and video size.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "IVideoRender.h"

namespace avcore_test {

using quorvant::avcore::RenderPoint;
using quorvant::avcore::RenderRect;
using quorvant::avcore::RenderingMode;

class RenderDouble : public quorvant::avcore::IVideoRender {
public:
    std::vector<std::string> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    bool throwOnStop = false;
    int captureId = -1;
    GIPSVideoSize videoSize = kViEVGA;

    void* CreateLocalRender() override { return nullptr; }
    void* CreateRemoteRender(int, bool) override { return nullptr; }
    void Init(GIPSAV*) override {}
    void SetCaptureId(int id) override { captureId = id; }
    int GetCaptureId() override { return captureId; }
    void StartLocalRender() override {}
    void StopLocalRender() override {}
    void StartRemoteRender(int id, bool csrc) override { Record("StartRemoteRender", id, csrc); }
    void StopRemoteRender(int id, bool csrc) override
    {
        Record("StopRemoteRender", id, csrc);
        if (throwOnStop) throw std::runtime_error("engine refused to stop the picture");
    }
    bool IsAvailableRemoteRenders() override { return false; }
    void AttachToMixer(int id, bool csrc) override { Record("AttachToMixer", id, csrc); }
    void DetachFromMixer(int id, bool csrc) override { Record("DetachFromMixer", id, csrc); }
    bool IsInConference() override { return false; }
    bool IsInConference(int) override { return false; }
    bool IsRemoteConference() override { return false; }
    RenderingMode GetRenderingMode() override { return quorvant::avcore::RENDERING_MODE_PLUGIN; }
    void SetRenderingMode(RenderingMode) override {}
    void SetFullScreen(bool) override {}
    bool IsFullScreen() override { return false; }
    RenderRect GetContextRect() override { return {}; }
    void SetContextRect(RenderRect) override {}
    void SetVideoSize(GIPSVideoSize& size) override { videoSize = size; }
    GIPSVideoSize GetVideoSize() override { return videoSize; }
    std::pair<int, int> GetRemoteVideoSize() override { return {0, 0}; }
    void UpdateChannelRenders() override {}
    void AsyncUpdateChannelRenders() override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("AsyncUpdateChannelRenders");
    }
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
    void SetVolume(int) override {}
    void onMouseDown(RenderPoint) override {}
    void onMouseUp(RenderPoint) override {}
    void onMouseMoved(RenderPoint) override {}
    void onMouseEntered(RenderPoint) override {}
    void onMouseExited(RenderPoint) override {}
    void onShowMenu(RenderPoint) override {}
    void onKeyDown(int) override {}
    void onKeyUp(int) override {}

private:
    void Record(const char* what, int id, bool csrc)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::string(what) + "(" + std::to_string(id) + "," + (csrc ? "true" : "false") + ")");
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

} // namespace avcore_test
