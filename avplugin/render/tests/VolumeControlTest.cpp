/*
 * Drives a VolumeControl with mouse events and checks the volume, the reports to its delegate and
 * the images it draws. Most tests build a Slider, ask it where the knob is and aim the pointer
 * from there, since the knob's left edge moves with the volume, at 24 + 0.8 * volume. A press
 * beside the knob steps the volume, a press on it starts a drag that lasts until a release or
 * until the pointer leaves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "ControlsTestSupport.h"
#include "VolumeControl.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Point;

// Keeps each report in order, so a test can see a missing, doubled or unwanted one.
class RecordingVolumeDelegate : public VolumeControlDelegate {
  public:
    void onVolumeChange(float volume) override { reports.push_back(volume); }
    std::vector<float> reports;
};

// The panel's slider: 140 x 42, with the build's 80-wide bar and 12 x 14 knob.
struct Slider {
    std::shared_ptr<VolumeControl> control = std::make_shared<VolumeControl>();
    RecordingVolumeDelegate delegate;

    // The delegate is attached before the volume is set, so a report made by setVolume would show
    // up in the list.
    explicit Slider(float volume = 0) {
        control->initWithParams({245, 0, 140, 42});
        control->setDelegate(&delegate);
        control->setVolume(volume);
    }
    kv::gfx::Rect knob() const { return control->getKnobRect(); }
    // The pointer x that puts the volume at v while dragging with the grab offset `grab`.
    double dragX(float v, double grab) const { return 24 + 0.8 * double(v) + grab; }
};

TEST(VolumeControlTest, KnobCentreSitsOnTheBarEnds) {
    Slider slider;
    ASSERT_TRUE(slider.control->volumeBarImage() && slider.control->volumeKnobImage());
    ASSERT_EQ(slider.control->volumeBarImage()->width(), 80);
    EXPECT_EQ(slider.knob(), (kv::gfx::Rect{24, 14, 12, 14}));
    // The knob is 12 wide, so its centre is 6 right of its edge. It travels from 30 to 110, the
    // bar's 80 pixels, which gives 0.8 pixels per volume unit.
    EXPECT_DOUBLE_EQ(slider.knob().x + 6, 30);  // the bar's left end
    slider.control->setVolume(100);
    EXPECT_DOUBLE_EQ(slider.knob().x + 6, 110);  // its right end
}

TEST(VolumeControlTest, PressesBesideTheKnobStepByTenAndReportWholeNumberChanges) {
    struct Case {
        float start;
        const char* where;  // left, right, above, knob
        float volume;
        std::vector<float> reports;
    };
    // A step stops at the ends, so 95 goes to 100. A report needs a new whole number: 0.4 to 0
    // changes the volume but stays within 0 and is silent, as is a step up from 100.
    const Case cases[] = {
        {95, "right", 100, {100}},     {100, "right", 100, {}}, {3, "left", 0, {0}},
        {12.5f, "left", 2.5f, {2.5f}}, {0.4f, "left", 0, {}},   {50.5f, "right", 60.5f, {60.5f}},
        {50, "above", 50, {}},         {50, "knob", 50, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.where) + " from " + std::to_string(c.start));
        Slider slider(c.start);
        kv::gfx::Rect k = slider.knob();
        std::string where = c.where;
        // Height 20 is within the knob's 14 to 28, so the side presses miss it by 3 pixels of x
        // alone; "above" misses it by height.
        Point p = where == "left"    ? Point{k.x - 3, 20}
                  : where == "right" ? Point{k.maxX() + 3, 20}
                  : where == "above" ? Point{k.x + 6, 35}
                                     : Point{k.x + 6, 20};
        slider.control->onMouseDown(p);
        EXPECT_FLOAT_EQ(slider.control->getVolume(), c.volume);
        EXPECT_EQ(slider.delegate.reports, c.reports);
        EXPECT_EQ(slider.control->isDragging(), where == "knob");
    }
}

TEST(VolumeControlTest, DragFollowsThePointerReportsWholeNumbersAndClamps) {
    Slider slider(40.2f);
    double grab = 4;
    slider.control->onMouseDown({slider.knob().x + grab, 20});
    ASSERT_TRUE(slider.control->isDragging());

    // From 40.2 to 40.9 the volume follows the pointer, but the whole part stays 40, so nothing is
    // reported until 41.
    slider.control->onMouseMoved({slider.dragX(40.9f, grab), 3});  // the pointer's y plays no part
    EXPECT_NEAR(slider.control->getVolume(), 40.9f, 1e-4);
    EXPECT_TRUE(slider.delegate.reports.empty());

    slider.control->onMouseMoved({slider.dragX(41.0f, grab), 20});
    ASSERT_EQ(slider.delegate.reports.size(), 1u);
    EXPECT_NEAR(slider.delegate.reports[0], 41.0f, 1e-4);

    slider.control->onMouseMoved({-500, 20});
    EXPECT_EQ(slider.control->getVolume(), 0);
    slider.control->onMouseMoved({+900, 20});
    EXPECT_EQ(slider.control->getVolume(), 100);
    // Each overshoot clamps and reports its end once.
    EXPECT_EQ(slider.delegate.reports, (std::vector<float>{slider.delegate.reports[0], 0, 100}));

    // A release ends the drag; a later move changes nothing.
    slider.control->onMouseUp({0, 0});
    slider.control->onMouseMoved({slider.dragX(50, grab), 20});
    EXPECT_EQ(slider.control->getVolume(), 100);

    // Leaving the control ends a drag too.
    slider.control->onMouseDown({slider.knob().x + 1, 20});
    ASSERT_TRUE(slider.control->isDragging());
    slider.control->onMouseExited({0, 0});
    EXPECT_FALSE(slider.control->isDragging());
}

TEST(VolumeControlTest, SetVolumeTakesOnlyZeroToHundredAndTellsNobody) {
    Slider slider(20);
    // Values out of range are dropped, not clamped: 150 leaves 20, not 100. NaN compares false
    // with both bounds, so a check for "below 0 or above 100" would let it in.
    for (float bad : {150.0f, -1.0f, 100.5f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        slider.control->setVolume(bad);
        EXPECT_EQ(slider.control->getVolume(), 20) << bad;
    }
    slider.control->setVolume(100);
    EXPECT_EQ(slider.control->getVolume(), 100);
    slider.control->setVolume(0);
    EXPECT_EQ(slider.control->getVolume(), 0);
    EXPECT_TRUE(slider.delegate.reports.empty());
}

TEST(VolumeControlTest, DisabledChangesNothingAndAHeldDragWaitsForTheEnable) {
    Slider slider(50);
    slider.control->setDisable(true);
    EXPECT_DOUBLE_EQ(slider.control->opacity(), 0.3);
    // Enabled, the first press would step the volume down and the second would start a drag.
    slider.control->onMouseDown({5, 20});
    slider.control->onMouseDown({slider.knob().x + 2, 20});
    slider.control->onMouseMoved({10, 20});
    slider.control->onMouseUp({10, 20});
    EXPECT_EQ(slider.control->getVolume(), 50);
    EXPECT_FALSE(slider.control->isDragging());
    EXPECT_TRUE(slider.delegate.reports.empty());
    EXPECT_DOUBLE_EQ(slider.control->opacity(), 0.3);

    // A drag under way when the control is disabled neither continues nor ends.
    slider.control->setDisable(false);
    EXPECT_DOUBLE_EQ(slider.control->opacity(), 0.8);
    // Grabs the knob 2 pixels from its left edge, the offset that dragX gets below.
    slider.control->onMouseDown({slider.knob().x + 2, 20});
    slider.control->setDisable(true);
    slider.control->onMouseMoved({10, 20});
    slider.control->onMouseUp({10, 20});
    EXPECT_TRUE(slider.control->isDragging());
    slider.control->setDisable(false);
    // The drag resumes without a new press and with its old grab offset: 24 + 48 + 2 = 74 puts the
    // volume at 60.
    slider.control->onMouseMoved({slider.dragX(60, 2), 20});
    EXPECT_NEAR(slider.control->getVolume(), 60, 1e-4);
}

TEST(VolumeControlTest, DrawsSpeakersBarAndKnobAtTheirPlaces) {
    Slider slider(50);
    test::RecordingCanvas canvas;
    slider.control->draw(canvas);
    auto images = canvas.images();
    // The order matters: the knob comes after the bar and so lies on top of it. At volume 50 its
    // left edge is 24 + 40 = 64.
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(images[0].image, slider.control->speakerImage().get());
    EXPECT_EQ(images[0].from, (Point{0, 13}));
    EXPECT_EQ(images[1].image, slider.control->speakerLoudImage().get());
    EXPECT_EQ(images[1].from, (Point{124, 13}));
    EXPECT_EQ(images[2].image, slider.control->volumeBarImage().get());
    EXPECT_EQ(images[2].from, (Point{30, 18}));
    EXPECT_EQ(images[3].image, slider.control->volumeKnobImage().get());
    EXPECT_EQ(images[3].from, (Point{64, 14}));
}

TEST(VolumeControlTest, WithoutPicturesEveryPressRightOfZeroRaisesTheVolume) {
    std::filesystem::path empty = std::filesystem::temp_directory_path() / "kv-controls-no-images";
    std::filesystem::create_directories(empty);
    // In place before the Slider is built, so that its control finds no pictures.
    test::ResourceFolderOverride noImages(empty.string());
    Slider slider(30);
    // An empty knob rectangle cannot be hit, so no drag can start. Both presses count as right of
    // it, even the one at x = 1: 30 + 10 + 10 = 50.
    EXPECT_TRUE(slider.knob().isEmpty());
    slider.control->onMouseDown({1, 20});
    slider.control->onMouseDown({60, 20});
    EXPECT_EQ(slider.control->getVolume(), 50);
    EXPECT_FALSE(slider.control->isDragging());
    test::RecordingCanvas canvas;
    slider.control->draw(canvas);
    EXPECT_TRUE(canvas.images().empty());
}

}  // namespace
}  // namespace quorvant::avcore
