/*
 * Checks the text encoders against fixed vectors and against the base64 tool and Python, which the
 * oracle helper runs as separate programs. Small wrappers turn the pointer-and-length functions
 * into string functions: they set aside a large enough buffer, let the coder fill it, then cut the
 * string to the count returned. Random input comes from fixed seeds, so a failing run can be
 * repeated. A missing tool skips the comparisons that depend on it, while the fixed checks still
 * run.
 */
#include "Oracle.h"
#include "ZTEncoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {
std::string b64(std::string const& in) {
    // Base64 writes 4 characters for each started group of 3 bytes, so 4 bytes need (4 + 2) / 3 *
    // 4 = 8.
    std::string out((in.size() + 2) / 3 * 4, 0);
    out.resize(ZTEncodeBase64(in.data(), in.size(), out.data()));
    return out;
}
std::string unb64(std::string const& in) {
    // Decoding never yields more bytes than it reads, so the input size is room enough.
    std::string out(in.size(), 0);
    out.resize(ZTDecodeBase64(in.data(), in.size(), out.data()));
    return out;
}
std::string str(ZBData const& d) {
    return std::string(d.chars(), d.length);
}
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, 0);
    // The cast keeps the low 8 bits, so zero and high bytes occur too and the data must travel
    // with an explicit length.
    for (char& c : s) c = char(rng());
    return s;
}
}  // namespace

TEST(Base64, RFC4648Vectors) {
    char const* const vectors[][2] = {{"", ""},
                                      {"f", "Zg=="},
                                      {"fo", "Zm8="},
                                      {"foo", "Zm9v"},
                                      {"foob", "Zm9vYg=="},
                                      {"fooba", "Zm9vYmE="},
                                      {"foobar", "Zm9vYmFy"}};
    for (auto const& v : vectors) {
        EXPECT_EQ(b64(v[0]), v[1]);
        EXPECT_EQ(unb64(v[1]), v[0]);
    }
    EXPECT_EQ(unb64("YW Jj\r\n"), "abc");
    // Padding ends the decoding: the group after it is ignored.
    EXPECT_EQ(unb64("YQ==YWJj"), "a");
    // Missing padding is accepted: three characters carry 18 bits, of which 16 make the two bytes.
    EXPECT_EQ(unb64("YWI"), "ab");
    for (int c = 0; c < 256; ++c) {
        // strchr finds the terminator when asked for 0, so the test of c keeps NUL from passing as
        // a table position. The decode table holds 64 for the padding sign and 128 for characters
        // outside the alphabet.
        char const* at = std::strchr(ZTBase64EncodeTable, c);
        unsigned expected = c == '=' ? 64u : (c && at) ? unsigned(at - ZTBase64EncodeTable) : 128u;
        EXPECT_EQ(ZTBase64DecodeTable[c], expected) << c;
    }
}

TEST(Base64, LinesMatchCoreutils) {
    std::string data = randomBytes(100, 1);
    ZBMutableData out;
    // 48 input bytes fill a line of 64 characters. The 100 bytes split into 48 + 48 + 4, the last
    // 4 give 8 characters, and the short line gets its line end as well.
    out.appendBase64Encoded(data.data(), data.size(), "\r\n", 48);
    std::string t = str(out);
    EXPECT_EQ(t.find("\r\n"), 64u);
    EXPECT_EQ(t.size(), 64 + 2 + 64 + 2 + 8 + 2u);
    ZBMutableData none;
    // Empty input must not produce a lone line end.
    none.appendBase64Encoded("", 0, "\r\n", 48);
    EXPECT_EQ(none.length, 0u);
    if (!oracle::have("base64")) GTEST_SKIP() << "coreutils base64 missing";
    // 5000 is 104 * 48 + 8, so the comparison covers full lines and a short last one.
    std::string big = randomBytes(5000, 2), expected;
    ASSERT_EQ(oracle::run("base64 -w 64 {}", big, expected), 0);
    ZBMutableData lines;
    lines.appendBase64Encoded(big.data(), big.size(), "\n", 48);
    EXPECT_EQ(str(lines), expected);
    ZBMutableData back;
    back.setDecodedBase64Bytes(expected.data(), expected.size());
    EXPECT_EQ(str(back), big);
}

TEST(QuotedPrintable, EncodeRules) {
    // The encoder lowers its length argument to the number of input bytes it has not consumed. The
    // result shows both values: "a|2" means that "a" was written and two bytes are left for a
    // further call.
    auto enc = [](std::string const& in, bool from, bool strict, unsigned long room) {
        std::string out(room, 0);
        unsigned long remaining = in.size();
        out.resize(ZTEncodeQuotedPrintable(in.data(), remaining, out.data(), room, from, strict));
        return out + "|" + std::to_string(remaining);
    };
    // With the flag set, the F of a leading "From " is escaped, because mbox files use that word
    // to start a new message.
    EXPECT_EQ(enc("From x", true, false, 100), "=46rom x|0");
    EXPECT_EQ(enc("a=b", false, false, 100), "a=3Db|0");
    // The strict flag escapes a space or tab at the end of the input, which mail transport may
    // strip; without it the space stays as it is.
    EXPECT_EQ(enc("a ", false, true, 100), "a=20|0");
    EXPECT_EQ(enc("a\t", false, true, 100), "a=09|0");
    EXPECT_EQ(enc("a ", false, false, 100), "a |0");
    EXPECT_EQ(enc("\x7F\x80\r", false, false, 100), "\x7F=80=0D|0");
    // Room is held back for a soft line break while input follows.
    EXPECT_EQ(enc("abc", false, false, 2), "a|2");
    // After "a" two places are left, but =3D needs three. With room for 4 it fits exactly, since
    // nothing follows and no place is held back.
    EXPECT_EQ(enc("a=", false, false, 3), "a|1");
    EXPECT_EQ(enc("a=", false, false, 4), "a=3D|0");
}

TEST(QuotedPrintable, DecodeRules) {
    auto dec = [](std::string const& in, bool header) {
        std::string out(in.size(), 0);
        out.resize(header ? ZTDecodeQuotedPrintableHeader(in.data(), in.size(), out.data())
                          : ZTDecodeQuotedPrintable(in.data(), in.size(), out.data()));
        return out;
    };
    EXPECT_EQ(dec("a=\r\nb=41", false), "abA");
    // A bare CR or a bare LF after the equals sign also counts as a soft line break.
    EXPECT_EQ(dec("a=\rb=\nc", false), "abc");
    EXPECT_EQ(dec("x=", false), "x=");
    // An escape cut off by the end of the input keeps its equals sign and loses the lone digit.
    EXPECT_EQ(dec("x=4", false), "x=");
    EXPECT_EQ(dec("a_b=3F", true), "a b?");
    // RFC 2047 section 8 example words.
    EXPECT_EQ(dec("Keld_J=F8rn_Simonsen", true), "Keld J\xF8rn Simonsen");
    EXPECT_EQ(dec("Andr=E9", true), "Andr\xE9");
}

TEST(QuotedPrintable, MatchesPythonQuopri) {
    if (!oracle::have("python3")) GTEST_SKIP() << "python3 missing";
    std::string text;
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        // About 5% line ends, 5% spaces, 2% equals signs and 3% high bytes, so that escapes, soft
        // breaks and spaces before a line end all turn up among the letters.
        unsigned r = rng() % 100;
        text.push_back(r < 5    ? '\n'
                       : r < 10 ? ' '
                       : r < 12 ? '='
                       : r < 15 ? char(0x80 + rng() % 128)
                                : char('a' + rng() % 26));
    }
    ZBMutableData ours;
    ours.appendQPEncoded(text.data(), text.size(), "\n");
    std::string decoded;
    ASSERT_EQ(oracle::run("python3 -c \"import "
                          "sys,quopri;sys.stdout.buffer.write(quopri.decodestring(open('{}','rb').read()))\"",
                          str(ours), decoded),
              0);
    EXPECT_EQ(decoded, text);
    for (unsigned long i = 0, start = 0; i < ours.length; ++i)
        if (ours.bytes[i] == '\n') {
            // The length is counted without the line end and stays below the 76 characters that
            // MIME permits.
            EXPECT_LE(i - start, 73u);
            start = i + 1;
        }
    std::string theirs;
    ASSERT_EQ(oracle::run("python3 -c \"import "
                          "sys,quopri;sys.stdout.buffer.write(quopri.encodestring(open('{}','rb').read()))\"",
                          text, theirs),
              0);
    // The other direction: Python encodes and the library decodes.
    ZBMutableData back;
    back.setDecodedQuotedPrintableBytes(theirs.data(), theirs.size());
    EXPECT_EQ(str(back), text);
}

TEST(Hex, EncodeDecode) {
    unsigned char const bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    ZBMutableData h;
    h.appendHexEncoded(bytes, 4, true);
    EXPECT_EQ(str(h), "00AB7FFF");
    h.appendHexEncoded(bytes, 1, false);
    unsigned char out[8];
    // Odd length, empty input and a wrong digit all return 0, so the count alone does not tell an
    // error from empty input.
    EXPECT_EQ(ZTDecodeHex("abc", 3, out), 0u);
    EXPECT_EQ(ZTDecodeHex("", 0, out), 0u);
    EXPECT_EQ(ZTDecodeHex("0g", 2, out), 0u);
    ASSERT_EQ(ZTDecodeHex("aB01", 4, out), 2u);
    EXPECT_EQ(out[0], 0xAB);
    // This variant skips white space and takes a last single digit as the high half of a byte: "a
    // b c" gives AB and C0.
    EXPECT_EQ(ZTDecodeHexWithWSP("a b c", 5, out), 2u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(out[1], 0xC0);
    EXPECT_EQ(ZTDecodeHexWithWSP("a\r\nz", 4, out), 0u);
    ZBMutableData d;
    d.appendHexDecoded("4142", 4);
    // Odd or malformed text adds nothing, and what was appended before stays.
    d.appendHexDecoded("414", 3);
    d.appendHexDecoded("4x", 2);
    EXPECT_EQ(str(d), "AB");
}

TEST(UUEncode, DecodesPythonLinesAndClampsLyingCounts) {
    std::string data = randomBytes(200, 4);
    std::string text = "begin 644 f\n";
    if (oracle::have("python3")) {
        // b2a_uu takes at most 45 bytes a call, so the 200 bytes become four full lines and one of
        // 20.
        ASSERT_EQ(oracle::run("python3 -c \"import sys,binascii;d=open('{}','rb').read();"
                              "sys.stdout.write(''.join(binascii.b2a_uu(d[i:i+45]).decode() for i in "
                              "range(0,len(d),45)))\"",
                              data, text),
                  0);
        text = "begin 644 f\n" + text + "`\nend\n";
        ZBMutableData out;
        out.setDecodedUUEncodedBytes(text.data(), text.size());
        EXPECT_EQ(str(out), data);
    }
    // "_" announces 63 bytes but the line carries only 4 characters (3 bytes).
    char buf[64];
    EXPECT_EQ(ZTDecodeUUEncodeLine("_!!!!", 5, buf), 3u);
    EXPECT_EQ(ZTDecodeUUEncodeLine("_", 1, buf), 0u);
    EXPECT_EQ(ZTDecodeUUEncodeLine("~abc", 4, buf), 0u);
    std::string lying = "_!!!!\n_!\n";
    // The output buffer is only as large as the input, so the decoded total has to stay within
    // that size whatever the lines announce.
    std::string out(lying.size(), 'Z');
    EXPECT_LE(ZTDecodeUUEncode(lying.data(), lying.size(), out.data()), lying.size());
    // A last line without its line end is not decoded.
    EXPECT_EQ(ZTDecodeUUEncode("#86)C", 5, buf), 0u);
    EXPECT_EQ(ZTDecodeUUEncode("#86)C\n", 6, buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(PEM, RoundTripAndFailures) {
    std::string data = randomBytes(130, 5);
    ZBData d(data.data(), data.size(), doCopy);
    ZBMutableData armour;
    ZTPEM::encode(d, "CERTIFICATE", armour, "\n");
    std::string t = str(armour);
    EXPECT_EQ(t.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_NE(t.find("\n-----END CERTIFICATE-----\n"), std::string::npos);
    ZBMutableData out;
    // The label is matched without regard to case.
    ASSERT_TRUE(ZTPEM::decode(armour.chars(), armour.length, "certificate", out));
    EXPECT_EQ(str(out), data);
    EXPECT_EQ(ZTPEMPortion(armour.chars(), armour.length), armour.length);
    std::string two = t + "\n\n" + t;
    // The portion takes in the empty lines after the first block, so its length leads straight to
    // the start of the second.
    EXPECT_EQ(ZTPEMPortion(two.data(), two.size()), t.size() + 2);
    EXPECT_EQ(ZTPEMPortion("--a\nxx\n", 7), 0u);
    std::string empty = "-----BEGIN X-----\n-----END X-----\n";
    // A block without a body is a failure, and so is a label other than the one asked for.
    EXPECT_FALSE(ZTPEM::decode(empty.data(), empty.size(), "X", out));
    EXPECT_FALSE(ZTPEM::decode(t.data(), t.size(), "KEY", out));
    if (oracle::have("base64")) {
        std::string body;
        ASSERT_EQ(oracle::run("base64 -w 64 {}", data, body), 0);
        EXPECT_EQ(t, "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n");
    }
}
