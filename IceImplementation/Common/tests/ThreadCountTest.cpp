#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CQvtThread.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "Thread.h"

using testsupport::LogCapture;
using testsupport::WaitFor;

namespace {

constexpr int kThreads = 1000;
// Guard areas are a page by default; a few sanitizer and library settings make them larger.
constexpr unsigned long kMaxGuardBytes = 64 * 1024;
// The C library keeps the stacks of a few ended threads for reuse (40 MB of them at most).
constexpr long kCachedStacks = 100;

long ThreadsInProcess();

// Sanitizer runtimes start a helper thread with the first thread of the process; count from there.
long SettledThreadCount() {
    std::thread([] {}).join();
    return ThreadsInProcess();
}

long ThreadsInProcess() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// An ended thread that nobody joins or detaches leaves no task behind, only its stack: a mapping with
// an inaccessible guard area right below it. Counted by that shape rather than by the size of the
// address space, which malloc's per-thread arenas (64 MB of reserved space each) grow as they please.
long ThreadStacksMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    long stacks = 0;
    unsigned long guardEnd = 0;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::string perms, offset, device, inode, path;
        in >> std::hex >> from >> dash >> to >> perms >> offset >> device >> inode >> path;
        const bool anonymous = inode == "0" && path.empty();
        if (anonymous && perms == "rw-p" && from == guardEnd) ++stacks;
        guardEnd = anonymous && perms == "---p" && to - from <= kMaxGuardBytes ? to : 0;
    }
    return stacks;
}

// The stacks counted while `n` threads wait at once: shows that the count sees thread stacks at all.
long StacksOfWaitingThreads(int n) {
    const long before = ThreadStacksMapped();
    std::atomic<bool> go{false};
    std::vector<std::thread> waiting;
    for (int i = 0; i < n; ++i)
        waiting.emplace_back([&] {
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    const long seen = ThreadStacksMapped() - before;
    go = true;
    for (auto& t : waiting) t.join();
    return seen;
}

std::atomic<int> g_ended{0};

class ShortThread : public Thread {
  public:
    ShortThread() : Thread("short") {}
    ~ShortThread() override { g_ended.fetch_add(1); }
    void Run() override {}
};

class ShortWorker : public CQvtThread {
  public:
    ShortWorker() : CQvtThread("short") {}
    ~ShortWorker() override { Stop(5000); }
    void ExecutingFunc() override {}
};

// Every system thread must be released when its work is done: a leaked record per run would sooner
// or later make thread creation fail.
TEST(ThreadCountTest, ShortLivedThreadsLeaveNoThreadBehind) {
    LogCapture log(IceLogLevel::Info);
    ASSERT_GE(StacksOfWaitingThreads(kCachedStacks), kCachedStacks / 2);
    const long before = SettledThreadCount();
    const long stacksBefore = ThreadStacksMapped();
    g_ended = 0;
    for (int i = 0; i < kThreads; ++i) {
        NewOwned<ShortThread>()->Start();
        // Keep a bounded number alive at once so the test also passes with a small thread limit.
        if (i % 50 == 49) {
            ASSERT_TRUE(WaitFor([&] { return g_ended.load() == i + 1; }));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return g_ended.load() == kThreads; }));
    EXPECT_TRUE(WaitFor([&] { return ThreadsInProcess() == before; }))
        << ThreadsInProcess() << " threads, " << before << " before";
    EXPECT_LT(ThreadStacksMapped() - stacksBefore, kCachedStacks);
}

TEST(ThreadCountTest, ShortLivedWorkersLeaveNoThreadBehind) {
    LogCapture log(IceLogLevel::Info);
    const long before = SettledThreadCount();
    const long stacksBefore = ThreadStacksMapped();
    for (int i = 0; i < kThreads; ++i) {
        ShortWorker worker;
        ASSERT_TRUE(worker.Run());
        ASSERT_FALSE(worker.Wait(10000));
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadsInProcess() == before; }))
        << ThreadsInProcess() << " threads, " << before << " before";
    EXPECT_LT(ThreadStacksMapped() - stacksBefore, kCachedStacks);
}

}  // namespace
