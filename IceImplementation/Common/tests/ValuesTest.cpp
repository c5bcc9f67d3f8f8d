/*
 * Pins down the value helpers through tables of inputs with their expected results, and through
 * properties checked over random draws. System properties are shared by the whole process, and
 * GetInteger and GetBoolean read them by key, so a test here uses a key of its own and clears it
 * when done. The BigInteger tests matter beyond arithmetic: Agent builds its ICE user fragment and
 * password from the padded radix 32 text checked here.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "BigInteger.h"
#include "Integer.h"
#include "QvtBoolean.h"
#include "QvtString.h"
#include "Random.h"
#include "System.h"

namespace {

TEST(SystemTest, PropertiesReturnThePreviousValue) {
    const std::string key = "Test.SystemTest.key";
    EXPECT_EQ(System::GetProperty(key), "");
    EXPECT_EQ(System::GetProperty(key, "fallback"), "fallback");
    // Setting and clearing both answer with the value that was there before, or with an empty
    // string if there was none.
    EXPECT_EQ(System::SetProperty(key, "one"), "");
    EXPECT_EQ(System::SetProperty(key, "two"), "one");
    EXPECT_EQ(System::GetProperty(key, "fallback"), "two");
    EXPECT_EQ(System::ClearProperty(key), "two");
    EXPECT_EQ(System::GetProperty(key, "fallback"), "fallback");
    EXPECT_EQ(System::ClearProperty(key), "");
}

TEST(SystemTest, CurrentTimeMillisIsAPresentDate) {
    // Guards the unit: a clock answering in seconds would give a number about a thousand times
    // smaller.
    EXPECT_GT(System::CurrentTimeMillis(), 1300000000000LL);
}

TEST(SystemTest, ArrayHelpers) {
    using Bytes = std::vector<unsigned char>;
    EXPECT_TRUE(System::ArrayEquals(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    EXPECT_FALSE(System::ArrayEquals(Bytes{1, 2, 3}, Bytes{1, 2}));
    EXPECT_FALSE(System::ArrayEquals(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
    Bytes data{1, 2, 3, 4, 5, 6};
    System::ArrayCopy(data, 0, data, 2, 4);  // overlapping
    // A plain front-to-back copy would read elements it had already overwritten and end in 1, 2,
    // 1, 2, 1, 2.
    EXPECT_EQ(data, (Bytes{1, 2, 1, 2, 3, 4}));
    Bytes target(3, 0);
    // Takes two elements from index 1 of the source, 8 and 7, and leaves the third element of the
    // target alone.
    System::ArrayCopy(Bytes{9, 8, 7}, 1, target, 0, 2);
    EXPECT_EQ(target, (Bytes{8, 7, 0}));
}

TEST(IntegerTest, ParseInt) {
    // White space is dropped wherever it stands, even between sign and digits, so "1 2" is 12 and
    // "\n-\t3" is -3. Parsing ends at the first other character, no digits give 0, and values out
    // of range are clamped to the nearest limit instead of wrapping.
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"\t", 0},
        {"42", 42},
        {" 4 2 ", 42},
        {"42abc", 42},
        {"-12", -12},
        {"1 2", 12},
        {"+7", 7},
        {"-", 0},
        {"\n-\t3", -3},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Integer::ParseInt(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(IntegerTest, ToStringAndGetInteger) {
    EXPECT_EQ(Integer::ToString(int32_t{-5}), "-5");
    EXPECT_EQ(Integer::ToString(int64_t{1300000000000}), "1300000000000");
    const std::string key = "Test.IntegerTest.key";
    System::ClearProperty(key);
    EXPECT_EQ(Integer::GetInteger(key, 400), 400);
    // A property set to an empty string counts as unset and yields the fallback. One that holds
    // text without digits does not: "x" is parsed and gives 0, not 400.
    System::SetProperty(key, "");
    EXPECT_EQ(Integer::GetInteger(key, 400), 400);
    System::SetProperty(key, "x");
    EXPECT_EQ(Integer::GetInteger(key, 400), 0);
    System::SetProperty(key, "3");
    EXPECT_EQ(Integer::GetInteger(key, 400), 3);
    System::ClearProperty(key);
}

TEST(QvtBooleanTest, ParseAndGet) {
    // The word is accepted in upper, lower or mixed case, but it must be the whole text: a leading
    // space or a trailing letter makes it false, and so do "1" and "yes".
    struct Case {
        const char* text;
        bool value;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},  {" true", false},
                 {"1", false},   {"yes", false}, {"", false},    {"truex", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(QvtBoolean::ParseBoolean(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_EQ(QvtBoolean::ToString(true), "true");
    EXPECT_EQ(QvtBoolean::ToString(false), "false");
    const std::string key = "Test.QvtBooleanTest.key";
    EXPECT_FALSE(QvtBoolean::GetBoolean(key));
    System::SetProperty(key, "TRUE");
    EXPECT_TRUE(QvtBoolean::GetBoolean(key));
    System::ClearProperty(key);
}

TEST(QvtStringTest, TrimAndBytes) {
    EXPECT_EQ(QvtString::Trim("  a b \n"), "a b");
    EXPECT_EQ(QvtString::Trim(" \t\n\v\f\r"), "");
    EXPECT_EQ(QvtString::Trim("x"), "x");
    // The explicit length keeps the zero byte and the b behind it; without it the string would end
    // after two bytes.
    const std::string raw("a\xff\0b", 4);
    QvtString text(raw);
    EXPECT_EQ(text.GetBytes(), (std::vector<unsigned char>{'a', 0xff, 0, 'b'}));
    EXPECT_EQ(QvtString::ToString(text.GetBytes()), raw);
    // The byte 0xff cannot occur in valid UTF-8, yet it comes back unchanged, so these helpers
    // pass bytes through without checking or converting them.
    EXPECT_EQ(QvtString::ToStringUtf8(QvtString::GetUtf8Bytes(raw)), raw);
    text = "other";
    EXPECT_EQ(text.ToString(), "other");
    const Object& asObject = text;
    // Called through the base class to show that the override is found; Object's own version would
    // print an address.
    EXPECT_EQ(asObject.ToString(), "other");
}

TEST(BigIntegerTest, TextForms) {
    // Digits above 9 continue with lower-case letters. For example, 100 in radix 36 is 2 * 36 +
    // 28, and digit 28 is s, hence "2s"; 1023 in radix 32 is 31 * 32 + 31, hence "vv".
    struct Case {
        long value;
        int32_t radix;
        const char* text;
    } cases[] = {
        {0, 10, "0"},
        {4, 10, "4"},
        {10, 10, "10"},
        {-10, 10, "-10"},
        {12, 10, "12"},
        {6, 2, "110"},
        {255, 16, "ff"},
        {100, 36, "2s"},
        {1023, 32, "vv"},
        {1024, 32, "100"},
        // Radix 11 to 15 use letters as well, so these no longer share one text.
        {11, 12, "b"},
        {13, 12, "11"},
        {-1, 2, "-1"},
        {35, 36, "z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BigInteger(c.value).ToString(c.radix), c.text) << c.value << " radix " << c.radix;
    }
    EXPECT_EQ(BigInteger(255L).ToString(), "255");
    // The second argument is a minimum number of digits. The sign is not counted, so -5 with three
    // digits becomes "-005", and a longer number is not cut.
    EXPECT_EQ(BigInteger(5L).ToString(32, 4), "0005");
    EXPECT_EQ(BigInteger(-5L).ToString(10, 3), "-005");
    EXPECT_EQ(BigInteger(123456L).ToString(10, 2), "123456");
    // Radix 2 to 36 is the usable range, as ten digits and 26 letters allow no more; the values
    // just outside it throw.
    EXPECT_THROW(BigInteger(5L).ToString(1), std::invalid_argument);
    EXPECT_THROW(BigInteger(5L).ToString(37), std::invalid_argument);
}

TEST(BigIntegerTest, TextRoundTripsThroughCryptoPP) {
    Random random;
    for (int i = 0; i < 200; ++i) {
        BigInteger value(128, random);
        for (int32_t radix : {2, 10, 16}) {
            // Crypto++ recognises the radix by the form of the text: 0x in front for 16, a
            // trailing b for 2, and neither for 10.
            std::string prefix = radix == 2 ? "" : radix == 16 ? "0x" : "";
            std::string text = value.ToString(radix);
            std::string suffix = radix == 2 ? "b" : "";
            EXPECT_EQ(CryptoPP::Integer((prefix + text + suffix).c_str()), value) << text;
        }
    }
}

TEST(BigIntegerTest, RandomValuesCoverTheWholeRange) {
    Random random;
    int topBitSet = 0;
    constexpr int kDraws = 2000;
    const CryptoPP::Integer limit = CryptoPP::Integer::Power2(32);
    const CryptoPP::Integer half = CryptoPP::Integer::Power2(31);
    for (int i = 0; i < kDraws; ++i) {
        BigInteger value(32, random);
        ASSERT_FALSE(value.IsNegative());
        ASSERT_LT(value, limit);
        // Half of the range lies at or above 2^31. A generator that forced the top bit would count
        // all 2000 draws, one that left it clear would count none.
        if (value >= half) ++topBitSet;
    }
    // Binomial(2000, 0.5): 800..1200 holds except with negligible probability.
    EXPECT_GT(topBitSet, 800);
    EXPECT_LT(topBitSet, 1200);
}

// Peers reject a user fragment under 4 characters and a password under 22.
TEST(BigIntegerTest, PaddedCredentialsMeetTheMinimumLengths) {
    // The extreme case for padding: zero has a single digit of its own, and the other three are
    // filled in.
    EXPECT_EQ(BigInteger(0L).ToString(32, 4), "0000");
    EXPECT_EQ(BigInteger(31L).ToString(32, 22).size(), 22u);
    Random random;
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        std::string ufrag = BigInteger(32, random).ToString(32, 4);
        std::string password = BigInteger(128, random).ToString(32, 22);
        EXPECT_GE(ufrag.size(), 4u);
        // A radix 32 digit holds 5 bits, so 32 bits need at most 7 digits and 128 bits at most 26.
        // The lower bounds come from the padding.
        EXPECT_LE(ufrag.size(), 7u);
        EXPECT_GE(password.size(), 22u);
        EXPECT_LE(password.size(), 26u);
        EXPECT_EQ(password.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
        seen.insert(password);
    }
    // Two equal values among 500 draws of 128 bits are practically impossible, so a repeat would
    // mean that the generator repeats itself.
    EXPECT_EQ(seen.size(), 500u);
}

TEST(RandomTest, NextLongUsesAllBits) {
    Random random;
    // Collects the bits that were 1 in at least one draw, while anded keeps those that were 1 in
    // all of them. A bit stuck at 0 stays missing here, and one stuck at 1 survives there; 200
    // draws make a chance failure negligible.
    uint32_t ored = 0;
    uint32_t anded = 0xffffffffu;
    for (int i = 0; i < 200; ++i) {
        auto word = static_cast<uint32_t>(random.NextLong());
        ored |= word;
        anded &= word;
    }
    EXPECT_EQ(ored, 0xffffffffu);
    EXPECT_EQ(anded, 0u);
}

}  // namespace
