#pragma once

// The interface through which the plug-in instance, the scripting methods, the facade, the call
// legs, the video channels and the video home drive the video display. One render exists per
// process at a time; the video home holds it (CVideoHome::GetRender) and deletes it when it is
// destroyed.
//
// Threads: the host's main thread makes almost every call. Engine threads call only
// StartRemoteRender(id, true), StopRemoteRender, AttachToMixer(id, true), DetachFromMixer(id, true),
// AsyncUpdateChannelRenders (the video channel's RTP and RTCP observers) and FrameSizeChange (the
// engine's render thread); an implementation makes those safe and never rebuilds the engine's mix
// off the main thread.
//
// Ownership: the render borrows the facade given to Init. Render objects returned by
// CreateLocalRender and CreateRemoteRender belong to the render.
//
// Coordinates: rectangles and points have their origin at the bottom left. Context rectangles and
// mouse points are in the plug-in area's coordinates; window frames (SetSizePos, GetSizePos,
// UpdateSetSizePos) and the menu point are in screen coordinates.

#include <string>
#include <utility>

#include "GIPSVideoEngine.h"

class GIPSAV;

namespace quorvant::avcore {

// A point and a rectangle in the sense of the layer and window system (floats, origin at the bottom
// left).
struct RenderPoint {
    float x = 0;
    float y = 0;
};
struct RenderRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
};

// Where the video shows: "plugin" inside the page, "window" in a window of its own.
enum RenderingMode { RENDERING_MODE_PLUGIN = 0, RENDERING_MODE_WINDOW = 1 };

class IVideoRender {
  public:
    // The object into which the engine renders the camera (render id = the capture id), already
    // registered with the engine.
    virtual void* CreateLocalRender() = 0;
    // The object for one remote picture, registered as the engine's external renderer of `id`; a
    // demultiplexed picture (bCSRC) has no per-picture controls.
    virtual void* CreateRemoteRender(int id, bool bCSRC) = 0;
    virtual ~IVideoRender() = default;

    virtual void Init(GIPSAV* av) = 0;
    virtual void SetCaptureId(int id) = 0;
    virtual int GetCaptureId() = 0;
    virtual void StartLocalRender() = 0;
    virtual void StopLocalRender() = 0;
    // id is an engine video channel id or, with bCSRC, a demultiplexed render id; -1 means none.
    virtual void StartRemoteRender(int id, bool bCSRC) = 0;
    virtual void StopRemoteRender(int id, bool bCSRC) = 0;
    virtual bool IsAvailableRemoteRenders() = 0;
    // bCSRC false: a channel of the local mix, so the engine's outgoing mix is rebuilt.
    virtual void AttachToMixer(int id, bool bCSRC) = 0;
    virtual void DetachFromMixer(int id, bool bCSRC) = 0;
    virtual bool IsInConference() = 0;
    virtual bool IsInConference(int id) = 0;
    virtual bool IsRemoteConference() = 0;
    virtual RenderingMode GetRenderingMode() = 0;
    virtual void SetRenderingMode(RenderingMode mode) = 0;
    virtual void SetFullScreen(bool on) = 0;
    virtual bool IsFullScreen() = 0;
    virtual RenderRect GetContextRect() = 0;
    virtual void SetContextRect(RenderRect rect) = 0;
    // The capture size and the size every channel sends.
    virtual void SetVideoSize(GIPSVideoSize& size) = 0;
    virtual GIPSVideoSize GetVideoSize() = 0;
    // (width, height) of the remote picture.
    virtual std::pair<int, int> GetRemoteVideoSize() = 0;
    // Lays out every picture; main thread.
    virtual void UpdateChannelRenders() = 0;
    // Has UpdateChannelRenders run on the main thread without waiting; any thread.
    virtual void AsyncUpdateChannelRenders() = 0;
    virtual void SetButtonsVisible(bool visible) = 0;
    virtual bool GetButtonsVisible() = 0;
    virtual void SetWindowFrame(bool on) = 0;
    virtual bool GetWindowFrame() = 0;
    virtual void SetSizePos(RenderRect frame) = 0;
    // Throws std::runtime_error "invalid mode" outside the window mode, "window is NULL" without one.
    virtual RenderRect GetSizePos() = 0;
    // Remembers the window frame without touching the window.
    virtual void UpdateSetSizePos(RenderRect frame) = 0;
    // Engine render thread: the stream `renderId` changed its frame size.
    virtual void FrameSizeChange(int renderId, unsigned width, unsigned height) = 0;
    virtual void SetAvailableControls(std::string controls) = 0;
    virtual std::string GetAvailableControls() = 0;
    // The new item's id.
    virtual std::string AddMenuItem(std::string caption, int index) = 0;
    virtual void DelMenuItem(std::string itemId) = 0;
    // `image` is Base64 text.
    virtual void SetVideoTimeoutImage(int channel, const std::string& image, const std::string& text) = 0;
    // Page volume 1 to 100.
    virtual void SetVolume(int volume) = 0;
    virtual void onMouseDown(RenderPoint point) = 0;
    virtual void onMouseUp(RenderPoint point) = 0;
    virtual void onMouseMoved(RenderPoint point) = 0;
    virtual void onMouseEntered(RenderPoint point) = 0;
    virtual void onMouseExited(RenderPoint point) = 0;
    // `point` in screen coordinates.
    virtual void onShowMenu(RenderPoint point) = 0;
    virtual void onKeyDown(int keyCode) = 0;
    virtual void onKeyUp(int keyCode) = 0;
};

}  // namespace quorvant::avcore
