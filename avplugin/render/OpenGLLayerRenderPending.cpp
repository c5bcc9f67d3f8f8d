// Stand-ins for the layer render's context menu, pointer and key input, user actions, display modes
// and refit, so that the render core builds and lays out on its own. Each goes as the source that
// implements it arrives.
#include "ButtonPanelLayer.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLLayerRenderPending.h"
#include "OpenGLRenderLayer.h"

namespace quorvant::avcore {

// ---- Display modes and the refit ----

RenderRect OpenGLLayerRenderImpl::GetContextRect()
{
    // No root yet means an empty rectangle, not an error.
    if (!mRootLayer)
        return {};
    const kv::gfx::Rect frame = mRootLayer->frame();
    return {float(frame.x), float(frame.y), float(frame.width), float(frame.height)};
}

// The base class is given the rectangle in every mode, while the root layer takes it only outside
// window mode.
void OpenGLLayerRenderImpl::SetContextRect(RenderRect rect)
{
    VideoRenderImpl::SetContextRect(rect);
    if (GetRenderingMode() == RENDERING_MODE_WINDOW || !mRootLayer)
        return;
    // The root is resized before the panel, whose band is computed from the root's new frame.
    mRootLayer->setFrame(ToGfxRect(rect));
    if (mButtonPanel)
        mButtonPanel->setFrame(PanelBand(*mRootLayer));
    // Channels are laid out again only once the local layer exists.
    if (mLocalRenderLayer)
        UpdateChannelRenders();
}

void OpenGLLayerRenderImpl::SetSizePos(RenderRect frame) { VideoRenderImpl::SetSizePos(frame); }
// Only the base class learns the new mode; the layer tree stays under its current root.
void OpenGLLayerRenderImpl::SetRenderingMode(RenderingMode mode) { VideoRenderImpl::SetRenderingMode(mode); }
// The request is ignored and no state changes, so a caller cannot take the call as proof that full
// screen began.
void OpenGLLayerRenderImpl::SetFullScreen(bool) {}

void OpenGLLayerRenderImpl::FrameSizeChange(int, unsigned, unsigned)
{
    // The new size is not used: any change just leads to a fresh layout, posted to the main thread
    // because it touches layers.
    PostToMain([](OpenGLLayerRenderImpl& render) { render.UpdateChannelRenders(); });
}

// ---- Pointer, keys, controls and user actions ----

void OpenGLLayerRenderImpl::SetAvailableControls(std::string controls)
{
    // Without a panel the list is dropped, not kept for a panel created later, and
    // GetAvailableControls then returns an empty string.
    if (mButtonPanel)
        mButtonPanel->setControls(controls);
}

std::string OpenGLLayerRenderImpl::GetAvailableControls()
{
    return mButtonPanel ? mButtonPanel->getControls() : std::string();
}

void OpenGLLayerRenderImpl::SetVolume(int volume)
{
    // The number is passed on unscaled: 50 becomes 50.0, with no range check here.
    if (mButtonPanel)
        mButtonPanel->setVolume(float(volume));
}

// Pointer, key and click events end here without effect, so callers may deliver them at any time.
void OpenGLLayerRenderImpl::onMouseDown(RenderPoint) {}
void OpenGLLayerRenderImpl::onMouseUp(RenderPoint) {}
void OpenGLLayerRenderImpl::onMouseMoved(RenderPoint) {}
void OpenGLLayerRenderImpl::onMouseEntered(RenderPoint) {}
void OpenGLLayerRenderImpl::onMouseExited(RenderPoint) {}
void OpenGLLayerRenderImpl::onKeyDown(int) {}
void OpenGLLayerRenderImpl::onKeyUp(int) {}
void OpenGLLayerRenderImpl::onEndCallClick(int) {}
void OpenGLLayerRenderImpl::onHoldClick(bool) {}
void OpenGLLayerRenderImpl::onMuteClick(bool, int) {}
void OpenGLLayerRenderImpl::onTransmitVideoClick(bool) {}
void OpenGLLayerRenderImpl::onRecordClick(bool) {}
void OpenGLLayerRenderImpl::onGroupChatClick(int) {}
void OpenGLLayerRenderImpl::onFullscreenClick(bool) {}
void OpenGLLayerRenderImpl::onAddPeerClick() {}
void OpenGLLayerRenderImpl::onVolumeControlChange(int) {}
// An empty string is the answer for every render id.
std::string OpenGLLayerRenderImpl::GetLegIdByRenderId(int) { return ""; }

// ---- Context menu ----

std::string OpenGLLayerRenderImpl::AddMenuItem(std::string, int) { return ""; }
void OpenGLLayerRenderImpl::DelMenuItem(std::string) {}
void OpenGLLayerRenderImpl::onShowMenu(RenderPoint) {}
void OpenGLLayerRenderImpl::onItemClick(const char*) {}

}  // namespace quorvant::avcore
