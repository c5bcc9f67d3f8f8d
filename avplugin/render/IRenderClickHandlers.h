#pragma once

// The render's handlers for clicks on its in-window controls: the button panel (through
// ButtonPanelCallback, with -1 for "no particular picture") and the controls of a remote picture
// (with that picture's render id). The render turns each into a user action for the page.
//
// Threads: the main thread.

namespace quorvant::avcore {

class IRenderClickHandlers {
  public:
    virtual ~IRenderClickHandlers() = default;
    virtual void onEndCallClick(int renderId) = 0;
    virtual void onHoldClick(bool on) = 0;
    virtual void onMuteClick(bool on, int renderId) = 0;
    // true when video is to be sent.
    virtual void onTransmitVideoClick(bool on) = 0;
    virtual void onRecordClick(bool on) = 0;
    virtual void onGroupChatClick(int renderId) = 0;
    virtual void onFullscreenClick(bool on) = 0;
    virtual void onAddPeerClick() = 0;
    // The slider's volume, 0 to 100.
    virtual void onVolumeControlChange(int volume) = 0;
};

}  // namespace quorvant::avcore
