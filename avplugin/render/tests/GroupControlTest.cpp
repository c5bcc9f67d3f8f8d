/*
 * Checks a row of toggle buttons without a window: its layout, what it draws, and what it reports
 * to its delegate. Pointer events are passed straight to the group in its own coordinates, drawing
 * goes to a recording canvas, and clicks come back as index and state pairs. Cells are 27 wide
 * with a gap of 1, so cell i starts at 28 * i, and the test points are built on that.
 */
#include <gtest/gtest.h>

#include "ControlsTestSupport.h"
#include "GraphicsHelper.h"
#include "MultipleButtonControl.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Point;

// The defaulted comparison lets a test match the whole list of reports at once, order included.
struct Report {
    unsigned index;
    bool pressed;
    friend bool operator==(const Report&, const Report&) = default;
};

class RecordingGroupDelegate : public MultipleButtonControlDelegate {
  public:
    void onButtonClick(MultipleButtonControl&, unsigned index, bool pressed) override {
        reports.push_back({index, pressed});
    }
    std::vector<Report> reports;
};

// The width of 85 passed here does not survive: the group sizes itself by its number of cells.
std::shared_ptr<MultipleButtonControl> makeGroup(std::vector<std::string> names) {
    auto group = std::make_shared<MultipleButtonControl>();
    group->initWithParams({65, 10, 85, 22}, names);
    return group;
}

TEST(GroupControlTest, WidthsCellsAndSeparators) {
    struct Case {
        std::vector<std::string> names;
        double width;
        std::vector<double> separators;
    };
    // The width is 28 * n - 1, so three cells give 83. Separators divide that width evenly instead
    // of following cell edges: two cells put one at 55 / 2 = 27.5, the middle of the gap.
    const Case cases[] = {
        {{"hold-tool.png"}, 27, {}},
        {{"hold-tool.png", "mic-tool.png"}, 55, {27.5}},
        {{"hold-tool.png", "mic-tool.png", "cam.png"}, 83, {83.0 / 3, 2 * 83.0 / 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        auto group = makeGroup(c.names);
        EXPECT_EQ(group->frame(), (kv::gfx::Rect{65, 10, c.width, 22}));
        ASSERT_EQ(group->buttons().size(), c.names.size());
        for (std::size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(group->buttons()[i]->frame(), (kv::gfx::Rect{28.0 * double(i), 0, 27, 22}));

        test::RecordingCanvas canvas;
        group->draw(canvas);
        auto lines = canvas.lines();
        // Stops the test on a wrong count, since the loop below indexes both lists.
        ASSERT_EQ(lines.size(), c.separators.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].from.x, c.separators[i], 1e-9);
            EXPECT_EQ(lines[i].to.x, lines[i].from.x);
            EXPECT_EQ(lines[i].from.y, 0);
            EXPECT_EQ(lines[i].to.y, 22);
            EXPECT_EQ(lines[i].color, *GraphicsHelper::color(kColorButtonBorder));
            EXPECT_EQ(lines[i].width, 1);
        }
    }
    // The three-cell separators fall at 27.67 and 55.33.
    EXPECT_NEAR(83.0 / 3, 27.67, 0.005);
    EXPECT_NEAR(2 * 83.0 / 3, 55.33, 0.005);
}

// Buttons toggle: the first click reports cell 1 as pressed and the second as released. Down and
// up together yield one report.
TEST(GroupControlTest, EachClickReportsTheCellOnceWithItsNewState) {
    auto group = makeGroup({"hold-tool.png", "mic-tool.png", "cam.png"});
    RecordingGroupDelegate delegate;
    group->setDelegate(&delegate);
    // Cell 1 covers x from 28 to 55, so 41 is near its middle.
    Point onMic{28 + 13, 11};

    group->onMouseDown(onMic);
    group->onMouseUp(onMic);
    EXPECT_EQ(delegate.reports, (std::vector<Report>{{1, true}}));
    EXPECT_TRUE(group->buttons()[1]->isPressed());
    // The button was let go already; the pressed colours stay because they follow the toggled
    // state, not the pointer.
    EXPECT_EQ(group->buttons()[1]->colors(), group->buttons()[1]->mouseDownColors());

    group->onMouseDown(onMic);
    group->onMouseUp(onMic);
    EXPECT_EQ(delegate.reports, (std::vector<Report>{{1, true}, {1, false}}));

    // The gap between two cells belongs to neither.
    group->onMouseDown({27.5, 11});
    group->onMouseUp({27.5, 11});
    // Cell 0 ends at 27 and cell 1 starts at 28, so 27.5 hits neither and the count stays at two.
    EXPECT_EQ(delegate.reports.size(), 2u);
}

TEST(GroupControlTest, PressedCellsShowTheirCrossedOutPicture) {
    auto group = makeGroup({"hold-tool.png", "mic-tool.png", "cam.png"});
    auto& cells = group->buttons();
    EXPECT_FALSE(cells[0]->pushImage());
    ASSERT_TRUE(cells[1]->pushImage());
    ASSERT_TRUE(cells[2]->pushImage());
    // Cell 2 starts at 56. No release follows, so the press alone must switch the picture.
    group->onMouseDown({56 + 13, 11});
    test::RecordingCanvas canvas;
    cells[2]->draw(canvas);
    ASSERT_EQ(canvas.images().size(), 1u);
    EXPECT_EQ(canvas.images()[0].image, cells[2]->pushImage().get());
    // This origin centres a 16 by 16 picture in the cell: (27 - 16) / 2 = 5.5 and (22 - 16) / 2 =
    // 3.
    EXPECT_EQ(canvas.images()[0].from, (Point{5.5, 3}));
}

// Opacity tells the states apart: 0.8 at rest, 1.0 under the pointer, 0.3 when disabled, where
// entering must not brighten it.
TEST(GroupControlTest, DisabledIgnoresThePointerAndResetReleasesSilently) {
    auto group = makeGroup({"hold-tool.png", "mic-tool.png"});
    RecordingGroupDelegate delegate;
    group->setDelegate(&delegate);
    EXPECT_DOUBLE_EQ(group->opacity(), 0.8);

    group->setDisable(true);
    group->onMouseEntered({5, 5});
    group->onMouseDown({5, 5});
    group->onMouseUp({5, 5});
    EXPECT_TRUE(delegate.reports.empty());
    EXPECT_FALSE(group->buttons()[0]->isPressed());
    EXPECT_DOUBLE_EQ(group->opacity(), 0.3);

    group->setDisable(false);
    group->onMouseEntered({5, 5});
    EXPECT_DOUBLE_EQ(group->opacity(), 1.0);
    group->onMouseDown({5, 5});
    // x = 33 lies in cell 1, so two different cells are now pressed. Both reports arrive without
    // any release, which shows that the press is what reports.
    group->onMouseDown({33, 5});
    EXPECT_EQ(delegate.reports.size(), 2u);
    group->resetButtons();
    // The count is unchanged, so a reset by the program is not mistaken for clicks by the user.
    EXPECT_EQ(delegate.reports.size(), 2u);
    for (auto& cell : group->buttons()) {
        EXPECT_FALSE(cell->isPressed());
        EXPECT_EQ(cell->colors(), cell->normalColors());
    }
    group->onMouseExited({5, 5});
    EXPECT_DOUBLE_EQ(group->opacity(), 0.8);
}

}  // namespace
}  // namespace quorvant::avcore
