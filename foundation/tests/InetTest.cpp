/*
 * Checks how addresses are read and written, alone and with a port. One 128-bit type holds both
 * families, with IPv4 kept in the mapped form ::ffff:a.b.c.d. Readers move the caller's cursor
 * past the text on success and leave it in place on failure; writers return the end of what they
 * wrote.
 */
#include "ZBData.h"
#include "ZBInetAddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

static std::string text(ZBInetV6 const& a, bool brackets = false) {
    char buf[64];
    char* e = a.writeToText(buf, sizeof buf, brackets);
    return std::string(buf, e);
}

TEST(InetAddr, TextForms) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"::", "0.0.0.0"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", "10.1.2.3"},
        {"::10.1.2.3", "::a01:203"},
        {"2001:db8::1", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1::2:0:0:0:3"},
        {"fe80::", "fe80::"},
        {"::1", "::1"},
        {"[::ffff:192.0.2.1]", "192.0.2.1"},
        {"1 : 2 :: 3", "1:2::3"},
        {"v6.2001.db8.0.0.0.0.0.1.v6", "2001:db8::1"},
    };
    for (auto const& c : cases) {
        ZBInetV6 a;
        ASSERT_TRUE(a.readFromString(c.in)) << c.in;
        EXPECT_EQ(text(a), c.out) << c.in;
    }
    for (char const* bad : {"256.1.1.1", "1.2.3", "[1.2.3.4", "1:2:3:4:5:6:7::", "1.2.3.4x", ":1"}) {
        ZBInetV6 a;
        EXPECT_FALSE(a.readFromString(bad)) << bad;
        // A refused text must not leave a partly read address behind.
        EXPECT_TRUE(a.isZero()) << bad;
    }
    ZBInetV6 v4;
    v4.readFromString("10.1.2.3");
    EXPECT_EQ(text(v4, true), "[10.1.2.3]");
}

// An IPv6 text is terminated whenever there is room, so callers may use it as a C string.
TEST(InetAddr, WritersTerminateWhenRoom) {
    ZBInetV6 a;
    ASSERT_TRUE(a.readFromString("2001:db8::1"));
    char buf[32];
    std::memset(buf, 'Z', sizeof buf);
    a.writeToText(buf, sizeof buf, true);
    EXPECT_STREQ(buf, "[2001:db8::1]");
    char tiny[4];
    // Here the text fills the buffer to its end and no room is left for a NUL, so only the
    // returned end marks its length.
    char* e = a.writeToText(tiny, sizeof tiny, false);
    EXPECT_EQ(e, tiny + 4);
}

// Readers stop at the end of a short text instead of reading a fixed distance past the cursor.
TEST(InetAddr, ShortTextIsNotOverread) {
    char* heap = static_cast<char*>(malloc(4));
    std::memcpy(heap, "::1", 4);
    ZBInetV6 a;
    char const* p = heap;
    // Without an end pointer the NUL bounds the text, and the cursor stops on it.
    EXPECT_TRUE(a.readFromText(p, nullptr));
    EXPECT_EQ(p, heap + 3);
    free(heap);
}

// A text cut inside the "v6" keywords of the dotted form, held in a heap block of exactly its own
// length with no NUL after it: matching a keyword must not look past the bound (AddressSanitizer
// reports any peek).
TEST(InetAddr, DottedKeywordCutAtTheBound) {
    struct Case {
        char const* text;
        bool ok;
    };
    Case const cases[] = {
        {"v", false},
        {"v6", false},
        {"v6.", false},
        {"v6.1.2.3.4.5.6.7.8", false},
        {"v6.1.2.3.4.5.6.7.8.", false},
        {"v6.1.2.3.4.5.6.7.8.v", false},
        {"v6.1.2.3.4.5.6.7.8.v6", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = std::strlen(c.text);
        auto* bytes = new char[n];
        std::memcpy(bytes, c.text, n);
        // Both the general reader and the one for the dotted form have to respect the bound.
        for (bool dotted : {false, true}) {
            ZBInetV6 a;
            char const* p = bytes;
            bool ok = dotted ? a.readFromTextDotted(p, bytes + n) : a.readFromText(p, bytes + n);
            EXPECT_EQ(ok, c.ok);
            // A failed read puts the cursor back at the start, so the caller can try another form.
            EXPECT_EQ(p, c.ok ? bytes + n : bytes);
            if (ok) {
                EXPECT_EQ(text(a), "1:2:3:4:5:6:7:8");
            }
        }
        ZBInetPair pair;
        char const* p = bytes;
        EXPECT_EQ(pair.readFromText(p, bytes + n), c.ok);
        delete[] bytes;
    }
}

TEST(InetPair, Ports) {
    ZBInetPair p;
    ASSERT_TRUE(p.readFromString("1.2.3.4:5060"));
    EXPECT_EQ(p.port, 5060);
    ASSERT_TRUE(p.readFromString("1.2.3.4"));
    // A text without a port succeeds and keeps the port from the earlier read, whereas a colon
    // with no number fails and clears it.
    EXPECT_EQ(p.port, 5060);
    EXPECT_FALSE(p.readFromString("1.2.3.4:"));
    EXPECT_EQ(p.port, 0);
    // 65535 is the highest port, so this is the first value out of range.
    EXPECT_FALSE(p.readFromString("1.2.3.4:65536"));
    ASSERT_TRUE(p.readFromString("[2001:db8::1]:5060"));
    char buf[64];
    EXPECT_EQ(std::string(buf, p.writeToText(buf, sizeof buf)), "[2001:db8::1]:5060");
    ZBInetPair q;
    q.readFromString("192.0.2.1");
    // Without a port the number is left out, but the brackets stay, for IPv4 too.
    EXPECT_EQ(std::string(buf, q.writeToTextOptPort(buf, sizeof buf)), "[192.0.2.1]");
    ZBMutableData d;
    d.appendInetPair(p, true);
    EXPECT_EQ(std::string(d.chars(), d.length), "[2001:db8::1]:5060");
}

TEST(InetAddr, Masks) {
    ZBInetV6 a;
    a.readFromString("192.0.2.1");
    EXPECT_TRUE(a.hasLowerBits(8));
    a.clearLowerBits(8);
    EXPECT_FALSE(a.hasLowerBits(8));
    EXPECT_EQ(text(a), "192.0.2.0");
    ZBInetV6 m;
    m.setLowerBits(128);
    m.clearLowerBits(8);
    ZBInetV6 b;
    b.readFromString("192.0.2.77");
    EXPECT_TRUE(a.equalsWithMask(b, m));
}
