/*
 * Tests the plug-in's popup menu and the conference timer without a real screen or real waiting.
 * The menu tests compare the whole list of titles and ids after each change, then send choices
 * through a headless window system and the main run loop to a recording handler. The timer test
 * moves a manual clock forward and reads the text the layer shows. Choices and timer ticks arrive
 * through the shared main run loop, so the tests have to run it before checking what came through.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConferenceTimer.h"
#include "HeadlessWindowSystem.h"
#include "MainRunLoop.h"
#include "PluginMenu.h"
#include "VideoTestSupport.h"

namespace quorvant::avcore {
namespace {

using namespace std::chrono_literals;

struct RecordingTarget {
    std::vector<std::string> chosen;
    // The returned handler captures this, so the target must stay in place and outlive any menu
    // that may still call it.
    PluginMenu::ItemHandler handler() {
        return [this](const char* itemId) { chosen.emplace_back(itemId); };
    }
};

std::vector<std::string> titles(const PluginMenu& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu.items()) out.push_back(item->title() + "=" + item->representedObject());
    return out;
}

// Only std::runtime_error is turned into text. A call that throws nothing yields "no failure",
// which matches none of the expected messages.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(PluginMenuTest, IdsAreNeverReusedAndTheIndexPlacesTheItem) {
    PluginMenu menu;
    EXPECT_EQ(menu.title(), "KVaneAVPluginGIPS menu");
    EXPECT_TRUE(menu.autoenablesItems());
    EXPECT_EQ(menu.addItem("First", -1), "0");
    EXPECT_EQ(menu.addItem("Second", -1), "1");
    // Index 0 gives Top, First, Second; index 2 then puts Middle between First and Second.
    EXPECT_EQ(menu.addItem("Top", 0), "2");
    EXPECT_EQ(menu.addItem("Middle", 2), "3");
    EXPECT_EQ(menu.addItem("Last", 4), "4");  // the number of items: appended
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Top=2", "First=0", "Middle=3", "Second=1", "Last=4"}));

    // Four items remain after this, yet the next id is 5, so ids follow the number of items ever
    // added, not the current count.
    menu.delItem("0");
    EXPECT_EQ(menu.addItem("Again", -1), "5");
    EXPECT_FALSE(menu.hasItem("0"));
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Top=2", "Middle=3", "Second=1", "Last=4", "Again=5"}));
}

TEST(PluginMenuTest, FailuresNameTheFaultAndLeaveTheMenuAsItWas) {
    PluginMenu menu;
    // With one item, 1 is still a valid index (append), which makes 2 the first one refused past
    // the end.
    menu.addItem("Only", -1);
    const auto before = titles(menu);
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"caption that is not text", [&] { menu.addItem(nullptr, -1); }, "Item caption is NULL"},
        {"index below -1", [&] { menu.addItem("x", -2); }, "Invalid menu item index"},
        {"index past the end", [&] { menu.addItem("x", 2); }, "Invalid menu item index"},
        {"index far out", [&] { menu.addItem("x", 2147483647); }, "Invalid menu item index"},
        {"no id", [&] { menu.delItem(nullptr); }, "ItemId is NULL"},
        {"id never handed out", [&] { menu.delItem("7"); }, "NSMenuItem with itemId=\"7\" not found"},
        {"id that is not a number", [&] { menu.delItem("one"); }, "NSMenuItem with itemId=\"one\" not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.call), c.text);
        EXPECT_EQ(titles(menu), before);
    }
    // No id was spent on a refused item.
    EXPECT_EQ(menu.addItem("Next", -1), "1");
    menu.delItem("1");
    EXPECT_EQ(failure([&] { menu.delItem("1"); }), "NSMenuItem with itemId=\"1\" not found");
}

TEST(PluginMenuTest, AChoiceReachesTheTargetWithTheItemId) {
    auto system = std::make_unique<kv::gfx::HeadlessWindowSystem>();
    // The reference is taken before the move, because system is empty afterwards.
    auto& headless = *system;
    kv::gfx::WindowSystem::setShared(std::move(system));
    auto& loop = kv::appkit::MainRunLoop::main();
    RecordingTarget target;
    {
        PluginMenu menu;
        menu.setItemHandler(target.handler());
        EXPECT_FALSE(menu.popUpAt({100, 200}));  // nothing to show
        menu.addItem("Share", -1);
        menu.addItem("Record", -1);
        ASSERT_TRUE(menu.popUpAt({100, 200}));
        ASSERT_TRUE(headless.shownMenu());
        EXPECT_EQ(headless.shownMenu()->titles, (std::vector<std::string>{"Share", "Record"}));
        headless.chooseShownMenuItem(1);
        // The wait ends as soon as the choice arrives; 5000 ms is only the upper limit.
        EXPECT_TRUE(loop.runUntil([&] { return !target.chosen.empty(); }, 5000ms));
        EXPECT_EQ(target.chosen, (std::vector<std::string>{"1"}));

        // Without a target a choice goes nowhere.
        menu.setItemHandler(nullptr);
        ASSERT_TRUE(menu.popUpAt({0, 0}));
        headless.chooseShownMenuItem(0);
        // The condition is never true, so the loop runs its full 50 ms and a choice delivered by
        // mistake would have time to show up.
        loop.runUntil([] { return false; }, 50ms);
        EXPECT_EQ(target.chosen.size(), 1u);

        // A choice that arrives after the menu has gone is dropped.
        menu.setItemHandler(target.handler());
        ASSERT_TRUE(menu.popUpAt({0, 0}));
    }
    headless.chooseShownMenuItem(0);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(target.chosen.size(), 1u);
    kv::gfx::WindowSystem::setShared(nullptr);
}

TEST(ConferenceTimerTest, ShowsTheTimeSinceItsStartAndStartsAgainFromZero) {
    test::ManualClock clock;
    auto& loop = kv::appkit::MainRunLoop::main();
    auto timer = std::make_shared<ConferenceTimer>();
    EXPECT_EQ(timer->string(), "0:00");
    EXPECT_DOUBLE_EQ(timer->fontSize(), 14.0);
    EXPECT_EQ(timer->alignment(), kv::gfx::TextAlignment::Center);
    EXPECT_FALSE(timer->isRunning());

    timer->startTimer();
    ASSERT_TRUE(timer->isRunning());
    // Each row's time is added to the ones before: 999 ms still shows 0:00, 1 ms more makes one
    // full second, and the last row reaches 3600 + 3661 = 7261 s, or 2:01:01.
    const struct {
        std::chrono::milliseconds after;
        const char* text;
    } table[] = {{0ms, "0:00"}, {999ms, "0:00"},    {1ms, "0:01"},     {58s, "0:59"},
                 {2s, "1:01"},  {3539s, "1:00:00"}, {3661s, "2:01:01"}};
    for (const auto& row : table) {
        clock.advance(row.after);
        timer->OnTimerCallback();
        EXPECT_EQ(timer->string(), row.text) << "after " << row.after.count() << " ms more";
    }
    // The half-second timer runs on the main run loop's clock.
    clock.advance(60s);
    // No direct callback here: 7261 + 60 = 7321 s appears only if the loop itself fires the timer.
    EXPECT_TRUE(loop.runUntil([&] { return timer->string() == "2:02:01"; }, 5000ms)) << timer->string();

    timer->stopTimer();
    EXPECT_FALSE(timer->isRunning());
    clock.advance(10s);
    timer->OnTimerCallback();
    EXPECT_EQ(timer->string(), "2:02:01");  // stopped: the text stays
    timer->startTimer();
    timer->OnTimerCallback();
    EXPECT_EQ(timer->string(), "0:00");

    // The timer holds the layer weakly: dropping the layer ends it.
    std::weak_ptr<ConferenceTimer> weak = timer;
    timer.reset();
    EXPECT_TRUE(weak.expired());
    // The timer was running when its layer went, so the clock passes another half-second to let
    // any leftover tick come due.
    clock.advance(1s);
    loop.runUntil([] { return false; }, 20ms);
}

}  // namespace
}  // namespace quorvant::avcore
