// Where the layer render's tree is hosted (in the page, in the separate window, full screen from
// the page or from the window), its drawing area, and the refit when a stream changes its size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "AvLog.h"
#include "ButtonPanelLayer.h"
#include "CallbackChannelRenderImpl.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"
#include "OpenGLFullScreenView.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "QvtVideoHelper.h"
#include "RenderHome.h"
#include "RenderView.h"
#include "RenderWindow.h"
#include "VideoRenderConsts.h"
#include "WindowSystem.h"

namespace quorvant::avcore {

namespace {

// The container stretches in both directions, so it keeps filling whatever layer hosts it when
// that host is resized.
constexpr unsigned kSizable = kv::gfx::kLayerWidthSizable | kv::gfx::kLayerHeightSizable;

RenderRect toRenderRect(const kv::gfx::Rect& r) {
    return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

// A view's frame carries its position in its parent, while a layer that fills the view starts at
// its corner: {100, 50, 640, 480} becomes {0, 0, 640, 480}.
kv::gfx::Rect atOrigin(const kv::gfx::Rect& r) {
    return {0, 0, r.width, r.height};
}

// What hosts the tree outside the page's own layer: a layer that draws no video, only black.
std::shared_ptr<OpenGLRenderLayer> makeContainer(const kv::gfx::Rect& frame) {
    // With no renderer the layer gets render id -1, so it stands for no stream.
    auto container = OpenGLRenderLayer::create(nullptr);
    container->setFrame(frame);
    container->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
    container->setNeedsDisplayOnBoundsChange(false);
    container->setAutoresizingMask(kSizable);
    return container;
}

// A window or view may be what is handling the event that leads here (Escape in the full-screen
// view): it goes on the next turn of the run loop, not from under its own handler.
template <class T>
void releaseLater(std::shared_ptr<T> object) {
    if (!object) return;
    // The closure takes over the caller's reference and drops it while the task runs; it is
    // mutable because reset() changes the captured pointer.
    kv::appkit::MainRunLoop::main().post([object = std::move(object)]() mutable { object.reset(); },
                                         kv::gfx::WindowSystem::taskOwner());
}

}  // namespace

// ---- Drawing area ----

RenderRect OpenGLLayerRenderImpl::GetContextRect() {
    // In full screen the area is that of the view which fills the screen, always from 0, 0. In the
    // page or a plain window, or if that view is missing, the root layer's own frame is used,
    // position included.
    if (IsFullScreen()) {
        if (GetRenderingMode() == RENDERING_MODE_PLUGIN && mFullScreenView)
            return toRenderRect(atOrigin(mFullScreenView->frame()));
        if (GetRenderingMode() == RENDERING_MODE_WINDOW && mRenderView)
            return toRenderRect(atOrigin(mRenderView->frame()));
    }
    // Without a root the area is empty, which RefitToFrameSize recognises by its zero height.
    return mRootLayer ? toRenderRect(mRootLayer->frame()) : RenderRect{};
}

void OpenGLLayerRenderImpl::SetContextRect(RenderRect rect) {
    VideoRenderImpl::SetContextRect(rect);
    // The base class gets the rectangle in every mode, but in window mode the root follows the
    // window's content view through SetSizePos, so the page's rectangle must not move it.
    if (GetRenderingMode() == RENDERING_MODE_WINDOW || !mRootLayer) return;
    mRootLayer->setFrame(ToGfxRect(rect));
    // PanelBand works from the root's frame, so the root has to be resized first.
    if (mButtonPanel) mButtonPanel->setFrame(PanelBand(*mRootLayer));
    if (mLocalRenderLayer) UpdateChannelRenders();
}

// Counterpart of SetContextRect for window mode: the root fills the content view, then the panel
// and the channels are laid out inside it.
void OpenGLLayerRenderImpl::SetSizePos(RenderRect frame) {
    LogInfo("OpenGLLayerRenderImpl::SetSizePos");
    VideoRenderImpl::SetSizePos(frame);
    if (GetRenderingMode() != RENDERING_MODE_WINDOW) {
        LogInfo("Rendering mode id RenderingModePlugin. return");
        return;
    }
    if (mWindow && mRootLayer && mWindow->contentView())
        mRootLayer->setFrame(atOrigin(mWindow->contentView()->frame()));
    if (mRootLayer && mButtonPanel) mButtonPanel->setFrame(PanelBand(*mRootLayer));
    UpdateChannelRenders();
}

// ---- Rendering mode ----

void OpenGLLayerRenderImpl::SetRenderingMode(RenderingMode mode) {
    LogInfo("OpenGLLayerRenderImpl::SetRenderingMode");
    // Read before the base class call below replaces it; the rest of the method depends on knowing
    // which mode is being left.
    const RenderingMode old = GetRenderingMode();
    // Full screen from the page owns the tree; moving it into a window as well would leave the
    // full-screen window behind with nothing in it. It ends first.
    if (old == RENDERING_MODE_PLUGIN && mode == RENDERING_MODE_WINDOW && IsFullScreen()) SetFullScreen(false);
    VideoRenderImpl::SetRenderingMode(mode);
    // A repeated switch to window mode must stop here: it would save the window's container as the
    // page's root, and the real page root would be lost.
    if (mode == old) return;
    if (mode == RENDERING_MODE_PLUGIN) {
        // Nothing was saved if the tree never moved into the window, for instance because there
        // was no window at the time. The current root is then still the page's.
        if (!mWindowSavedRoot) return;
        // The sublayers go back to the page's root before the exchange drops this reference to the
        // container that held them.
        if (mRootLayer) mWindowSavedRoot->takeSublayersFrom(*mRootLayer);
        mRootLayer = std::exchange(mWindowSavedRoot, nullptr);
        // The page may have sent a new rectangle during window mode, when the root was left alone,
        // so it is applied now. This works only after the base class has taken the new mode,
        // because SetContextRect returns early in window mode.
        SetContextRect(mContextRect);
        mRootLayer->setHidden(false);
        return;
    }
    // The tree moves only when there is a window with a view to receive it; otherwise the mode
    // changes and the layers stay where they are.
    if (!mWindow || !mRenderView || IsFullScreen() || !mRootLayer) return;
    LogInfo("Init window layer");
    mWindowSavedRoot = mRootLayer;
    // 640 by 480 is just a starting frame; SetSizePos replaces it with the size of the content
    // view.
    auto container = makeContainer({0, 0, 640, 480});
    container->takeSublayersFrom(*mWindowSavedRoot);
    mRootLayer = container;
    // The page's root stays in the page, empty, and is hidden until the switch back to plugin mode
    // shows it again.
    mWindowSavedRoot->setHidden(true);
    mRenderView->setLayer(container);
    mRenderView->setWantsLayer(true);
    if (mButtonPanel) mButtonPanel->setFrame(PanelBand(*mRootLayer));
    UpdateChannelRenders();
}

// ---- Full screen ----

void OpenGLLayerRenderImpl::SetFullScreen(bool on) {
    LogInfoF("OpenGLLayerRenderImpl::SetFullScreen %d", on ? 1 : 0);
    if (!mRootLayer) throw std::runtime_error("RootLayer is not initialized");
    // Entering twice would save the full-screen container over the page's root, so a request for
    // the current state does nothing.
    if (on == IsFullScreen()) return;
    if (on)
        EnterFullScreen();
    else
        LeaveFullScreen();
}

void OpenGLLayerRenderImpl::EnterFullScreen() {
    if (GetRenderingMode() == RENDERING_MODE_WINDOW) {
        LogInfo("SetFullScreen in \"window\" mode");
        // The flag stays off here, so a later request can still enter full screen.
        if (!mWindow) return;
        mWindow->setFullScreen(true);
        // The view's frame is read after the window has been told to go full screen, so that the
        // root takes the size that results.
        if (mRenderView) mRootLayer->setFrame(atOrigin(mRenderView->frame()));
        mFullScreen = true;
        UpdateChannelRenders();
        return;
    }
    LogInfo("SetFullScreen in \"plugin\" mode");
    const auto [width, height] = GetSizeForResolution(GetVideoSize());
    const kv::gfx::Rect size{0, 0, double(width), double(height)};
    if (!mFullScreenWindow) {
        mFullScreenWindow = std::make_shared<RenderWindow>(size, kv::gfx::Window::kResizable);
        mFullScreenWindow->makeKeyAndOrderFront();
        mFullScreenWindow->orderFrontRegardless();
    }
    if (!mFullScreenView) {
        mFullScreenView = std::make_shared<OpenGLFullScreenView>(this, size);
        mFullScreenWindow->setContentView(mFullScreenView);
    }
    // The page's root is kept aside for LeaveFullScreen, which moves the sublayers back into it.
    // The container starts with the same frame, so the sublayers change parents without a change
    // of size.
    mFullScreenSavedRoot = mRootLayer;
    auto container = makeContainer(mFullScreenSavedRoot->frame());
    // Hidden until the channels are laid out at the new size; otherwise the tree could show at its
    // page size first.
    container->setHidden(true);
    container->takeSublayersFrom(*mFullScreenSavedRoot);
    mRootLayer = container;
    mFullScreenView->setWantsLayer(true);
    // A view that already has a layer keeps it and the container goes inside; otherwise the
    // container becomes the view's layer.
    if (mFullScreenView->layer())
        mFullScreenView->layer()->addSublayer(container);
    else
        mFullScreenView->setLayer(container);
    mFullScreenView->enterFullScreenMode();
    // The view was built at the video's resolution, so its frame is read only after it has entered
    // full-screen mode.
    container->setFrame(atOrigin(mFullScreenView->frame()));
    mFullScreenWindow->setAcceptsMouseMovedEvents(true);
    mFullScreenWindow->setIgnoresMouseEvents(false);
    mFullScreen = true;
    UpdateChannelRenders();
    container->setHidden(false);
}

void OpenGLLayerRenderImpl::LeaveFullScreen() {
    // Cleared before the teardown, so that a nested SetFullScreen(false) raised by one of the
    // steps below finds the state already off and returns.
    mFullScreen = false;
    LogInfo("Release in fullscreen OFF");
    if (GetRenderingMode() == RENDERING_MODE_WINDOW) {
        if (mWindow) mWindow->setFullScreen(false);
    } else {
        if (mFullScreenSavedRoot) {
            // Undoes the move made on entry: the sublayers leave the container first, then the
            // container is taken off the view and dropped.
            mFullScreenSavedRoot->takeSublayersFrom(*mRootLayer);
            mRootLayer->setHidden(true);
            mRootLayer->removeFromSuperlayer();
            mRootLayer = std::exchange(mFullScreenSavedRoot, nullptr);
        }
        if (mFullScreenView) {
            // Turned off from the page or the panel the view is still in full-screen mode; leaving
            // it gives the screen back before the window goes.
            if (mFullScreenView->isInFullScreenMode()) mFullScreenView->exitFullScreenMode();
            // The view lives on until the next turn of the run loop, so it is detached from its
            // layer and its parent now.
            mFullScreenView->setLayer(nullptr);
            mFullScreenView->removeFromSuperview();
        }
        if (mFullScreenWindow) {
            mFullScreenWindow->setContentView(nullptr);
            mFullScreenWindow->setCanHide(true);
            mFullScreenWindow->orderOut();
        }
        // The members become null at once, so entering full screen again builds a new window and
        // view even while the old ones await release.
        releaseLater(std::exchange(mFullScreenView, nullptr));
        releaseLater(std::exchange(mFullScreenWindow, nullptr));
    }
    // Full screen can end without a click on the panel, so the panel is told in either mode.
    if (mButtonPanel) mButtonPanel->setFullScreen(false);
    UpdateChannelRenders();
}

// ---- Refit ----

void OpenGLLayerRenderImpl::FrameSizeChange(int renderId, unsigned width, unsigned height) {
    LogInfoF("OpenGLLayerRenderImpl::FrameSizeChange renderId=%d width=%d height=%d", renderId, int(width),
             int(height));
    // Full screen keeps its size whatever the stream does, and a zero height would be a divisor in
    // RefitToFrameSize.
    if (IsFullScreen() || height == 0) return;
    // The local capture decides the size only while there are no remote streams.
    if (renderId == GetCaptureId() && !RemoteRenderIds().empty()) return;
    UpdateReceiveCodecs(renderId, width, height);
    // The codecs are updated on the calling thread, while window and layers are touched only on
    // the main one. The values are captured by copy because the task runs later.
    PostToMain([renderId, width, height](OpenGLLayerRenderImpl& render) {
        render_home::AtEventBoundary("OpenGLLayerRenderImpl::FrameSizeChange",
                                     [&] { render.RefitToFrameSize(renderId, width, height); });
    });
}

void OpenGLLayerRenderImpl::UpdateReceiveCodecs(int renderId, unsigned width, unsigned height) {
    std::vector<int> channels;
    {
        // The lock covers only the walk through the map; the ids are copied out so that the engine
        // is called without holding it.
        std::lock_guard<std::mutex> guard(mMutex);
        for (const auto& [id, object] : mRemoteRenders) {
            auto* channel = static_cast<CallbackChannelRenderImpl*>(object);
            if (channel && channel->GetRenderId() == renderId) channels.push_back(id);
        }
    }
    GIPSVideoEngine* engine = mAV ? mAV->GetVideoEngine() : nullptr;
    GIPSViECodec* codecs = engine ? GIPSViECodec::GIPSViE_GetInterface(engine) : nullptr;
    if (!codecs) return;
    for (int channel : channels) {
        LogInfo("Update Receive Codec");
        GIPSVideoCodec codec;
        // Zeroed first, so that any field the engine leaves alone has a defined value when the
        // codec is handed back.
        std::memset(&codec, 0, sizeof codec);
        codecs->GIPSViE_GetReceiveCodec(channel, codec);
        // The codec's fields are 16 bits wide: 70000 becomes 65535 instead of wrapping round to
        // 4464.
        codec.width = static_cast<unsigned short>(std::min(width, 65535u));
        codec.height = static_cast<unsigned short>(std::min(height, 65535u));
        // The name is printed as a C string below, so its end is forced.
        codec.plName[sizeof codec.plName - 1] = '\0';
        LogInfoF("name=%s width=%d height=%d", codec.plName, int(codec.width), int(codec.height));
        codecs->GIPSViE_SetReceiveCodec(channel, codec);
    }
}

void OpenGLLayerRenderImpl::RefitToFrameSize(int, unsigned width, unsigned height) {
    const RenderRect ctx = GetContextRect();
    LogInfoF("OpenGLLayerRenderImpl::FrameSizeChange contextRect = (%d, %d)", int(ctx.width),
             int(ctx.height));
    // Checked again because full screen may have begun between the post and this call. Written as
    // a negation, the test also stops a height that is not a number.
    if (!(ctx.height > 0) || IsFullScreen()) return;
    const float r = float(width) / float(height);
    const float q = ctx.width / ctx.height;
    if (std::fabs(r - q) < 0.0001f) {
        LogInfo("OpenGLLayerRenderImpl::FrameSizeChange aspect ratio is equal");
        UpdateChannelRenders();
        return;
    }
    // The largest size with the stream's ratio that fits the current area. For 640 x 480, a 1280 x
    // 720 stream (1.78 against 1.33) keeps the width and gives 640 x 360; a 480 x 640 stream
    // (0.75) keeps the height and gives 360 x 480.
    float nw = r > q ? ctx.width : r * ctx.height;
    float nh = r > q ? ctx.width / r : ctx.height;
    LogInfoF("OpenGLLayerRenderImpl::FrameSizeChange new: width=%d height=%d", int(nw), int(nh));
    kv::gfx::Rect old;
    if (mWindow) {
        old = mWindow->frame();
        // The fitted size is that of the video, so a window with a frame is enlarged by its
        // borders; the origin passed in is the old one.
        kv::gfx::Rect content{old.x, old.y, nw, nh};
        kv::gfx::Rect frame = GetWindowFrame() ? mWindow->frameRectForContentRect(content) : content;
        mWindow->sendSetFrame(std::make_unique<WindowParams>(frame));
        mWindow->flushGraphics();
        nw = float(frame.width);
        nh = float(frame.height);
    } else {
        const auto [w, h] = GetSizeForResolution(GetVideoSize());
        nw = float(w);
        nh = float(h);
    }
    // The report is old width, old height, new width, new height, such as "640,480,640,360" for a
    // window without a frame.
    render_home::ReportUserAction(WINDOW_SIZE_ADJUSTED,
                                  std::to_string(int(old.width)) + "," + std::to_string(int(old.height)) +
                                      "," + std::to_string(int(nw)) + "," + std::to_string(int(nh)),
                                  "");
}

}  // namespace quorvant::avcore
