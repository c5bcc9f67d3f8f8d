#pragma once

// The button panel's delegate in the render: passes each panel report to the render's click handlers,
// with -1 where a handler takes a picture (the panel stands for no particular picture).
//
// Threads: the main thread. Ownership: the render makes one in its constructor and borrows itself to
// it; with no render every report is dropped.

#include "ButtonPanelLayer.h"
#include "IRenderClickHandlers.h"

namespace quorvant::avcore {

class ButtonPanelCallback : public ButtonPanelDelegate {
  public:
    static constexpr int kNoRender = -1;

    void initWithRender(IRenderClickHandlers* render) { m_render = render; }

    void onVolumeControlChange(unsigned volume) override;
    void onFullscreenClick(bool on) override;
    void onAddPeerClick() override;
    void onGroupChatClick() override;
    void onRecordClick(bool on) override;
    void onTransmitVideoClick(bool on) override;
    void onMuteClick(bool on) override;
    void onHoldClick(bool on) override;
    void onEndCallClick() override;

  private:
    IRenderClickHandlers* m_render = nullptr;  // borrowed
};

}  // namespace quorvant::avcore
