#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ButtonPanelCallback.h"
#include "ControlsTestSupport.h"
#include "GraphicsHelper.h"
#include "IceLog.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Point;
using kv::gfx::Rect;
using test::PanelFixture;

// Takes the reports and leaves the list empty, so each call returns what came in since the call
// before. Some tests call it and drop the result, to forget the reports of their own set-up.
std::vector<std::string> reportsOf(PanelFixture& f) {
    return std::exchange(f.delegate.reports, {});
}

// The centre of one cell of a group control, in panel coordinates.
Point cellCentre(const ButtonPanelLayer& panel, const MultipleButtonControl& group, std::size_t cell) {
    const SimpleLayer& button = *group.buttons().at(cell);
    // A cell's frame is relative to its group control, while clicks are sent to the panel, so the
    // bounds are converted up through the layers in between.
    Rect r = button.convertRectToLayer(button.bounds(), &panel);
    return {r.x + r.width / 2, r.y + r.height / 2};
}

// Blanks are dropped even inside a name, so VOL UME becomes VOLUME with id 8, and letters are
// raised to upper case. Unknown names and empty pieces stay in the list text but yield no id,
// which is why getControls and availableControls are compared separately.
TEST(ButtonPanelTest, ControlListParsing) {
    struct Case {
        const char* name;
        std::string text;
        std::string list;
        std::vector<int> ids;
    };
    const std::string defaults = DEFAULT_CONTROLS;
    const std::vector<int> defaultIds = {1, 2, 3, 4, 6, 7, 8};
    // One character over the limit and made of blanks alone. Had it been accepted, the list would
    // have ended up empty as in the blanks case, so finding the defaults still there proves the
    // refusal.
    std::string tooLong(ButtonPanelLayer::kMaxControlListLength + 1, ' ');
    std::string manyRec;
    // Forty names make 160 characters. The text is kept whole, and only the ids are cut off at 32.
    for (int i = 0; i < 40; ++i) manyRec += "REC;";
    const Case cases[] = {
        {"lower case padded with blanks", " end_call ;\t volume\r\n", "END_CALL;VOLUME", {1, 8}},
        {"unknown name and empty piece", "END_CALL;;FOO;VOLUME", "END_CALL;;FOO;VOLUME", {1, 8}},
        {"only blanks", " \t\r\n ", "", {}},
        {"empty text changes nothing", "", defaults, defaultIds},
        {"a repeat is kept", "END_CALL;END_CALL", "END_CALL;END_CALL", {1, 1}},
        {"names are whole words", "END_CALLX;XVOLUME;VOL UME", "END_CALLX;XVOLUME;VOLUME", {8}},
        {"a list past the limit is refused whole", tooLong, defaults, defaultIds},
        {"at most 32 controls", manyRec, manyRec, std::vector<int>(ButtonPanelLayer::kMaxControls, 5)},
        {"text that is not ASCII stays as it came", "\xc3\xa9;MUTE", "\xc3\xa9;MUTE", {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new panel starts with the default list, so the cases that change nothing expect the
        // defaults.
        PanelFixture f;
        f.panel->setControls(c.text);
        EXPECT_EQ(f.panel->getControls(), c.list);
        EXPECT_EQ(f.panel->availableControls(), c.ids);
    }
    EXPECT_EQ(ButtonPanelLayer::getControlIDByString("ADD_PEER"), BUTTON_ADD_PEER);
    // The lookup itself does not fold case; setControls raises the letters before it looks a name
    // up.
    EXPECT_EQ(ButtonPanelLayer::getControlIDByString("add_peer"), -1);
    EXPECT_EQ(ButtonPanelLayer::getControlIDByString(""), -1);
}

// Seven ids give five controls, because HOLD, MUTE and TRANSMIT_VIDEO share one group. Controls
// stand 10 apart, with 20 after END_CALL and 20 before the slider: the end-call button ends at 10
// + 35 = 45, so the group starts at 65; it ends at 65 + 83 = 148, so group chat starts at 158, and
// full screen at 198 ends at 225, which puts the slider at 245.
TEST(ButtonPanelTest, DefaultControlsSitAtTheirPlacesInOneRow) {
    PanelFixture f;
    EXPECT_EQ(f.panel->getControls(), DEFAULT_CONTROLS);
    EXPECT_EQ(f.panel->backgroundColor(), GraphicsHelper::color(kColorPanelBackground));
    EXPECT_EQ(f.panel->autoresizingMask(), 18u);
    auto& controls = f.panel->controls();
    ASSERT_EQ(controls.size(), 5u);
    EXPECT_EQ(controls[0].layer, f.panel->endCallButton());
    EXPECT_EQ(controls[0].layer->frame(), (Rect{10, 10, 35, 22}));
    EXPECT_EQ(controls[1].layer, f.panel->multiButtonControl());
    EXPECT_EQ(controls[1].layer->frame(), (Rect{65, 10, 83, 22}));
    EXPECT_EQ(controls[1].cells, (std::vector<int>{BUTTON_HOLD, BUTTON_MUTE, BUTTON_TRANSMIT_VIDEO}));
    EXPECT_EQ(controls[2].layer, f.panel->groupChatButton());
    EXPECT_EQ(controls[2].layer->frame(), (Rect{158, 10, 30, 22}));
    EXPECT_EQ(controls[3].layer, f.panel->fullscreenButton());
    EXPECT_EQ(controls[3].layer->frame(), (Rect{198, 10, 27, 22}));
    EXPECT_EQ(controls[4].layer, f.panel->volumeControl());
    EXPECT_EQ(controls[4].layer->frame(), (Rect{245, 0, 140, 42}));
    // REC and ADD_PEER are not in the default list, so their accessors return null.
    EXPECT_FALSE(f.panel->recordButton());
    EXPECT_FALSE(f.panel->addPeerButton());
    EXPECT_TRUE(f.panel->fullscreenButton()->is3StateStyle());
    for (auto& control : controls) EXPECT_EQ(control.layer->superlayer(), f.panel.get());
}

// The first control stands at 10, or at 20 when it is the slider. END_CALL goes back to 10
// wherever it appears, so the controls after a second one repeat the places of those after the
// first and lie over them. A group is 27 wide for one cell and grows by 28 with each further cell:
// 55 for two, 83 for three.
TEST(ButtonPanelTest, RowsThatDoNotStartWithEndCallStartAtTheLeftEdge) {
    struct Case {
        const char* list;
        std::vector<Rect> frames;
    };
    const Case cases[] = {
        {"VOLUME", {{20, 0, 140, 42}}},
        {"REC;ADD_PEER", {{10, 10, 27, 22}, {47, 10, 27, 22}}},
        {"MUTE;TRANSMIT_VIDEO;REC", {{10, 10, 55, 22}, {75, 10, 27, 22}}},
        {"END_CALL;REC;END_CALL;GROUP_CHAT",
         {{10, 10, 35, 22}, {65, 10, 27, 22}, {10, 10, 35, 22}, {65, 10, 30, 22}}},
        // A cell whose group does not end the row starts a group of its own instead of growing
        // under the controls placed after it.
        {"HOLD;VOLUME;MUTE", {{10, 10, 27, 22}, {57, 0, 140, 42}, {207, 10, 27, 22}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        PanelFixture f(false, c.list);
        // Stops the case here on a mismatch, since the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(f.panel->controls().size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(f.panel->controls()[i].layer->frame(), c.frames[i]) << i;
    }
}

// HOLD opens a new group even straight after another cell, while MUTE and TRANSMIT_VIDEO join the
// group before them, so MUTE;HOLD makes two groups and TRANSMIT_VIDEO;MUTE makes one. A first
// click presses a cell in: hold and mute then report 1, but the camera cell reports 0, because
// pressed there means that no video is sent.
TEST(ButtonPanelTest, GroupCellsReportWhatTheyWereBuiltFor) {
    struct Case {
        const char* list;
        std::vector<std::vector<int>> groups;          // cells of each group control
        std::vector<std::vector<std::string>> clicks;  // reports of one click on each cell
    };
    const Case cases[] = {
        {DEFAULT_CONTROLS, {{2, 3, 4}}, {{"hold 1"}, {"mute 1"}, {"video 0"}}},
        {"HOLD;MUTE;HOLD", {{2, 3}, {2}}, {{"hold 1"}, {"mute 1"}, {"hold 1"}}},
        {"MUTE;TRANSMIT_VIDEO", {{3, 4}}, {{"mute 1"}, {"video 0"}}},
        {"TRANSMIT_VIDEO", {{4}}, {{"video 0"}}},
        // Order does not change what a cell stands for.
        {"TRANSMIT_VIDEO;MUTE", {{4, 3}}, {{"video 0"}, {"mute 1"}}},
        {"MUTE;HOLD", {{3}, {2}}, {{"mute 1"}, {"hold 1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        // Remote pictures are on, since the cells would otherwise be disabled and report nothing.
        PanelFixture f(true, c.list);
        std::vector<std::shared_ptr<MultipleButtonControl>> groups;
        for (auto& control : f.panel->controls()) {
            // The group pointer is null for controls that are not groups.
            if (control.group) groups.push_back(control.group);
        }
        ASSERT_EQ(groups.size(), c.groups.size());
        // Counts cells across all the groups of a case, so it is not reset between groups. The
        // check inside the loop catches a cell too many, and the one after it a cell too few.
        std::size_t click = 0;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (std::size_t cell = 0; cell < groups[g]->buttons().size(); ++cell) {
                ASSERT_LT(click, c.clicks.size());
                f.click(cellCentre(*f.panel, *groups[g], cell));
                EXPECT_EQ(reportsOf(f), c.clicks[click]) << "cell " << click;
                ++click;
            }
        }
        EXPECT_EQ(click, c.clicks.size());
    }
}

TEST(ButtonPanelTest, WithoutRemotePicturesOnlyTheCallControlsStayDisabled) {
    // Eight names give seven controls, as HOLD and MUTE share a group: 0 is end call, 1 the group,
    // 2 record, 3 group chat, 4 full screen, 5 the slider and 6 add peer.
    PanelFixture f(false, "END_CALL;HOLD;MUTE;REC;GROUP_CHAT;FULLSCREEN;VOLUME;ADD_PEER");
    auto centre = [&](const std::shared_ptr<kv::gfx::Layer>& l) { return PanelFixture::centreOf(*l); };
    auto& controls = f.panel->controls();
    for (std::size_t i : {0, 1, 2}) f.click(centre(controls[i].layer));
    EXPECT_TRUE(reportsOf(f).empty());
    EXPECT_DOUBLE_EQ(f.panel->endCallButton()->opacity(), 0.3);
    EXPECT_DOUBLE_EQ(f.panel->recordButton()->opacity(), 0.3);

    f.click(centre(controls[3].layer));
    f.click(centre(controls[4].layer));
    f.click(centre(controls[6].layer));
    Rect k = f.panel->volumeControl()->getKnobRect();
    Rect v = f.panel->volumeControl()->frame();
    // The knob rectangle is in the slider's coordinates, so the slider's own x is added. Five past
    // the knob's right edge is a press beside it, which raises the volume by one step from 0 to
    // 10.
    f.click({v.x + k.maxX() + 5, 21});
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"groupChat", "fullscreen 1", "addPeer", "volume 10"}));

    // Remote pictures arrive: the call controls come alive.
    f.render.remote = true;
    // Changing the flag tells the panel nothing, so the test asks for the update itself.
    f.panel->updateControlsState();
    f.click(centre(controls[0].layer));
    f.click(centre(controls[2].layer));
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"endCall", "rec 1"}));
    EXPECT_DOUBLE_EQ(f.panel->multiButtonControl()->opacity(), 0.8);
}

TEST(ButtonPanelTest, EveryControlOfARepeatedKindFollowsTheEnabledState) {
    // The first END_CALL button lies under the second and gets the pointer first: it must not stay
    // disabled, or the visible button could never end a call.
    PanelFixture f(true, "END_CALL;END_CALL;HOLD;MUTE;HOLD");
    auto& controls = f.panel->controls();
    // Two end-call buttons, a group of HOLD and MUTE, and a second group for the last HOLD.
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[0].layer->frame(), controls[1].layer->frame());
    // For a repeated kind the accessor returns the one built last, so an update that went through
    // the accessors alone would miss the first button.
    EXPECT_EQ(f.panel->endCallButton(), controls[1].button);
    for (auto& control : controls) {
        EXPECT_DOUBLE_EQ(control.layer->opacity(), 0.8);
    }
    f.click(PanelFixture::centreOf(*controls[1].layer));
    // One report, although two buttons lie under the pointer: a click goes to a single control.
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"endCall"}));
}

TEST(ButtonPanelTest, ARebuildKeepsFullScreenAndVolumeAndStartsTheRestAnew) {
    PanelFixture f(true, "HOLD;MUTE;REC;FULLSCREEN;VOLUME");
    f.click(PanelFixture::centreOf(*f.panel->recordButton()));
    f.click(cellCentre(*f.panel, *f.panel->multiButtonControl(), 0));
    f.panel->setFullScreen(true);
    f.panel->setVolume(37.5f);
    // Drops the reports of the clicks above, so that the check after the rebuild sees only what
    // the rebuild itself sent.
    reportsOf(f);

    // No updateControlsState follows, so setControls has to apply the new state to the controls it
    // builds.
    f.render.remote = false;
    f.panel->setControls("HOLD;MUTE;REC;FULLSCREEN;VOLUME");
    EXPECT_TRUE(f.panel->fullscreenButton()->isPressed());
    EXPECT_EQ(f.panel->volumeControl()->getVolume(), 37.5f);
    // Record and the group cells are new objects and start released, whereas full screen and
    // volume are carried over from before the rebuild.
    EXPECT_FALSE(f.panel->recordButton()->isPressed());
    EXPECT_FALSE(f.panel->multiButtonControl()->buttons()[0]->isPressed());
    EXPECT_TRUE(f.panel->recordButton()->isDisabled());
    EXPECT_TRUE(f.panel->multiButtonControl()->isDisabled());
    EXPECT_TRUE(reportsOf(f).empty());

    f.panel->setFullScreen(false);
    EXPECT_FALSE(f.panel->fullscreenButton()->isPressed());
}

TEST(ButtonPanelTest, ResetReleasesTheGroupCellsWithoutAReport) {
    PanelFixture f(true);
    // Keeps the group itself, so the checks after the reset look at the same cells that were
    // pressed, not at replacements.
    auto group = f.panel->multiButtonControl();
    f.click(cellCentre(*f.panel, *group, 1));
    reportsOf(f);
    ASSERT_TRUE(group->buttons()[1]->isPressed());
    f.panel->resetControls();
    for (auto& cell : group->buttons()) EXPECT_FALSE(cell->isPressed());
    EXPECT_TRUE(reportsOf(f).empty());
}

TEST(ButtonPanelTest, VolumeReportsAreWholeNumbers) {
    PanelFixture f;
    // Calls the panel's handler directly, without the slider. The fraction is cut off and not
    // rounded: 99.9 is reported as 99 and 0.5 as 0.
    f.panel->onVolumeChange(99.9f);
    f.panel->onVolumeChange(0.5f);
    f.panel->onVolumeChange(100);
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"volume 99", "volume 0", "volume 100"}));
    // With no delegate the reports are dropped; there is nothing to compare, and the test passes
    // if both calls return.
    f.panel->setDelegate(nullptr);
    f.panel->onVolumeChange(50);
    f.panel->onEndCallClick(std::nullopt);
}

TEST(ButtonPanelTest, PointerRoutingFollowsThePointerBetweenControls) {
    PanelFixture f(true);
    auto end = f.panel->endCallButton();
    auto chat = f.panel->groupChatButton();
    auto slider = f.panel->volumeControl();
    Point onEnd = PanelFixture::centreOf(*end);
    Point onChat = PanelFixture::centreOf(*chat);

    f.panel->onMouseEntered(onEnd);
    EXPECT_DOUBLE_EQ(end->opacity(), 1.0);
    // A single move over another control makes the panel send an exit to the old one and an enter
    // to the new one, seen here as 0.8 and 1.0.
    f.panel->onMouseMoved(onChat);
    EXPECT_DOUBLE_EQ(end->opacity(), 0.8);
    EXPECT_DOUBLE_EQ(chat->opacity(), 1.0);
    // The last control, the slider, ends at 245 + 140 = 385, so x = 600 is free.
    f.panel->onMouseMoved({600, 21});  // over the band, no control
    EXPECT_DOUBLE_EQ(chat->opacity(), 0.8);

    // A press elsewhere and a release over a button trigger it.
    f.panel->onMouseDown({600, 21});
    f.panel->onMouseUp(onChat);
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"groupChat"}));

    // A press on end call released over group chat (no move between): end call is told of the
    // release but acts only on one over itself, so the click is group chat's alone.
    f.panel->onMouseMoved(onEnd);
    f.panel->onMouseDown(onEnd);
    f.panel->onMouseUp(onChat);
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"groupChat"}));
    // End call reported nothing, yet it must have heard of the release, or it would still show its
    // pressed gradient.
    EXPECT_EQ(end->colors(), end->normalColors());

    // A release outside every control ends at the remembered one, which neither acts nor stays lit.
    f.panel->onMouseMoved(onEnd);
    f.panel->onMouseDown(onEnd);
    f.panel->onMouseUp({600, 21});
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{}));
    EXPECT_DOUBLE_EQ(end->opacity(), 0.8);
    EXPECT_EQ(end->colors(), end->normalColors());

    // The knob's drag ends when the pointer leaves the slider.
    Rect k = slider->getKnobRect();
    // Two pixels inside the knob's left edge. The slider keeps that grip offset, so the move of 20
    // below shifts the knob by exactly 20, and on its 80-wide bar that is 25.
    Point onKnob{slider->frame().x + k.x + 2, 21};
    f.panel->onMouseMoved(onKnob);
    f.panel->onMouseDown(onKnob);
    ASSERT_TRUE(slider->isDragging());
    f.panel->onMouseMoved({onKnob.x + 20, 21});
    EXPECT_EQ(reportsOf(f), (std::vector<std::string>{"volume 25"}));
    // Leaving the slider ends the drag, so later moves cannot change the volume until the knob is
    // pressed again.
    f.panel->onMouseMoved(onChat);
    EXPECT_FALSE(slider->isDragging());
    f.panel->onMouseExited(onChat);
    EXPECT_DOUBLE_EQ(chat->opacity(), 0.8);
}

// A page that answers a report by changing the control list rebuilds the panel from inside the
// click; the panel must neither touch the controls it dropped nor report twice.
class RebuildingDelegate : public test::RecordingPanelDelegate {
  public:
    std::shared_ptr<ButtonPanelLayer> panel;
    void onEndCallClick() override {
        // Recorded before the rebuild, so that the report is counted whatever the rebuild does.
        RecordingPanelDelegate::onEndCallClick();
        panel->setControls("VOLUME;END_CALL");
    }
};

TEST(ButtonPanelTest, APageThatRebuildsThePanelFromAReportIsSafe) {
    PanelFixture f(true);
    RebuildingDelegate delegate;
    delegate.panel = f.panel;
    f.panel->setDelegate(&delegate);
    // Keeps the dropped button alive, so that the test can see that it was taken out of the panel.
    auto oldEnd = f.panel->endCallButton();
    Point onEnd = PanelFixture::centreOf(*oldEnd);
    f.panel->onMouseEntered(onEnd);
    f.panel->onMouseDown(onEnd);
    // The release sets off the report, and setControls replaces the controls while this call is
    // still running.
    f.panel->onMouseUp(onEnd);
    EXPECT_EQ(delegate.reports, (std::vector<std::string>{"endCall"}));
    EXPECT_EQ(f.panel->getControls(), "VOLUME;END_CALL");
    EXPECT_EQ(oldEnd->superlayer(), nullptr);
    // The pointer is over the new end-call button now; the next events go to it.
    f.panel->onMouseMoved(onEnd);
    f.panel->onMouseExited(onEnd);
    EXPECT_EQ(f.panel->controls().size(), 2u);
}

// Writes each call down as text with its arguments, so that one comparison covers the order, the
// values and the render id.
class RecordingClickHandlers : public IRenderClickHandlers {
  public:
    void onEndCallClick(int renderId) override { add("endCall " + std::to_string(renderId)); }
    void onHoldClick(bool on) override { add("hold " + std::to_string(on)); }
    void onMuteClick(bool on, int renderId) override {
        add("mute " + std::to_string(on) + " " + std::to_string(renderId));
    }
    void onTransmitVideoClick(bool on) override { add("video " + std::to_string(on)); }
    void onRecordClick(bool on) override { add("rec " + std::to_string(on)); }
    void onGroupChatClick(int renderId) override { add("groupChat " + std::to_string(renderId)); }
    void onFullscreenClick(bool on) override { add("fullscreen " + std::to_string(on)); }
    void onAddPeerClick() override { add("addPeer"); }
    void onVolumeControlChange(int volume) override { add("volume " + std::to_string(volume)); }
    std::vector<std::string> calls;

  private:
    void add(std::string call) { calls.push_back(std::move(call)); }
};

TEST(ButtonPanelCallbackTest, PassesEachReportToTheRenderForNoParticularPicture) {
    RecordingClickHandlers render;
    ButtonPanelCallback callback;
    // Takes the base interface, so the same calls are made in the way a panel makes them. It runs
    // once before a render is set and once after.
    auto all = [](ButtonPanelDelegate& d) {
        d.onEndCallClick();
        d.onHoldClick(true);
        d.onMuteClick(true);
        d.onTransmitVideoClick(false);
        d.onRecordClick(true);
        d.onGroupChatClick();
        d.onFullscreenClick(false);
        d.onAddPeerClick();
        d.onVolumeControlChange(50);
    };
    all(callback);  // no render yet: dropped
    EXPECT_TRUE(render.calls.empty());
    callback.initWithRender(&render);
    all(callback);
    // The id -1 means no particular picture; end call, mute and group chat are the calls that
    // carry one.
    EXPECT_EQ(render.calls,
              (std::vector<std::string>{"endCall -1", "hold 1", "mute 1 -1", "video 0", "rec 1",
                                        "groupChat -1", "fullscreen 0", "addPeer", "volume 50"}));

    // Through a real panel: the camera cell pressed means video is not to be sent.
    PanelFixture f(true);
    f.panel->setDelegate(&callback);
    render.calls.clear();
    auto group = f.panel->multiButtonControl();
    // Cell 2 of the default group is TRANSMIT_VIDEO, after HOLD and MUTE.
    f.click(cellCentre(*f.panel, *group, 2));
    EXPECT_EQ(render.calls, (std::vector<std::string>{"video 0"}));
}

}  // namespace
}  // namespace quorvant::avcore

namespace quorvant::avcore {
namespace {

// A file that cannot be opened gives an empty string, which makes the searches for expected lines
// fail rather than pass.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ButtonPanelLogTest, PageTextIsLoggedPrintableAndBounded) {
    // The process id keeps test processes that run at the same time from sharing a log file.
    std::string path = "/tmp/avrender-controls-log-" + std::to_string(::getpid()) + ".log";
    IceLog::Instance().SetFileName(path);
    IceLog::Instance().SetLevel(IceLogLevel::Info);
    {
        test::PanelFixture f;
        // The unknown name carries an escape character. The log must show a question mark in its
        // place, so that text from a page cannot control the terminal where the log is read.
        f.panel->setControls("END_CALL;BAD\x1b[2J;VOLUME");
        f.panel->setControls(std::string(5000, 'x'));
        f.panel->resetControls();
        // The list of 5000 was refused whole, so the earlier one stands. It still holds the raw
        // escape character, because only the logged copy is made printable.
        EXPECT_EQ(f.panel->getControls(), "END_CALL;BAD\x1b[2J;VOLUME");
    }
    // The log object is shared by the whole process, so logging is switched off again before the
    // file is read and deleted.
    IceLog::Instance().SetLevel(IceLogLevel::None);
    std::string log = readFile(path);
    std::remove(path.c_str());
    EXPECT_NE(log.find("plugin] ButtonPanel:setControls unknown controls ignored: BAD?[2J\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ButtonPanel:setControls list of 5000 bytes ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("ButtonPanel:resetControls"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quorvant::avcore
