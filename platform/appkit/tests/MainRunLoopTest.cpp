// The main run loop: order of posted work, waiting callers, timers on a replaceable clock, purging
// an owner's work, window events.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MainRunLoop.h"

namespace {

using kv::appkit::MainRunLoop;
using kv::appkit::WindowMouseEvent;
using namespace std::chrono_literals;

TEST(MainRunLoop, TestsRunOnTheMainThread) {
    EXPECT_TRUE(MainRunLoop::isMainThread());
}

TEST(MainRunLoop, PostedTasksRunInOrderOnTheLoopThread) {
    MainRunLoop loop;
    std::vector<int> order;
    std::thread poster([&] {
        EXPECT_FALSE(MainRunLoop::isMainThread());
        for (int i = 0; i < 5; ++i) loop.post([&order, i] { order.push_back(i); });
    });
    poster.join();
    EXPECT_TRUE(loop.runUntil([&] { return order.size() == 5; }, 2000ms));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainRunLoop, PostAndWaitRunsInlineOnMainAndWaitsElsewhere) {
    MainRunLoop loop;
    int inlineRuns = 0;
    EXPECT_TRUE(loop.postAndWait([&] { ++inlineRuns; }));
    EXPECT_EQ(inlineRuns, 1);

    std::atomic<bool> waited{false};
    int value = 0;
    std::thread caller([&] {
        loop.postAndWait([&] { value = 42; });
        waited = true;
    });
    EXPECT_TRUE(loop.runUntil([&] { return waited.load(); }, 2000ms));
    caller.join();
    EXPECT_EQ(value, 42);

    // A caller that gives up is told so; the task still runs later without harm.
    std::atomic<bool> late{false};
    bool answered = true;
    std::thread impatient([&] { answered = loop.postAndWait([&] { late = true; }, nullptr, 1ms); });
    impatient.join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(loop.runUntil([&] { return late.load(); }, 2000ms));
}

TEST(MainRunLoop, TimersFollowTheReplaceableClock) {
    MainRunLoop loop;
    auto start = MainRunLoop::Clock::now();
    auto fake = start;
    loop.setClock([&] { return fake; });
    int ticks = 0;
    int once = 0;
    auto repeating = loop.addTimer(100ms, true, [&] { ++ticks; });
    loop.addTimer(250ms, false, [&] { ++once; });
    EXPECT_FALSE(loop.pumpOnce());
    fake = start + 100ms;
    EXPECT_TRUE(loop.pumpOnce());
    EXPECT_EQ(ticks, 1);
    fake = start + 250ms;
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(once, 1);
    loop.invalidateTimer(repeating);
    fake = start + 10s;
    EXPECT_FALSE(loop.pumpOnce());
    EXPECT_EQ(ticks, 2);
    loop.setClock(nullptr);
}

// Work that keeps coming (a stream's redraws on a main thread too busy to empty its queue) never
// holds a due timer off: a due timer runs after at most one more posted task, and posted work keeps
// its order around it.
TEST(MainRunLoop, DueTimersRunWhilePostedWorkKeepsComing) {
    MainRunLoop loop;
    auto start = MainRunLoop::Clock::now();
    auto fake = start;
    loop.setClock([&] { return fake; });
    std::vector<std::string> order;
    int posted = 0;
    std::function<void()> producer = [&] {
        order.push_back("task " + std::to_string(posted));
        if (++posted < 6) loop.post(producer);
    };
    loop.addTimer(100ms, true, [&] { order.push_back("tick"); });
    loop.post(producer);
    EXPECT_TRUE(loop.pumpOnce());
    fake = start + 100ms;  // the timer is due while the queue is never empty
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(loop.pumpOnce());
    fake = start + 200ms;
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"task 0", "tick", "task 1", "task 2", "tick", "task 3",
                                               "task 4", "task 5"}));
    loop.setClock(nullptr);
}

// A coalesced task holds one place per key however often it is posted: a later post takes the
// waiting one's place at the end, behind what was posted meanwhile; once it ran, or was purged, the
// next post queues again.
TEST(MainRunLoop, CoalescedTasksHoldOnePlacePerKey) {
    MainRunLoop loop;
    std::vector<std::string> order;
    const int layout = 0, other = 0, owner = 0;
    std::thread peer([&] {
        for (int i = 0; i < 1000; ++i)
            loop.postCoalesced(
                &layout, [&order, i] { order.push_back("layout " + std::to_string(i)); }, &owner);
    });
    peer.join();
    loop.post([&] { order.push_back("page"); });
    loop.postCoalesced(&other, [&] { order.push_back("other"); });
    loop.postCoalesced(
        &layout, [&] { order.push_back("layout last"); }, &owner);
    EXPECT_EQ(loop.pendingTasks(), 3u);
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(order, (std::vector<std::string>{"page", "other", "layout last"}));

    loop.postCoalesced(
        &layout, [&] { order.push_back("again"); }, &owner);
    EXPECT_EQ(loop.purge(&owner), 1u);
    loop.postCoalesced(
        &layout, [&] { order.push_back("after the purge"); }, &owner);
    EXPECT_EQ(loop.pendingTasks(), 1u);
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(order.back(), "after the purge");
}

TEST(MainRunLoop, PurgeDropsOnlyTheOwnersWork) {
    MainRunLoop loop;
    int mine = 0;
    int theirs = 0;
    const int ownerA = 0;
    const int ownerB = 0;
    loop.post([&] { ++mine; }, &ownerA);
    loop.post([&] { ++theirs; }, &ownerB);
    loop.addTimer(
        0ms, true, [&] { ++mine; }, &ownerA);
    EXPECT_EQ(loop.purge(&ownerA), 2u);
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(theirs, 1);
}

TEST(MainRunLoop, PurgeReleasesCallersWaitingForDroppedWork) {
    MainRunLoop loop;
    const int owner = 0;
    std::atomic<int> answered{-1};
    bool ran = false;
    std::thread caller([&] { answered = loop.postAndWait([&] { ran = true; }, &owner) ? 1 : 0; });
    // Wait for the post without serving the loop, which would run the task.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (loop.pendingTasks() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(loop.pendingTasks(), 1u);
    EXPECT_EQ(loop.purge(&owner), 1u);
    caller.join();  // an unlimited wait: it returns only because the purge released it
    EXPECT_EQ(answered.load(), 0);
    EXPECT_FALSE(ran);
}

TEST(MainRunLoop, StopEndsRunEvenWhenCalledFirst) {
    MainRunLoop loop;
    loop.stop();
    loop.run();  // returns at once
    std::thread stopper([&] { loop.post([&] { loop.stop(); }); });
    loop.run();
    stopper.join();
    SUCCEED();
}

TEST(MainRunLoop, WindowEventsReachMonitorsOnTheLoop) {
    MainRunLoop loop;
    std::vector<WindowMouseEvent::Type> seen;
    int id = loop.addEventMonitor([&](const WindowMouseEvent& e) { seen.push_back(e.type); });
    std::thread window([&] {
        WindowMouseEvent e;
        e.type = WindowMouseEvent::Type::LeftDown;
        loop.postWindowEvent(e);
        e.type = WindowMouseEvent::Type::LeftUp;
        loop.postWindowEvent(e);
    });
    window.join();
    EXPECT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, 2000ms));
    loop.removeEventMonitor(id);
    loop.postWindowEvent(WindowMouseEvent{});
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(seen, (std::vector<WindowMouseEvent::Type>{WindowMouseEvent::Type::LeftDown,
                                                         WindowMouseEvent::Type::LeftUp}));
}

}  // namespace
