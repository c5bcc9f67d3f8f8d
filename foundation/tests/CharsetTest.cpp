/*
 * Character set lookup, conversion to and from UTF-16, caseless comparison and HTML escaping are
 * tested on short byte strings. The system's iconv serves as the independent reference for the
 * conversions, and the other expectations are written out by hand.
 */
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTCharset.h"
#include "ZTString.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

// An empty buffer may have a null chars(), from which a std::string must not be built.
static std::string dataText(ZBData const& d) {
    return std::string(d.chars() ? d.chars() : "", d.length);
}

// Four output bytes per input byte, plus 4, is ample for the conversions used here; the unused
// rest is cut off at the end. Naming UTF-16BE or UTF-16LE, and not plain UTF-16, keeps iconv from
// adding a byte order mark.
static std::string viaIconv(std::string const& in, char const* from, char const* to) {
    iconv_t cd = iconv_open(to, from);
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size(), dstLeft = out.size();
    char* dst = out.data();
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

TEST(Charsets, NamesAndAliases) {
    EXPECT_EQ(ZTCharset::findKnown("UTF-8"), ZTCharset::UTF8.get());
    EXPECT_EQ(ZTCharset::findKnown("CP949"), ZTCharset::EUCKR.get());
    EXPECT_EQ(ZTCharset::findKnown("no-such-charset"), nullptr);
    EXPECT_EQ(ZTCharset::findKnownOrCreate(nullptr), ZTCharset::USASCII.get());
    EXPECT_TRUE(ZTCharset::isTwoByte(ZTCharset::Windows936));
    EXPECT_TRUE(ZTCharset::isTwoByte(ZTCharset::GB2312));
    EXPECT_FALSE(ZTCharset::isTwoByte(ZTCharset::UTF8));
    EXPECT_FALSE(ZTCharset::isTwoByte(nullptr));
    ASSERT_NE(ZTCharset::all, nullptr);
    EXPECT_EQ(ZTCharset::all->count(), 40u);
    EXPECT_EQ(ZTCharset::allWithoutASCII->count(), 39u);
}

TEST(Charsets, UnicodeConversionMatchesIconv) {
    // The samples cover UTF-8 characters of one, two and three bytes. The last argument of
    // toUnicode selects little-endian output.
    for (std::string text : {std::string("plain"), std::string("caf\xC3\xA9"), std::string("\xE2\x82\xAC 5"),
                             std::string("\xD0\x9F\xD1\x80\xD0\xB8")}) {
        ZBMutableData be, le, back;
        ZTCharset::toUnicode(text.data(), text.size(), be, false);
        ZTCharset::toUnicode(text.data(), text.size(), le, true);
        EXPECT_EQ(dataText(be), viaIconv(text, "UTF-8", "UTF-16BE"));
        EXPECT_EQ(dataText(le), viaIconv(text, "UTF-8", "UTF-16LE"));
        ZTCharset::fromUnicode(be.chars(), be.length, back, false);
        EXPECT_EQ(dataText(back), text);
    }
    ZBMutableData four;
    ZTCharset::toUnicode("\xF0\x9F\x98\x80", 4, four, false);
    EXPECT_EQ(dataText(four), std::string("\0\0\0\x9F\0\x98\0\x80", 8));
}

TEST(Charsets, ByteOrderMarks) {
    ZBMutableData little;
    little.appendBytes(
        "\xFF\xFE"
        "A\0",
        4);
    EXPECT_TRUE(little.unicodeBOMToUTF8(nullptr));
    EXPECT_EQ(dataText(little), "A");
    ZBMutableData bare;
    bare.appendBytes("\0A\0B", 4);
    // Without a mark the result is false, yet the bytes are still converted, as big-endian.
    EXPECT_FALSE(bare.unicodeBOMToUTF8(nullptr));
    EXPECT_EQ(dataText(bare), "AB");
}

TEST(Charsets, CaseMappingAndComparison) {
    EXPECT_TRUE(
        ZTEqualStringsNoCase("\xC3\x84"
                             "BC",
                             "\xC3\xA4"
                             "bc"));
    // Byte order alone would put "B" (0x42) before "a" (0x61).
    EXPECT_LT(ZTCompareStringsNoCase("a", "B"), 0);
    EXPECT_LT(ZTCompareStringsNoCase("ab", "abc"), 0);
    ZBMutableData d;
    d.appendCString(
        "stra\xC3\x9F"
        "e");
    // The sharp s has no single capital letter in common use and stays as it is.
    d.toUpperUTF8();
    EXPECT_EQ(dataText(d),
              "STRA\xC3\x9F"
              "E");
    // The length limits the second text: only "ABC" is compared, so the "D" doesn't count.
    EXPECT_EQ(ZTCompareStringAndTextNoCase("abc", "ABCD", 3), 0);
    EXPECT_EQ(ZTCompareStringAndTextNoCase("ab", "ABC", 3), -1);
}

TEST(Charsets, HTMLEscapes) {
    ZBMutableData d;
    d.appendStringWithHTMLEscapes("a<b & \"c\"", nullptr);
    EXPECT_EQ(dataText(d), "a&lt;b &amp; &quot;c&quot;");
    ZBMutableData lf;
    lf.appendStringWithHTMLEscapes("x\ny\x1Bz", ZTCharset::UTF8);
    // A line feed becomes CR LF, and the escape byte is dropped in UTF-8.
    EXPECT_EQ(dataText(lf), "x\r\nyz");
    ZBMutableData jp;
    // ESC $ B switches ISO-2022-JP to two-byte characters, where the bytes of "<>" are half of a
    // character pair and must stay untouched. After ESC ( B the text is ASCII again, so the last
    // "<" is escaped.
    jp.appendStringWithHTMLEscapes("\x1B$B<>\x1B(B<", ZTCharset::ISO2022JP);
    EXPECT_EQ(dataText(jp), "\x1B$B<>\x1B(B&lt;");
}
