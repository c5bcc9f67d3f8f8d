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

}  // namespace
