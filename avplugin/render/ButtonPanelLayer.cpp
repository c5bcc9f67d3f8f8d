/*
 * Builds a row of call controls from a semicolon-separated list of names, sends pointer events to
 * them and passes their clicks to a delegate. Setting a list parses it into ids, drops the old
 * controls and places new ones from left to right, each position following from the one before.
 * Pointer events arrive in panel coordinates and reach a control by its index in m_controls; its
 * action comes back to a handler here, which calls the delegate. Such an action may rebuild the
 * row in the middle of an event, so m_generation counts rebuilds and event handling stops when it
 * changes.
 */
#include "ButtonPanelLayer.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "GraphicsHelper.h"
#include "IVideoRender.h"
#include "IceLog.h"

namespace quorvant::avcore {

namespace {

constexpr const char* kTag = "plugin";
constexpr double kButtonY = 10;
constexpr double kButtonHeight = 22;
constexpr double kGap = 10;
// After the end-call button, and before the slider, the row leaves more room.
constexpr double kWideGap = 20;
constexpr double kVolumeWidth = 140;
constexpr double kEndCallImagePadding = 12;
constexpr std::size_t kMaxLoggedText = 200;

struct NamedControl {
    std::string_view name;
    int id;
};

// Names are compared exactly, so they must be upper case and free of blanks, the form cleanList
// gives to a list.
constexpr NamedControl kNames[] = {
    {"END_CALL", BUTTON_END_CALL},
    {"HOLD", BUTTON_HOLD},
    {"MUTE", BUTTON_MUTE},
    {"TRANSMIT_VIDEO", BUTTON_TRANSMIT_VIDEO},
    {"REC", BUTTON_REC},
    {"GROUP_CHAT", BUTTON_GROUP_CHAT},
    {"FULLSCREEN", BUTTON_FULLSCREEN},
    {"VOLUME", BUTTON_VOLUME},
    {"ADD_PEER", BUTTON_ADD_PEER},
};

// These ids become cells of a shared MultipleButtonControl instead of buttons of their own.
bool isGroupEntry(int id) {
    return id == BUTTON_HOLD || id == BUTTON_MUTE || id == BUTTON_TRANSMIT_VIDEO;
}

// Removes blanks even inside a name and raises ASCII letters without regard to the locale: " hold;
// Mu te" becomes "HOLD;MUTE". Other bytes pass unchanged.
std::string cleanList(const std::string& text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        cleaned += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return cleaned;
}

// Page text in the log: printable, bounded.
std::string forLog(std::string_view text) {
    std::string out;
    // The cast keeps bytes from 0x80 up out of the control range; where char is signed they would
    // be negative and turn into '?'. A text of 201 bytes gives 200 and the dots.
    for (char c : text.substr(0, kMaxLoggedText))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > kMaxLoggedText) out += "...";
    return out;
}

void log(const std::string& line) {
    IceLog::Instance().I(kTag, line);
}

}  // namespace

// The running position of the row while the controls are built.
struct ButtonPanelLayer::Placement {
    // Left edge and width of the control placed last; both are 0 before the first one.
    double x = 0;
    double width = 0;
    int lastId = 0;
    // Taken from the old row, so that a rebuild keeps the fullscreen button's state and the
    // slider's position.
    bool fullScreen = false;
    float volume = 0;
};

ButtonPanelLayer::~ButtonPanelLayer() {
    releaseControls();
}

// Clears the delegate, so the owner has to set it after this call. The render is stored before
// setControls because building the row ends in updateControlsState, which asks it for remote
// pictures.
void ButtonPanelLayer::initWithRender(IVideoRender* render) {
    m_controlList = DEFAULT_CONTROLS;
    m_controls.clear();
    m_availableControls.clear();
    m_delegate = nullptr;
    m_render = render;
    initPanel();
    setControls(m_controlList);
}

void ButtonPanelLayer::initPanel() {
    if (auto background = GraphicsHelper::color(kColorPanelBackground)) setBackgroundColor(*background);
    setNeedsDisplayOnBoundsChange(false);
    setAutoresizingMask(kv::gfx::kLayerWidthSizable | kv::gfx::kLayerHeightSizable);
}

int ButtonPanelLayer::getControlIDByString(std::string_view name) {
    for (const NamedControl& named : kNames) {
        if (named.name == name) return named.id;
    }
    return -1;
}

// Searches the parsed ids, not m_controls: a MUTE that joined HOLD's group has no control entry
// under its own id.
bool ButtonPanelLayer::isContainControl(int id) const {
    return std::find(m_availableControls.begin(), m_availableControls.end(), id) != m_availableControls.end();
}

// Replaces the whole row. An empty or overlong text leaves the present row alone, but a text with
// no known name, such as ";;", is accepted and empties it. A name given twice is placed twice.
void ButtonPanelLayer::setControls(const std::string& controls) {
    if (controls.empty()) return;
    // The limit applies to the raw text, so blanks count towards it.
    if (controls.size() > kMaxControlListLength) {
        log("ButtonPanel:setControls list of " + std::to_string(controls.size()) + " bytes ignored");
        return;
    }
    // cleanList returns a new string, so the argument may be m_controlList itself, as it is from
    // initWithRender.
    m_controlList = cleanList(controls);
    m_availableControls.clear();
    std::string unknown;
    std::size_t dropped = 0;
    // The pieces are views into m_controlList, which must stay unchanged until the loop is done.
    std::string_view list = m_controlList;
    // Without a further ';' the end falls back to the list's size, and start then passes it and
    // ends the loop. For "MUTE;REC" the pieces are 0 to 4 and 5 to 8, then start is 9. A trailing
    // ';' gives one more, empty piece, which is skipped.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = std::min(list.find(';', start), list.size());
        std::string_view piece = list.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        int id = getControlIDByString(piece);
        // Unknown names are sorted out before the cap is tested, so they take no place among the
        // kMaxControls.
        if (id < 0)
            unknown += (unknown.empty() ? "" : ";") + std::string(piece);
        else if (m_availableControls.size() >= kMaxControls)
            ++dropped;
        else
            m_availableControls.push_back(id);
    }
    if (!unknown.empty()) log("ButtonPanel:setControls unknown controls ignored: " + forLog(unknown));
    if (dropped)
        log("ButtonPanel:setControls " + std::to_string(dropped) + " controls past " +
            std::to_string(kMaxControls) + " ignored");
    initControls();
}

void ButtonPanelLayer::releaseControls() {
    // Tells a deliver that is still running that the indexes it and its caller hold no longer fit
    // m_controls.
    ++m_generation;
    for (Control& control : m_controls) control.layer->removeFromSuperlayer();
    m_controls.clear();
    // The hover is an index into the list just cleared; kept, it would point at an unrelated
    // control of the next row.
    m_mouseEnteredControl.reset();
    m_endCallBtn.reset();
    m_multiBtnControl.reset();
    m_recordBtn.reset();
    m_groupChatBtn.reset();
    m_fullscreenBtn.reset();
    m_volumeControl.reset();
    m_addPeerBtn.reset();
}

void ButtonPanelLayer::initControls() {
    Placement placement;
    // The old state has to be read before releaseControls drops the controls that hold it. With no
    // such control in the old row, the new one starts unpressed, or at volume 0.
    if (auto fullscreen = fullscreenButton()) placement.fullScreen = fullscreen->isPressed();
    if (auto volume = volumeControl()) placement.volume = volume->getVolume();
    releaseControls();
    // A list that does not start with END_CALL starts the row at the left edge.
    for (int id : m_availableControls) {
        // For "END_CALL;REC;GROUP_CHAT", END_CALL spans 10 to 45, REC starts 20 further at 65 and
        // ends at 92, and GROUP_CHAT starts 10 further at 102.
        double gap = placement.lastId == BUTTON_END_CALL ? kWideGap : kGap;
        kv::gfx::Rect placed = placeControl(id, placement.x + placement.width + gap, placement);
        // A cell that joined a group returns the frame of the whole group, so the next control is
        // placed after the group.
        placement.x = placed.x;
        placement.width = placed.width;
        placement.lastId = id;
    }
    updateControlsState();
}

// Adds the layer to the panel and records it. Of button, group and volume just the one matching T
// is set; the loops over m_controls tell the kinds apart by which is non-null. The returned
// reference holds until the next append, which may move the vector's elements.
template <class T>
ButtonPanelLayer::Control& ButtonPanelLayer::append(int id, const std::shared_ptr<T>& layer) {
    Control control;
    control.id = id;
    control.layer = layer;
    // The same object seen as a ControlLayer, for the pointer calls; control.layer is what keeps
    // it alive.
    control.pointer = layer.get();
    if constexpr (std::is_same_v<T, ButtonLayer>) control.button = layer;
    if constexpr (std::is_same_v<T, MultipleButtonControl>) control.group = layer;
    if constexpr (std::is_same_v<T, VolumeControl>) control.volume = layer;
    addSublayer(layer);
    m_controls.push_back(std::move(control));
    return m_controls.back();
}

// One push button of the row.
struct ButtonPanelLayer::ButtonKind {
    int id;
    double width;
    const char* image;
    bool threeState;
    // Disabled until updateControlsState finds remote pictures.
    bool needsRemote;
    // The panel method that runs when the button acts.
    void (ButtonPanelLayer::*action)(std::optional<bool>);
    // The panel member that remembers the button. When a list names a kind twice, it refers to the
    // last one built.
    std::weak_ptr<ButtonLayer> ButtonPanelLayer::*reference;
};

// Places one control and returns its frame, from which the caller continues the row. The given x
// is a proposal: END_CALL has a fixed place and the slider works out its own.
kv::gfx::Rect ButtonPanelLayer::placeControl(int id, double x, Placement& placement) {
    static const ButtonKind kButtons[] = {
        {BUTTON_END_CALL, 35, "end-call.png", false, true, &ButtonPanelLayer::onEndCallClick,
         &ButtonPanelLayer::m_endCallBtn},
        {BUTTON_REC, 27, "rec.png", true, true, &ButtonPanelLayer::onRecordClick,
         &ButtonPanelLayer::m_recordBtn},
        {BUTTON_GROUP_CHAT, 30, "group-chat.png", false, false, &ButtonPanelLayer::onGroupChatClick,
         &ButtonPanelLayer::m_groupChatBtn},
        {BUTTON_FULLSCREEN, 27, "pop-out.png", true, false, &ButtonPanelLayer::onFullscreenClick,
         &ButtonPanelLayer::m_fullscreenBtn},
        {BUTTON_ADD_PEER, 27, "add_user.png", false, false, &ButtonPanelLayer::onAddPeerClick,
         &ButtonPanelLayer::m_addPeerBtn},
    };
    if (id == BUTTON_HOLD || id == BUTTON_MUTE || id == BUTTON_TRANSMIT_VIDEO)
        return placeGroupCell(id, x, placement);
    if (id == BUTTON_VOLUME) return placeVolume(placement);
    for (const ButtonKind& kind : kButtons) {
        if (kind.id == id) return placeButton(kind, x, placement);
    }
    // An id without a control takes no room: the previous position is handed back unchanged.
    return {placement.x, 0, placement.width, 0};
}

kv::gfx::Rect ButtonPanelLayer::placeButton(const ButtonKind& kind, double x, const Placement& placement) {
    auto button = std::make_shared<ButtonLayer>();
    if (kind.id == BUTTON_END_CALL) {
        // End call always opens the row, whatever comes before it in the list.
        button->initWithParams({10, kButtonY, kind.width, kButtonHeight}, kind.image, "",
                               kEndCallImagePadding);
    } else {
        // If either grey is missing the pair stays empty, and the button keeps the red gradient
        // from its basic initWithParams.
        std::optional<GradientColors> grey;
        auto first = GraphicsHelper::color(kColorButtonGrey);
        auto second = GraphicsHelper::color(kColorButtonGreyLight);
        if (first && second) grey = GradientColors{*first, *second};
        button->initWithParams({x, kButtonY, kind.width, kButtonHeight}, kind.image, "", grey);
        if (auto black = GraphicsHelper::color(kColorBlack)) button->setTextColor(*black);
    }
    // Has to come before setPressed below, which a plain button ignores.
    if (kind.threeState) button->set3StateStyle();
    // The actions hold the panel weakly: a button kept alive through its own action may outlive it.
    std::weak_ptr<ButtonPanelLayer> weakSelf =
        std::static_pointer_cast<ButtonPanelLayer>(weak_from_this().lock());
    // The method pointer is copied into the action, and the locked pointer keeps the panel alive
    // until the handler returns.
    button->setDelegate([weakSelf, action = kind.action](std::optional<bool> value) {
        if (auto self = weakSelf.lock()) ((*self).*action)(value);
    });
    if (kind.needsRemote) button->setDisable(true);
    if (kind.id == BUTTON_FULLSCREEN) button->setPressed(placement.fullScreen);
    append(kind.id, button);
    this->*kind.reference = button;
    return button->frame();
}

kv::gfx::Rect ButtonPanelLayer::placeGroupCell(int id, double x, const Placement& placement) {
    // Both tables are indexed by control id, so their order is tied to the values of BUTTON_HOLD,
    // BUTTON_MUTE and BUTTON_TRANSMIT_VIDEO, the ids placeControl sends here.
    static const char* const kImages[] = {nullptr, nullptr, "hold-tool.png", "mic-tool.png", "cam.png"};
    static const char* const kPushImages[] = {nullptr, nullptr, "", "mic_tool_off.png", "cam_off.png"};
    // A cell joins the current group only when that group ends the row so far; anywhere else it
    // would grow under the controls placed after it. HOLD always starts a group.
    auto group = multiButtonControl();
    // In "HOLD;MUTE;REC;TRANSMIT_VIDEO", MUTE joins HOLD's group, but the camera follows REC and
    // so opens a second group.
    bool join = group && id != BUTTON_HOLD && isGroupEntry(placement.lastId);
    if (join) {
        group->addButton(kImages[id], kPushImages[id]);
        for (Control& control : m_controls) {
            // Cells are recorded in the order the buttons are added, because onButtonClick looks
            // them up by the button's index.
            if (control.group == group) control.cells.push_back(id);
        }
        return group->frame();
    }
    group = std::make_shared<MultipleButtonControl>();
    group->initWithParams({x, kButtonY, 85, kButtonHeight}, {kImages[id]});
    group->setDelegate(this);
    // Only a group that opens with HOLD starts disabled; updateControlsState settles every group.
    if (id == BUTTON_HOLD) group->setDisable(true);
    append(id, group).cells = {id};
    m_multiBtnControl = group;
    return group->frame();
}

// Leaves the wide gap whatever came before, so x is computed here: after a control ending at 92
// the slider starts at 112. It takes the panel's full height rather than the button row's.
kv::gfx::Rect ButtonPanelLayer::placeVolume(const Placement& placement) {
    auto volume = std::make_shared<VolumeControl>();
    volume->initWithParams({placement.x + placement.width + kWideGap, 0, kVolumeWidth, kHeight});
    volume->setDelegate(this);
    volume->setNeedsDisplay();
    volume->setVolume(placement.volume);
    append(BUTTON_VOLUME, volume);
    m_volumeControl = volume;
    return volume->frame();
}

// Runs at the end of each rebuild. Later changes in the remote pictures show after another call;
// without a render the controls stay as they were built.
void ButtonPanelLayer::updateControlsState() {
    if (!m_render) return;
    bool available = m_render->IsAvailableRemoteRenders();
    // Every control of a kind follows, also when the list names the kind twice.
    for (Control& control : m_controls) {
        // The needsRemote column of the button table states the same rule for the moment of
        // building, so a change belongs in both places. Controls outside the rule are enabled
        // here.
        bool needsRemote = control.id == BUTTON_END_CALL || control.id == BUTTON_REC || control.group;
        bool disable = needsRemote && !available;
        if (control.button) control.button->setDisable(disable);
        if (control.group) control.group->setDisable(disable);
        if (control.volume) control.volume->setDisable(disable);
    }
}

void ButtonPanelLayer::setVolume(float volume) {
    for (Control& control : m_controls) {
        if (control.volume) control.volume->setVolume(volume);
    }
}

// Changes the look without a report: setPressed does not run the button's action, so the delegate
// hears nothing.
void ButtonPanelLayer::setFullScreen(bool on) {
    for (Control& control : m_controls) {
        if (control.id == BUTTON_FULLSCREEN && control.button) control.button->setPressed(on);
    }
}

void ButtonPanelLayer::resetControls() {
    log("ButtonPanel:resetControls");
    // Resets the group cells; record and fullscreen keep their pressed state.
    for (Control& control : m_controls) {
        if (control.group) control.group->resetButtons();
    }
}

// Pointer routing.

std::optional<std::size_t> ButtonPanelLayer::controlAt(kv::gfx::Point point) const {
    // The point is in panel coordinates and is converted for each layer. Where controls overlap,
    // the one earlier in the list wins.
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        const kv::gfx::Layer& layer = *m_controls[i].layer;
        if (layer.containsPoint(layer.convertPointFromLayer(point, this))) return i;
    }
    return std::nullopt;
}

// Passes one pointer event to a control, in that control's own coordinates. False means the index
// was out of range or the row was rebuilt during the call; the caller must then stop, as its other
// indexes are stale.
bool ButtonPanelLayer::deliver(std::size_t index, void (ControlLayer::*op)(kv::gfx::Point),
                               kv::gfx::Point point) {
    if (index >= m_controls.size()) return false;
    unsigned long generation = m_generation;
    // Held across the call: the action may rebuild the panel and drop the control.
    Control control = m_controls[index];
    (control.pointer->*op)(control.layer->convertPointFromLayer(point, this));
    return generation == m_generation;
}

void ButtonPanelLayer::onMouseEntered(kv::gfx::Point point) {
    // Keeps the panel alive for the whole event: an action may drop its last owner, and deliver
    // still reads m_generation afterwards.
    auto self = weak_from_this().lock();
    auto hit = controlAt(point);
    if (!hit) return;
    // Set before the delivery, so that a rebuild during it clears the hover and no stale index is
    // written over that.
    m_mouseEnteredControl = hit;
    deliver(*hit, &ControlLayer::onMouseEntered, point);
}

void ButtonPanelLayer::onMouseMoved(kv::gfx::Point point) {
    auto self = weak_from_this().lock();
    auto hit = controlAt(point);
    if (!hit) {
        if (auto old = std::exchange(m_mouseEnteredControl, std::nullopt))
            deliver(*old, &ControlLayer::onMouseExited, point);
        return;
    }
    // Moving from one control to another sends exit to the old, then enter and move to the new.
    // With no old control the exit is left out.
    if (m_mouseEnteredControl != hit) {
        auto old = std::exchange(m_mouseEnteredControl, hit);
        // After a rebuild, hit may name a different control or none, so the new one is not told.
        if (old && !deliver(*old, &ControlLayer::onMouseExited, point)) return;
        if (!deliver(*hit, &ControlLayer::onMouseEntered, point)) return;
    }
    deliver(*hit, &ControlLayer::onMouseMoved, point);
}

void ButtonPanelLayer::onMouseDown(kv::gfx::Point point) {
    auto self = weak_from_this().lock();
    for (std::size_t i = 0; i < m_controls.size(); ++i) {
        const kv::gfx::Layer& layer = *m_controls[i].layer;
        if (!layer.containsPoint(layer.convertPointFromLayer(point, this))) continue;
        // The press goes to each control under the point, not just the first. The loop ends on a
        // rebuild, since i counts through the old list.
        if (!deliver(i, &ControlLayer::onMouseDown, point)) return;
    }
}

void ButtonPanelLayer::onMouseUp(kv::gfx::Point point) {
    auto self = weak_from_this().lock();
    auto hit = controlAt(point);
    if (!hit) {
        if (auto old = std::exchange(m_mouseEnteredControl, std::nullopt)) {
            // The release comes before the exit, so the control can end its press while it still
            // counts as hovered.
            if (deliver(*old, &ControlLayer::onMouseUp, point))
                deliver(*old, &ControlLayer::onMouseExited, point);
        }
        return;
    }
    // The release came over another control without a move in between. The old control gets it
    // first, so that it can drop its pressed look; a ButtonLayer acts on it only if the point lies
    // inside.
    if (m_mouseEnteredControl && m_mouseEnteredControl != hit) {
        auto old = std::exchange(m_mouseEnteredControl, std::nullopt);
        if (!deliver(*old, &ControlLayer::onMouseUp, point)) return;
    }
    deliver(*hit, &ControlLayer::onMouseUp, point);
}

// The pointer left the panel. With the hover cleared, a later release outside the controls reaches
// none of them.
void ButtonPanelLayer::onMouseExited(kv::gfx::Point point) {
    auto self = weak_from_this().lock();
    if (auto old = std::exchange(m_mouseEnteredControl, std::nullopt))
        deliver(*old, &ControlLayer::onMouseExited, point);
}

// Reports.

void ButtonPanelLayer::onEndCallClick(std::optional<bool>) {
    if (m_delegate) m_delegate->onEndCallClick();
}

void ButtonPanelLayer::onRecordClick(std::optional<bool> pressed) {
    // The record button toggles on the press and reports on the release, so from rest the first
    // click sends true and the second false.
    if (m_delegate) m_delegate->onRecordClick(pressed.value_or(false));
}

void ButtonPanelLayer::onGroupChatClick(std::optional<bool>) {
    if (m_delegate) m_delegate->onGroupChatClick();
}

void ButtonPanelLayer::onFullscreenClick(std::optional<bool> pressed) {
    if (m_delegate) m_delegate->onFullscreenClick(pressed.value_or(false));
}

void ButtonPanelLayer::onAddPeerClick(std::optional<bool>) {
    if (m_delegate) m_delegate->onAddPeerClick();
}

void ButtonPanelLayer::onButtonClick(MultipleButtonControl& sender, unsigned index, bool pressed) {
    // Each cell reports what it was built for, whatever the order of the list.
    int kind = -1;
    // For a group built from "HOLD;TRANSMIT_VIDEO;MUTE", index 1 is the camera. An unknown sender
    // or an index past its cells leaves kind at -1, which reports nothing.
    for (const Control& control : m_controls) {
        if (control.group.get() == &sender && index < control.cells.size()) kind = control.cells[index];
    }
    if (!m_delegate) return;
    switch (kind) {
        case BUTTON_HOLD:
            m_delegate->onHoldClick(pressed);
            break;
        case BUTTON_MUTE:
            m_delegate->onMuteClick(pressed);
            break;
        case BUTTON_TRANSMIT_VIDEO:
            // The camera cell shows pressed while video is off.
            m_delegate->onTransmitVideoClick(!pressed);
            break;
        default:
            break;
    }
}

void ButtonPanelLayer::onVolumeChange(float volume) {
    // Written as a negation so that NaN is dropped together with negative values; converting
    // either to unsigned would be undefined.
    if (!m_delegate || !(volume >= 0)) return;
    // The fraction is cut off: 42.9 is reported as 42, and 250 as 100.
    m_delegate->onVolumeControlChange(static_cast<unsigned>(std::min(volume, 100.0f)));
}

}  // namespace quorvant::avcore
