#pragma once

// The separate video window of the "window" rendering mode ("Video Window") and the host window of
// the full-screen view of the "plugin" mode. In the window mode it goes full screen by itself
// (covering the main screen above every other window, Escape leaving) and, without a title bar,
// can be dragged by its content outside the button band.
//
// The render it reaches is the video home's; every call into it is an event boundary: failures are
// logged and go no further.
//
// Threads: the main thread only, as are the window system's events and the Escape monitor.

#include <memory>

#include "IVideoRender.h"
#include "OpenGLFullScreenView.h"
#include "RenderView.h"
#include "Window.h"

namespace quorvant::avcore {

// A window frame on its way to the main thread.
class WindowParams {
  public:
    explicit WindowParams(const kv::gfx::Rect& frame) : mFrame(frame) {}
    kv::gfx::Rect getFrame() const { return mFrame; }

  private:
    kv::gfx::Rect mFrame;
};

class RenderWindow : public kv::gfx::Window {
  public:
    static constexpr const char* kTitle = "Video Window";
    static constexpr unsigned kTitledStyle = kTitled | kResizable;  // 9
    // The button band along the top of the content: presses there never move the window.
    static constexpr double kPanelBand = 42;

    RenderWindow(const kv::gfx::Rect& contentRect, unsigned styleMask);
    RenderWindow(const kv::gfx::Rect& contentRect, unsigned styleMask, kv::gfx::WindowSystem& system);
    ~RenderWindow() override;

    // On: the main screen's frame, borderless, above everything, Escape watched wherever it is
    // pressed. Off: back to the frame and level before, titled "Video Window".
    void setFullScreen(bool on);
    bool isFullScreen() const { return mbFullScreen; }
    // Takes the frame out of `params` (freed here) and sets it, displayed.
    void sendSetFrame(std::unique_ptr<WindowParams> params);
    // Every frame change: the render lays out again and the video home takes over the new place.
    void setFrame(const kv::gfx::Rect& frameRect, bool display) override;

    void keyUp(const kv::gfx::Event& e) override;
    void mouseDown(const kv::gfx::Event& e) override;
    void mouseDragged(const kv::gfx::Event& e) override;
    void mouseMoved(const kv::gfx::Event& e) override;

    bool isDragged() const { return mbDragged; }
    bool watchesEscape() const { return mEventMon != 0; }

  private:
    void removeEscapeMonitor();
    void onGlobalKeyUp(unsigned short keyCode);

    kv::gfx::Point mInitialLocation;
    bool mbDragged = false;
    bool mbFullScreen = false;
    kv::gfx::Rect mRectBeforeFullScreen;
    int mLevelBeforeFullScreen = kNormalLevel;
    int mEventMon = 0;  // the window system's monitor id; 0 for none
    // The monitor's handler runs later on the main loop: it holds this weakly.
    std::shared_ptr<RenderWindow*> mSelf;
};

}  // namespace quorvant::avcore
