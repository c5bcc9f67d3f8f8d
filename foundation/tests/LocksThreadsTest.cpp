/*
 * Exercises the locks, the semaphore, the thread registry and the process helpers, with real
 * threads and, for shutdown, child processes. Threads are brought to a known point through atomic
 * counters polled by waitFor, so no test depends on a fixed sleep to get its order right. The
 * condition lock tests share one pattern: conditionValue is set while the lock is held, and the
 * unlock that follows is what lets a matching waiter go on. Thread counts are compared with a
 * value taken at the start of the test.
 */
#include "OSThread.h"
#include "ZBLock.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

static unsigned now() {
    // Lock deadlines are absolute values on this clock, so a test adds its waiting time to now();
    // a deadline of 0 has already passed.
    return OSGMTTime::syncTimeUnderLock();
}

// Polls once a millisecond for up to ten seconds. The condition is tried before the time check, so
// it runs at least once. A false result means timeout, which lets a stuck thread fail the test
// instead of hanging it.
static bool waitFor(std::function<bool()> const& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Locks, ConditionWithPastDeadline) {
    ZBLock lock("test");
    lock.lock();
    lock.conditionValue = 5;
    lock.unlock();
    // A matching value is granted even though the deadline is past, and the lock is then held, so
    // it has to be unlocked.
    EXPECT_TRUE(lock.lockWhenCondition(5, 0));
    lock.unlock();
    EXPECT_FALSE(lock.lockWhenCondition(4, 0));
    EXPECT_FALSE(lock.locked());
    // This variant also reports the mismatch with false but returns with the lock held, unlike the
    // call above, so the unlock below is required.
    EXPECT_FALSE(lock.lockWhenConditionAlwaysLock(4, 0));
    EXPECT_TRUE(lock.locked());
    lock.conditionValue = 0;
    lock.unlock();
}

TEST(Locks, RecursiveLockingThrows) {
    ZBLock lock("recursive");
    lock.lock();
    // A second lock by the holder throws a C string rather than deadlocking, and the first hold
    // survives it. One unlock is therefore enough, and the next one throws because nothing is
    // held.
    EXPECT_THROW(lock.lock(), char const*);
    EXPECT_TRUE(lock.locked());
    lock.unlock();
    EXPECT_THROW(lock.unlock(), char const*);
}

// Waiters queue in FIFO order and an unlock wakes only the first whose value matches.
TEST(Locks, FifoWaitersWakeByValue) {
    ZBLock lock("fifo");
    std::atomic<int> order{0}, first{0}, second{0}, third{0};
    std::atomic<int> queued{0};
    auto waiter = [&](int value, std::atomic<int>& slot) {
        lock.lock();
        ++queued;
        // Must be called with the lock held. It gives the lock up while waiting, which is how the
        // later waiters and the main thread can get in, and holds it again on return.
        lock.relockWhenConditionOrTimer(value, now() + 20);
        slot = ++order;
        lock.unlock();
    };
    std::thread a(waiter, 1, std::ref(first));
    ASSERT_TRUE(waitFor([&] { return queued == 1; }));
    std::thread b(waiter, 1, std::ref(second));
    ASSERT_TRUE(waitFor([&] { return queued == 2; }));
    std::thread c(waiter, 2, std::ref(third));
    ASSERT_TRUE(waitFor([&] { return queued == 3; }));
    // all three are parked once each can take the lock again
    ASSERT_TRUE(waitFor([&] {
        // The predicate is true on its first run; taking the lock is the point. The third waiter
        // raised queued while holding the lock, so lock() can succeed here only after that waiter
        // has let go by parking.
        lock.lock();
        bool free = true;
        lock.unlock();
        return free;
    }));
    lock.lock();
    // The two waiters at the front want 1, so this unlock has to pass over them and wake the
    // third.
    lock.conditionValue = 2;
    lock.unlock();
    ASSERT_TRUE(waitFor([&] { return third != 0; }));
    EXPECT_EQ(first, 0);
    lock.lock();
    lock.conditionValue = 1;
    lock.unlock();
    // A single unlock frees both: the first waiter wakes, and its own unlock, with the value still
    // 1, wakes the second. The slots end as third 1, first 2, second 3.
    ASSERT_TRUE(waitFor([&] { return first != 0 && second != 0; }));
    EXPECT_LT(first, second);
    a.join();
    b.join();
    c.join();
    lock.conditionValue = 0;
}

TEST(Locks, SemaphoreAndSharedLock) {
    ZBSemaphore sem("sem", 1);
    // A limit of 0 leaves the semaphore at 1, so the p() below can pass.
    sem.setLimit(0);
    EXPECT_EQ(sem.limit, 1);
    int count = 0;
    sem.p(&count);
    EXPECT_EQ(count, 1);
    sem.v(&count);
    EXPECT_EQ(count, 0);

    ZBSXLock sx("sx");
    testing::internal::CaptureStderr();
    // One thread may take the shared lock twice; the second time is logged with its depth, 2. Each
    // Slock needs its own Sunlock before Xlock can succeed.
    EXPECT_TRUE(sx.Slock(ZBLock::noDeadline));
    EXPECT_TRUE(sx.Slock(ZBLock::noDeadline));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SXLOCK(sx): recursive Slock, 2"),
              std::string::npos);
    sx.Sunlock();
    sx.Sunlock();
    EXPECT_TRUE(sx.Xlock(ZBLock::noDeadline));
    sx.Xunlock();
}

// The detached thread's body captures nothing, so it talks to the test through these two statics.
static std::atomic<int> detachedRuns{0};
static std::atomic<bool> releaseDetached{false};

TEST(Threads, DetachedThreadsAreCountedAndNamed) {
    EXPECT_EQ(OSThread::currentThread(), OSThread::theMainThread.load());
    EXPECT_EQ(OSThread::effectiveStackSize(), 131072u);
    int before = OSThread::getNActiveThreads();
    releaseDetached = false;
    ASSERT_EQ(OSThread::detachThread(
                  [](ZTObject*) {
                      OSThread::currentThread()->name = "Worker";
                      ++detachedRuns;
                      while (!releaseDetached) OSThread::delayInMilliseconds(1);
                  },
                  nullptr, 4096, false),
              nullptr);
    // The worker sets its name before raising detachedRuns, so once this holds the scan below is
    // sure to find the name in place.
    ASSERT_TRUE(waitFor([&] { return OSThread::getNActiveThreads() == before + 1 && detachedRuns > 0; }));
    OSThread const* cursor = OSThread::theMainThread.load();
    char const *name, *status, *activity, *lockName;
    int number;
    OSThread* owner;
    unsigned deadline;
    bool sawWorker = false;
    // The scan starts from the main thread; each call moves the cursor on and fills in the other
    // arguments for one thread, until it returns false.
    while (OSThread::scanThreads(cursor, name, number, status, activity, lockName, owner, deadline))
        sawWorker |= std::string(name) == "Worker";
    EXPECT_TRUE(sawWorker);
    releaseDetached = true;
    EXPECT_TRUE(waitFor([&] { return OSThread::getNActiveThreads() == before; }));
}

TEST(Threads, ForeignThreadIsAdoptedOnce) {
    std::thread t([] {
        // A thread started outside OSThread gets its own object at the first currentThread() call,
        // and the second call returns the same one.
        OSThread* a = OSThread::currentThread();
        EXPECT_NE(a, nullptr);
        EXPECT_NE(a, OSThread::theMainThread.load());
        EXPECT_EQ(OSThread::currentThread(), a);
    });
    t.join();
}

TEST(Process, ComputerNameAndUsers) {
    char name[64];
    OSProcess::getComputerName(name, sizeof name);
    EXPECT_NE(name[0], 0);
    EXPECT_EQ(OSProcess::getUserID("root"), 0);
    EXPECT_EQ(OSProcess::getUserID("no-such-user-kv"), -1);
    EXPECT_EQ(ZTGetUnixUserInfo("no-such-user-kv", nullptr, nullptr, nullptr, 0), PasswdSearchError.get());
    EXPECT_FALSE(OSProcess::checkOSPassword("no-such-user-kv", "x", nullptr));
    EXPECT_FALSE(OSProcess::checkOSPassword("root", "surely not the root password", nullptr));
}

// Retirement in a child process: it waits for a running detached thread, but only a bounded time.
TEST(ThreadsDeathTest, RetirementWaitsForDetachedThreads) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> finished{false};
            OSThread::detachThread(
                [](ZTObject*) {
                    OSThread::delayInMilliseconds(300);
                    finished = true;
                },
                nullptr, 0, false);
            OSProcess::retireLibrary();
            std::exit(finished ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            OSThread::retireWaitSeconds = 1;
            OSThread::detachThread(
                [](ZTObject*) {
                    for (;;) OSThread::delayInMilliseconds(1000);
                },
                nullptr, 0, false);
            while (OSThread::getNActiveThreads() == 0) OSThread::delayInMilliseconds(1);
            OSProcess::retireLibrary();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "threads still running");
}
