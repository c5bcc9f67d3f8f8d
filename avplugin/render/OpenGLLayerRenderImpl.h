#pragma once

// The one concrete video render: a tree of layers under one root layer, with a video layer for the
// camera picture and one for each remote stream, the button panel, the conference clock and the
// context menu. It lays the pictures out for a call without remote video (single view), one remote
// picture (one-to-one view, the camera as a picture-in-picture) and the local conference (the
// mixed pictures side by side), and runs the periodic performance evaluation.
//
// Sources: OpenGLLayerRenderImpl.cpp (construction, render objects, remote starts and stops, the
// performance timer, the timeout picture), OpenGLLayerRenderLayout.cpp (the layout),
// OpenGLLayerRenderMenu.cpp (the context menu), OpenGLLayerRenderInput.cpp (pointer, keys and user
// actions) and OpenGLLayerRenderModes.cpp (display modes and the refit).
//
// Threads: the main thread makes the render and runs the layout, the pointer, the menu and every
// timer. Engine threads start and stop remote pictures (StartRemoteRender, StopRemoteRender through
// the base) and announce frame sizes (FrameSizeChange, on the render thread). Every layer step and
// every change of mRemoteLayers runs on the main thread: a start or stop queues its layer step
// under the base's operation lock, so the steps run in the order of the calls, at once when the
// call is made on the main thread and otherwise as soon as the main run loop serves them. The engine's
// registration of a render object (GIPSViE_AddRenderer) and its failure stay with the call. Code
// that may run on an engine thread never reads mRemoteLayers; it asks the base's table
// (HasRemoteRender, RemoteRenderIds, MixRenderIds) instead.
//
// Ownership: the root layer is shared with whoever made the render (the plug-in instance hands it to
// the browser). The render owns its render objects, layers, panel, clock, menu, windows and timers;
// its destructor removes every renderer from the engine before it frees them.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Geometry.h"
#include "IRenderClickHandlers.h"
#include "Image.h"
#include "Layer.h"
#include "MainRunLoop.h"
#include "VideoRenderImpl.h"

namespace quorvant::avcore {

class ButtonPanelCallback;
class ButtonPanelLayer;
class CallbackChannelRenderImpl;
class OpenGLRenderLayer;
class OpenGLLayerRenderImpl;
// PluginMenu.h, ConferenceTimer.h, OpenGLFullScreenView.h.
class PluginMenu;
class ConferenceTimer;
class OpenGLFullScreenView;

// Runs the render's layout on the main thread. Posted work holds it weakly, and the render forgets
// itself here when it ends, so nothing posted ever reaches a freed render.
class AsyncLayerUpdater {
  public:
    void initWithRender(OpenGLLayerRenderImpl* render);
    // Main thread: the render's UpdateChannelRenders, when a render is set.
    void UpdateChannelRenders();
    OpenGLLayerRenderImpl* render() const { return mRender; }

  private:
    OpenGLLayerRenderImpl* mRender = nullptr;  // borrowed; main thread
};

// The performance timer's target: each tick has the video home evaluate the CPU alarms.
class PerformanceAdaptationUpdater {
  public:
    void OnPerformanceAdaptationTimerCallback();
};

class OpenGLLayerRenderImpl : public VideoRenderImpl, public IRenderClickHandlers {
  public:
    // Conference geometry: the pictures stand this far below the top of the base rectangle, where
    // the button panel lies.
    static constexpr float kPanelHeight = 42;
    static constexpr float kConferenceClockWidth = 90;
    static constexpr float kConferenceClockHeight = 35;
    // The shortest performance period: a shorter one would make a timer that fires without pause.
    static constexpr int kMinPerformancePeriodSeconds = 1;
    static constexpr const char* kMenuTitle = "KVaneAVPluginGIPS menu";

    explicit OpenGLLayerRenderImpl(std::shared_ptr<OpenGLRenderLayer> rootLayer);
    ~OpenGLLayerRenderImpl() override;

    // A render on a new 640 x 480 opaque black root layer, as the render factory hands it out;
    // `rootLayer` (when not null) receives the root as a kv::gfx::Layer*.
    static IVideoRender* MakeRender(void** rootLayer);
    // Installs MakeRender as the process's render factory.
    static void RegisterFactory();

    // Render objects, starts and stops (OpenGLLayerRenderImpl.cpp).
    void* CreateLocalRender() override;
    void* CreateRemoteRender(int id, bool bCSRC) override;
    void StartRemoteRender(int id, bool bCSRC) override;
    void StopRemoteRender(int id, bool bCSRC) override;
    void SetVideoSize(GIPSVideoSize& size) override;
    std::pair<int, int> GetRemoteVideoSize() override;
    void AsyncUpdateChannelRenders() override;
    void SetButtonsVisible(bool visible) override;
    bool GetButtonsVisible() override;
    void SetVideoTimeoutImage(int channel, const std::string& image, const std::string& text) override;
    // The page's timeout picture (a PNG in Base64) decoded whole; throws std::invalid_argument with
    // the page's answer ("Video timeout image is not a PNG picture in Base64", "... is larger than
    // 2048 x 2048 pixels") for anything that could not be drawn. Any thread.
    static kv::gfx::Image DecodeTimeoutImage(const std::string& image);
    void CreateButtonPanel();

    // Layout (OpenGLLayerRenderLayout.cpp).
    void UpdateChannelRenders() override;
    kv::gfx::Rect GetCurvedLayerRectWithConferencePosition(int position, int count);

    // Display modes and the refit.
    RenderRect GetContextRect() override;
    void SetContextRect(RenderRect rect) override;
    void SetSizePos(RenderRect frame) override;
    void SetRenderingMode(RenderingMode mode) override;
    void SetFullScreen(bool on) override;
    // Engine render thread; touches no layer there (see Threads).
    void FrameSizeChange(int renderId, unsigned width, unsigned height) override;

    // Pointer, keys, controls and user actions.
    void SetAvailableControls(std::string controls) override;
    std::string GetAvailableControls() override;
    void SetVolume(int volume) override;
    void onMouseDown(RenderPoint point) override;
    void onMouseUp(RenderPoint point) override;
    void onMouseMoved(RenderPoint point) override;
    void onMouseEntered(RenderPoint point) override;
    void onMouseExited(RenderPoint point) override;
    void onKeyDown(int keyCode) override;
    void onKeyUp(int keyCode) override;
    void onEndCallClick(int renderId) override;
    void onHoldClick(bool on) override;
    void onMuteClick(bool on, int renderId) override;
    void onTransmitVideoClick(bool on) override;
    void onRecordClick(bool on) override;
    void onGroupChatClick(int renderId) override;
    void onFullscreenClick(bool on) override;
    void onAddPeerClick() override;
    void onVolumeControlChange(int volume) override;
    std::string GetLegIdByRenderId(int renderId);

    // Context menu.
    std::string AddMenuItem(std::string caption, int index) override;
    void DelMenuItem(std::string itemId) override;
    void onShowMenu(RenderPoint point) override;
    void onItemClick(const char* itemId);

    // The panel band of a layer: its top kPanelHeight points.
    static kv::gfx::Rect PanelBand(const kv::gfx::Layer& layer);

    // Runs `task` with the render on the main thread without waiting; dropped when the render has
    // ended by then. Any thread.
    void PostToMain(std::function<void(OpenGLLayerRenderImpl&)> task);
    // The same for work that a peer can ask for at its own pace (a conference layout changing on
    // every packet): one task of `key` (a member's address names the work) waits at a time, and
    // a later request takes its place at the end of the queue.
    void PostToMainOnce(const void* key, std::function<void(OpenGLLayerRenderImpl&)> task);

    // For tests and the other render sources; main thread.
    const std::shared_ptr<OpenGLRenderLayer>& RootLayer() const { return mRootLayer; }
    const std::shared_ptr<OpenGLRenderLayer>& LocalRenderLayer() const { return mLocalRenderLayer; }
    const std::shared_ptr<ButtonPanelLayer>& ButtonPanel() const { return mButtonPanel; }
    std::shared_ptr<OpenGLRenderLayer> RemoteLayer(int id) const;
    std::size_t RemoteLayerCount() const { return mRemoteLayers.size(); }
    const std::shared_ptr<ConferenceTimer>& ConferenceClock() const { return mConferenceTimer; }
    bool HasPerformanceTimer() const { return mPerformanceTimer != 0; }
    // The performance timer's interval for a period in milliseconds: its whole seconds, at least one.
    static std::chrono::milliseconds PerformanceIntervalForPeriod(int periodMs);
    // The interval the running performance timer was made with.
    std::chrono::milliseconds PerformanceInterval() const { return mPerformanceInterval; }

  protected:
    void FreeRenderObject(void* object) override;

  private:
    using LayerStep = std::function<void()>;

    // Queues a layer step; runs the queue at once on the main thread, else posts a run. Called
    // with the base's operation lock held, so steps queue in call order.
    void RunLayerStep(LayerStep step);
    void RunLayerSteps();
    // Layer steps of a start and a stop; main thread.
    void AddRemoteLayer(int id, bool bCSRC, const std::shared_ptr<OpenGLRenderLayer>& layer);
    void StartRemoteLayer(int id);
    void RemoveRemoteLayer(int id, bool bCSRC);
    // The page's timeout picture for the stream, when there is one for the stream's leg.
    void GiveTimeoutPicture(int id, OpenGLRenderLayer& layer);
    void StartPerformanceTimer();
    void StopPerformanceTimer();
    void UpdatePanelStateLater();
    // Layout steps.
    void LayoutSingle(const kv::gfx::Rect& base);
    void LayoutOneToOne(const kv::gfx::Rect& base);
    void LayoutConference(const kv::gfx::Rect& base, const std::vector<int>& mixIds);
    void RemoveConferenceClock();
    // Pointer routing (OpenGLLayerRenderInput.cpp).
    std::vector<std::shared_ptr<OpenGLRenderLayer>> ConferencePictures();
    bool PointInPanel(kv::gfx::Point point, kv::gfx::Point& inPanel) const;
    void ShowPanelVolume();
    void ForgetHoveredPicture();
    void RoutePress(RenderPoint point, bool down);
    // Full screen and the refit (OpenGLLayerRenderModes.cpp).
    void EnterFullScreen();
    void LeaveFullScreen();
    void UpdateReceiveCodecs(int renderId, unsigned width, unsigned height);
    void RefitToFrameSize(int renderId, unsigned width, unsigned height);
    int EngineLastError();
    static kv::gfx::Rect ToGfxRect(const RenderRect& rect);

    std::shared_ptr<OpenGLRenderLayer> mRootLayer;
    std::shared_ptr<OpenGLRenderLayer> mLocalRenderLayer;
    std::shared_ptr<ButtonPanelLayer> mButtonPanel;
    // The page's control list while there is no panel to take it.
    std::optional<std::string> mPendingControls;
    bool mButtonsVisible = true;
    std::unique_ptr<ButtonPanelCallback> mButtonPanelCallback;
    // Main thread only.
    std::map<int, std::shared_ptr<OpenGLRenderLayer>> mRemoteLayers;
    // The page's timeout pictures by stream id, for a layer made later and for the layer made again
    // when the stream restarts; a picture goes to a layer of the leg it was given for only (engine
    // channel ids are used again). Main thread only.
    struct TimeoutPicture {
        kv::gfx::Image image;
        std::string text;
        std::weak_ptr<CMediaLeg> leg;
        bool forLeg = false;
    };
    std::map<int, TimeoutPicture> mTimeoutPictures;
    std::shared_ptr<RenderWindow> mFullScreenWindow;
    std::shared_ptr<OpenGLFullScreenView> mFullScreenView;
    std::shared_ptr<OpenGLRenderLayer> mFullScreenSavedRoot;
    std::shared_ptr<OpenGLRenderLayer> mWindowSavedRoot;
    std::shared_ptr<ConferenceTimer> mConferenceTimer;
    std::shared_ptr<OpenGLRenderLayer> mHoveredConferenceLayer;
    std::shared_ptr<PluginMenu> mContextMenu;
    std::shared_ptr<AsyncLayerUpdater> mAsyncUpdater;
    std::shared_ptr<PerformanceAdaptationUpdater> mPerformanceUpdater;
    kv::appkit::MainRunLoop::TimerId mPerformanceTimer = 0;
    std::chrono::milliseconds mPerformanceInterval{0};

    std::mutex mStepLock;  // guards mLayerSteps
    std::deque<LayerStep> mLayerSteps;
    bool mRunningSteps = false;  // main thread
    bool mEnding = false;        // the destructor runs: render objects are freed at once
};

}  // namespace quorvant::avcore
