/*
 * Pins down the log formatter's own format language, which differs from printf in widths, escaping
 * and several letters. The form helper feeds variable arguments straight to ZTFormLogLine and
 * turns the written range into a string, while the last test goes through ZTLog to check the
 * length limit of a whole line.
 */
#include "ZBInetAddr.h"
#include "ZTLogLine.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>

static std::string form(unsigned long size, char const* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // The formatter returns the end of what it wrote, so no terminator is needed. size must not
    // exceed the 512 bytes of buffer.
    char* end = ZTFormLogLine(format, args, buffer, size);
    va_end(args);
    return std::string(buffer, end);
}

TEST(LogLine, FormatTable) {
    EXPECT_EQ(form(200, "%d", -42), "-42");
    // A plain width is exact: longer numbers lose their leading digits and shorter ones get zeros.
    // With a plus sign it is only a minimum, so 12345 stays whole at width 4. A minus sign uses up
    // one place, which is why -70 at width 2 becomes -0.
    EXPECT_EQ(form(200, "%6d", 1234567), "234567");
    EXPECT_EQ(form(200, "%6d", 42), "000042");
    EXPECT_EQ(form(200, "%4+d", 5), "0005");
    EXPECT_EQ(form(200, "%4+d", 12345), "12345");
    EXPECT_EQ(form(200, "%4+d", -5), "-005");
    EXPECT_EQ(form(200, "%2d", -7), "-7");
    EXPECT_EQ(form(200, "%2d", -70), "-0");
    EXPECT_EQ(form(200, "%d", INT32_MIN), "-2147483648");
    EXPECT_EQ(form(200, "%h", 0u), "0");
    EXPECT_EQ(form(200, "%h", 0xDEADBEEFu), "DEADBEEF");
    EXPECT_EQ(form(200, "%a", 0x7F000001u), " 7F 00 00 01");
    unsigned char bytes[] = {1, 2, 0xFF};
    EXPECT_EQ(form(200, "%P", 3u, bytes), " 01 02 FF");
    // %s writes a byte above ASCII as a backslash and its decimal value, 0xE9 giving 233, whereas
    // %u lets UTF-8 through.
    EXPECT_EQ(form(200, "%s", "a\tb\xE9"), "a\\tb\\233");
    EXPECT_EQ(form(200, "%u", "a\tb\xC3\xA9"), "a\\tb\xC3\xA9");
    EXPECT_EQ(form(200, "%S", static_cast<char const*>(nullptr)), "");
    // The width includes the parentheses that mark a cut, leaving three letters out of five
    // places.
    EXPECT_EQ(form(200, "%5S", "abcdef"), "(abc)");
    EXPECT_EQ(form(200, "%X", static_cast<ZTString const*>(nullptr)), "Error Code=");
    EXPECT_EQ(form(200, "%E", 5), "Error Code=5");
    long long negative = -1234, small = 5;
    // The argument is a pointer to a count of hundredths.
    EXPECT_EQ(form(200, "%$", &negative), "-12.34");
    EXPECT_EQ(form(200, "%$", &small), "0.05");
    int version[] = {1, 0, 8, 0};
    EXPECT_EQ(form(200, "%B", 4u, version), "1.0.8.0");
    ZBInetPair pair;
    ASSERT_TRUE(pair.readFromString("10.0.0.1:5060"));
    EXPECT_EQ(form(200, "%T", &pair), "[10.0.0.1]:5060");
    EXPECT_EQ(form(200, "%k"), "?");
    EXPECT_EQ(form(200, "abc%"), "abc");
    EXPECT_EQ(form(5, "abc%d", 12345), "abc12");
    EXPECT_EQ(form(200, "%5+s|", "ab"), "ab   |");
    unsigned long long big = 18446744073709551615ull;
    EXPECT_EQ(form(200, "%D", &big), "18446744073709551615");
}

TEST(LogLine, LongLineIsCut) {
    std::string text(300, 'x');
    testing::internal::CaptureStderr();
    ZTLog(ZTLogInfo, "%s", text.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    // 248 characters survive from the 300, followed by the newline.
    EXPECT_EQ(out, std::string(248, 'x') + "\n");
}
