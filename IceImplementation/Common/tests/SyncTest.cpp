/*
 * Exercises the blocking primitives of the common library with real threads and a steady clock:
 * events, the millisecond sleep, the critical section and the monitor in Object. Several tests
 * start a second thread, poll with WaitFor until it has reached a known point, then act and check
 * what it returned. A wait answers 0 when it was woken and -1 when its time ran out. An event does
 * not remember a signal, so the poll on WaitingThreads has to come before Unlock.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CQvtCriticalSection.h"
#include "CQvtEvent.h"
#include "Object.h"
#include "TestSupport.h"

using testsupport::Clock;
using testsupport::ElapsedMs;
using testsupport::WaitFor;

namespace {

// Lower bounds only, with room for coarse timers; upper bounds just catch a wait that never ends.
constexpr long kSlack = 5;

TEST(EventTest, WaitTimesOutWithoutSignal) {
    CQvtEvent event;
    const auto start = Clock::now();
    EXPECT_EQ(event.Wait(100), -1);
    EXPECT_GE(ElapsedMs(start), 100 - kSlack);
}

TEST(EventTest, NonPositiveTimesReturnAtOnce) {
    CQvtEvent event;
    // Zero and negative times both count as already expired: the answer is the same -1 as for a
    // timeout.
    for (int32_t ms : {0, -5}) {
        EXPECT_EQ(event.Wait(ms), -1) << ms;
    }
}

TEST(EventTest, SignalWithNobodyWaitingIsLost) {
    CQvtEvent event;
    // Neither call finds a waiter, and neither may leave anything behind that the Wait below could
    // consume. That Wait therefore has to run its full 100 ms.
    event.Unlock(0);
    event.Reset();
    const auto start = Clock::now();
    EXPECT_EQ(event.Wait(100), -1);
    EXPECT_GE(ElapsedMs(start), 100 - kSlack);
}

TEST(EventTest, UnlockWakesTheWaiter) {
    CQvtEvent event;
    // The limit is twice the ten seconds allowed below, so a lost wake-up fails the test and
    // cannot pass as a late return. If an assertion leaves early, the future's destructor blocks
    // until the wait ends; the event is declared first and so outlives its waiter.
    auto waiter = std::async(std::launch::async, [&] { return event.Wait(20000); });
    ASSERT_TRUE(WaitFor([&] { return event.WaitingThreads() == 1; }));
    event.Unlock(0);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
}

TEST(EventTest, UnlockWakesExactlyOneOfTwoWaiters) {
    CQvtEvent event;
    std::atomic<int> woken{0};
    std::atomic<int> timedOut{0};
    // Stored before the timedOut count and read after both joins. It stays 0 if both threads were
    // woken, which fails the lower bound as well.
    std::atomic<long> timedOutAfter{0};
    auto wait = [&] {
        const auto start = Clock::now();
        if (event.Wait(1500) == 0) {
            woken.fetch_add(1);
        } else {
            timedOutAfter = ElapsedMs(start);
            timedOut.fetch_add(1);
        }
    };
    std::thread a(wait);
    std::thread b(wait);
    // Both threads must be inside the wait before the single Unlock. With one of them still on its
    // way, the test could not tell a signal that wakes one waiter from one that wakes everybody
    // present.
    ASSERT_TRUE(WaitFor([&] { return event.WaitingThreads() == 2; }));
    event.Unlock(0);
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timedOut.load(), 1);
    EXPECT_GE(timedOutAfter.load(), 1500 - kSlack) << "the second waiter returned before its own deadline";
}

// A waiter that arrives after an Unlock must not take the wake-up meant for one already waiting.
TEST(EventTest, LateWaiterDoesNotStealTheWakeUp) {
    // The order in which the two threads run after Unlock is up to the scheduler, so the race is
    // tried 200 times, with a new event per round so that nothing carries over.
    for (int round = 0; round < 200; ++round) {
        CQvtEvent event;
        auto early = std::async(std::launch::async, [&] { return event.Wait(20000); });
        ASSERT_TRUE(WaitFor([&] { return event.WaitingThreads() == 1; }));
        event.Unlock(0);
        // This wait begins after Unlock, possibly before the early waiter has run again. It must
        // time out, while the early one still gets its 0.
        EXPECT_EQ(event.Wait(1), -1);
        ASSERT_EQ(early.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(early.get(), 0);
    }
}

TEST(EventTest, DestroyingTheEventReleasesItsWaiters) {
    auto* event = new CQvtEvent();
    auto waiter = std::async(std::launch::async, [event] { return event->Wait(20000); });
    ASSERT_TRUE(WaitFor([&] { return event->WaitingThreads() == 1; }));
    // The waiter is still inside Wait at this point, so the destructor has to let it out. It gets
    // 0, the same answer as after Unlock, so the result alone does not tell a caller whether the
    // event still exists.
    delete event;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
}

TEST(TimespecTest, AddsMillisecondsToTheClock) {
    // First row: 10.6 s plus 1500 ms is 12.1 s, hence 12 and 100000000 ns. Third row: 999999 us
    // plus 999 ms is 1.998999 s, so the carry into the seconds must leave the nanoseconds below
    // one billion.
    struct Case {
        int32_t ms;
        long nowSec, nowUsec;
        long sec, nsec;
    } cases[] = {
        {1500, 10, 600000, 12, 100000000},
        {0, 10, 0, 10, 0},
        {999, 0, 999999, 1, 998999000},
        {250, 5, 1000, 5, 251000000},
    };
    for (const Case& c : cases) {
        struct timeval now {};
        now.tv_sec = c.nowSec;
        now.tv_usec = c.nowUsec;
        struct timespec at = msec_to_timespec(c.ms, now);
        EXPECT_EQ(at.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(at.tv_nsec, c.nsec) << c.ms;
    }
}

// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt the sleep.
void IgnoreSignal(int) {}

TEST(SleepTest, SignalDoesNotCutTheSleepShort) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: nanosleep really returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> started{false};
    std::atomic<long> slept{0};
    std::thread sleeper([&] {
        const auto start = Clock::now();
        started = true;
        EXPECT_EQ(__msleep(250), 1);
        slept = ElapsedMs(start);
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    // The flag is set just before the sleep, so this pause gives the thread time to enter it. The
    // signal then lands about 100 ms into the 250; a sleep cut short there would miss the lower
    // bound of 245.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Aimed at the sleeping thread, because a signal sent to the process may be handled by another
    // one.
    pthread_kill(sleeper.native_handle(), SIGUSR1);
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept.load(), 250 - kSlack);
}

TEST(CriticalSectionTest, TryEnterFailsWhileAnotherThreadHolds) {
    CQvtCriticalSection section;
    section.Enter();
    // Tried from a second thread, since the holder's own attempt would test re-entry instead. The
    // get() finishes the attempt before Leave runs.
    std::async(std::launch::async, [&] { EXPECT_FALSE(section.TryEnter()); }).get();
    section.Leave();
    std::async(std::launch::async, [&] {
        EXPECT_TRUE(section.TryEnter());
        section.Leave();
    }).get();
}

// Scopes hold a section through std::lock_guard; an exception leaving the scope must still free it.
TEST(CriticalSectionTest, ScopeGuardHoldsAndFreesOnEveryWayOut) {
    CQvtCriticalSection section;
    // Leaves the section again after getting in, so the probe can be repeated without changing
    // what it measures.
    const auto othersCanEnter = [&] {
        return std::async(std::launch::async,
                          [&] {
                              if (!section.TryEnter()) return false;
                              section.Leave();
                              return true;
                          })
            .get();
    };
    {
        std::lock_guard<CQvtCriticalSection> hold(section);
        EXPECT_FALSE(othersCanEnter());
    }
    EXPECT_TRUE(othersCanEnter());
    EXPECT_THROW(
        {
            std::lock_guard<CQvtCriticalSection> hold(section);
            throw std::runtime_error("left early");
        },
        std::runtime_error);
    EXPECT_TRUE(othersCanEnter());
}

TEST(ObjectTest, ToStringIsTheSignedDecimalAddress) {
    Object object;
    // The address is printed as a signed number, so one with its top bit set would appear with a
    // minus sign.
    EXPECT_EQ(object.ToString(), "[Object:" + std::to_string(reinterpret_cast<intptr_t>(&object)) + "]");
}

TEST(ObjectTest, WaitAndNotify) {
    Object object;
    const auto start = Clock::now();
    EXPECT_EQ(object.Wait(50), -1);
    EXPECT_GE(ElapsedMs(start), 50 - kSlack);

    // The notification is lost when it comes too early, so the notifier repeats it until the waiter
    // has returned; the waiter's limit is far beyond the test's.
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            object.NotifyAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(object.Wait(60000), 0);
    done = true;
    notifier.join();
}

TEST(ObjectTest, SynchronizedExcludesOtherThreads) {
    Object object;
    long counter = 0;
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            // Taken and freed once per increment to make the two threads alternate often. The
            // counter is a plain long, so without exclusion increments could be lost and the sum
            // would fall short of 2 * 20000.
            Object::Synchronized hold(object);
            ++counter;
        }
    };
    std::thread a(add);
    std::thread b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST(ObjectTest, CopyIsANewUnownedObject) {
    auto owned = NewOwned<Object>();
    // Copying must not carry over the ownership of the source: the copy lives on the stack, and a
    // smart pointer to it would try to manage memory that was not allocated for it.
    Object copy(*owned);
    EXPECT_THROW(copy.ThisPtr<Object>(false), std::runtime_error);
}

}  // namespace
