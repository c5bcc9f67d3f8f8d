/*
 * Checks how the two thread base classes, Thread and CQvtThread, start, end and get destroyed.
 * Small subclasses loop on atomic flags, so a test decides when a worker ends and whether it heeds
 * a request to stop. Results come back through flags and thread ids written by the subclass, and
 * through the captured log, whose Begin, End and Break thread lines mark the stages. The two are
 * stopped differently: a Thread by a pulse on its interrupt event, which is lost unless the thread
 * is waiting, a CQvtThread by a running flag that its worker polls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "CQvtThread.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "Thread.h"

using testsupport::Clock;
using testsupport::ElapsedMs;
using testsupport::LogCapture;
using testsupport::WaitFor;

namespace {

constexpr long kThreadSlack = 5;

// Runs until it is released, then records where it was destroyed.
class GatedThread : public Thread {
  public:
    // The references are used until the destructor has run, possibly on the thread itself and
    // after the creator has let go, so the caller's variables must outlive the thread.
    GatedThread(const std::string& name, std::atomic<bool>& release, std::atomic<bool>& deleted,
                std::thread::id& runner, std::thread::id& destroyer)
        : Thread(name), m_release(release), m_deleted(deleted), m_runner(runner), m_destroyer(destroyer) {}
    ~GatedThread() override {
        // Stored before m_deleted: the ids are plain variables, and the atomic flag is what makes
        // them visible to the test. The test reads them only after it has seen the flag.
        m_destroyer = std::this_thread::get_id();
        m_deleted = true;
    }
    void Run() override {
        m_runner = std::this_thread::get_id();
        while (!m_release) InterruptEvent().Wait(5);
    }

  private:
    std::atomic<bool>& m_release;
    std::atomic<bool>& m_deleted;
    std::thread::id& m_runner;
    std::thread::id& m_destroyer;
};

TEST(ThreadTest, ReleasedOwnerLeavesTheThreadToFinishAndDeleteItself) {
    LogCapture log;
    std::atomic<bool> release{false};
    std::atomic<bool> deleted{false};
    std::thread::id runner;
    std::thread::id destroyer;
    {
        auto thread = NewOwned<GatedThread>("gated", release, deleted, runner, destroyer);
        // The block ends while Run is still held back, so the last outside owner goes away under a
        // running thread. The object has to survive that and be deleted later.
        EXPECT_EQ(thread->Start(), 0);
    }
    EXPECT_FALSE(deleted.load());
    release = true;
    ASSERT_TRUE(WaitFor([&] { return deleted.load(); }));
    // Equal ids show that the last reference was dropped by the thread itself, after its work.
    EXPECT_EQ(runner, destroyer);
    EXPECT_NE(destroyer, std::this_thread::get_id());
    EXPECT_TRUE(log.Contains(" I Thread] Begin: gated\n"));
    EXPECT_TRUE(log.Contains(" I Thread] End: gated\n"));
}

class InterruptibleThread : public Thread {
  public:
    explicit InterruptibleThread(bool obey) : Thread("sleeper"), m_obey(obey) {}
    void Run() override {
        // An obedient thread sits in one long wait that the interrupt ends. The other sleeps
        // without looking at the interrupt event, so only m_release ends it.
        if (m_obey) {
            InterruptEvent().Wait(20000);
        } else {
            while (!m_release) Sleep(5);
        }
    }
    std::atomic<bool> m_release{false};
    // Lets a test see that the thread has reached its wait before it sends the interrupt.
    int32_t WaitingForInterrupt() { return InterruptEvent().WaitingThreads(); }

  private:
    const bool m_obey;
};

TEST(ThreadTest, DestroyJoinsAnInterruptedThread) {
    LogCapture log;
    auto thread = NewOwned<InterruptibleThread>(true);
    thread->Start();
    // The interrupt is a pulse: it must find the thread waiting.
    ASSERT_TRUE(WaitFor([&] { return thread->WaitingForInterrupt() == 1; }));
    thread->Destroy();
    EXPECT_TRUE(log.Contains("End: sleeper"));
    EXPECT_FALSE(log.Contains("Break thread"));
}

TEST(ThreadTest, DestroyGivesUpOnAThreadThatIgnoresTheInterrupt) {
    LogCapture log;
    auto thread = NewOwned<InterruptibleThread>(false);
    thread->Start();
    const auto start = Clock::now();
    thread->Destroy();
    // Destroy grants an unresponsive thread half a second before it gives up and logs the warning.
    EXPECT_GE(ElapsedMs(start), 500 - kThreadSlack);
    EXPECT_TRUE(log.Contains(" W Thread] Break thread: sleeper\n"));
    // The thread still reads this flag after Destroy returned. The pointer held here keeps the
    // object usable, and waiting for the End line keeps the log capture in place until the thread
    // is done with it.
    thread->m_release = true;
    ASSERT_TRUE(WaitFor([&] { return log.Contains("End: sleeper"); }));
}

TEST(ThreadTest, JoinAfterTheEndWaitsItsFullTime) {
    LogCapture log;
    // Released from the start, so Run returns at its first look at the flag.
    std::atomic<bool> release{true};
    std::atomic<bool> deleted{false};
    std::thread::id runner;
    std::thread::id destroyer;
    auto thread = NewOwned<GatedThread>("short", release, deleted, runner, destroyer);
    thread->Start();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("End: short"); }));
    const auto start = Clock::now();
    // The end of a thread is signalled but not remembered, so a Join that comes later runs its
    // full 100 ms. Its return says nothing about whether the thread had ended.
    thread->Join(100);
    EXPECT_GE(ElapsedMs(start), 100 - kThreadSlack);
}

TEST(ThreadTest, DestroyingAThreadThatNeverStartedDoesNotJoin) {
    LogCapture log;
    const auto start = Clock::now();
    { Thread idle("idle"); }
    // The bound lies below the 500 ms that Destroy spends on a thread that does not answer, so a
    // destructor that tried to join would exceed it.
    EXPECT_LT(ElapsedMs(start), 450);
    EXPECT_FALSE(log.Contains("Break thread"));
}

// Loops until stopped, or (ignoring the flag) until released.
class Worker : public CQvtThread {
  public:
    explicit Worker(bool obey, const std::string& name = "worker") : CQvtThread(name), m_obey(obey) {}
    // Stops here rather than in the base class, while m_obey, m_release and this ExecutingFunc
    // still exist. A worker that ignores the flag must be released first, or the destructor uses
    // up its five seconds.
    ~Worker() override { Stop(5000); }
    void ExecutingFunc() override {
        m_started.fetch_add(1);
        while (m_obey ? IsRunning() : !m_release.load()) Sleep(20);
    }
    std::atomic<int> m_started{0};
    std::atomic<bool> m_release{false};

  private:
    const bool m_obey;
};

TEST(QvtThreadTest, StopEndsAPollingWorker) {
    LogCapture log;
    Worker worker(true);
    ASSERT_TRUE(worker.Run());
    EXPECT_TRUE(worker.IsRunning());
    // The worker looks at the flag about every 20 ms, so 300 ms leaves ample room and the answer
    // is 0, meaning ended.
    EXPECT_EQ(worker.Stop(300), 0);
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(log.Contains("Break thread"));
    EXPECT_TRUE(log.Contains(" I QvtThread] Begin: worker\n"));
    EXPECT_TRUE(log.Contains(" I QvtThread] End: worker\n"));
}

TEST(QvtThreadTest, StopAnswersOneForAWorkerThatIgnoresTheFlag) {
    LogCapture log;
    Worker worker(false);
    ASSERT_TRUE(worker.Run());
    const auto start = Clock::now();
    // 1 means the worker was still running when the limit passed. Stop has then only asked: the
    // thread is not given up, and the Wait below can still see it end.
    EXPECT_EQ(worker.Stop(300), 1);
    EXPECT_GE(ElapsedMs(start), 300 - kThreadSlack);
    EXPECT_FALSE(log.Contains("Break thread"));
    worker.m_release = true;
    EXPECT_FALSE(worker.Wait(10000));
}

TEST(QvtThreadTest, RunTwiceMakesOneThread) {
    LogCapture log;
    Worker worker(true);
    EXPECT_TRUE(worker.Run());
    // The second call also answers true but must not start another thread. The count is checked
    // again after Stop, when a late second worker would have shown itself.
    EXPECT_TRUE(worker.Run());
    ASSERT_TRUE(WaitFor([&] { return worker.m_started.load() == 1; }));
    EXPECT_EQ(worker.Stop(5000), 0);
    EXPECT_EQ(worker.m_started.load(), 1);
    // An ended worker can be run again.
    EXPECT_TRUE(worker.Run());
    EXPECT_EQ(worker.Stop(5000), 0);
    // No poll is needed before this Stop: m_started rises on entry, before the worker looks at the
    // flag, so a stop that comes very early still leaves the count at 2.
    EXPECT_EQ(worker.m_started.load(), 2);
}

TEST(QvtThreadTest, WaitWithoutWorkerAnswersAtOnce) {
    Worker worker(true);
    const auto start = Clock::now();
    EXPECT_FALSE(worker.Wait(1000));
    EXPECT_LT(ElapsedMs(start), 900);
}

// Keeps working on its own memory for a while after the stop: freeing it early shows under ASan.
class Lingerer : public CQvtThread {
  public:
    Lingerer() : CQvtThread("lingerer") {}
    // Runs on while the object is destroyed under it: that misuse is what the test shows survivable,
    // and the dynamic type check would rightly report it.
    __attribute__((no_sanitize("vptr"))) void ExecutingFunc() override {
        m_inside = true;
        while (IsRunning()) Sleep(1);
        // Goes on for 300 ms after the flag is cleared, far beyond the 1 ms that the test grants
        // to Stop.
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until) {
            m_touches.fetch_add(1);
            Sleep(1);
        }
    }
    std::atomic<long> m_touches{0};
    std::atomic<bool> m_inside{false};
};

TEST(QvtThreadTest, DestructionWaitsForAForgottenWorker) {
#if defined(KV_SANITIZER_THREAD)
    // Destroying a subclass under a running worker rewrites the vtable pointer the worker dispatched
    // through; that misuse is what this shows survivable, and TSan rightly reports it.
    GTEST_SKIP() << "destroys a subclass under its running worker, which TSan reports by design";
#endif
    LogCapture log;
    auto* worker = new Lingerer();
    ASSERT_TRUE(worker->Run());
    ASSERT_TRUE(WaitFor([&] { return worker->m_inside.load(); }));
    EXPECT_EQ(worker->Stop(1), 1);
    worker->Break();
    EXPECT_TRUE(log.Contains(" W QvtThread] Break thread: lingerer\n"));
    // Lingerer has no destructor of its own that stops the worker, so the wait has to happen in
    // the base class. The End line found right after the delete proves that it did.
    delete worker;
    EXPECT_TRUE(log.Contains("End: lingerer"));
}

// Releases the last reference to itself from its own thread.
class SelfDestroyer : public CQvtThread {
  public:
    SelfDestroyer(std::unique_ptr<SelfDestroyer>& holder, std::atomic<bool>& gone)
        : CQvtThread("selfish"), m_holder(holder), m_gone(gone) {}
    ~SelfDestroyer() override { m_gone = true; }
    // Resets the pointer that owns this object, so the destructor runs on the worker's own thread
    // in the middle of this call. Nothing may touch a member afterwards.
    void ExecutingFunc() override { m_holder.reset(); }

  private:
    std::unique_ptr<SelfDestroyer>& m_holder;
    std::atomic<bool>& m_gone;
};

TEST(QvtThreadTest, WorkerMayDestroyItsOwnObject) {
    LogCapture log;
    std::atomic<bool> gone{false};
    std::unique_ptr<SelfDestroyer> holder;
    holder = std::make_unique<SelfDestroyer>(holder, gone);
    // Taken before the start because the worker writes to the holder from its own thread; calling
    // Run through the holder would read it at the same time.
    SelfDestroyer* raw = holder.get();
    const auto start = Clock::now();
    ASSERT_TRUE(raw->Run());
    ASSERT_TRUE(WaitFor([&] { return gone.load(); }));
    // Can be read once gone is set: unique_ptr's reset clears its pointer before it deletes the
    // object, and the destructor sets the flag.
    EXPECT_EQ(holder, nullptr);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("End: selfish"); }));
    EXPECT_LT(ElapsedMs(start), 4000) << "the worker waited for itself";
}

}  // namespace
