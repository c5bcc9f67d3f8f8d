#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ButtonPanelCallback.h"
#include "ButtonPanelLayer.h"
#include "CMediaLeg.h"
#include "IceLog.h"
#include "RenderTestSupport.h"
#include "VoEInterface.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Point;
using kv::gfx::Rect;
using test::RenderFixture;

// The centre of a panel control, in the root layer's coordinates (the render's points).
RenderPoint centreOf(const kv::gfx::Layer& control, const kv::gfx::Layer& root) {
    Rect r = control.convertRectToLayer(control.bounds(), &root);
    return {float(r.x + r.width / 2), float(r.y + r.height / 2)};
}

void click(OpenGLLayerRenderImpl& render, RenderPoint p) {
    render.onMouseMoved(p);
    render.onMouseDown(p);
    render.onMouseUp(p);
}

unsigned speakerLevel(GIPSAV& av) {
    ve_interface_ptr<GIPSVEVolumeControl> control(av.GetVoiceEngine());
    unsigned level = 0;
    EXPECT_EQ(control->GIPSVE_GetSpeakerVolume(level), 0);
    return level;
}

TEST(RenderInputTest, EveryClickBecomesTheUserActionThePageExpects) {
    RenderFixture f;
    f.render->CreateButtonPanel();
    ButtonPanelCallback callback;
    callback.initWithRender(f.render);

    // Through the pointer: the panel's group chat button and the volume slider.
    auto chat = f.panel().groupChatButton();
    ASSERT_TRUE(chat);
    click(*f.render, centreOf(*chat, *f.root));
    // Through the panel's delegate, as each of its controls reports.
    callback.onEndCallClick();
    callback.onHoldClick(true);
    callback.onMuteClick(true);
    callback.onTransmitVideoClick(false);
    callback.onRecordClick(true);
    callback.onGroupChatClick();
    callback.onFullscreenClick(true);
    callback.onAddPeerClick();
    callback.onVolumeControlChange(50);
    // A picture's own controls name their stream; a stream no call leg shows gives no leg id.
    f.render->onMuteClick(false, 7);
    f.render->onEndCallClick(7);
    f.render->onGroupChatClick(7);
    const std::vector<std::string> expected = {
        "GroupChatButton||",      "EndCallButton||",       "HoldButton|1|",     "MuteButton|1|",
        "TransmitVideoButton|0|", "SwitchRecordButton|1|", "GroupChatButton||", "FullScreenButton|1|",
        "AddParticipantButton||", "VolumeRuler|50|",       "MuteButton||0",     "EndCallButton||",
        "GroupChatButton||"};
    EXPECT_EQ(f.sink.take(), expected);

    // The menu's choice and the refit's report complete the eleven.
    std::string id = f.render->AddMenuItem("Share", -1);
    f.render->onItemClick(id.c_str());
    f.render->FrameSizeChange(3, 1280, 720);
    f.settle();
    EXPECT_EQ(f.sink.take(), (std::vector<std::string>{"MenuItem|0|", "WindowSizeAdjusted|0,0,640,480|"}));

    // Without a page callback nothing is reported and nothing fails.
    CVideoHome::GetInstance()->Init(f.av.get(), nullptr);
    callback.onEndCallClick();
    f.render->onItemClick("0");
    EXPECT_TRUE(f.sink.take().empty());
}

// The separate window passes moves and the leave only: a move into the band shows the panel with
// the speaker level in the slider, so a click on the slider starts from the real level.
TEST(RenderInputTest, AMoveIntoTheBandReadsTheSpeakerLevelIntoTheSlider) {
    RenderFixture f;
    f.render->CreateButtonPanel();
    ButtonPanelLayer& panel = f.panel();
    ASSERT_TRUE(panel.isHidden());
    ASSERT_TRUE(panel.volumeControl());
    // The level changes behind the render's back (the system's mixer, another program), as at
    // start, where it is whatever the speaker was left at.
    ve_interface_ptr<GIPSVEVolumeControl> control(f.av->GetVoiceEngine());
    ASSERT_TRUE(control);
    for (const unsigned level : {255u, 128u, 0u}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(control->GIPSVE_SetSpeakerVolume(level), 0);
        f.render->onMouseMoved({320, 440});
        EXPECT_FALSE(panel.isHidden());
        EXPECT_FLOAT_EQ(panel.volumeControl()->getVolume(), float(100 - GIPSAV::LevelToVolume(level)));
        f.render->onMouseExited({320, 600});
        EXPECT_TRUE(panel.isHidden());
    }
}

TEST(RenderInputTest, ThePanelShowsOnlyWhileThePointerIsOverItsBand) {
    RenderFixture f;
    f.render->CreateButtonPanel();
    ButtonPanelLayer& panel = f.panel();
    EXPECT_EQ(panel.frame(), (Rect{0, 438, 640, 42}));
    ASSERT_TRUE(panel.isHidden());
    f.av->SetOutputVolume(20);

    // Over the picture below the band: hidden, also on entering there.
    f.render->onMouseEntered({320, 200});
    f.render->onMouseMoved({320, 437});
    EXPECT_TRUE(panel.isHidden());
    // Into the band: shown, the slider reading the speaker level (page volume 20 is slider 80).
    f.render->onMouseMoved({320, 440});
    EXPECT_FALSE(panel.isHidden());
    f.render->onMouseExited({320, 600});
    EXPECT_TRUE(panel.isHidden());
    f.render->onMouseEntered({600, 470});
    EXPECT_FALSE(panel.isHidden());
    ASSERT_TRUE(panel.volumeControl());
    EXPECT_FLOAT_EQ(panel.volumeControl()->getVolume(), 80);
    f.render->onMouseMoved({320, 100});
    EXPECT_TRUE(panel.isHidden());

    // The page's volume is shown the slider's way round too.
    f.render->SetVolume(20);
    EXPECT_FLOAT_EQ(panel.volumeControl()->getVolume(), 80);

    // Buttons not allowed: nothing reaches the panel.
    f.render->SetButtonsVisible(false);
    f.render->onMouseMoved({320, 460});
    EXPECT_TRUE(panel.isHidden());
    auto chat = panel.groupChatButton();
    click(*f.render, centreOf(*chat, *f.root));
    EXPECT_TRUE(f.sink.take().empty());
    f.render->SetButtonsVisible(true);
    // In the page mode a release over a button reaches it, although there is no window place.
    click(*f.render, centreOf(*chat, *f.root));
    EXPECT_EQ(f.sink.take(), (std::vector<std::string>{"GroupChatButton||"}));
}

// The plug-in's log, read back: the call legs write their volume scaling there.
class LogCapture {
  public:
    LogCapture() : m_path(std::string(::testing::TempDir()) + "render-input-log.txt") {
        std::remove(m_path.c_str());
        IceLog::Instance().SetFileName(m_path);
        IceLog::Instance().SetLevel(IceLogLevel::Info);
        IceLog::Instance().Start();
    }
    ~LogCapture() {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        IceLog::Instance().Stop();
        std::remove(m_path.c_str());
    }
    int count(const std::string& text) const {
        std::ifstream in(m_path);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }

  private:
    std::string m_path;
};

TEST(RenderInputTest, TheSliderSetsASpeakerLevelTheEngineTakesAndScalesEveryLeg) {
    RenderFixture f;
    LogCapture log;
    f.av->createLeg("leg-a", "", "", nullptr);
    f.av->createLeg("leg-b", "", "", nullptr);
    // The ends of the output-volume formula (-3 and 259) are kept within the engine's 0..255.
    const struct {
        int slider;
        unsigned level;
    } table[] = {{50, 128}, {0, 0}, {100, 255}, {1, 0}, {98, 253}};
    for (const auto& row : table) {
        f.render->onVolumeControlChange(row.slider);
        EXPECT_EQ(speakerLevel(*f.av), row.level) << "slider " << row.slider;
    }
    EXPECT_EQ(f.sink.take(),
              (std::vector<std::string>{"VolumeRuler|50|", "VolumeRuler|0|", "VolumeRuler|100|",
                                        "VolumeRuler|1|", "VolumeRuler|98|"}));
    // Slider 50 is page volume 50 for every leg.
    EXPECT_EQ(log.count("CMediaLeg::UpdateVolumeScaling volume=50 "), 2);
    // Read back, the level puts the slider where it was.
    f.render->CreateButtonPanel();
    f.render->onVolumeControlChange(50);
    f.render->onMouseEntered({10, 470});
    EXPECT_FLOAT_EQ(f.panel().volumeControl()->getVolume(), 50);
}

TEST(RenderInputTest, EscapeLeavesFullScreenOnlyWhenItIsOn) {
    RenderFixture f;
    f.render->onKeyUp(53);
    f.render->onKeyDown(53);
    EXPECT_FALSE(f.render->IsFullScreen());
    f.render->SetFullScreen(true);
    ASSERT_TRUE(f.render->IsFullScreen());
    f.render->onKeyDown(53);
    f.render->onKeyUp(36);
    EXPECT_TRUE(f.render->IsFullScreen());
    f.render->onKeyUp(53);
    EXPECT_FALSE(f.render->IsFullScreen());
}

}  // namespace
}  // namespace quorvant::avcore
