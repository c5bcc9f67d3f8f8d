/*
 * Ties a window's full-screen switch, frame changes and dragging to the video home's render, which
 * the handlers look up at the moment of the event and do not keep. Escape, whether it reaches the
 * window itself or the global monitor, asks the render to leave full screen rather than calling
 * setFullScreen here. Entering stores the frame and level that leaving puts back, so leaving
 * relies on an earlier entry.
 */
#include "RenderWindow.h"

#include "AvLog.h"
#include "RenderHome.h"
#include "WindowSystem.h"

namespace quorvant::avcore {

using kv::gfx::Event;
using kv::gfx::Point;
using kv::gfx::Rect;

RenderWindow::RenderWindow(const Rect& contentRect, unsigned styleMask)
    : RenderWindow(contentRect, styleMask, kv::gfx::WindowSystem::shared()) {}

RenderWindow::RenderWindow(const Rect& contentRect, unsigned styleMask, kv::gfx::WindowSystem& system)
    : kv::gfx::Window(contentRect, styleMask, system), mSelf(std::make_shared<RenderWindow*>(this)) {
    if (styleMask & kTitled) setTitle(kTitle);
}

RenderWindow::~RenderWindow() {
    // A grab of Escape must not outlive the window: other applications would lose the key.
    removeEscapeMonitor();
    // From here on the monitor's handler finds its weak pointer expired and drops the key.
    mSelf.reset();
}

namespace {
void logFrameBeforeFullScreen(const Rect& r, bool on) {
    LogInfoF("Rect before FullScreen mode = (%d, %d, %d, %d), bFullScreen=%d", int(r.x), int(r.y),
             int(r.width), int(r.height), on ? 1 : 0);
}
}  // namespace

void RenderWindow::setFullScreen(bool on) {
    if (on) {
        mbFullScreen = true;
        // Frame and level are read before the calls below change them; read later, they would
        // describe the full-screen window and leaving could not restore the old one.
        mRectBeforeFullScreen = frame();
        logFrameBeforeFullScreen(mRectBeforeFullScreen, true);
        mLevelBeforeFullScreen = level();
        setLevel(kShieldingLevel);
        setStyleMask(kBorderless);
        setNativeFullScreen(true);
        // Qualified because this class's two-argument setFrame hides the base overloads; the call
        // goes to the base, not through the override with its render update.
        Window::setFrame(windowSystem().mainScreenFrame(), true, false);
        // Escape leaves full screen also when another application has the keyboard; the monitor
        // lives only while full screen lasts, so the key is not taken from others otherwise.
        removeEscapeMonitor();
        std::weak_ptr<RenderWindow*> self = mSelf;
        mEventMon = windowSystem().addGlobalKeyUpMonitor([self](const Event& e) {
            if (auto window = self.lock()) (*window)->onGlobalKeyUp(e.keyCode);
        });
        return;
    }
    mbFullScreen = false;
    removeEscapeMonitor();
    setNativeFullScreen(false);
    setStyleMask(kTitledStyle);
    setTitle(kTitle);
    setLevel(mLevelBeforeFullScreen);
    logFrameBeforeFullScreen(mRectBeforeFullScreen, false);
    // Style and level are back by now, and this goes through the override, so the render lays out
    // again for the restored frame.
    setFrame(mRectBeforeFullScreen, true);
    flushGraphics();
}

void RenderWindow::removeEscapeMonitor() {
    if (!mEventMon) return;
    windowSystem().removeGlobalMonitor(mEventMon);
    // Zero marks that no monitor is held, so entering, leaving and the destructor can each call
    // this without checking first.
    mEventMon = 0;
}

void RenderWindow::onGlobalKeyUp(unsigned short keyCode) {
    if (keyCode != kv::gfx::kKeyCodeEscape) return;
    render_home::AtEventBoundary("RenderWindow: Escape", [] {
        IVideoRender* render = render_home::Render();
        // The render's own state decides here, whereas keyUp goes by this window's mbFullScreen.
        if (render && render->IsFullScreen()) render->SetFullScreen(false);
    });
}

void RenderWindow::sendSetFrame(std::unique_ptr<WindowParams> params) {
    if (!params) return;
    // The frame is copied out before params is freed on the next line.
    Rect frameRect = params->getFrame();
    params.reset();
    setFrame(frameRect, true);
}

void RenderWindow::setFrame(const Rect& frameRect, bool display) {
    LogInfoF("RenderWindow:setFrame frameRect=(%d,%d,%d,%d) display=%d", int(frameRect.x), int(frameRect.y),
             int(frameRect.width), int(frameRect.height), display ? 1 : 0);
    // The base moves the window first, so the render lays out against the new frame. If the render
    // throws, the frame change stands, but the flush and the place update are skipped.
    Window::setFrame(frameRect, display);
    render_home::AtEventBoundary("RenderWindow:setFrame", [this] {
        IVideoRender* render = render_home::Render();
        if (!render) return;
        render->UpdateChannelRenders();
        flushGraphics();
        // In the page's full screen and while the window is being made there is no window place
        // to take over; that is not a failure of the frame change.
        render_home::UpdateSizePos();
    });
}

void RenderWindow::keyUp(const Event& e) {
    Window::keyUp(e);
    LogInfoF("RenderWindow: keyUP %d", int(e.keyCode));
    if (e.keyCode != kv::gfx::kKeyCodeEscape || !mbFullScreen) return;
    render_home::AtEventBoundary("RenderWindow: keyUp", [] {
        if (IVideoRender* render = render_home::Render()) render->SetFullScreen(false);
    });
}

void RenderWindow::mouseDown(const Event& e) {
    Window::mouseDown(e);
    render_home::AtEventBoundary("RenderWindow: mouseDown", [&] {
        IVideoRender* render = render_home::Render();
        if (!render || render->GetRenderingMode() != RENDERING_MODE_WINDOW || render->GetWindowFrame())
            return;
        mbDragged = true;
        mInitialLocation = e.locationInWindow;
        // Window y grows upwards, so the band is the top 42 points: in a window 480 high, a press
        // above y 438 starts no drag while the buttons show, and one at 438 does.
        if (mInitialLocation.y > frame().height - kPanelBand && render->GetButtonsVisible())
            mbDragged = false;
    });
}

void RenderWindow::mouseDragged(const Event& e) {
    Window::mouseDragged(e);
    if (!mbDragged || mbFullScreen) return;
    render_home::AtEventBoundary("RenderWindow: mouseDragged", [&] {
        IVideoRender* render = render_home::Render();
        if (!render || render->GetWindowFrame()) return;
        Point onScreen = convertPointToScreen(e.locationInWindow);
        // Keeps the pressed point under the pointer: pressed at (100, 50) and now at (400, 300) on
        // the screen, the origin becomes (300, 250).
        Point origin{onScreen.x - mInitialLocation.x, onScreen.y - mInitialLocation.y};
        Rect screen = windowSystem().mainScreenFrame();
        Rect current = frame();
        // The top may not leave the main screen; sideways the window may go past its edges.
        if (origin.y + current.height > screen.y + screen.height)
            origin.y = screen.y + screen.height - current.height;
        // With a main screen 900 high starting at y 0 and a window 480 high, y is at most 420
        // here.
        setFrameOrigin(origin);
    });
}

void RenderWindow::mouseMoved(const Event& e) {
    Window::mouseMoved(e);
    render_home::AtEventBoundary("RenderWindow: mouseMoved", [&] {
        if (IVideoRender* render = render_home::Render())
            render->onMouseMoved({float(e.locationInWindow.x), float(e.locationInWindow.y)});
    });
}

}  // namespace quorvant::avcore
