/*
 * Forwards each panel report straight to the borrowed render and keeps no other state. The pointer
 * is tested in every method, so a report is dropped rather than failing until initWithRender has
 * supplied a render.
 */
#include "ButtonPanelCallback.h"

namespace quorvant::avcore {

void ButtonPanelCallback::onVolumeControlChange(unsigned volume) {
    // ButtonPanelLayer caps its volume at 100 before reporting, so this cast to int keeps the
    // value.
    if (m_render) m_render->onVolumeControlChange(static_cast<int>(volume));
}

void ButtonPanelCallback::onFullscreenClick(bool on) {
    if (m_render) m_render->onFullscreenClick(on);
}

void ButtonPanelCallback::onAddPeerClick() {
    if (m_render) m_render->onAddPeerClick();
}

void ButtonPanelCallback::onGroupChatClick() {
    if (m_render) m_render->onGroupChatClick(kNoRender);
}

void ButtonPanelCallback::onRecordClick(bool on) {
    if (m_render) m_render->onRecordClick(on);
}

void ButtonPanelCallback::onTransmitVideoClick(bool on) {
    if (m_render) m_render->onTransmitVideoClick(on);
}

void ButtonPanelCallback::onMuteClick(bool on) {
    if (m_render) m_render->onMuteClick(on, kNoRender);
}

void ButtonPanelCallback::onHoldClick(bool on) {
    if (m_render) m_render->onHoldClick(on);
}

void ButtonPanelCallback::onEndCallClick() {
    if (m_render) m_render->onEndCallClick(kNoRender);
}

}  // namespace quorvant::avcore
