// The shared child process: exit codes as a shell reports them, output collected or taken by line,
// input through a pipe, the streams elsewhere, and a child that outlives its test ended anyway.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "ChildProcess.h"

using kvsupport::ChildProcess;

namespace {

TEST(ChildProcess, ExitCodesAsAShellReportsThem) {
    struct Case {
        std::vector<std::string> argv;
        int code;
    };
    const Case cases[] = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"no-such-program-kv"}, 127},
    };
    for (const Case& c : cases) {
        ChildProcess child(c.argv);
        EXPECT_EQ(child.wait(20000), c.code) << c.argv[0];
        EXPECT_FALSE(child.running()) << c.argv[0];
    }
    ChildProcess absolute({"true"}, [] {
        ChildProcess::Options o;
        o.searchPath = false;
        return o;
    }());
    EXPECT_EQ(absolute.wait(20000), 127) << "without the search, a bare name is not found";
}

TEST(ChildProcess, OutputCollectedWaitedForAndTakenByLine) {
    ChildProcess child({"sh", "-c", "echo one; echo two >&2; sleep 0.1; echo three"});
    EXPECT_TRUE(child.waitFor("two", 20000)) << child.output();
    EXPECT_EQ(child.wait(20000), 0);
    EXPECT_EQ(child.output(), "one\ntwo\nthree\n");
    EXPECT_EQ(child.readLine(0), "one");
    EXPECT_EQ(child.readLine(0), "two");
    EXPECT_EQ(child.output(), "three\n") << "what readLine took is gone";
    EXPECT_EQ(child.readLine(0), "three");
    EXPECT_EQ(child.readLine(100), std::nullopt) << "the output has ended";
}

TEST(ChildProcess, InputPipeEnvironmentFolderAndErrorFile) {
    const auto folder = std::filesystem::temp_directory_path() / ("kv-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ChildProcess::Options o;
    o.pipeInput = true;
    o.error = ChildProcess::Sink::File;
    o.errorFile = (folder / "stderr").string();
    o.env = {{"KV_CHILD_WORD", "plover"}};
    o.directory = folder.string();
    ChildProcess child({"sh", "-c", "while read l; do echo \"$l $KV_CHILD_WORD\"; done; pwd; echo oops >&2"},
                       o);
    ASSERT_TRUE(child.send("a\n"));
    EXPECT_EQ(child.readLine(20000), "a plover");
    ASSERT_TRUE(child.send("b\n"));
    EXPECT_EQ(child.readLine(20000), "b plover");
    child.closeInput();
    EXPECT_EQ(child.readLine(20000), std::filesystem::canonical(folder).string());
    EXPECT_EQ(child.wait(20000), 0);
    std::ifstream err(folder / "stderr");
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_EQ(text.str(), "oops\n") << "standard error went to its file, not the output";
    EXPECT_EQ(child.output(), "");
    std::filesystem::remove_all(folder);
}

// Writing to a child that has ended fails and leaves the writer running: a test that sends a
// request as its child ends must see a failed write, not die of SIGPIPE. SIGPIPE keeps its default
// action in the test and in the next child, and a SIGPIPE the test raised itself is left to it.
TEST(ChildProcess, AWriteToAChildThatHasEndedFailsAndTheWriterLivesOn) {
    ChildProcess::Options o;
    o.pipeInput = true;
    ChildProcess child({"sh", "-c", "exit 0"}, o);
    ASSERT_EQ(child.wait(20000), 0);
    // More than a pipe holds, so a write must meet the closed end whatever the pipe buffers.
    EXPECT_FALSE(child.send(std::string(1 << 20, 'x')));
    EXPECT_FALSE(child.send("again\n"));

    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(::sigismember(&mask, SIGPIPE), 0) << "held back only for the write";
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "the signal the write raised was taken away";

    ChildProcess next({"sh", "-c", "grep SigIgn /proc/self/status"});
    EXPECT_EQ(next.wait(20000), 0);
    const auto ignored = std::stoull(next.output().substr(next.output().find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << "a child still gets SIGPIPE's default";
}

// A test run started under nohup, or as a background job of a script, ignores SIGHUP, SIGINT and
// SIGQUIT, and a child would inherit that: a bridge that keeps an ignored SIGHUP ignored, or a
// capture ended by SIGINT, would then never end as the test asks. Every child starts as from a
// terminal: no signal ignored, none blocked, whatever this process ignores or blocks.
TEST(ChildProcess, AChildStartsWithEverySignalAtItsDefaultWhateverThisProcessIgnores) {
    const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[std::size(signals)]{};
    for (std::size_t i = 0; i < std::size(signals); ++i)
        ASSERT_EQ(::sigaction(signals[i], &ignore, &before[i]), 0);
    sigset_t blocked, mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);

    ChildProcess child({"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"});
    const int code = child.wait(20000);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (std::size_t i = 0; i < std::size(signals); ++i) ::sigaction(signals[i], &before[i], nullptr);

    ASSERT_EQ(code, 0) << child.output();
    const auto field = [&](const std::string& name) {
        const std::string& text = child.output();
        const auto at = text.find(name + ":");
        return at == std::string::npos ? ~0ULL : std::stoull(text.substr(at + name.size() + 1), nullptr, 16);
    };
    for (const int s : signals) {
        SCOPED_TRACE(::strsignal(s));
        EXPECT_EQ(field("SigIgn") & (1ULL << (s - 1)), 0U) << child.output();
    }
    EXPECT_EQ(field("SigBlk") & (1ULL << (SIGUSR2 - 1)), 0U) << child.output();
}

TEST(ChildProcess, AChildThatDoesNotEndIsEnded) {
    pid_t pid = -1;
    {
        // It ignores SIGTERM: the end falls back to SIGKILL.
        ChildProcess child({"sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"});
        ASSERT_TRUE(child.waitFor("up", 20000));
        pid = child.pid();
        EXPECT_EQ(child.wait(50), -1);
        EXPECT_TRUE(child.running());
        EXPECT_EQ(child.stop(100), 128 + SIGKILL);
        EXPECT_FALSE(child.running());
    }
    EXPECT_NE(::kill(pid, 0), 0) << "reaped, not left as a zombie";
    {
        ChildProcess child({"sleep", "60"});
        pid = child.pid();
    }
    EXPECT_NE(::kill(pid, 0), 0) << "the destructor ends what is still running";
}

}  // namespace
