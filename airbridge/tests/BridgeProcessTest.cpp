// The bridge as a process: standard input and output as the AIR application sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BridgeProcess.h"

namespace {

using kvtest::BridgeProcess;
using Lines = std::vector<std::string>;

std::string plugins(const std::string& variant) {
    return std::string(KV_TEST_PLUGINS) + "/" + variant;
}

std::map<std::string, std::string> places(const std::string& a, const std::string& b, const std::string& c) {
    return {{"airbridge.libraryFolder.executable", a},
            {"airbridge.libraryFolder.user", b},
            {"airbridge.libraryFolder.system", c}};
}

class BridgeTest : public ::testing::Test {
  protected:
    void startWith(std::map<std::string, std::string> config, const std::vector<std::string>& args = {}) {
        bridge = std::make_unique<BridgeProcess>(config);
        journalPath = bridge->folder() + "/journal";
        bridge->start(args, {{"KV_TESTPLUGIN_JOURNAL", journalPath}});
        ASSERT_EQ(bridge->readLine(), std::optional<std::string>("READY"));
    }
    void startGood(const std::vector<std::string>& args = {}) {
        startWith(places(plugins("good"), "", ""), args);
    }

    Lines ask(const std::string& line, std::size_t replies) {
        bridge->send(line + "\n");
        Lines got;
        for (std::size_t i = 0; i < replies; ++i) {
            auto reply = bridge->readLine();
            if (!reply) break;
            got.push_back(*reply);
        }
        return got;
    }

    Lines journal() const {
        std::ifstream f(journalPath);
        Lines lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        return lines;
    }

    void quit(const std::string& word = "exit") {
        EXPECT_EQ(ask(word, 1), Lines{word});
        EXPECT_EQ(bridge->wait(), std::optional<int>(0));
    }

    std::unique_ptr<BridgeProcess> bridge;
    std::string journalPath;
};

std::size_t count(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(BridgeTest, WithoutAPluginItKeepsAnsweringAndCanExit) {
    startWith(places("", "", ""));
    // Every answer names why, as the log does.
    const std::string why = "no plug-in could be loaded; every loading place is configured empty";
    EXPECT_EQ(ask("t1 GetVersion", 1), Lines{"t1 500 \"Plugin object is failed: " + why + "\""});
    EXPECT_EQ(ask("t2 Reinit", 1), Lines{"t2 500 \"Failed to load library: " + why + "\""});
    EXPECT_EQ(ask("t3 IsMute a", 1), Lines{"t3 500 \"isMute method is not defined\""});
    quit();
}

TEST_F(BridgeTest, RequestsDataBlocksAndEventsInOrder) {
    startGood();
    EXPECT_EQ(ask("t1 GetVersion", 3), (Lines{"t1 201 7", "1.0.0.1", "t1 200 OK"}));
    EXPECT_EQ(ask("t2 CreateLeg a", 1), Lines{"t2 200 OK"});
    bridge->send("t3 SetRemoteSDP a 10\nabcde\n\nfghij\n");
    EXPECT_EQ(ask("t3 End", 1), Lines{"t3 200 OK"});
    EXPECT_EQ(ask("t4 SendDTMF a 123", 4),
              (Lines{"t4 200 OK", "ASYNC DTMF a 1", "ASYNC DTMF a 2", "ASYNC DTMF a 3"}));
    EXPECT_EQ(ask("t5 GetLegStatistics a", 1), Lines{"t5 200 \"rx 1\\r\\ntx \\\"2\\\" \\\\\""});
    EXPECT_EQ(ask("t6 Nope", 1), Lines{"t6 501 \"method is not implemented\""});
    EXPECT_EQ(ask("t7 GetUseVideo now", 1), Lines{"t7 400 \"bad parameters\""});
    quit("quit");
    Lines lines = journal();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SetRemoteSDP [a] [abcdefghij] [XML]"), lines.end());
    // Torn down before the process ended.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 1], "NP_Shutdown");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "NPP_Destroy"), lines.end());
}

// Bytes the bridge has written to its standard output that nobody has read yet, and the room there
// is, read through a descriptor of the test's own on the same pipe.
std::pair<std::size_t, std::size_t> unreadOutput(pid_t pid) {
    const int fd =
        ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    int pending = 0;
    const int room = ::fcntl(fd, F_GETPIPE_SZ);
    if (::ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
    ::close(fd);
    return {static_cast<std::size_t>(std::max(pending, 0)), static_cast<std::size_t>(std::max(room, 0))};
}

// Whether the process has ended within the limit, without reaping it and without reading its output.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// SIGTERM, SIGINT and SIGHUP end the bridge as `exit` does: the plug-in torn down, exit code 0;
// whether the signal comes while the bridge waits for a request, while one is being answered or
// while its standard output is full because the client stopped reading. No request read after
// the signal runs, not even one already read in and waiting behind the one under way.
TEST_F(BridgeTest, AnEndingSignalTearsThePluginDownAndExitsWithZero) {
    enum class When { Waiting, DuringRequest, OutputFull };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const When when : {When::Waiting, When::DuringRequest, When::OutputFull}) {
            SCOPED_TRACE(std::string(::strsignal(signal)) + (when == When::DuringRequest
                                                                 ? ", during a request"
                                                             : when == When::OutputFull ? ", output full"
                                                                                        : ", waiting"));
            startGood();
            EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
            // Replies for half as much again as the output pipe holds (16 bytes each): the bridge
            // blocks writing them with requests still read in. The requests (15 bytes each) fit in
            // what the bridge reads before it blocks and its input pipe, so sending them never waits.
            const std::size_t requests = 6000;
            if (when == When::DuringRequest) {
                bridge->send("t2 GetVersion\n");
            } else if (when == When::OutputFull) {
                std::string text;
                for (std::size_t i = 0; i < requests; ++i) text += "f" + std::to_string(i) + " IsMute a\n";
                bridge->send(text);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                for (;;) {
                    // Full: a line goes into the pipe's last page only if it fits there whole, so
                    // each of its 16 pages may keep less than a reply (16 bytes) unused.
                    const auto [pending, room] = unreadOutput(bridge->pid());
                    if (room > 0 && pending + 16 * 16 >= room) break;
                    ASSERT_LT(std::chrono::steady_clock::now(), until)
                        << pending << " of " << room << " bytes";
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            ASSERT_EQ(::kill(bridge->pid(), signal), 0);
            if (when == When::OutputFull) {
                // Read after the signal, behind the requests already waiting: never run. A bridge
                // that has already ended reads it no more, which is as good.
                (void)bridge->trySend("u1 DestroyLeg a\n");
                // The client still reads nothing while the bridge ends.
                EXPECT_TRUE(endsWithin(bridge->pid(), std::chrono::seconds(5)));
            }
            EXPECT_EQ(bridge->wait(std::chrono::seconds(20)), std::optional<int>(0));
            const Lines lines = journal();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "NP_Shutdown");
            EXPECT_NE(std::find(lines.begin(), lines.end(), "NPP_Destroy"), lines.end());
            if (when == When::OutputFull) {
                EXPECT_EQ(count(lines, "invoke DestroyLeg"), 0u);
                // What ran is what was answered, and the one request whose reply found no room.
                std::size_t answered = 0;
                while (bridge->readLine(std::chrono::milliseconds(0))) ++answered;
                EXPECT_LE(count(lines, "invoke IsMute"), answered + 1);
                EXPECT_LT(count(lines, "invoke IsMute"), requests);
            }
        }
    }
}

TEST_F(BridgeTest, EventsFromPluginThreadsAreWholeLines) {
    startGood();
    ask("t1 CreateLeg a", 1);
    bridge->send("t2 StartLegStatistics a\n");
    Lines ticks;
    bool replied = false;
    while (ticks.size() < 20) {
        auto line = bridge->readLine();
        ASSERT_TRUE(line);
        if (*line == "t2 200 OK") {
            replied = true;
        } else {
            ticks.push_back(*line);
        }
    }
    EXPECT_TRUE(replied || bridge->readLine() == std::optional<std::string>("t2 200 OK"));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ticks[static_cast<size_t>(i)], "ASYNC TICK a " + std::to_string(i));
    EXPECT_EQ(ask("t3 EnableSRTP a", 2), (Lines{"t3 200 OK", "ASYNC SRTP_ESTABLISHED a"}));
    quit();
}

TEST_F(BridgeTest, LinesThatAreNotExitAreRequests) {
    startGood();
    EXPECT_EQ(ask("exit ", 1), Lines{"exit 400 \"bad command format\""});
    EXPECT_EQ(ask("EXIT", 1), Lines{"EXIT 400 \"bad command format\""});
    bridge->send("\n");  // an empty line is answered by nothing
    std::string leg(5000, 'x');
    EXPECT_EQ(ask("t1 CreateLeg " + leg, 1), Lines{"t1 200 OK"});
    EXPECT_EQ(ask("t2 IsMute " + leg, 1), Lines{"t2 200 false"});
    quit();
}

TEST_F(BridgeTest, EndOfInputEndsTheBridgeAfterTheLastCompleteLine) {
    startGood();
    bridge->send("t1 GetInputLevel a\nt2 GetVersion");
    bridge->closeInput();
    EXPECT_EQ(bridge->readLine(), std::optional<std::string>("t1 200 \"-1\""));
    EXPECT_EQ(bridge->readLine(std::chrono::milliseconds(3000)), std::nullopt);
    EXPECT_EQ(bridge->wait(), std::optional<int>(0));
    Lines lines = journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "NP_Shutdown");
}

TEST_F(BridgeTest, SlowCommandIsAnsweredAndTheBridgeGoesOn) {
    auto config = places(plugins("good"), "", "");
    // The next request waits behind the slow one on the main thread, within its own limit.
    config["airbridge.commandTimeout"] = "1000";
    startWith(config);
    EXPECT_EQ(ask("t1 SetLogLevel 1500", 1), Lines{"t1 500 \"Command was not finished in time\""});
    EXPECT_EQ(ask("t2 GetVersion", 3), (Lines{"t2 201 7", "1.0.0.1", "t2 200 OK"}));
    quit();
}

TEST_F(BridgeTest, ExitAndQuitInsideADataBlockAreData) {
    startGood();
    EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
    bridge->send("t2 SetRemoteSDP a 12\nexit\nquit\nabcd\n");
    EXPECT_EQ(ask("t2 End", 1), Lines{"t2 200 OK"});
    quit();
    EXPECT_EQ(count(journal(), "SetRemoteSDP [a] [exitquitabcd] [XML]"), 1u);
}

TEST_F(BridgeTest, LinesPastAnUndercountedBlockNeverRun) {
    startGood();
    EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
    // Seven characters counted, but "é" takes two bytes: the line runs past the count, and the
    // block is dropped there; what follows up to its closing line is thrown away unanswered.
    bridge->send("t2 SetRemoteSDP a 7\ns=h\xc3\xa9llo\nt9 DestroyLeg a\na=x\nt8 DestroyLeg a\nexit\n");
    EXPECT_EQ(ask("t2 End", 1), Lines{"t2 400 \"data longer than declared\""});
    // A count that is not a whole number refuses the block; its data are thrown away all the same.
    EXPECT_EQ(ask("t3 SetRemoteSDP a 1,000", 1), Lines{"t3 400 \"bad command format\""});
    bridge->send("t7 DestroyLeg a\nquit\nt3 End\n");
    EXPECT_EQ(ask("t4 IsMute a", 1), Lines{"t4 200 false"});  // the leg is still there
    quit();
    Lines lines = journal();
    EXPECT_EQ(count(lines, "invoke DestroyLeg"), 0u);
    EXPECT_EQ(count(lines, "invoke SetRemoteSDP"), 0u);
}

TEST_F(BridgeTest, DataPastTheCountAreRefusedOnOneLineAsOnSeveral) {
    // A description of 361 bytes, declared shorter: on one line, or split so that the last line
    // carries the count past its end, or with whole lines after the count is reached.
    const std::string text = "v=0 " + std::string(357, 'x');
    struct Case {
        std::size_t declared;
        std::vector<std::size_t> lineEnds;  // where each data line ends in `text`
        bool unexpectedLine;                // a whole line past the count, answered on its own
    };
    const std::vector<Case> cases = {
        {1, {361}, false},        {180, {361}, false},     {356, {361}, false},
        {356, {300, 361}, false}, {300, {300, 361}, true}, {360, {361}, false},
    };
    startGood();
    EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("declared " + std::to_string(c.declared) + ", lines " +
                     std::to_string(c.lineEnds.size()));
        const std::string tag = "b" + std::to_string(++round);
        std::string block = tag + " SetRemoteSDP a " + std::to_string(c.declared) + "\n";
        std::size_t from = 0;
        for (std::size_t end : c.lineEnds) {
            block += text.substr(from, end - from) + "\n";
            from = end;
        }
        bridge->send(block);
        // A data line is answered only when it arrives after the count was met and reads as a
        // request of its own (its first word taken as the tag); the block's closing line carries
        // the refusal either way.
        Lines expected;
        if (c.unexpectedLine) expected.push_back(text.substr(c.declared) + " 400 \"bad command format\"");
        expected.push_back(tag + " 400 \"data longer than declared\"");
        EXPECT_EQ(ask(tag + " End", expected.size()), expected);
    }
    // The count exactly met still runs.
    bridge->send("t2 SetRemoteSDP a 361\n" + text.substr(0, 200) + "\n" + text.substr(200) + "\n");
    EXPECT_EQ(ask("t2 End", 1), Lines{"t2 200 OK"});
    quit();
    Lines lines = journal();
    EXPECT_EQ(count(lines, "invoke SetRemoteSDP"), 1u);
    EXPECT_EQ(count(lines, "SetRemoteSDP [a] [" + text + "] [XML]"), 1u);
}

TEST_F(BridgeTest, RequestTimedOutBeforeItStartedNeverRuns) {
    auto config = places(plugins("good"), "", "");
    config["airbridge.commandTimeout"] = "1000";
    startWith(config);
    EXPECT_EQ(ask("t1 SetLogLevel 2400", 1), Lines{"t1 500 \"Command was not finished in time\""});
    // Waits behind t1 on the main thread and is given up before t1 ends.
    EXPECT_EQ(ask("t2 CreateLeg b", 1), Lines{"t2 500 \"Command was not started in time\""});
    // t1 ends while this one waits, within its own limit; the leg is new, so t2 never ran.
    EXPECT_EQ(ask("t3 CreateLeg b", 1), Lines{"t3 200 OK"});
    quit();
    EXPECT_EQ(count(journal(), "invoke CreateLeg"), 1u);
}

TEST_F(BridgeTest, ShutdownBehindAPluginCallThatHangsIsBounded) {
    for (bool closeInput : {false, true}) {
        SCOPED_TRACE(closeInput ? "end of input" : "exit");
        auto config = places(plugins("good"), "", "");
        config["airbridge.commandTimeout"] = "300";
        config["airbridge.shutdownTimeout"] = "1000";
        startWith(config);
        EXPECT_EQ(ask("t1 SetLogLevel 600000", 1), Lines{"t1 500 \"Command was not finished in time\""});
        if (closeInput) {
            bridge->closeInput();
        } else {
            EXPECT_EQ(ask("exit", 1), Lines{"exit"});
        }
        EXPECT_EQ(bridge->wait(std::chrono::milliseconds(10000)), std::optional<int>(70));
        std::ifstream err(bridge->folder() + "/stderr");
        std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find("still running: t1 SetLogLevel"), std::string::npos) << log;
        Lines lines = journal();
        EXPECT_EQ(count(lines, "invoke SetLogLevel"), 1u);
        EXPECT_EQ(count(lines, "NP_Shutdown"), 0u);
    }
}

TEST_F(BridgeTest, TagsThatCannotBeEchoedAreRefused) {
    startGood();
    for (const std::string& tag : {std::string("t\r1"), std::string("t\t1"),
                                   std::string("t\0"
                                               "1",
                                               3),
                                   std::string("\"t 1\""), std::string("ASYNC"), std::string("t\x1b")}) {
        EXPECT_EQ(ask(tag + " CreateLeg a", 1), Lines{"unknown 400 \"bad command format\""});
    }
    EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
    quit();
    EXPECT_EQ(count(journal(), "invoke CreateLeg"), 1u);
}

TEST_F(BridgeTest, LinesAndBlocksAboveTheLimitAreRefused) {
    auto config = places(plugins("good"), "", "");
    config["airbridge.maxRequestBytes"] = "4096";
    startWith(config);
    EXPECT_EQ(ask("t1 CreateLeg a", 1), Lines{"t1 200 OK"});
    EXPECT_EQ(ask("t2 CreateLeg " + std::string(8 * 1024 * 1024, 'x'), 1),
              Lines{"t2 400 \"request line too long\""});
    EXPECT_EQ(ask("t3 SetRemoteSDP a 4097", 1), Lines{"t3 400 \"data block too large\""});
    bridge->send("t9 DestroyLeg a\nt3 End\n");
    bridge->send("t4 SetRemoteSDP a 4000\n" + std::string(3000, 'd') + "\n" + std::string(3000, 'e') + "\n");
    EXPECT_EQ(ask("t4 End", 1), Lines{"t4 400 \"data block too large\""});
    EXPECT_EQ(ask("t5 IsMute a", 1), Lines{"t5 200 false"});
    quit();
    Lines lines = journal();
    EXPECT_EQ(count(lines, "invoke CreateLeg"), 1u);
    EXPECT_EQ(count(lines, "invoke DestroyLeg"), 0u);
    EXPECT_EQ(count(lines, "invoke SetRemoteSDP"), 0u);
}

TEST_F(BridgeTest, NumbersThatAreNotFiniteNeverReachThePlugin) {
    startGood();
    for (const char* value : {"nan", "inf", "1e999", "-infinity"}) {
        EXPECT_EQ(ask(std::string("t1 SetVolumeAmplification ") + value, 1),
                  Lines{"t1 400 \"bad parameters\""});
    }
    EXPECT_EQ(ask("t2 SetVolumeAmplification 2.5", 1), Lines{"t2 200 OK"});
    quit();
    EXPECT_EQ(count(journal(), "invoke SetVolumeAmplification"), 1u);
}

TEST_F(BridgeTest, LibraryTypeFromArguments) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "1.0.0.1"}, {{"GIPS", "KVS"}, "9.0.0.9"}, {{"KVS", "GIPS"}, "9.0.0.9"}};
    for (const auto& [args, version] : cases) {
        startGood(args);
        EXPECT_EQ(ask("t1 GetVersion", 3), (Lines{"t1 201 7", version, "t1 200 OK"}));
        quit();
    }
}

TEST_F(BridgeTest, LoadingPlacesInOrder) {
    namespace fs = std::filesystem;
    // No override for the first place: the bridge's own folder, holding a copy of the bundle.
    auto config = places("", plugins("second"), plugins("good"));
    config.erase("airbridge.libraryFolder.executable");
    bridge = std::make_unique<BridgeProcess>(config);
    fs::copy(plugins("failnew") + "/KVaneAVPluginGIPS.bundle",
             bridge->binFolder() + "/KVaneAVPluginGIPS.bundle", fs::copy_options::recursive);
    journalPath = bridge->folder() + "/journal";
    bridge->start({}, {{"KV_TESTPLUGIN_JOURNAL", journalPath}});
    ASSERT_EQ(bridge->readLine(), std::optional<std::string>("READY"));
    // The copy in the bridge's folder fails its NPP_New, so the user's folder is next.
    EXPECT_EQ(ask("t1 GetVersion", 3), (Lines{"t1 201 7", "2.0.0.2", "t1 200 OK"}));
    quit();
    Lines lines = journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "NP_Initialize full table");
}

TEST_F(BridgeTest, ABundleWithoutAnExportIsLoggedAndSkipped) {
    auto config = places(plugins("noshutdown"), plugins("good"), "");
    config["logging.loggers.app.name"] = "Application";
    config["logging.loggers.app.level"] = "information";
    startWith(config);
    EXPECT_EQ(ask("t1 GetVersion", 3), (Lines{"t1 201 7", "1.0.0.1", "t1 200 OK"}));
    quit();
    std::ifstream err(bridge->folder() + "/stderr");
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("Library doesn't export NP_Shutdown function"), std::string::npos) << log;
}

TEST_F(BridgeTest, ReinitWithAFailingPlaceThenRecovers) {
    startWith(places(plugins("second"), "", ""));
    const Lines reinit = ask("t1 Reinit KVS", 1);
    ASSERT_EQ(reinit.size(), 1u);
    EXPECT_EQ(reinit[0].rfind(
                  "t1 500 \"Failed to load library: no plug-in could be loaded; tried, in this order: " +
                      plugins("second") + "/KestrelvaneAV.plugin/Contents/MacOS/KestrelvaneAV: ",
                  0),
              0u)
        << reinit[0];
    const Lines answer = ask("t2 GetVersion", 1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].rfind("t2 500 \"Plugin object is failed: no plug-in could be loaded; tried", 0), 0u)
        << answer[0];
    EXPECT_EQ(ask("t3 Reinit GIPS", 1), Lines{"t3 200 OK"});
    EXPECT_EQ(ask("t4 GetVersion", 3), (Lines{"t4 201 7", "2.0.0.2", "t4 200 OK"}));
    quit();
}

TEST_F(BridgeTest, ReadingThreadCarriesItsNameForTheSystem) {
    startGood();
    // Answered, so the reading thread is up and named.
    EXPECT_EQ(ask("t1 GetInputLevel a", 1), Lines{"t1 200 \"-1\""});
    bool found = false;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(bridge->pid()) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "AIRPluginGIPS:u") found = true;
    }
    EXPECT_TRUE(found);
    quit();
}

TEST_F(BridgeTest, ReadyComesFirstEvenBeforeAnEarlyExit) {
    bridge = std::make_unique<BridgeProcess>(places("", "", ""));
    bridge->start();
    bridge->send("exit\n");
    EXPECT_EQ(bridge->readLine(), std::optional<std::string>("READY"));
    EXPECT_EQ(bridge->readLine(), std::optional<std::string>("exit"));
    EXPECT_EQ(bridge->wait(), std::optional<int>(0));
}

TEST_F(BridgeTest, RefusedOptionExitsWith78) {
    bridge = std::make_unique<BridgeProcess>(places("", "", ""));
    bridge->start({"--bogus"});
    EXPECT_EQ(bridge->wait(), std::optional<int>(78));
}

TEST_F(BridgeTest, HelpPrintsTheUsageAndWhereThePlugInIsLookedFor) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"KVS", "--help"}}) {
        SCOPED_TRACE(args.back());
        bridge = std::make_unique<BridgeProcess>(places("/opt/kv-first", "", "/opt/kv-third"));
        bridge->start(args);
        Lines out;
        while (auto line = bridge->readLine()) out.push_back(*line);
        EXPECT_EQ(bridge->wait(), std::optional<int>(0));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), "usage: KestrelvaneAIRPluginGIPS [KVS|GIPS]");
        EXPECT_EQ(count(out, "READY"), 0u) << "no plug-in is loaded for the usage";
        EXPECT_EQ(count(out, "  /opt/kv-first/   (airbridge.libraryFolder.executable)"), 1u);
        EXPECT_EQ(count(out, "  (skipped)   (airbridge.libraryFolder.user)"), 1u);
        EXPECT_EQ(count(out, "  /opt/kv-third/   (airbridge.libraryFolder.system)"), 1u);
        EXPECT_EQ(
            count(out,
                  "Every command, its parameters and its answer: the README's \"Command reference\". Names"),
            1u);
    }
}

TEST_F(BridgeTest, WithoutAPluginTheLogSaysWhereItLooked) {
    // Written whatever the log level: nothing else tells a user why every request fails.
    const std::string missing = "/nonexistent/kv-plugins";
    startWith(places(missing, plugins("noshutdown"), ""));
    // The answers name each place tried and why it failed, on their one line.
    const std::string bundle = "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS";
    const Lines answer = ask("t1 GetVersion", 1);
    ASSERT_EQ(answer.size(), 1u);
    const std::string head =
        "t1 500 \"Plugin object is failed: no plug-in could be loaded; tried, in this order: " + missing +
        bundle + ": ";
    EXPECT_EQ(answer[0].substr(0, head.size()), head) << answer[0];
    EXPECT_NE(answer[0].find("; " + plugins("noshutdown") + bundle +
                             ": Library doesn't export NP_Shutdown function\""),
              std::string::npos)
        << answer[0];
    quit();
    std::ifstream err(bridge->folder() + "/stderr");
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    for (const std::string& tried :
         {missing + "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS: ",
          plugins("noshutdown") + "/KVaneAVPluginGIPS.bundle/Contents/MacOS/KVaneAVPluginGIPS: Library "
                                  "doesn't export NP_Shutdown "
                                  "function"}) {
        EXPECT_NE(log.find("  " + tried), std::string::npos) << log;
    }
    EXPECT_NE(log.find("No plug-in could be loaded"), std::string::npos) << log;
}

}  // namespace
