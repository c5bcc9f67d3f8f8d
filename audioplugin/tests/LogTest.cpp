#include "support/LogSupport.h"

#include "TempFolder.h"
#include "VLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// How the plug-in's writers call the log: the format is the first of the variable arguments.
void logLine(char const* name, unsigned const* number, char const* text, int level, ...) {
    va_list ap;
    va_start(ap, level);
    VLog::mainLog(name, number, text, level, ap);
    va_end(ap);
}

// How a class with its own log(level, format, ...) writes through the log.
void logLeg(unsigned const* channel, int level, char const* format, ...) {
    va_list ap;
    va_start(ap, format);
    VLog::mainLogV("MEDIA", channel, nullptr, level, format, ap);
    va_end(ap);
}

std::string readAll(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned modeOf(std::string const& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// "HH:MM:SS.mmm" at the start of a line.
bool startsWithTime(std::string const& line) {
    static char const shape[] = "dd:dd:dd.ddd";
    if (line.size() < 12) return false;
    for (int i = 0; i < 12; ++i) {
        bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// The log holds `lines` whole lines "frame N of writer W" of each of `writers` writers, each
// writer's in its own order.
void expectWholeLinesInOrder(std::string const& content, int writers, int lines) {
    std::stringstream s(content);
    std::vector<int> next(size_t(writers), 0);
    int count = 0;
    for (std::string l; std::getline(s, l); ++count) {
        ASSERT_TRUE(startsWithTime(l)) << l;
        int writer = -1, frame = -1, writerAgain = -2;
        char end = 0;
        ASSERT_EQ(std::sscanf(l.c_str() + 12, " 5 AUOUT-00000%1d frame %d of writer %d%c", &writer, &frame,
                              &writerAgain, &end),
                  3)
            << l;
        ASSERT_TRUE(writer >= 0 && writer < writers && writer == writerAgain) << l;
        EXPECT_EQ(frame, next[size_t(writer)]++) << l;
    }
    EXPECT_EQ(count, writers * lines);
}

// Each test gets its own directory and file names, so that test processes never share a log.
class PluginLog : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(files.dir.empty()); }
    logtest::TempLogFiles files{"kvlogtest", "KestrelvaneMedia.log", "KestrelvaneMediaOld.log"};
    std::string const &dir = files.dir, &logPath = files.logPath, &oldPath = files.oldPath;
};

TEST(PluginLogNames, AreTheSystemsOwnInTheUsersFolder) {
    EXPECT_STREQ(VLog::tLogDirectory, "/tmp");
    EXPECT_STREQ(VLog::tLogFile, "KestrelvaneMedia.log");
    EXPECT_STREQ(VLog::tLogOldFile, "KestrelvaneMediaOld.log");
    EXPECT_EQ(VLog::userFolder(), "/tmp/KestrelvaneMedia-" + std::to_string(::geteuid()));
    EXPECT_EQ(globalLogLevel.load(), -1);
}

// Users of one machine log side by side: each opens the log in a process of its own, one after the
// other, and each finds its own lines in its own folder of the shared directory, which nobody else
// may read. A name in the shared directory that another user took first gives that user nothing.
class PluginLogUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        ASSERT_FALSE(shared.empty());
        // As /tmp is: everyone may make names, only their owner may remove them.
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        VLog::tLogDirectory = shared.c_str();
        VLog::tLogFile = "KestrelvaneMedia.log";
        VLog::tLogOldFile = "KestrelvaneMediaOld.log";
    }
    void TearDown() override {
        VLog::tLogDirectory = savedDirectory;
        VLog::tLogFile = savedLog;
        VLog::tLogOldFile = savedOld;
    }

    // Opens the log as `uid` in a child process, writes one line naming the user and closes it.
    void logAs(uid_t uid) {
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
            VLog::initMain();
            logLine("MAIN", nullptr, nullptr, 0, "written by user %d", int(uid));
            VLog::retireMain();
            ::_exit(0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string folderOf(uid_t uid) const { return shared + "/KestrelvaneMedia-" + std::to_string(uid); }

    kvsupport::TempFolder sharedFolder{"kvlogusers"};
    std::string const shared = sharedFolder.path();
    char const* savedDirectory = VLog::tLogDirectory;
    char const* savedLog = VLog::tLogFile;
    char const* savedOld = VLog::tLogOldFile;
};

TEST_F(PluginLogUsers, EachUserLogsInAFolderOfItsOwn) {
    struct Order {
        char const* name;
        std::vector<uid_t> users;
    };
    Order const orders[] = {
        {"two users", {65534, 65533}},
        {"the other way round", {65533, 65534}},
        {"root first", {0, 65534}},
        {"root last", {65534, 0}},
    };
    for (Order const& order : orders) {
        SCOPED_TRACE(order.name);
        for (uid_t uid : order.users) logAs(uid);
        for (uid_t uid : order.users) {
            std::string const folder = folderOf(uid), log = folder + "/KestrelvaneMedia.log";
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            ASSERT_EQ(::lstat(log.c_str(), &st), 0) << log;
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            std::string const content = readAll(log);
            EXPECT_NE(content.find("written by user " + std::to_string(uid) + "\n"), std::string::npos)
                << content;
            for (uid_t other : order.users) {
                if (other != uid) {
                    EXPECT_EQ(content.find("written by user " + std::to_string(other)), std::string::npos)
                        << content;
                }
            }
        }
        for (uid_t uid : order.users) fs::remove_all(folderOf(uid));
    }
}

TEST_F(PluginLogUsers, ANameAnotherUserTookGivesNoLog) {
    uid_t const squatter = 65534, user = 65533;
    std::string const decoy = shared + "/decoy";
    struct Case {
        char const* name;
        std::function<void(std::string const&)> take;  // makes the user's folder name someone else's
    };
    Case const cases[] = {
        {"a folder of another user",
         [&](std::string const& name) {
             ASSERT_EQ(::mkdir(name.c_str(), 0777), 0);
             ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
             ASSERT_EQ(::chown(name.c_str(), squatter, squatter), 0);
         }},
        {"a link to a folder of another user",
         [&](std::string const& name) {
             ASSERT_EQ(::symlink(decoy.c_str(), name.c_str()), 0);
             ASSERT_EQ(::lchown(name.c_str(), squatter, squatter), 0);
         }},
    };
    ASSERT_EQ(::mkdir(decoy.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(decoy.c_str(), 0777), 0);
    ASSERT_EQ(::chown(decoy.c_str(), squatter, squatter), 0);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const folder = folderOf(user);
        c.take(folder);
        logAs(user);
        EXPECT_FALSE(fs::exists(folder + "/KestrelvaneMedia.log"));
        EXPECT_TRUE(fs::is_empty(decoy));
        fs::remove_all(folder);
    }
}

TEST_F(PluginLog, LineLayout) {
    VLog::initMain();
    ASSERT_TRUE(fs::exists(logPath));
    EXPECT_EQ(fs::file_size(logPath), 0u);
    unsigned const channel = 1234567;
    std::string const longText(100, 't');
    std::string const longMessage(700, 'm');
    logLine("CLIENT", nullptr, "leg1", 2, "activated");
    logLine("MEDIA", &channel, nullptr, 4, "port %d", 50000);
    logLine(nullptr, nullptr, nullptr, 0, "plain");
    logLine("MAIN", nullptr, longText.c_str(), 1, "x");
    logLine("MAIN", nullptr, nullptr, 5, "%s", longMessage.c_str());
    logLeg(&channel, 3, "out: %d of %s", 7, "eight");
    std::string const content = readAll(logPath);
    std::vector<std::string> lines;
    std::stringstream s(content);
    for (std::string l; std::getline(s, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << content;
    for (auto const& l : lines) EXPECT_TRUE(startsWithTime(l)) << l;
    EXPECT_EQ(lines[0].substr(12), " 2 CLIENT(leg1) activated");
    EXPECT_EQ(lines[1].substr(12), " 4 MEDIA-234567 port 50000");
    EXPECT_EQ(lines[2].substr(12), " 0 SYSTEM plain");
    EXPECT_EQ(lines[3].substr(12), " 1 MAIN(" + std::string(64, 't') + ") x");
    EXPECT_EQ(lines[4].size(), VLog::kMaxLine);
    EXPECT_EQ(lines[5].substr(12), " 3 MEDIA-234567 out: 7 of eight");
    EXPECT_EQ(content.back(), '\n');
}

TEST_F(PluginLog, TimeIsTheLocalTimeOfDay) {
    VLog::initMain();
    time_t now = time(nullptr);
    logLine("MAIN", nullptr, nullptr, 0, "now");
    std::string line = readAll(logPath);
    ASSERT_GE(line.size(), 12u);
    struct tm local {};
    localtime_r(&now, &local);
    int const written = std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 +
                        std::stoi(line.substr(6, 2));
    int const expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    int const apart = ((written - expected) % 86400 + 86400) % 86400;
    EXPECT_TRUE(apart <= 5 || apart >= 86400 - 5) << line;
}

TEST_F(PluginLog, OpeningStartsAPrivateFileAndNeverFollowsALink) {
    std::string const victim = dir + "/victim";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, logPath);
    VLog::initMain();
    logLine("DTMF", nullptr, nullptr, 2, "digit 5");
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(logPath));
    EXPECT_EQ(modeOf(logPath), 0600u);
    EXPECT_NE(readAll(logPath).find("digit 5"), std::string::npos);
    // Opening again removes the previous content.
    VLog::initMain();
    EXPECT_EQ(fs::file_size(logPath), 0u);
}

TEST_F(PluginLog, AFileThatCannotBeMadeStopsLogging) {
    fs::create_directory(logPath);  // neither removable as a file nor creatable
    VLog::initMain();
    logLine("MAIN", nullptr, nullptr, 0, "lost");
    EXPECT_TRUE(fs::is_directory(logPath));
    VLog::retireMain();
    fs::remove(logPath);
    VLog::initMain();
    logLine("MAIN", nullptr, nullptr, 0, "kept");
    VLog::retireMain();
    logLine("MAIN", nullptr, nullptr, 0, "after close");
    std::string content = readAll(logPath);
    EXPECT_NE(content.find("kept"), std::string::npos);
    EXPECT_EQ(content.find("after close"), std::string::npos);
}

TEST_F(PluginLog, RotatesPastTenMebibytesIntoTheOldFile) {
    std::string const victim = dir + "/victim";
    std::ofstream(victim) << "keep me";
    fs::create_symlink(victim, oldPath);
    VLog::initMain();
    std::string const filler(480, 'f');  // 500 bytes and the line feed
    int lines = 0;
    // The line that takes the file past 0x9FFFFF still goes to it; then it becomes the old file.
    while (fs::symlink_status(oldPath).type() != fs::file_type::regular) {
        logLine("MAIN", nullptr, nullptr, 3, "%s", filler.c_str());
        ++lines;
        ASSERT_LT(lines, 30000);
    }
    EXPECT_EQ(lines, int(VLog::kRotateAbove / 501 + 1));
    EXPECT_EQ(fs::file_size(logPath), 0u);
    uint64_t const oldSize = fs::file_size(oldPath);
    EXPECT_GT(oldSize, VLog::kRotateAbove);
    EXPECT_LE(oldSize, VLog::kRotateAbove + VLog::kMaxLine + 1);
    EXPECT_EQ(oldSize % 501, 0u);
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_EQ(modeOf(oldPath), 0600u);
    EXPECT_EQ(modeOf(logPath), 0600u);
    logLine("MAIN", nullptr, nullptr, 3, "fresh");
    std::string const fresh = readAll(logPath);
    EXPECT_TRUE(fresh.size() == 26 && fresh.substr(12) == " 3 MAIN fresh\n") << fresh.size();
}

TEST_F(PluginLog, LinesFromManyThreadsNeverInterleave) {
    VLog::initMain();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            unsigned const number = static_cast<unsigned>(t);
            for (int i = 0; i < 300; ++i)
                logLine("AUOUT", &number, nullptr, 5, "frame %d of writer %d", i, t);
        });
    }
    for (auto& w : writers) w.join();
    expectWholeLinesInOrder(readAll(logPath), 4, 300);
}

// Two processes with the plug-in loaded log at once (two bridges): the second opens the log while the
// first has it open, then both write. Every line of both lands in the one file, whole.
TEST_F(PluginLog, TwoProcessesWritingAtOnceKeepEveryLineWhole) {
    constexpr int kWriters = 2, kLines = 2000;
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            VLog::initMain();
            char const one = 'r';
            if (::write(ready[1], &one, 1) != 1) ::_exit(2);
            char ignored;
            (void)!::read(go[0], &ignored, 1);  // the end of the pipe: every writer has opened the log
            unsigned const number = static_cast<unsigned>(w);
            for (int i = 0; i < kLines; ++i)
                logLine("AUOUT", &number, nullptr, 5, "frame %d of writer %d", i, w);
            ::_exit(0);
        }
        children.push_back(pid);
        // The next writer opens the log only once this one has it open.
        char got = 0;
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
    }
    ::close(go[1]);
    ::close(go[0]);
    ::close(ready[0]);
    ::close(ready[1]);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (pid_t pid : children) {
        int status = -1;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "writer " << pid << " did not finish";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    expectWholeLinesInOrder(readAll(logPath), kWriters, kLines);
}

// The log is closed and reopened by the page's thread while the media threads keep writing.
TEST_F(PluginLog, ClosingWhileOthersWriteIsSafe) {
    VLog::initMain();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                logLine("MEDIA", nullptr, nullptr, 4, "packet");
                ++written;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        VLog::retireMain();
        VLog::initMain();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.load() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    stop = true;
    for (auto& w : writers) w.join();
    EXPECT_GE(written.load(), 1000);
}

}  // namespace
