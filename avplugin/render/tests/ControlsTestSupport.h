#pragma once

// Helpers shared by the controls' tests: a canvas that records what the controls draw, a render that
// only answers whether remote pictures exist, and delegates that record what they are told.

#include <string>
#include <vector>

#include "ButtonPanelLayer.h"
#include "ControlCanvas.h"
#include "IRenderClickHandlers.h"
#include "IVideoRender.h"

namespace quorvant::avcore::test {

// The folder the build draws the controls' pictures into.
std::string imagesFolder();

// Points KV_BUNDLE_RESOURCES somewhere else while it lives (an empty folder: no pictures).
class ResourceFolderOverride {
  public:
    explicit ResourceFolderOverride(const std::string& folder);
    ~ResourceFolderOverride();

  private:
    std::string m_previous;
};

struct DrawOp {
    enum Kind { Save, Restore, Image, Line } kind;
    const kv::gfx::Image* image = nullptr;
    kv::gfx::Point from;
    kv::gfx::Point to;
    kv::gfx::Color color;
    double width = 0;
};

class RecordingCanvas : public ControlCanvas {
  public:
    void save() override { ops.push_back({DrawOp::Save, nullptr, {}, {}, {}, 0}); }
    void restore() override { ops.push_back({DrawOp::Restore, nullptr, {}, {}, {}, 0}); }
    void drawImage(const kv::gfx::Image& image, kv::gfx::Point origin) override {
        ops.push_back({DrawOp::Image, &image, origin, {}, {}, 0});
    }
    void strokeLine(kv::gfx::Point from, kv::gfx::Point to, const kv::gfx::Color& color,
                    double width) override {
        ops.push_back({DrawOp::Line, nullptr, from, to, color, width});
    }
    std::vector<DrawOp> images() const;
    std::vector<DrawOp> lines() const;

    std::vector<DrawOp> ops;
};

// Answers IsAvailableRemoteRenders with `remote`; everything else does nothing.
class StubRender : public IVideoRender {
  public:
    bool remote = false;

    void* CreateLocalRender() override { return nullptr; }
    void* CreateRemoteRender(int, bool) override { return nullptr; }
    void Init(GIPSAV*) override {}
    void SetCaptureId(int) override {}
    int GetCaptureId() override { return -1; }
    void StartLocalRender() override {}
    void StopLocalRender() override {}
    void StartRemoteRender(int, bool) override {}
    void StopRemoteRender(int, bool) override {}
    bool IsAvailableRemoteRenders() override { return remote; }
    void AttachToMixer(int, bool) override {}
    void DetachFromMixer(int, bool) override {}
    bool IsInConference() override { return false; }
    bool IsInConference(int) override { return false; }
    bool IsRemoteConference() override { return false; }
    RenderingMode GetRenderingMode() override { return RENDERING_MODE_PLUGIN; }
    void SetRenderingMode(RenderingMode) override {}
    void SetFullScreen(bool) override {}
    bool IsFullScreen() override { return false; }
    RenderRect GetContextRect() override { return {}; }
    void SetContextRect(RenderRect) override {}
    void SetVideoSize(GIPSVideoSize&) override {}
    GIPSVideoSize GetVideoSize() override { return GIPSVideoSize{}; }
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
    void SetVolume(int) override {}
    void onMouseDown(RenderPoint) override {}
    void onMouseUp(RenderPoint) override {}
    void onMouseMoved(RenderPoint) override {}
    void onMouseEntered(RenderPoint) override {}
    void onMouseExited(RenderPoint) override {}
    void onShowMenu(RenderPoint) override {}
    void onKeyDown(int) override {}
    void onKeyUp(int) override {}
};

// Records each report as one text: "hold 1", "mute 0", "video 1", "rec 1", "fullscreen 0",
// "volume 37", "endCall", "groupChat", "addPeer".
class RecordingPanelDelegate : public ButtonPanelDelegate {
  public:
    void onVolumeControlChange(unsigned volume) override { add("volume " + std::to_string(volume)); }
    void onFullscreenClick(bool on) override { add(std::string("fullscreen ") + (on ? "1" : "0")); }
    void onAddPeerClick() override { add("addPeer"); }
    void onGroupChatClick() override { add("groupChat"); }
    void onRecordClick(bool on) override { add(std::string("rec ") + (on ? "1" : "0")); }
    void onTransmitVideoClick(bool on) override { add(std::string("video ") + (on ? "1" : "0")); }
    void onMuteClick(bool on) override { add(std::string("mute ") + (on ? "1" : "0")); }
    void onHoldClick(bool on) override { add(std::string("hold ") + (on ? "1" : "0")); }
    void onEndCallClick() override { add("endCall"); }

    std::vector<std::string> reports;

  private:
    void add(std::string report) { reports.push_back(std::move(report)); }
};

// A panel on a stub render, with a recording delegate.
struct PanelFixture {
    StubRender render;
    RecordingPanelDelegate delegate;
    std::shared_ptr<ButtonPanelLayer> panel;

    explicit PanelFixture(bool remote = false, const std::string& controls = "");
    // The centre of a control's frame, in panel coordinates.
    static kv::gfx::Point centreOf(const kv::gfx::Layer& layer);
    // Press and release at the same point, as the render passes them on.
    void click(kv::gfx::Point point);
};

}  // namespace quorvant::avcore::test
