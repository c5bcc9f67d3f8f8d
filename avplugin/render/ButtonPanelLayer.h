#pragma once

// The strip of call controls that the render lays across the top of the video area (42 high, the full
// width). It builds the controls named by a control list ("END_CALL;HOLD;MUTE;..."), places them in
// one row, routes the pointer to them, keeps their enabled state in step with the render and turns
// every control action into one call of its delegate. It only reports: no click changes a call, a
// leg or a device here.
//
// The control list comes from the page: names are matched exactly after upper-casing and removing
// blanks, unknown names are skipped (and logged), a list longer than kMaxControlListLength bytes is
// refused whole and at most kMaxControls controls are built.
//
// Threads: the main thread only; no lock. Ownership: the render owns the panel (std::make_shared,
// then initWithRender); the panel owns its controls and borrows the render and the delegate. A
// delegate call may rebuild the panel (the page answers reports synchronously): the panel stops
// routing the event that caused it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ButtonLayer.h"
#include "ControlLayer.h"
#include "GradientLayer.h"
#include "MultipleButtonControl.h"
#include "VolumeControl.h"

namespace quorvant::avcore {

class IVideoRender;

// Control ids; a name that is none of these has the id -1.
enum ButtonPanelControl : int {
    BUTTON_END_CALL = 1,
    BUTTON_HOLD = 2,
    BUTTON_MUTE = 3,
    BUTTON_TRANSMIT_VIDEO = 4,
    BUTTON_REC = 5,
    BUTTON_GROUP_CHAT = 6,
    BUTTON_FULLSCREEN = 7,
    BUTTON_VOLUME = 8,
    BUTTON_ADD_PEER = 9,
};

inline constexpr const char* DEFAULT_CONTROLS =
    "END_CALL;HOLD;MUTE;TRANSMIT_VIDEO;GROUP_CHAT;FULLSCREEN;VOLUME";

// What the panel reports, on the main thread. `onTransmitVideoClick` gets true when video is to be
// sent (the camera cell shows pressed while video is off).
class ButtonPanelDelegate {
  public:
    virtual ~ButtonPanelDelegate() = default;
    virtual void onVolumeControlChange(unsigned volume) = 0;
    virtual void onFullscreenClick(bool on) = 0;
    virtual void onAddPeerClick() = 0;
    virtual void onGroupChatClick() = 0;
    virtual void onRecordClick(bool on) = 0;
    virtual void onTransmitVideoClick(bool on) = 0;
    virtual void onMuteClick(bool on) = 0;
    virtual void onHoldClick(bool on) = 0;
    virtual void onEndCallClick() = 0;
};

class ButtonPanelLayer : public kv::gfx::GradientLayer,
                         public ControlLayer,
                         public MultipleButtonControlDelegate,
                         public VolumeControlDelegate {
  public:
    static constexpr double kHeight = 42;
    static constexpr std::size_t kMaxControlListLength = 4096;
    static constexpr std::size_t kMaxControls = 32;

    // One control on the panel: exactly one of button, group and volume is set.
    struct Control {
        int id = -1;  // the list entry it was built for (a group: the entry that made it)
        std::shared_ptr<kv::gfx::Layer> layer;
        ControlLayer* pointer = nullptr;
        std::shared_ptr<ButtonLayer> button;
        std::shared_ptr<MultipleButtonControl> group;
        std::shared_ptr<VolumeControl> volume;
        std::vector<int> cells;  // a group: the list entry of each cell, in cell order
    };

    ~ButtonPanelLayer() override;

    // Builds the default controls at once. `render` is borrowed and may be null (then the enabled
    // state is never updated).
    void initWithRender(IVideoRender* render);
    // Replaces the list and rebuilds every control; empty text changes nothing.
    void setControls(const std::string& controls);
    // The cleaned list text.
    const std::string& getControls() const { return m_controlList; }
    static int getControlIDByString(std::string_view name);
    bool isContainControl(int id) const;
    void setDelegate(ButtonPanelDelegate* delegate) { m_delegate = delegate; }  // borrowed
    // The slider's volume, 0 to 100 (other values are ignored by the slider).
    void setVolume(float volume);
    void setFullScreen(bool on);
    // Every group cell released, without a report.
    void resetControls();
    // END_CALL, the group controls and REC are enabled only while the render has remote pictures.
    void updateControlsState();

    // Points in panel coordinates.
    void onMouseExited(kv::gfx::Point point) override;
    void onMouseEntered(kv::gfx::Point point) override;
    void onMouseMoved(kv::gfx::Point point) override;
    void onMouseUp(kv::gfx::Point point) override;
    void onMouseDown(kv::gfx::Point point) override;

    // The controls' actions.
    void onEndCallClick(std::optional<bool> value);
    void onRecordClick(std::optional<bool> pressed);
    void onGroupChatClick(std::optional<bool> value);
    void onFullscreenClick(std::optional<bool> pressed);
    void onAddPeerClick(std::optional<bool> value);
    void onButtonClick(MultipleButtonControl& sender, unsigned index, bool pressed) override;
    void onVolumeChange(float volume) override;

    const std::vector<Control>& controls() const { return m_controls; }
    const std::vector<int>& availableControls() const { return m_availableControls; }
    // The control built last for END_CALL, the current group, REC, GROUP_CHAT, FULLSCREEN, VOLUME and
    // ADD_PEER; null when there is none.
    std::shared_ptr<ButtonLayer> endCallButton() const { return m_endCallBtn.lock(); }
    std::shared_ptr<MultipleButtonControl> multiButtonControl() const { return m_multiBtnControl.lock(); }
    std::shared_ptr<ButtonLayer> recordButton() const { return m_recordBtn.lock(); }
    std::shared_ptr<ButtonLayer> groupChatButton() const { return m_groupChatBtn.lock(); }
    std::shared_ptr<ButtonLayer> fullscreenButton() const { return m_fullscreenBtn.lock(); }
    std::shared_ptr<VolumeControl> volumeControl() const { return m_volumeControl.lock(); }
    std::shared_ptr<ButtonLayer> addPeerButton() const { return m_addPeerBtn.lock(); }

  private:
    struct Placement;
    struct ButtonKind;

    void initPanel();
    void initControls();
    void releaseControls();
    kv::gfx::Rect placeControl(int id, double x, Placement& placement);
    kv::gfx::Rect placeButton(const ButtonKind& kind, double x, const Placement& placement);
    kv::gfx::Rect placeGroupCell(int id, double x, const Placement& placement);
    kv::gfx::Rect placeVolume(const Placement& placement);
    template <class T>
    Control& append(int id, const std::shared_ptr<T>& layer);
    std::optional<std::size_t> controlAt(kv::gfx::Point point) const;
    // Passes the event to one control in its own coordinates; false when the controls were rebuilt
    // meanwhile, so that routing must stop.
    bool deliver(std::size_t index, void (ControlLayer::*op)(kv::gfx::Point), kv::gfx::Point point);

    IVideoRender* m_render = nullptr;
    std::vector<Control> m_controls;
    std::optional<std::size_t> m_mouseEnteredControl;
    std::string m_controlList;
    std::vector<int> m_availableControls;
    std::weak_ptr<ButtonLayer> m_endCallBtn;
    std::weak_ptr<MultipleButtonControl> m_multiBtnControl;
    std::weak_ptr<ButtonLayer> m_recordBtn;
    std::weak_ptr<ButtonLayer> m_groupChatBtn;
    std::weak_ptr<ButtonLayer> m_fullscreenBtn;
    std::weak_ptr<VolumeControl> m_volumeControl;
    std::weak_ptr<ButtonLayer> m_addPeerBtn;
    ButtonPanelDelegate* m_delegate = nullptr;
    // Counts rebuilds, so that routing notices one made by a control's action.
    unsigned long m_generation = 0;
};

}  // namespace quorvant::avcore
