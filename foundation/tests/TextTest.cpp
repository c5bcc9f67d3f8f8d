/*
 * Checks the text readers, the key and line-end scanners, the number formatters and the bounded
 * writers against fixed inputs. The readers and key checks take the cursor by reference and move
 * it past what they consumed, so p is set anew between calls and its resting place is often
 * checked as well. One ZBNumericString is reused for a whole table, so each returned text is
 * compared before the next set call.
 */
#include "ZBText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(TextReaders, Numbers) {
    char const* p = "  -42x";
    EXPECT_EQ(ZBText::readNumber(p), -42);
    EXPECT_EQ(*p, 'x');
    // Leading spaces are skipped above, but a tab is not: the result is 0 and the cursor stays on
    // the tab.
    p = "\t5";
    EXPECT_EQ(ZBText::readNumber(p), 0);
    EXPECT_EQ(*p, '\t');
    p = "99999999999999999999999";  // wraps, never signed overflow
    ZBText::readNumber64(p);
    p = "-9223372036854775808";
    EXPECT_EQ(ZBText::readNumber64(p), INT64_MIN);
    // The end pointer bounds the read: 4 and 5 follow directly in memory and must not be taken.
    char const text[] = "12345";
    p = text;
    EXPECT_EQ(ZBText::readNumber(p, text + 3), 123);
    p = "-";
    EXPECT_EQ(ZBText::readNumber(p, p + 1), 0);
    unsigned v;
    // A non-digit within the four characters fails the read instead of yielding the 20 before it.
    EXPECT_FALSE(ZBText::readFixedNumber(v, "20a1", 4));
    EXPECT_TRUE(ZBText::readFixedNumber(v, "2011", 4));
    EXPECT_EQ(v, 2011u);
    p = "ffZ";
    EXPECT_EQ(ZBText::readHexUnsigned64(p), 255u);
}

TEST(TextReaders, UnitsTable) {
    // The same text goes through three readers, which treat the suffix differently. For "-5m" the
    // size reader takes m as 1048576, the cents reader gives -500, and the time reader takes
    // minutes: -5 * 60 = -300.
    struct Case {
        char const* text;
        long long size, cents;
        int delta;
    } const cases[] = {
        {"16K", 16384, 1600, 16},
        {"2g", 2147483648LL, 200, 2},
        {"12.5", 12, 1250, 12},
        {"12.05", 12, 1205, 12},
        {"-3", -3, -300, -3},
        {"-1.50", -1, -150, -1},
        {"1.999", 1, 199, 1},
        {"2h", 2, 200, 7200},
        {"15", 15, 1500, 15},
        {"1w", 1, 100, 604800},
        {"-5m", -5 * 1048576LL, -500, -300},
    };
    for (auto const& c : cases) {
        char const* p = c.text;
        EXPECT_EQ(ZBText::readSize64(p), c.size) << c.text;
        p = c.text;
        EXPECT_EQ(ZBText::readCents(p), c.cents) << c.text;
        p = c.text;
        EXPECT_EQ(ZBText::readTimeDelta(p), c.delta) << c.text;
    }
    // A leading u alone means unlimited, giving -1 and consuming one character; with a blank
    // before it the result is 0.
    char const* p = "unlimited";
    EXPECT_EQ(ZBText::readSize64(p), -1);
    EXPECT_EQ(*p, 'n');
    p = " u";
    EXPECT_EQ(ZBText::readSize64(p), 0);
    p = "99999999999T";  // shifted out of range: defined wrap, no UB
    ZBText::readSize64(p);
    p = "9999999999w";
    ZBText::readTimeDelta(p);
}

TEST(TextScanners, KeysAndLineEnds) {
    char const* p = "audio 49170";
    EXPECT_TRUE(ZBText::checkKey(p, "AUDIO"));
    EXPECT_STREQ(p, "49170");
    // A digit may directly follow a matched key, a letter may not, and a failed match leaves the
    // cursor where it was.
    p = "audio2";
    EXPECT_TRUE(ZBText::checkKey(p, "AUDIO"));
    p = "audios";
    EXPECT_FALSE(ZBText::checkKey(p, "AUDIO"));
    EXPECT_STREQ(p, "audios");
    p = "content-type : x";
    EXPECT_TRUE(ZBText::checkRFCKey(p, "Content-Type"));
    EXPECT_STREQ(p, "x");
    char const text[] = "ab\r\ncd";
    unsigned long n;
    EXPECT_EQ(ZBText::findEOLSoft(text, text + 6, n), text + 2);
    EXPECT_EQ(n, 2u);
    char const abc[] = "abc";
    EXPECT_EQ(ZBText::findEOLSoft(abc, abc + 3, n), abc + 3);
    EXPECT_EQ(n, 0u);
    char const many[] = "a\r\nb\r\nc";
    EXPECT_EQ(ZBText::countEOLs(many, many + 7, "\r\n"), 2u);
    // Each CR becomes the line end and each LF is dropped, so the lone LF between b and c vanishes
    // and 7 characters shrink to 5.
    char crlf[] = "a\r\nb\nc\r";
    EXPECT_EQ(ZBText::convertCRLFintoEOL(crlf, 7), 5u);
    EXPECT_EQ(std::string(crlf, 5), "a\nbc\n");
}

TEST(NumericStrings, Table) {
    ZBNumericString n;
    EXPECT_STREQ(n.setCents(5), "0.05");
    EXPECT_STREQ(n.setCents(-1230), "-12.30");
    EXPECT_STREQ(n.setCents(INT64_MIN), "-92233720368547758.08");
    EXPECT_STREQ(n.setSize(0), "0");
    EXPECT_STREQ(n.setSize(-1), "unlimited");
    EXPECT_STREQ(n.setSize(2048), "2K");
    // The largest unit that divides exactly is used: 1572864 is 1.5M, so it is written as 1536K.
    EXPECT_STREQ(n.setSize(1572864), "1536K");
    EXPECT_STREQ(n.setSize(3145728), "3M");
    EXPECT_STREQ(n.setSize(1024LL * 1024 * 1024 * 1024 * 1024), "1024T");
    EXPECT_STREQ(n.setRoundedSize(123456), "120K");
    EXPECT_STREQ(n.setTimeDelta(3600 * 24 * 7), "7d");
    EXPECT_STREQ(n.setTimeDelta(0), "0");
    EXPECT_STREQ(n.setTimeDelta(-30), "-30");
    EXPECT_STREQ(n.setTimeDelta(45), "45s");
    EXPECT_STREQ(n.setTimeDelta(5400), "90m");
    EXPECT_STREQ(n.setTimeDelta(129600), "36h");
    EXPECT_STREQ(n.setSigned64(INT64_MIN), "-9223372036854775808");
    EXPECT_STREQ(n.setHex(0), "0");
    EXPECT_STREQ(n.setIndexedLetter('a', 12), "a12");
}

TEST(BoundedWriters, QuotedStringRoom) {
    char buf[16];
    // One byte of the room stays unused: 3 bytes give the two quotes, 10 bytes give 9 characters,
    // and 2 bytes cannot hold even an empty string, so nothing is written.
    EXPECT_EQ(ZTPutQuotedString("abc", buf, buf + 2), buf);
    char* e = ZTPutQuotedString("abc", buf, buf + 3);
    EXPECT_EQ(std::string(buf, e), "\"\"");
    e = ZTPutQuotedString("a long text here", buf, buf + 10);
    EXPECT_EQ(std::string(buf, e), "\"a long \"");
    e = ZTPutFixedNumber(42, buf, 4);
    EXPECT_EQ(std::string(buf, e), "0042");
    e = ZTPutHexNumber(0xABC, buf, buf + 16, "0123456789abcdef");
    EXPECT_EQ(std::string(buf, e), "abc");
}
