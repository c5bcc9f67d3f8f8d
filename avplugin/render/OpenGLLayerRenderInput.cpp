// The layer render's pointer and key input and the user actions of its controls: the button panel
// shows while the pointer is over its band, pointer events go on to the panel's controls and, in the
// conference view, to the picture under the pointer; Escape leaves full screen; every click becomes
// a user action for the page, which decides what the control stands for.
#include <algorithm>
#include <string>

#include "AvLog.h"
#include "ButtonPanelLayer.h"
#include "CMediaLeg.h"
#include "CallbackChannelRenderImpl.h"
#include "Event.h"
#include "GIPSAV.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"
#include "RenderHome.h"
#include "VideoRenderConsts.h"
#include "VoEInterface.h"

namespace quorvant::avcore {

namespace {

kv::gfx::Point toPoint(RenderPoint p) {
    return {p.x, p.y};
}

const char* flag(bool on) {
    return on ? "1" : "0";
}

}  // namespace

// ---- Controls and volume ----

void OpenGLLayerRenderImpl::SetAvailableControls(std::string controls) {
    LogInfoF("OpenGLLayerRenderImpl::SetAvailableControls %s", controls.c_str());
    if (mButtonPanel) {
        mButtonPanel->setControls(controls);
        return;
    }
    // No panel yet: the list waits for it, and is what the page reads back meanwhile.
    mPendingControls = std::move(controls);
}

std::string OpenGLLayerRenderImpl::GetAvailableControls() {
    return mButtonPanel ? mButtonPanel->getControls() : mPendingControls.value_or(std::string());
}

void OpenGLLayerRenderImpl::SetVolume(int volume) {
    LogInfo("OpenGLLayerRenderImpl::SetVolume");
    // The page's volume runs downwards (1 is the loudest) and the slider upwards, as the slider's
    // reading of the speaker level shows (100 minus the page volume).
    if (mButtonPanel) mButtonPanel->setVolume(float(100 - std::clamp(volume, 0, 100)));
}

// ---- Pointer ----

std::vector<std::shared_ptr<OpenGLRenderLayer>> OpenGLLayerRenderImpl::ConferencePictures() {
    std::vector<std::shared_ptr<OpenGLRenderLayer>> pictures;
    for (int id : MixRenderIds()) {
        auto it = mRemoteLayers.find(id);
        if (it != mRemoteLayers.end() && it->second) pictures.push_back(it->second);
    }
    return pictures;
}

bool OpenGLLayerRenderImpl::PointInPanel(kv::gfx::Point point, kv::gfx::Point& inPanel) const {
    inPanel = mButtonPanel->convertPointFromLayer(point, mRootLayer.get());
    return mButtonPanel->containsPoint(inPanel);
}

void OpenGLLayerRenderImpl::ShowPanelVolume() {
    if (!mAV) return;
    ve_interface_ptr<GIPSVEVolumeControl> control(mAV->GetVoiceEngine());
    unsigned level = 0;
    if (!control || control->GIPSVE_GetSpeakerVolume(level) != 0) return;
    mButtonPanel->setVolume(float(100 - GIPSAV::LevelToVolume(level)));
}

void OpenGLLayerRenderImpl::ForgetHoveredPicture() {
    if (auto hovered = std::exchange(mHoveredConferenceLayer, nullptr)) hovered->onMouseExited({0, 0});
}

void OpenGLLayerRenderImpl::onMouseEntered(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onMouseEntered", [&] {
        if (!mButtonPanel || !mButtonsVisible || !mRootLayer) return;
        auto panel = mButtonPanel;
        kv::gfx::Point inPanel;
        if (!PointInPanel(toPoint(point), inPanel)) return;
        panel->setHidden(false);
        panel->onMouseEntered(inPanel);
        if (mButtonPanel == panel) ShowPanelVolume();
    });
}

void OpenGLLayerRenderImpl::onMouseMoved(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onMouseMoved", [&] {
        if (!mButtonPanel || !mButtonsVisible || !mRootLayer) return;
        auto panel = mButtonPanel;
        kv::gfx::Point inPanel;
        if (PointInPanel(toPoint(point), inPanel)) {
            if (panel->isHidden()) {
                panel->setHidden(false);
                panel->onMouseEntered(inPanel);
                // In the separate window a move is the only way in: the slider must show the
                // speaker level here too, or a click on it starts from a stale value.
                if (mButtonPanel == panel) ShowPanelVolume();
            }
            panel->onMouseMoved(inPanel);
            ForgetHoveredPicture();
            return;
        }
        if (!panel->isHidden()) {
            panel->onMouseExited(inPanel);
            panel->setHidden(true);
        }
        if (!IsInConference()) return;
        bool over = false;
        for (const auto& picture : ConferencePictures()) {
            kv::gfx::Point local = picture->convertPointFromLayer(toPoint(point), mRootLayer.get());
            if (!picture->containsPoint(local)) continue;
            over = true;
            if (picture != mHoveredConferenceLayer) {
                ForgetHoveredPicture();
                mHoveredConferenceLayer = picture;
                picture->onMouseEntered({0, 0});
            }
            picture->onMouseMoved(local);
        }
        if (!over) ForgetHoveredPicture();
    });
}

void OpenGLLayerRenderImpl::RoutePress(RenderPoint point, bool down) {
    if (!mButtonPanel || !mButtonsVisible || !mRootLayer) return;
    auto panel = mButtonPanel;
    kv::gfx::Point inPanel;
    if (PointInPanel(toPoint(point), inPanel)) {
        if (down)
            panel->onMouseDown(inPanel);
        else
            panel->onMouseUp(inPanel);
        return;
    }
    if (!IsInConference()) return;
    for (const auto& picture : ConferencePictures()) {
        kv::gfx::Point local = picture->convertPointFromLayer(toPoint(point), mRootLayer.get());
        if (!picture->containsPoint(local)) continue;
        if (down)
            picture->onMouseDown(local);
        else
            picture->onMouseUp(local);
    }
}

void OpenGLLayerRenderImpl::onMouseDown(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onMouseDown", [&] { RoutePress(point, true); });
}

void OpenGLLayerRenderImpl::onMouseUp(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onMouseUp", [&] {
        // The user may have moved the separate window; outside the window mode there is no window
        // place, which is not a failure of the release.
        render_home::UpdateSizePos();
        RoutePress(point, false);
    });
}

void OpenGLLayerRenderImpl::onMouseExited(RenderPoint point) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onMouseExited", [&] {
        if (!mButtonPanel || !mButtonsVisible || !mRootLayer) return;
        auto panel = mButtonPanel;
        if (!panel->isHidden()) {
            kv::gfx::Point inPanel;
            PointInPanel(toPoint(point), inPanel);
            panel->onMouseExited(inPanel);
            panel->setHidden(true);
        }
        if (IsInConference()) ForgetHoveredPicture();
    });
}

// ---- Keys ----

void OpenGLLayerRenderImpl::onKeyDown(int) {}

void OpenGLLayerRenderImpl::onKeyUp(int keyCode) {
    render_home::AtEventBoundary("OpenGLLayerRenderImpl::onKeyUp", [&] {
        if (keyCode == kv::gfx::kKeyCodeEscape && IsFullScreen()) SetFullScreen(false);
    });
}

// ---- User actions ----

void OpenGLLayerRenderImpl::onEndCallClick(int renderId) {
    render_home::ReportUserAction(END_CALL_EVENT, GetLegIdByRenderId(renderId), "");
}

void OpenGLLayerRenderImpl::onHoldClick(bool on) {
    render_home::ReportUserAction(HOLD_EVENT, flag(on), "");
}

void OpenGLLayerRenderImpl::onMuteClick(bool on, int renderId) {
    if (renderId == -1)
        render_home::ReportUserAction(MUTE_EVENT, flag(on), "");
    else
        render_home::ReportUserAction(MUTE_EVENT, GetLegIdByRenderId(renderId), flag(on));
}

void OpenGLLayerRenderImpl::onTransmitVideoClick(bool on) {
    render_home::ReportUserAction(TRANSMIT_VIDEO_EVENT, flag(on), "");
}

void OpenGLLayerRenderImpl::onRecordClick(bool on) {
    render_home::ReportUserAction(RECORD_EVENT, flag(on), "");
}

void OpenGLLayerRenderImpl::onGroupChatClick(int renderId) {
    render_home::ReportUserAction(GROUP_CHAT_EVENT, GetLegIdByRenderId(renderId), "");
}

void OpenGLLayerRenderImpl::onFullscreenClick(bool on) {
    render_home::ReportUserAction(FULLSCREEN_EVENT, flag(on), "");
}

void OpenGLLayerRenderImpl::onAddPeerClick() {
    render_home::ReportUserAction(ADD_PEER_EVENT, "", "");
}

void OpenGLLayerRenderImpl::onVolumeControlChange(int volume) {
    if (mAV) {
        // The slider runs upwards, the page's volume downwards.
        const int pageVolume = 100 - volume;
        CMediaLegList legs;
        mAV->getLegs(legs);
        for (const CMediaLegPtr& leg : legs) leg->UpdateVolumeScaling(pageVolume);
        // The output-volume formula gives -3 and 259 at the slider's ends, which the engine does not
        // take; the level is kept within 0..255 (50 still gives 128).
        const unsigned level = GIPSAV::VolumeToLevel(pageVolume);
        ve_interface_ptr<GIPSVEVolumeControl> control(mAV->GetVoiceEngine());
        if (!control || control->GIPSVE_SetSpeakerVolume(level) != 0)
            LogInfoF("OpenGLLayerRenderImpl::onVolumeControlChange: the speaker level %u was refused", level);
    }
    render_home::ReportUserAction(VOLUME_EVENT, std::to_string(volume), "");
}

std::string OpenGLLayerRenderImpl::GetLegIdByRenderId(int renderId) {
    if (renderId == -1) return "";
    for (const auto& [channel, layer] : mRemoteLayers) {
        CallbackChannelRenderImpl* object = layer ? layer->getRender() : nullptr;
        if (!object || object->GetRenderId() != renderId) continue;
        std::shared_ptr<CMediaLeg> leg = FindLegByVideoChannel(channel);
        return leg ? leg->GetId() : std::string();
    }
    return "";
}

}  // namespace quorvant::avcore
