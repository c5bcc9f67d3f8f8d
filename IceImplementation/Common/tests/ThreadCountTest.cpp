#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CQvtThread.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "Thread.h"

using testsupport::LogCapture;
using testsupport::WaitFor;

namespace {

constexpr int kThreads = 1000;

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

// An ended thread that nobody joins or detaches leaves no task behind, only its stack mapping (8 MB
// each by default); a thousand of those are plain in the address space.
long VirtualMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) / 1024;
    }
    return 0;
}

constexpr long kStackGrowthLimitMb = 1024;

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
    const long before = SettledThreadCount();
    const long mappedBefore = VirtualMegabytes();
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
    EXPECT_LT(VirtualMegabytes() - mappedBefore, kStackGrowthLimitMb);
}

TEST(ThreadCountTest, ShortLivedWorkersLeaveNoThreadBehind) {
    LogCapture log(IceLogLevel::Info);
    const long before = SettledThreadCount();
    const long mappedBefore = VirtualMegabytes();
    for (int i = 0; i < kThreads; ++i) {
        ShortWorker worker;
        ASSERT_TRUE(worker.Run());
        ASSERT_FALSE(worker.Wait(10000));
    }
    EXPECT_TRUE(WaitFor([&] { return ThreadsInProcess() == before; }))
        << ThreadsInProcess() << " threads, " << before << " before";
    EXPECT_LT(VirtualMegabytes() - mappedBefore, kStackGrowthLimitMb);
}

}  // namespace
