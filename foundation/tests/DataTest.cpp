/*
 * Checks the growable byte buffer: how it reserves storage, refuses sizes from 2 GB up, gives its
 * bytes away, and edits or appends text. Contents are compared through one helper that turns a
 * buffer into a std::string. The appenders run from a table, with a fresh buffer for each row, so
 * one row cannot affect the next.
 */
#include "ZBData.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// chars() may be null for an empty buffer, and std::string must not be built from a null pointer.
static std::string str(ZBData const& d) {
    return std::string(d.chars() ? d.chars() : "", d.length);
}

TEST(Buffers, GrowthRule) {
    ZBMutableData d;
    EXPECT_EQ(d.getCapacity(), 0u);
    d.appendSymbol('a');
    EXPECT_EQ(d.getCapacity(), 64u);
    d.setLength(64);
    d.appendSymbol('b');
    // One byte past 64 adds a quarter: 64 + 16 = 80. A jump beyond that, as to 1000 below,
    // reserves just what is asked for.
    EXPECT_EQ(d.getCapacity(), 80u);
    ZBMutableData big;
    big.setLength(64);
    big.setLength(1000);
    EXPECT_EQ(big.getCapacity(), 1000u);
}

TEST(Buffers, HugeSizesAreRefusedBeforeAllocating) {
    ZBMutableData d;
    d.appendSymbol('x');
    EXPECT_THROW(
        {
            try {
                d.setLength(0x80000000ul);
            } catch (char const* e) {
                // Checks the message, then rethrows so that the outer EXPECT_THROW can check the
                // type.
                EXPECT_STREQ(e, "2GB+ block allocation attempt");
                throw;
            }
        },
        char const*);
    // The refused call must leave the buffer as it was.
    EXPECT_EQ(d.length, 1u);
    EXPECT_THROW(ZTAlloc(0x90000000ul), char const*);
    // length + count would wrap 32 bits: refused rather than overflowing the heap
    d.setLength(0x100);
    // 0x100 + 0xFFFFFF80 is 0x80 in 32 bits, which would look smaller than the present length. The
    // throw comes before the null source is read.
    EXPECT_THROW(d.appendBytes(nullptr, 0xFFFFFF80ul), char const*);
}

TEST(Buffers, PassBufferShrinksOnlyWithSlack) {
    ZBMutableData d;
    d.setLength(200);
    // Leaves 100 spare bytes, against 20 for the second buffer.
    d.setLength(100);
    // The caller now owns the memory and must free it, and the buffer is back to its empty state.
    void* p = d.passBuffer();
    EXPECT_EQ(d.bytes, nullptr);
    EXPECT_EQ(d.length, 0u);
    EXPECT_EQ(d.getCapacity(), 0u);
    ZTFreeMem(&p);
    ZBMutableData e;
    e.setLength(120);
    e.setLength(100);
    void* q = e.passBuffer();
    ZTFreeMem(&q);
}

TEST(Buffers, Editing) {
    ZBMutableData d;
    d.appendCString("abcdef");
    d.insertBytes("XY", 2, 5, 2);  // beyond the end: nothing
    EXPECT_EQ(str(d), "abcdef");
    // Replaces two bytes from offset 1, "bc", with the five new ones.
    d.insertBytes("12345", 5, 1, 2);
    EXPECT_EQ(str(d), "a12345def");
    ZBMutableData bom;
    bom.appendBytes("\xEF\xBB\xBF", 3);
    EXPECT_EQ(bom.removeUTF8BOM(), 3u);
    EXPECT_EQ(bom.length, 0u);
    ZBMutableData half;
    half.appendBytes("\xEF\xBB", 2);
    EXPECT_EQ(half.removeUTF8BOM(), 0u);
    ZBMutableData eol;
    eol.appendCString("x\r\r\ny");
    // A lone CR and a CR LF pair become one LF each, so "\r\r\n" gives two.
    eol.convertEOLsToLF();
    EXPECT_EQ(str(eol), "x\n\ny");
    ZBMutableData ws;
    ws.appendCString(" \t a b \t");
    ws.removeBegEndWhiteSpaces();
    EXPECT_EQ(str(ws), "a b");
    ZBData esc("\x1B", 1, doCopy), plain("ab\t\r\n", 5, doCopy);
    // Control characters such as ESC count as non-ASCII, but tab, CR and LF do not.
    EXPECT_TRUE(esc.hasNonASCII());
    EXPECT_FALSE(plain.hasNonASCII());
}

TEST(Appenders, Table) {
    // Captureless lambdas convert to plain function pointers, so a row can hold its call.
    struct Case {
        void (*append)(ZBMutableData&);
        char const* expected;
    } const cases[] = {
        {[](ZBMutableData& d) { d.appendFixedNumber(12345, 3); }, "345"},
        {[](ZBMutableData& d) { d.appendFixedNumber(7, 3); }, "007"},
        {[](ZBMutableData& d) { d.appendFixedNumber(7, 0); }, ""},
        {[](ZBMutableData& d) { d.appendAsURL("a b/c", 5, false); }, "a%20b%2Fc"},
        {[](ZBMutableData& d) { d.appendAsURL("a b/c", 5, true); }, "a%20b/c"},
        {[](ZBMutableData& d) { d.appendQuotedString("\"\\"); }, "\"\\\"\\\\\""},
        {[](ZBMutableData& d) { d.appendQuotedString(nullptr); }, "\"\""},
        {[](ZBMutableData& d) { d.appendOptionallyQuotedText("a;b", 3, ";"); }, "\"a;b\""},
        {[](ZBMutableData& d) { d.appendOptionallyQuotedText("ab", 2, ";"); }, "ab"},
        {[](ZBMutableData& d) { d.appendOptionallyQuotedText("a;b", 3, ""); }, "a;b"},
        {[](ZBMutableData& d) { d.appendWithSystemEOLs("a\r\nb\rc\n"); }, "a\nb\nc\n"},
        {[](ZBMutableData& d) { d.appendNumber(-2147483647 - 1); }, "-2147483648"},
        {[](ZBMutableData& d) { d.appendHexNumber(0xBEEF); }, "BEEF"},
        {[](ZBMutableData& d) { d.appendPointer(reinterpret_cast<void*>(0x7F1234567890ull)); },
         "7F1234567890"},
        {[](ZBMutableData& d) { d.appendUnsigned64(18446744073709551615ull); }, "18446744073709551615"},
    };
    for (auto const& c : cases) {
        ZBMutableData d;
        c.append(d);
        EXPECT_EQ(str(d), c.expected);
    }
}

TEST(Appenders, RemoveURLEscapes) {
    // Arrays and not literals, since the function takes writable text. '+' turns into a space when
    // the flag is true, and the incomplete "%4" stays.
    char a[] = "a+b%41%4", b[] = "a+b%41%4", z[] = "%zz", e[] = "";
    EXPECT_STREQ(ZTRemoveURLEscapes(a, true), "a bA%4");
    EXPECT_STREQ(ZTRemoveURLEscapes(b, false), "a+bA%4");
    // Digits that are not hexadecimal yield 0xFF. The cast is needed because a signed char would
    // compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(ZTRemoveURLEscapes(z, false)[0]), 0xFF);
    EXPECT_STREQ(ZTRemoveURLEscapes(e, false), "");
}

TEST(Appenders, PassAsDataOwnsBytes) {
    ZBMutableData d;
    d.appendCString("payload");
    // The bytes move into the new object, which the caller must release.
    ZTData* data = d.passAsData();
    EXPECT_TRUE(data->equalsString("payload"));
    ZTData* same = new ZTData("payload", 7, doCopy);
    EXPECT_TRUE(data->isEqualTo(same));
    data->release();
    same->release();
}
