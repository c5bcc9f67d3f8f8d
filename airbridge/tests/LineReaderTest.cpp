// Request lines read from a descriptor, each at most a given size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "AIRLineReader.h"

namespace {

using quorvant::airplugin::AIRLineReader;
using Result = AIRLineReader::Result;

TEST(AIRLineReader, LinesLongLinesAndTheCutOffLastLine) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than the reader's chunk, so that a long line spans several reads.
    const std::string huge(200 * 1024, 'h');
    std::thread writer([&] {
        const std::string text = "a\n\nbb\r\n" + std::string(16, 'x') + "\n" + std::string(17, 'y') + "\n" +
                                 huge + "\nc\nno newline";
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    AIRLineReader reader(fds[0], 16);
    const std::vector<std::pair<Result, std::string>> expected = {
        {Result::Line, "a"},
        {Result::Line, ""},
        {Result::Line, "bb\r"},  // a CR is an ordinary character
        {Result::Line, std::string(16, 'x')},
        {Result::TooLong, std::string(16, 'y')},
        {Result::TooLong, std::string(16, 'h')},
        {Result::Line, "c"},
        {Result::End, ""},
    };
    for (const auto& [result, line] : expected) {
        std::string got;
        EXPECT_EQ(reader.next(got), result);
        EXPECT_EQ(got, line);
    }
    writer.join();
    ::close(fds[0]);
}

// Once the stop descriptor is readable no line is handed out, not even one already read in whole.
TEST(AIRLineReader, AStopEndsTheInputBeforeLinesAlreadyReadIn) {
    int input[2];
    int stop[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(stop), 0);
    const std::string text = "a\nb\nc\n";
    ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    AIRLineReader reader(input[0], 16, stop[0]);
    std::string got;
    EXPECT_EQ(reader.next(got), Result::Line);  // reads all three lines in one go
    EXPECT_EQ(got, "a");
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_EQ(reader.next(got), Result::End);
    EXPECT_EQ(got, "");
    for (int fd : {input[0], input[1], stop[0], stop[1]}) ::close(fd);
}

}  // namespace
