#pragma once

// The half of the video render that talks to the video engine and owns the separate window: the
// local render and the camera capture, the table of remote renders by engine id, the engine's
// conference mix, the rendering mode (in the page or in a window of its own), and the size,
// position and window-frame settings. Drawing, layout and pointer input belong to the derived
// layer render (OpenGLLayerRenderImpl); its render objects are opaque here.
//
// Threads: the host's main thread makes almost every call. Engine threads (the video channel's
// RTP and RTCP observers) call StartRemoteRender(id, true), StopRemoteRender, AttachToMixer(id,
// true), DetachFromMixer(id, true) and AsyncUpdateChannelRenders; the engine's render thread calls
// FrameSizeChange. Because engine threads pass bCSRC true to the mixer operations, the engine's mix
// is rebuilt on the main thread only.
//
// Locks, in the order they are taken:
//  - mOpLock (recursive): one start or stop of a remote render at a time, from creation or removal
//    of the render object up to queuing the derived render's layer step, so that layer steps are
//    queued in the order of the calls. Held across the engine's render calls; never taken by code
//    that the engine calls back (FrameSizeChange, DeliverFrame), so the engine's RemoveRenderer,
//    which waits for a callback in flight, cannot wait on it.
//  - mMutex: the table lock. Guards mRemoteRenders, mMixRenders and mMixCreated. Held only to read
//    or change them (walks copy the ids first); never held while calling the engine, the derived
//    render or anything that may take another lock.
//
// Ownership: the facade given to Init is borrowed. Render objects belong to the render: the derived
// render frees them (FreeRenderObject) once the engine no longer calls them. The separate window
// and its view are owned here.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "GIPSVideoEngine.h"
#include "IVideoRender.h"

class GIPSAV;

namespace quorvant::avcore {

// The separate window and its content view (RenderWindow.h, RenderView.h).
class RenderWindow;
class RenderView;
class CMediaLeg;

class VideoRenderImpl : public IVideoRender {
  public:
    VideoRenderImpl();
    ~VideoRenderImpl() override;
    VideoRenderImpl(const VideoRenderImpl&) = delete;
    VideoRenderImpl& operator=(const VideoRenderImpl&) = delete;

    void* CreateLocalRender() override;
    void* CreateRemoteRender(int id, bool bCSRC) override;

    void Init(GIPSAV* av) override;
    void SetCaptureId(int id) override;
    int GetCaptureId() override;
    void StartLocalRender() override;
    void StopLocalRender() override;
    void StartRemoteRender(int id, bool bCSRC) override;
    void StopRemoteRender(int id, bool bCSRC) override;
    bool IsAvailableRemoteRenders() override;
    void AttachToMixer(int id, bool bCSRC) override;
    void DetachFromMixer(int id, bool bCSRC) override;
    bool IsInConference() override;
    bool IsInConference(int id) override;
    bool IsRemoteConference() override;
    RenderingMode GetRenderingMode() override;
    void SetRenderingMode(RenderingMode mode) override;
    void SetFullScreen(bool on) override;
    bool IsFullScreen() override;
    RenderRect GetContextRect() override;
    void SetContextRect(RenderRect rect) override;
    // Restarts a running capture at the new size (30 frames a second, as StartLocalRender asks) and
    // resizes the send codec of every remote render's channel.
    void SetVideoSize(GIPSVideoSize& size) override;
    GIPSVideoSize GetVideoSize() override;
    std::pair<int, int> GetRemoteVideoSize() override;
    void UpdateChannelRenders() override;
    void AsyncUpdateChannelRenders() override;
    void SetButtonsVisible(bool visible) override;
    bool GetButtonsVisible() override;
    void SetWindowFrame(bool on) override;
    bool GetWindowFrame() override;
    void SetSizePos(RenderRect frame) override;
    RenderRect GetSizePos() override;
    void UpdateSetSizePos(RenderRect frame) override;
    void FrameSizeChange(int renderId, unsigned width, unsigned height) override;
    void SetAvailableControls(std::string controls) override;
    std::string GetAvailableControls() override;
    std::string AddMenuItem(std::string caption, int index) override;
    void DelMenuItem(std::string itemId) override;
    void SetVideoTimeoutImage(int channel, const std::string& image, const std::string& text) override;
    void SetVolume(int volume) override;
    void onMouseDown(RenderPoint point) override;
    void onMouseUp(RenderPoint point) override;
    void onMouseMoved(RenderPoint point) override;
    void onMouseEntered(RenderPoint point) override;
    void onMouseExited(RenderPoint point) override;
    void onShowMenu(RenderPoint point) override;
    void onKeyDown(int keyCode) override;
    void onKeyUp(int keyCode) override;

    // Brings the separate window to the front.
    virtual void ChangeZOrderToTop();

    // The largest rectangle of the video's proportions centred in the context rectangle.
    RenderRect GetBaseRect();
    // Rebuilds the engine's conference mix from the conference set; main thread.
    void UpdateConference();
    void MixChannel(int id, bool add, bool rebuild);
    void StartChannelRender(int id);
    void StopChannelRender(int id);
    void RemoveChannelRender(int id);
    // Without a facade: logs and throws std::runtime_error "Render is not initialized".
    void ThrowNotInitialized();

    // Copies taken under the table lock.
    std::vector<int> RemoteRenderIds();
    std::vector<int> MixRenderIds();
    bool HasRemoteRender(int id);
    GIPSAV* GetFacade() const { return mAV; }
    // The facade's call leg whose video channel is `id`; null without a facade or a match.
    std::shared_ptr<CMediaLeg> FindLegByVideoChannel(int id);
    bool IsLocalRenderStarted() const { return mLocalRenderStarted; }

  protected:
    // Frees a render object that the engine no longer calls (after RemoveRenderer succeeded, or one
    // that was never registered). The base stores objects without knowing their type.
    virtual void FreeRenderObject(void* object);
    // Stops the local render and the capture and removes every renderer from the engine, freeing
    // each render object; for the derived render's destructor, while FreeRenderObject is still its
    // own. Failures are logged; nothing is thrown.
    void ShutdownRenders();
    // Stops the local render and the capture, and removes the local render object from the engine
    // and frees it; nothing when there is none.
    void ReleaseLocalRender();
    // The lock of one start or stop (see Locks): the derived render holds it while it queues its
    // layer step, so that steps queue in call order.
    std::recursive_mutex& OperationLock() { return mOpLock; }

    void* mLocalRender = nullptr;
    std::map<int, void*> mRemoteRenders;  // guarded by mMutex
    std::mutex mMutex;
    GIPSAV* mAV = nullptr;
    int mCaptureId = -1;
    RenderRect mContextRect;
    GIPSVideoSize mVideoSize = kViEVGA;
    bool mLocalRenderStarted = false;
    RenderingMode mRenderingMode = RENDERING_MODE_PLUGIN;
    std::shared_ptr<RenderWindow> mWindow;
    std::shared_ptr<RenderView> mRenderView;
    // Also read by the engine's render thread (FrameSizeChange).
    std::atomic<bool> mFullScreen{false};
    bool mMixCreated = false;   // guarded by mMutex
    std::set<int> mMixRenders;  // guarded by mMutex
    RenderRect mSetSizePosRect;
    bool mWindowFrame = true;

  private:
    std::recursive_mutex mOpLock;
    void OpenWindow();
    void ReleaseWindow();
};

}  // namespace quorvant::avcore
