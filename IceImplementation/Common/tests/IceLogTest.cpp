/*
 * Compares what the process-wide log writes, character for character, with expected text, and
 * checks when its file is created, kept, restarted or closed. The fixture fixes the time zone and
 * the clock, which makes the banner and the time stamps predictable. A test points the log at a
 * file in a folder of its own through LogCapture, logs a few lines and reads the file back. Since
 * the tests share one log object, its level and clock are reset around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "IceLog.h"
#include "LogCapture.h"

using testsupport::LogCapture;
using testsupport::ReadFile;

namespace {

// 2011-03-14 14:03:27.045678 UTC
void FixedClock(struct timeval* now) {
    now->tv_sec = 1300111407;
    // This is 45.678 ms; the lines below expect 045, so the fraction is cut off (rounding would
    // give 046) and the number is padded to three digits.
    now->tv_usec = 45678;
}

const char kBanner[] = "Start ICE log 2011-03-14 14:03:27\n";

class IceLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the TZ just set; the expected 14:03:27 holds only in UTC.
        tzset();
        IceLog::Instance().SetLevel(IceLogLevel::None);
        IceLog::Instance().SetClock(&FixedClock);
    }
    void TearDown() override {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        IceLog::Instance().SetClock(nullptr);
    }
    IceLog& Log() { return IceLog::Instance(); }
};

TEST_F(IceLogTest, NothingIsWrittenBeforeALevelIsSet) {
    // With the level at None not even the banner is written, so the file must not exist at all.
    LogCapture capture(IceLogLevel::None);
    Log().I("Agent", "hello");
    EXPECT_FALSE(std::filesystem::exists(capture.File()));
}

// Tags are right-aligned to six characters: "Agent" gets one extra space, an empty tag six, and
// the longer "StunStack" is not cut. A line break inside a message is written as it is, with no
// prefix on the second line.
TEST_F(IceLogTest, GoldenLines) {
    LogCapture capture(IceLogLevel::Info);
    Log().I("Agent", "hello");
    Log().D("Agent", "dropped");
    Log().W("StunStack", "long tag");
    Log().E("", "no tag");
    Log().I("plugin", "two\nlines");
    EXPECT_EQ(capture.Text(), std::string(kBanner) +
                                  "[14:03:27:045 I  Agent] hello\n"
                                  "[14:03:27:045 W StunStack] long tag\n"
                                  "[14:03:27:045 E       ] no tag\n"
                                  "[14:03:27:045 I plugin] two\nlines\n");
}

// The exception's text gets a line of its own with the same prefix. The level filter covers both
// lines, so the Info call leaves nothing.
TEST_F(IceLogTest, ExceptionOverloadWritesTwoLines) {
    LogCapture capture(IceLogLevel::Warning);
    Log().W("Agent", "failed", std::runtime_error("boom"));
    Log().I("Agent", "dropped", std::runtime_error("boom"));
    EXPECT_EQ(capture.Text(), std::string(kBanner) +
                                  "[14:03:27:045 W  Agent] failed\n"
                                  "[14:03:27:045 W  Agent] boom\n");
}

TEST_F(IceLogTest, LevelLetters) {
    struct Case {
        int32_t level;
        char letter;
    } cases[] = {{0, 'N'}, {1, 'E'}, {2, 'W'}, {3, 'I'}, {4, 'D'}, {5, '?'}, {6, 'V'}, {7, '?'}, {-1, '?'}};
    for (const Case& c : cases) {
        EXPECT_EQ(IceLog::LevelToChar(static_cast<IceLogLevel>(c.level)), c.letter) << c.level;
    }
    LogCapture capture(IceLogLevel::Verbose);
    // Level 5 has no letter of its own, yet it passes the Verbose filter and is written with '?'.
    Log().Log(static_cast<IceLogLevel>(5), "x", "five");
    EXPECT_TRUE(capture.Contains("[14:03:27:045 ?      x] five\n"));
}

TEST_F(IceLogTest, LevelChangesKeepOrRestartTheFile) {
    LogCapture capture(IceLogLevel::Info);
    Log().I("a", "first");
    // Going from one active level to another keeps the file open: "second" follows "first" without
    // a new banner.
    Log().SetLevel(IceLogLevel::Debug);
    Log().D("a", "second");
    EXPECT_EQ(capture.Text(),
              std::string(kBanner) + "[14:03:27:045 I      a] first\n" + "[14:03:27:045 D      a] second\n");
    // Passing through None starts the file over: afterwards it holds one banner and "third", while
    // the two earlier lines are gone.
    Log().SetLevel(IceLogLevel::None);
    Log().E("a", "while off");
    Log().SetLevel(IceLogLevel::Info);
    Log().I("a", "third");
    EXPECT_EQ(capture.Text(), std::string(kBanner) + "[14:03:27:045 I      a] third\n");
}

// Whether any descriptor of this process is open on the file.
bool FileIsOpen(const std::string& file) {
    // On Linux each entry here is a symbolic link to what the descriptor has open. With the error
    // argument, a descriptor that has vanished since the listing gives an empty path, which
    // doesn't match, instead of an exception.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == std::filesystem::path(file)) return true;
    }
    return false;
}

TEST_F(IceLogTest, ReleaseClosesTheFileAndALaterLogStartsOff) {
    LogCapture capture(IceLogLevel::Info);
    Log().I("a", "before");
    EXPECT_TRUE(FileIsOpen(capture.File()));
    IceLog::Release();
    EXPECT_FALSE(FileIsOpen(capture.File()));
    EXPECT_EQ(Log().GetLevel(), IceLogLevel::None);
    Log().I("a", "after");
    EXPECT_EQ(capture.Text(), std::string(kBanner) + "[14:03:27:045 I      a] before\n");
    Log().SetClock(&FixedClock);
}

TEST_F(IceLogTest, NewFileNameWhileOnStartsANewFile) {
    LogCapture capture(IceLogLevel::Info);
    Log().I("a", "old");
    Log().SetFileName(capture.File());  // unchanged: nothing happens
    Log().I("a", "still old");
    const std::string other = capture.Folder() + "/other.log";
    // The level stays at Info, so the name alone switches files; the new one gets its own banner
    // and the old one no further lines.
    Log().SetFileName(other);
    Log().I("a", "new");
    EXPECT_EQ(capture.Text(),
              std::string(kBanner) + "[14:03:27:045 I      a] old\n" + "[14:03:27:045 I      a] still old\n");
    EXPECT_EQ(ReadFile(other), std::string(kBanner) + "[14:03:27:045 I      a] new\n");
}

TEST_F(IceLogTest, MissingFoldersAreCreated) {
    // Starts at None so that the nested name is in place before the log is switched on.
    LogCapture capture(IceLogLevel::None);
    const std::string nested = capture.Folder() + "/Library/Logs/nested.log";
    Log().SetFileName(nested);
    Log().SetLevel(IceLogLevel::Info);
    Log().I("a", "here");
    EXPECT_EQ(ReadFile(nested), std::string(kBanner) + "[14:03:27:045 I      a] here\n");
}

TEST_F(IceLogTest, DefaultFileNameLiesUnderHome) {
    const char* home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string saved = home != nullptr ? home : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(IceLog::DefaultFileName(), "/home/someone/Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
    setenv("HOME", saved.c_str(), 1);
}

TEST_F(IceLogTest, UnopenableFileDropsLinesSilently) {
    LogCapture capture(IceLogLevel::None);
    const std::string blocker = capture.Folder() + "/plain";
    {
        // Creates an empty ordinary file, under which neither a folder nor a log can be made.
        std::FILE* f = std::fopen(blocker.c_str(), "w");
        std::fclose(f);
    }
    Log().SetFileName(blocker + "/ice.log");  // a folder that is a file
    Log().SetLevel(IceLogLevel::Info);
    Log().I("a", "lost");
    // The failed open leaves the level as it was, which is why the new name below is enough to
    // resume logging without another SetLevel. "lost" is not kept for later.
    EXPECT_EQ(Log().GetLevel(), IceLogLevel::Info);
    // A later good name opens again.
    Log().SetFileName(capture.File());
    Log().I("a", "kept");
    EXPECT_EQ(capture.Text(), std::string(kBanner) + "[14:03:27:045 I      a] kept\n");
}

}  // namespace
