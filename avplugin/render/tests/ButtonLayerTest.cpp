/*
 * Checks a single ButtonLayer by calling its pointer handlers directly, with no panel around it,
 * and then the colour table that its look comes from. The pointer test is driven by a table:
 * ButtonFixture builds one button for each case, apply sends one event, and the loop compares the
 * reports, the gradient and the opacity after every step. The other tests read the button's
 * properties after initWithParams, or draw it on a RecordingCanvas and examine the recorded
 * operations.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ButtonLayer.h"
#include "ControlsTestSupport.h"
#include "GraphicsHelper.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Color;
using kv::gfx::Point;
using test::RecordingCanvas;

// Unwraps the looked-up colour without a test, so pass one of the named types; a type outside the
// table leaves nothing to unwrap.
Color color(int type) {
    return *GraphicsHelper::color(type);
}

enum class Event { Enter, Exit, Down, Up, UpOutside, Move };
// Which of the button's two gradients is on show. A three-state button goes on showing MouseDown
// after the release, for as long as it is pressed in.
enum class Shows { Normal, MouseDown };

// One event and what must hold right after it. The report count runs from the start of the case,
// so a step that reports nothing repeats the number before it.
struct Step {
    Event event;
    int reportsAfter;  // reports so far
    Shows shows;
    double opacity;
};

// A plain button reports with no value, written as nullopt; a three-state button reports its new
// state as true or false. The steps pin down when a report comes, and this list pins down what it
// carries.
struct ButtonCase {
    const char* name;
    bool threeState;
    bool disabled;
    std::vector<Step> steps;
    std::vector<std::optional<bool>> reports;
};

class ButtonFixture {
  public:
    explicit ButtonFixture(const ButtonCase& c) {
        button = std::make_shared<ButtonLayer>();
        button->initWithParams({0, 0, 27, 22}, "mic-tool.png");
        button->setPushImage("mic_tool_off.png");
        if (c.threeState) button->set3StateStyle();
        if (c.disabled) button->setDisable(true);
        // The delegate captures this fixture's address, so the fixture must not be copied or moved
        // while events are being sent.
        button->setDelegate([this](std::optional<bool> v) { reports.push_back(v); });
    }
    void apply(Event e) {
        // Inside the 27 x 22 button; UpOutside is the one event that uses another point.
        Point p{5, 5};
        switch (e) {
            case Event::Enter:
                button->onMouseEntered(p);
                break;
            case Event::Exit:
                button->onMouseExited(p);
                break;
            case Event::Down:
                button->onMouseDown(p);
                break;
            case Event::Up:
                button->onMouseUp(p);
                break;
            case Event::UpOutside:
                // Where the owner's pointer went after the press: beside the 27-wide button.
                button->onMouseUp({40, 5});
                break;
            case Event::Move:
                button->onMouseMoved(p);
                break;
        }
    }
    std::shared_ptr<ButtonLayer> button;
    std::vector<std::optional<bool>> reports;
};

// A plain button reports on a release over itself, even when the press was elsewhere, and shows
// the pressed gradient only between a press and the release or exit. A three-state button flips on
// the press and reports on the release: the first Down shows MouseDown and its Up reports true,
// the second Down goes back to Normal and its Up reports false. Opacity is 0.8 at rest, 1.0 under
// the pointer and 0.3 when disabled, whatever the pointer does.
TEST(ButtonLayerTest, PointerTablesForPlainThreeStateAndDisabledButtons) {
    const ButtonCase cases[] = {
        {"plain click reports once, on release, with no value",
         false,
         false,
         {{Event::Enter, 0, Shows::Normal, 1.0},
          {Event::Down, 0, Shows::MouseDown, 1.0},
          {Event::Move, 0, Shows::MouseDown, 1.0},
          {Event::Up, 1, Shows::Normal, 1.0},
          {Event::Exit, 1, Shows::Normal, 0.8}},
         {std::nullopt}},
        {"plain release after a press elsewhere reports",
         false,
         false,
         {{Event::Up, 1, Shows::Normal, 0.8}},
         {std::nullopt}},
        {"plain press released outside the button looks released and reports nothing",
         false,
         false,
         {{Event::Enter, 0, Shows::Normal, 1.0},
          {Event::Down, 0, Shows::MouseDown, 1.0},
          {Event::UpOutside, 0, Shows::Normal, 1.0}},
         {}},
        {"three-state press released outside toggles without a report",
         true,
         false,
         {{Event::Down, 0, Shows::MouseDown, 0.8}, {Event::UpOutside, 0, Shows::MouseDown, 0.8}},
         {}},
        {"plain press that leaves is abandoned visually",
         false,
         false,
         {{Event::Enter, 0, Shows::Normal, 1.0},
          {Event::Down, 0, Shows::MouseDown, 1.0},
          {Event::Exit, 0, Shows::Normal, 0.8}},
         {}},
        {"three-state reports true then false",
         true,
         false,
         {{Event::Down, 0, Shows::MouseDown, 0.8},
          {Event::Up, 1, Shows::MouseDown, 0.8},
          {Event::Down, 1, Shows::Normal, 0.8},
          {Event::Up, 2, Shows::Normal, 0.8}},
         {true, false}},
        {"three-state press, leave and release elsewhere stays pressed",
         true,
         false,
         {{Event::Enter, 0, Shows::Normal, 1.0},
          {Event::Down, 0, Shows::MouseDown, 1.0},
          {Event::Exit, 0, Shows::MouseDown, 0.8}},
         {}},
        {"disabled plain ignores everything at 0.3",
         false,
         true,
         {{Event::Enter, 0, Shows::Normal, 0.3},
          {Event::Down, 0, Shows::Normal, 0.3},
          {Event::Up, 0, Shows::Normal, 0.3},
          {Event::Exit, 0, Shows::Normal, 0.3}},
         {}},
        {"disabled three-state keeps its state",
         true,
         true,
         {{Event::Down, 0, Shows::Normal, 0.3}, {Event::Up, 0, Shows::Normal, 0.3}},
         {}},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new button for each case, so that no pressed state or report count carries over from
        // the case before.
        ButtonFixture f(c);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            f.apply(step.event);
            EXPECT_EQ(int(f.reports.size()), step.reportsAfter);
            // Compares with the button's own two lists, so this shows which gradient is in use;
            // the colours themselves are checked in the base look test.
            EXPECT_EQ(f.button->colors(),
                      step.shows == Shows::Normal ? f.button->normalColors() : f.button->mouseDownColors());
            EXPECT_DOUBLE_EQ(f.button->opacity(), step.opacity);
        }
        EXPECT_EQ(f.reports, c.reports);
    }
}

// The shadow is a second sign of hovering beside the opacity, and the table above does not look at
// it.
TEST(ButtonLayerTest, HoverDarkensTheShadowAndLeavingRestoresIt) {
    auto button = std::make_shared<ButtonLayer>();
    button->initWithParams({0, 0, 35, 22}, "end-call.png");
    EXPECT_EQ(button->shadowColor(), color(kColorButtonShadow));
    button->onMouseEntered({1, 1});
    EXPECT_EQ(button->shadowColor(), color(kColorBlack));
    button->onMouseExited({1, 1});
    EXPECT_EQ(button->shadowColor(), color(kColorButtonShadow));
}

TEST(ButtonLayerTest, BaseLookTextAndGradientForms) {
    auto button = std::make_shared<ButtonLayer>();
    button->initWithParams({10, 10, 35, 22}, "end-call.png", "", 12.0);
    EXPECT_DOUBLE_EQ(button->opacity(), 0.8);
    EXPECT_DOUBLE_EQ(button->cornerRadius(), 4.0);
    EXPECT_DOUBLE_EQ(button->borderWidth(), 1.0);
    EXPECT_EQ(button->borderColor(), color(kColorButtonBorder));
    EXPECT_DOUBLE_EQ(button->shadowOpacity(), 1.5);
    EXPECT_DOUBLE_EQ(button->shadowRadius(), 1.5);
    EXPECT_EQ(button->shadowOffset(), (kv::gfx::Size{0, 2.0}));
    // The pressed gradient is the normal pair in reverse order, so a press swaps the light and
    // dark ends.
    EXPECT_EQ(button->normalColors(),
              (std::vector<Color>{color(kColorButtonRed), color(kColorButtonRedLight)}));
    EXPECT_EQ(button->mouseDownColors(),
              (std::vector<Color>{color(kColorButtonRedLight), color(kColorButtonRed)}));
    ASSERT_TRUE(button->image());
    // The text layer exists even though the text is empty.
    ASSERT_TRUE(button->textLayer());
    EXPECT_DOUBLE_EQ(button->imagePadding(), 12.0);

    // The text starts after the picture and its padding on both sides: 16 + 2 x 12.
    auto labelled = std::make_shared<ButtonLayer>();
    labelled->initWithParams({0, 0, 80, 22}, "mic-tool.png", "Mute", 12.0);
    // The text gets the width that is left over: 80 - 40 = 40.
    EXPECT_EQ(labelled->textLayer()->frame(), (kv::gfx::Rect{40, 4, 40, 12}));
    EXPECT_EQ(labelled->textLayer()->string(), "Mute");
    EXPECT_EQ(labelled->textLayer()->foregroundColor(), color(kColorWhite));
    EXPECT_EQ(labelled->textLayer()->font().name, "Helvetica-Bold");
    EXPECT_DOUBLE_EQ(labelled->textLayer()->fontSize(), 12.0);
    labelled->setTextColor(color(kColorBlack));
    EXPECT_EQ(labelled->textLayer()->foregroundColor(), color(kColorBlack));

    // Here the colours stand in the place of the padding argument, so the padding falls back to
    // gPadding, and the pressed pair is again the reverse of the one given.
    auto grey = std::make_shared<ButtonLayer>();
    grey->initWithParams({0, 0, 27, 22}, "rec.png", "",
                         GradientColors{color(kColorButtonGrey), color(kColorButtonGreyLight)});
    EXPECT_EQ(grey->colors(), (std::vector<Color>{color(kColorButtonGrey), color(kColorButtonGreyLight)}));
    EXPECT_EQ(grey->mouseDownColors(),
              (std::vector<Color>{color(kColorButtonGreyLight), color(kColorButtonGrey)}));
    EXPECT_DOUBLE_EQ(grey->imagePadding(), ButtonLayer::gPadding);
    // Without a picture the text starts at the padding.
    auto noPicture = std::make_shared<ButtonLayer>();
    noPicture->initWithParams({0, 0, 60, 22}, "", "Call");
    // The default padding is 8, which leaves 60 - 8 = 52 for the text.
    EXPECT_EQ(noPicture->textLayer()->frame(), (kv::gfx::Rect{8, 4, 52, 12}));
}

TEST(ButtonLayerTest, DrawsThePictureForItsStateCentredAtItsOwnSize) {
    auto button = std::make_shared<ButtonLayer>();
    button->initWithParams({0, 0, 27, 22}, "mic-tool.png");
    button->setPushImage("mic_tool_off.png");
    // Needed for the second half of the test, because setPressed has no effect on a plain button.
    button->set3StateStyle();
    ASSERT_TRUE(button->image() && button->pushImage());

    RecordingCanvas released;
    button->draw(released);
    ASSERT_EQ(released.images().size(), 1u);
    EXPECT_EQ(released.images()[0].image, button->image().get());
    // A 16 x 16 picture centred in 27 x 22 starts at (27 - 16) / 2 = 5.5 and (22 - 16) / 2 = 3.
    EXPECT_EQ(released.images()[0].from, (Point{5.5, 3}));
    // Drawing is bracketed by a save and a restore, so that the button leaves the canvas state as
    // it found it.
    EXPECT_EQ(released.ops.front().kind, test::DrawOp::Save);
    EXPECT_EQ(released.ops.back().kind, test::DrawOp::Restore);

    button->setPressed(true);
    EXPECT_EQ(button->colors(), button->mouseDownColors());
    RecordingCanvas pressed;
    button->draw(pressed);
    // Still one picture: the push image takes the place of the normal one and is not laid over it.
    ASSERT_EQ(pressed.images().size(), 1u);
    EXPECT_EQ(pressed.images()[0].image, button->pushImage().get());

    // A plain button ignores setPressed, and an empty push-image name changes nothing.
    auto plain = std::make_shared<ButtonLayer>();
    plain->initWithParams({0, 0, 27, 22}, "cam.png");
    plain->setPressed(true);
    plain->setPushImage("");
    EXPECT_FALSE(plain->isPressed());
    EXPECT_FALSE(plain->pushImage());
}

TEST(ButtonLayerTest, MissingPicturesLeaveTheButtonBlankWithoutAMessage) {
    std::filesystem::path empty = std::filesystem::temp_directory_path() / "kv-controls-no-images";
    // Does nothing when an earlier run has already made the folder.
    std::filesystem::create_directories(empty);
    // Has to stand before initWithParams, because the button already has its picture when that
    // call returns.
    test::ResourceFolderOverride noImages(empty.string());
    auto button = std::make_shared<ButtonLayer>();
    button->initWithParams({0, 0, 27, 22}, "mic-tool.png", "Mute");
    EXPECT_FALSE(button->image());
    RecordingCanvas canvas;
    button->draw(canvas);
    // Not even a save and restore pair is recorded when there is no picture to draw.
    EXPECT_TRUE(canvas.ops.empty());
    // Without the picture the text starts at the padding.
    EXPECT_DOUBLE_EQ(button->textLayer()->frame().x, ButtonLayer::gPadding);
    // Names with a folder part are never looked up.
    EXPECT_FALSE(ControlImages::load("../end-call.png"));
}

TEST(GraphicsHelperTest, TenColoursByTypeAndAFreshTableAfterDestroy) {
    // Holding this pointer keeps the old table alive past destroy, so its colours can still be
    // read and the new table cannot land at the same address.
    auto helper = GraphicsHelper::instance();
    // The types run from 0 to 9, so these are the neighbours just outside either end.
    EXPECT_FALSE(helper->getColorWithType(-1));
    EXPECT_FALSE(helper->getColorWithType(10));
    EXPECT_EQ(*helper->getColorWithType(kColorPanelBackground), Color::rgb255(230, 230, 230, 0.95));
    EXPECT_EQ(*helper->getColorWithType(kColorButtonRed), Color::rgb255(165, 5, 0));
    EXPECT_EQ(*helper->getColorWithType(kColorButtonGreyLight), (Color{0.9047059, 0.9047059, 0.9047059, 1}));
    EXPECT_EQ(*helper->getColorWithType(kColorTimerPanel), (Color{0, 0, 0, 0.6}));
    for (int type = 0; type < GraphicsHelper::kColorCount; ++type)
        EXPECT_TRUE(helper->getColorWithType(type)) << type;

    GraphicsHelper::destroy();
    auto fresh = GraphicsHelper::instance();
    EXPECT_NE(fresh.get(), helper.get());
    for (int type = 0; type < GraphicsHelper::kColorCount; ++type)
        EXPECT_EQ(fresh->getColorWithType(type), helper->getColorWithType(type)) << type;
    // After the rebuild, repeated calls share one table again.
    EXPECT_EQ(GraphicsHelper::instance().get(), fresh.get());
}

}  // namespace
}  // namespace quorvant::avcore
