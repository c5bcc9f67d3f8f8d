/*
 * Drives a real layer render on a headless window system and checks where its layer tree ends up.
 * Most of the tests put named pictures and the button panel under the fixture's root, switch full
 * screen or the rendering mode, and compare the sublayer names with one fixed order. What
 * RootLayer returns tells who holds the tree at that moment. Windows vanish and page reports
 * arrive through the main run loop, so such checks come after settle. The last test covers the
 * page's context menu: item ids, positions, refusals and the report of a choice.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ButtonPanelLayer.h"
#include "OpenGLFullScreenView.h"
#include "RenderTestSupport.h"
#include "RenderWindow.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Rect;
using test::RenderFixture;

// The name must not be empty, because namesOf reads a nameless layer as the panel.
std::shared_ptr<kv::gfx::Layer> named(const std::string& name) {
    auto layer = std::make_shared<kv::gfx::Layer>();
    layer->setName(name);
    layer->setFrame({0, 0, 10, 10});
    return layer;
}

// Keeps the sublayers' own order, so a comparison catches a lost, doubled or reordered layer
// alike.
std::vector<std::string> namesOf(const kv::gfx::Layer& layer) {
    std::vector<std::string> names;
    for (const auto& sub : layer.sublayers()) names.push_back(sub->name().empty() ? "panel" : sub->name());
    return names;
}

// Pictures stand in as named layers: the moves take the sublayers as they are.
void addPictures(RenderFixture& f) {
    f.root->addSublayer(named("remote 1"));
    f.root->addSublayer(named("remote 2"));
    f.root->addSublayer(named("local"));
    // Created last so that the panel follows the pictures, as kOrder expects.
    f.render->CreateButtonPanel();
}

const std::vector<std::string> kOrder = {"remote 1", "remote 2", "local", "panel"};

TEST(RenderModesTest, FullScreenFromThePageMovesTheTreeInOrderAndBack) {
    RenderFixture f;
    addPictures(f);
    ASSERT_EQ(namesOf(*f.root), kOrder);

    f.render->SetFullScreen(true);
    ASSERT_TRUE(f.render->IsFullScreen());
    // The page's root keeps only its background; the full-screen container has the tree.
    EXPECT_TRUE(f.root->sublayers().empty());
    // Holding the shared pointer keeps the container alive after full screen ends, when it is
    // checked for leftover sublayers.
    auto container = f.render->RootLayer();
    ASSERT_NE(container, f.root);
    EXPECT_EQ(namesOf(*container), kOrder);
    EXPECT_FALSE(container->isHidden());
    // The full-screen view covers the main screen, and the context is its size at (0, 0).
    RenderRect ctx = f.render->GetContextRect();
    // The extra parentheses stop the preprocessor from taking the commas inside the braces as
    // macro argument separators.
    EXPECT_EQ((Rect{ctx.x, ctx.y, ctx.width, ctx.height}), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(f.headless->windowCount(), 1u);

    // Again: nothing changes.
    f.render->SetFullScreen(true);
    EXPECT_EQ(f.render->RootLayer(), container);

    // Off from the page: the tree comes home in order, the screen is given back and the window goes.
    f.render->SetFullScreen(false);
    EXPECT_FALSE(f.render->IsFullScreen());
    EXPECT_EQ(f.render->RootLayer(), f.root);
    EXPECT_EQ(namesOf(*f.root), kOrder);
    EXPECT_TRUE(container->sublayers().empty());
    f.settle();
    EXPECT_EQ(f.headless->windowCount(), 0u);
    ctx = f.render->GetContextRect();
    EXPECT_EQ((Rect{ctx.x, ctx.y, ctx.width, ctx.height}), (Rect{0, 0, 640, 480}));
    // Off again: nothing.
    f.render->SetFullScreen(false);
    EXPECT_EQ(namesOf(*f.root), kOrder);
}

TEST(RenderModesTest, TurningPageFullScreenOffLeavesFullScreenMode) {
    RenderFixture f;
    addPictures(f);
    f.render->SetFullScreen(true);
    ASSERT_EQ(f.headless->windowCount(), 1u);
    // The only window is the full-screen one.
    std::optional<kv::gfx::HeadlessWindowSystem::WindowRecord> record;
    // Stops at the first id with a record, while the second loop keeps the last one; with a single
    // window both find the same.
    for (kv::gfx::WindowSystem::WindowId id = 1; id < 100 && !record; ++id) record = f.headless->record(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->fullScreen);
    kv::gfx::WindowSystem::WindowId shown = 0;
    for (kv::gfx::WindowSystem::WindowId id = 1; id < 100; ++id)
        if (f.headless->record(id)) shown = id;
    kv::gfx::Window* window = f.headless->windowWithId(shown);
    ASSERT_TRUE(window);
    // This shared pointer lets the view be asked about its mode after full screen has been
    // switched off.
    auto view = std::dynamic_pointer_cast<OpenGLFullScreenView>(window->contentView());
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->isInFullScreenMode());

    // The panel's full-screen button only tells the page; the page turns full screen off.
    f.render->SetFullScreen(false);
    EXPECT_FALSE(view->isInFullScreenMode());
    // The record still exists here, hidden and out of full screen; it goes only once settle has
    // served the run loop.
    EXPECT_FALSE(f.headless->record(shown)->fullScreen);
    EXPECT_FALSE(f.headless->record(shown)->visible);
    f.settle();
    EXPECT_FALSE(f.headless->record(shown));
}

TEST(RenderModesTest, TheSeparateWindowTakesTheTreeAndGivesItBack) {
    RenderFixture f;
    addPictures(f);
    f.render->SetWindowFrame(false);
    f.render->UpdateSetSizePos({100, 200, 640, 480});
    f.render->SetRenderingMode(RENDERING_MODE_WINDOW);
    auto container = f.render->RootLayer();
    ASSERT_NE(container, f.root);
    EXPECT_EQ(namesOf(*container), kOrder);
    EXPECT_TRUE(f.root->isHidden());
    EXPECT_TRUE(f.root->sublayers().empty());
    EXPECT_EQ(container->frame(), (Rect{0, 0, 640, 480}));
    // The panel is a strip along the top edge, with y counted from the bottom: 480 - 42 = 438,
    // over the full width of 640.
    EXPECT_EQ(f.render->ButtonPanel()->frame(), (Rect{0, 438, 640, 42}));

    // Full screen from the window: the window itself covers the screen; the tree stays.
    f.render->SetFullScreen(true);
    EXPECT_EQ(f.render->RootLayer(), container);
    RenderRect ctx = f.render->GetContextRect();
    EXPECT_EQ((Rect{ctx.x, ctx.y, ctx.width, ctx.height}), (Rect{0, 0, 1920, 1080}));
    // This key code ends full screen through the render's own key handling, without a
    // SetFullScreen call from the test.
    f.render->onKeyUp(53);
    EXPECT_FALSE(f.render->IsFullScreen());

    f.render->SetRenderingMode(RENDERING_MODE_PLUGIN);
    EXPECT_EQ(f.render->RootLayer(), f.root);
    EXPECT_EQ(namesOf(*f.root), kOrder);
    EXPECT_FALSE(f.root->isHidden());
    // Back in the page the root starts at (0, 0); the window's place at (100, 200) must not carry
    // over.
    EXPECT_EQ(f.root->frame(), (Rect{0, 0, 640, 480}));
}

TEST(RenderModesTest, PageFullScreenEndsBeforeTheWindowModeBegins) {
    RenderFixture f;
    addPictures(f);
    f.render->SetFullScreen(true);
    // Nobody calls SetFullScreen(false) first: the mode switch itself must end full screen and
    // pass the tree on in order.
    f.render->SetRenderingMode(RENDERING_MODE_WINDOW);
    EXPECT_FALSE(f.render->IsFullScreen());
    auto container = f.render->RootLayer();
    ASSERT_NE(container, f.root);
    EXPECT_EQ(namesOf(*container), kOrder);
    f.render->SetRenderingMode(RENDERING_MODE_PLUGIN);
    EXPECT_EQ(namesOf(*f.root), kOrder);
    f.settle();
    EXPECT_EQ(f.headless->windowCount(), 0u);
}

TEST(RenderModesTest, AStreamsNewSizeRefitsTheWindowAndTellsThePage) {
    RenderFixture f;
    addPictures(f);
    // In the page: the report names no old size and the video size as the new one.
    std::thread engine([&] { f.render->FrameSizeChange(5, 1280, 720); });
    // Joined before settling, because settle returns as soon as no task is pending and could
    // otherwise finish before the other thread has queued its work.
    engine.join();
    f.settle();
    // The sink joins the action and its two arguments with bars, so the closing bar means an empty
    // second argument. take also empties the list, and each later check sees only new reports.
    EXPECT_EQ(f.sink.take(), (std::vector<std::string>{"WindowSizeAdjusted|0,0,640,480|"}));
    // The context's own proportions: only a relayout.
    f.render->FrameSizeChange(5, 320, 240);
    f.settle();
    EXPECT_TRUE(f.sink.take().empty());
    // A zero height: nothing.
    f.render->FrameSizeChange(5, 320, 0);
    f.settle();
    EXPECT_TRUE(f.sink.take().empty());

    // A frameless 640 x 480 window follows a 1280 x 720 stream.
    f.render->SetWindowFrame(false);
    f.render->UpdateSetSizePos({100, 200, 640, 480});
    f.render->SetRenderingMode(RENDERING_MODE_WINDOW);
    engine = std::thread([&] { f.render->FrameSizeChange(5, 1280, 720); });
    engine.join();
    f.settle();
    // Old size first, then the new one: the width of 640 stays and the height becomes 640 * 720 /
    // 1280 = 360.
    EXPECT_EQ(f.sink.take(), (std::vector<std::string>{"WindowSizeAdjusted|640,480,640,360|"}));
    kv::gfx::Window* window = nullptr;
    for (kv::gfx::WindowSystem::WindowId id = 1; id < 100 && !window; ++id)
        window = f.headless->windowWithId(id);
    ASSERT_TRUE(window);
    // The lower left corner stays at (100, 200), so the top edge comes down by 120.
    EXPECT_EQ(window->frame(), (Rect{100, 200, 640, 360}));

    // In full screen nothing is refitted.
    f.render->SetFullScreen(true);
    // A 4:3 size against the 16:9 window, so an empty report shows that full screen held the refit
    // back.
    f.render->FrameSizeChange(5, 640, 480);
    f.settle();
    EXPECT_TRUE(f.sink.take().empty());
    f.render->SetFullScreen(false);
    f.render->SetRenderingMode(RENDERING_MODE_PLUGIN);
}

TEST(RenderModesTest, FullScreenNeedsARootLayer) {
    RenderFixture f;
    // A second render beside the fixture's own. Declared after the fixture, it is destroyed first,
    // while the shared window system still exists.
    OpenGLLayerRenderImpl bare(nullptr);
    try {
        bare.SetFullScreen(true);
        // FAIL returns from the test, so a missing exception cannot pass unnoticed.
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RootLayer is not initialized");
    }
    // The failed call must not leave the render believing it is in full screen.
    EXPECT_FALSE(bare.IsFullScreen());
}

TEST(RenderMenuTest, ThePagesItemsShowWhereAskedAndAChoiceIsReported) {
    RenderFixture f;
    // Ids are handed out as text in the order of adding, whatever the position: -1 appends and 0
    // puts the item first, so the top item ends up with id "1".
    EXPECT_EQ(f.render->AddMenuItem("Share screen", -1), "0");
    EXPECT_EQ(f.render->AddMenuItem("Über", 0), "1");
    // Turns a runtime_error into its message for comparison; an exception of another type passes
    // through and fails the test.
    auto failure = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no failure";
    };
    // The byte \xff cannot occur in UTF-8, whereas the non-ASCII caption above is valid and
    // accepted.
    EXPECT_EQ(failure([&] { f.render->AddMenuItem("bad \xff text", -1); }), "Item caption is NULL");
    EXPECT_EQ(failure([&] { f.render->AddMenuItem("far", 3); }), "Invalid menu item index");
    EXPECT_EQ(failure([&] { f.render->DelMenuItem("7"); }), "NSMenuItem with itemId=\"7\" not found");
    // The refused additions used up no id, so the next one is "2".
    EXPECT_EQ(f.render->AddMenuItem("Record", -1), "2");

    f.render->onShowMenu({300, 400});
    auto shown = f.headless->shownMenu();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->titles, (std::vector<std::string>{"Über", "Share screen", "Record"}));
    EXPECT_EQ(shown->at.x, 300);
    EXPECT_EQ(shown->at.y, 400);
    f.headless->chooseShownMenuItem(2);
    f.settle();
    EXPECT_EQ(f.sink.take(), (std::vector<std::string>{"MenuItem|2|"}));

    // Deletes by id, not by position: "Share screen" goes although it stood second.
    f.render->DelMenuItem("0");
    f.render->onShowMenu({0, 0});
    EXPECT_EQ(f.headless->shownMenu()->titles, (std::vector<std::string>{"Über", "Record"}));
}

}  // namespace
}  // namespace quorvant::avcore
