/*
 * Checks random access byte sources, line reading, byte streams and the file versions of source
 * and target. Sources can be stacked: one hides a range of another, one puts a header in front,
 * and both must behave like a single continuous run of bytes. Reads and writes return null on
 * success and an error string otherwise. Line reading goes through a window buffer that the caller
 * keeps between calls, together with a cursor and a position.
 */
#include "OSFile.h"
#include "TempFolder.h"
#include "ZBReadable.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
std::string readAll(ZBReadableSource const& s, unsigned offset, unsigned long count) {
    ZBMutableData d;
    d.appendCString("##");
    // The read is told to store at offset 2, behind the two marker bytes, so this also checks that
    // the target offset is respected. A count beyond the end is cut to what the source has.
    EXPECT_FALSE(s.read(2, d, offset, count));
    return std::string(d.chars() + 2, d.length - 2);
}

std::vector<std::string> lines(ZBReadableSource const& s, ZTString const** error) {
    std::vector<std::string> out;
    ZBMutableData window;
    char const* cursor = nullptr;
    unsigned position = 0;
    // The cursor starts as null and is left at the end of each line, before its separator. The
    // line is copied at once because the next call may refill the window it points into.
    while (char const* line = s.readLine(&cursor, window, &position, nullptr, error))
        out.emplace_back(line, cursor);
    return out;
}
}  // namespace

TEST(ReadableSources, LinesOfMemory) {
    char const text[] = "a\nbb\n\nc";
    ZBReadableMemory m(text, 7, "\n");
    EXPECT_EQ(lines(m, nullptr), (std::vector<std::string>{"a", "bb", "", "c"}));
    // A small window forces refills in the middle of lines.
    char const crlf[] = "one\r\ntwo\r\nthree\r\n";
    // The window of 7 bytes holds the first line with its separator, 5 bytes, and only part of the
    // second. The separator at the very end does not produce an extra empty line.
    ZBReadableMemory small(crlf, sizeof crlf - 1, "\r\n", 7);
    ZTString const* error = nullptr;
    EXPECT_EQ(lines(small, &error), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_FALSE(error);
}

TEST(ReadableSources, LineTooLong) {
    char const text[] = "abcdefghij\nk";
    ZBReadableMemory m(text, sizeof text - 1, "\n", 4);
    ZTString const* error = nullptr;
    // Ten letters cannot fit a window of 4. With an error pointer the read stops and reports it;
    // without one, as below, the line is cut to three letters.
    EXPECT_TRUE(lines(m, &error).empty());
    EXPECT_EQ(error, ZBReadableSource::LineTooLongError.get());
    EXPECT_STREQ(error->getText(), "a data text line is too long");
    ZBMutableData window;
    char const* cursor = nullptr;
    unsigned position = 0;
    char const* cut = m.readLine(&cursor, window, &position, nullptr, nullptr);
    ASSERT_TRUE(cut);
    EXPECT_EQ(std::string(cut, cursor), "abc");
}

TEST(ReadableSources, HoleAndHeader) {
    ZBReadableMemory m("abcdefg", 7, "\n");
    // The hole covers offsets 2 up to but not including 5, so c, d and e vanish and 7 - 3 = 4
    // bytes remain. Reading two bytes from offset 1 jumps across it, from b to f.
    ZBReadableWithHole hole(&m, 2, 5);
    EXPECT_EQ(hole.size(), 4u);
    EXPECT_EQ(readAll(hole, 0, 100), "abfg");
    EXPECT_EQ(readAll(hole, 1, 2), "bf");
    EXPECT_EQ(readAll(hole, 3, 9), "g");
    // The end is limited to the size of the source, so everything from offset 5 is hidden.
    ZBReadableWithHole clamped(&m, 5, 99);
    EXPECT_EQ(readAll(clamped, 0, 100), "abcde");

    ZBReadableMemory xy("xy", 2, "\n");
    ZBReadableWithHeader h(&xy, "H:", 2);
    EXPECT_EQ(h.size(), 4u);
    EXPECT_EQ(readAll(h, 0, 100), "H:xy");
    // One byte comes from the header and one from the source behind it.
    EXPECT_EQ(readAll(h, 1, 2), ":x");
    EXPECT_EQ(readAll(h, 3, 2), "y");
    ZBMutableData d;
    EXPECT_TRUE(xy.read(0, d, 3, 1));
}

TEST(ByteStreams, MemoryAndSource) {
    ZBStreamedMemory s("xyz", 3);
    EXPECT_EQ(s.next(), 'x');
    EXPECT_EQ(s.next(), 'y');
    EXPECT_EQ(s.next(), 'z');
    EXPECT_EQ(s.lastByte, 'z');
    EXPECT_EQ(s.next(), -1);
    EXPECT_EQ(s.lastByte, -1);
    std::string big(70000, 0);
    // Steps of 7 run through all 256 byte values, so a byte of 0xFF must come back as 255 and not
    // be mistaken for the -1 that marks the end.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    ZBReadableMemory m(big.data(), big.size(), "\n");
    ZBReadableSourceStream rs(&m);
    std::string got;
    for (int c; (c = rs.next()) >= 0;) got.push_back(char(c));
    EXPECT_EQ(got, big);
}

TEST(ReadableSources, FileSourceAndTarget) {
    kvsupport::TempFolder folder("kv-readable");
    ASSERT_FALSE(folder.path().empty());
    std::string path = folder.file("f");
    ZTString const* error = nullptr;
    std::fclose(std::fopen(path.c_str(), "w"));
    OSFileHandle* w = OSFileHandle::openForWriting(path.c_str(), error, ZTObject::modeRetained);
    ASSERT_TRUE(w) << error->getText();
    {
        ZBWritableFileTarget target(w);
        EXPECT_FALSE(target.write(0, "one\ntwo\nthree-extra", 19));
        // All 19 bytes were written, but the final size is set to 13, which cuts the file right
        // after three. That line has no separator and is still returned below.
        EXPECT_FALSE(target.endWrite(13));
    }
    w->release();
    OSFileHandle* r = OSFileHandle::openForReading(path.c_str(), error, ZTObject::modeRetained, false);
    ASSERT_TRUE(r);
    {
        ZBReadableFileSource source(r);
        EXPECT_EQ(source.size(), 13u);
        EXPECT_EQ(lines(source, &error), (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(readAll(source, 4, 3), "two");
        ZBMutableData d;
        // Offset 14 lies past the 13 bytes of the file.
        EXPECT_EQ(source.read(0, d, 14, 1), OSFileHandle::EOFReadError.get());
    }
    r->release();
}
