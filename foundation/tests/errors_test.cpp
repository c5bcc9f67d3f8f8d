/*
 * Checks how system error numbers map to shared error objects, a set of small memory and string
 * helpers, and the rewriting of a file through a temporary one. Errors are mostly compared by
 * pointer, since the same object has to come back on each lookup. The file test works in its own
 * fresh directory and removes it at the end.
 */
#include "OSFile.h"
#include "OSSocket.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(UnixErrors, TableAndUnlisted) {
  EXPECT_EQ(ZTUnixError(0), nullptr);
  EXPECT_EQ(ZTUnixError(EAGAIN), OSSocket::WouldBlockError.get());
  EXPECT_EQ(ZTUnixError(EINPROGRESS), OSSocket::WouldBlockError.get());
  EXPECT_EQ(ZTUnixError(ENOENT), OSFile::notFoundError.get());
  EXPECT_STREQ(ZTUnixError(ENAMETOOLONG)->getText(), "file name too long");
  EXPECT_STREQ(ZTUnixError(ETIMEDOUT)->getText(), "no response");
  // A number outside the table gets a text made from the number, and asking again must return the
  // same object, not a new one.
  ZTString const* e = ZTUnixError(100);
  EXPECT_EQ(ZTUnixError(100), e);
  EXPECT_STREQ(e->getText(), "Linux error #100");
  EXPECT_EQ(ZTString::findError("file is not found"), OSFile::notFoundError.get());
}

TEST(Memory, AllocatorAndHelpers) {
  void* p = ZTAlloc(16);
  // The function takes the address of the pointer and clears it, which makes the second call below
  // harmless.
  ZTFreeMem(&p);
  EXPECT_EQ(p, nullptr);
  ZTFreeMem(&p);
  EXPECT_THROW(ZTAlloc(0x90000000ul), char const*);
  // The result points into the first string, so it shows that string's upper case, not that of the
  // pattern.
  EXPECT_STREQ(ZTEqualStringEndNoCase("ABZ", "bz"), "BZ");
  EXPECT_EQ(ZTCompareStringAndText("ab", "abc", 3), -1);
  EXPECT_EQ(ZTCompareStringAndText("abc", "ab", 2), 1);
  EXPECT_EQ(ZTHexByte("4f"), 79);
  EXPECT_EQ(ZTHexByte("4g"), -1);
  // Parity counts the set bits: 3 has two of them, 7 has three.
  EXPECT_TRUE(ZTIsEvenParity(3));
  EXPECT_FALSE(ZTIsEvenParity(7));
  EXPECT_TRUE(ZTEqualStringAndTextNoCase(nullptr, "x", 0));
  EXPECT_STREQ(ZTEqualStringBeg("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(ZTStrChrReversed("", 'a'), nullptr);
}

TEST(Files, RewriteThroughTemporaryLeavesNoTemporary) {
  char dir[] = "/tmp/kvfoundXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/out.txt";
  ZTString const* s = ZTString::newString("contents of the file");
  EXPECT_EQ(s->writeToFile(path.c_str(), 1), nullptr);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The buffer is zeroed and one byte is kept out of the read, so the text stays terminated for
  // the comparison.
  char buf[64] = {0};
  fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_STREQ(buf, "contents of the file");
  // The -A option lists dot files as well, so a leftover temporary with a hidden name would also
  // raise the count above 1.
  std::string listing = std::string("ls -A ") + dir + " | wc -l";
  FILE* ls = popen(listing.c_str(), "r");
  int n = 0;
  EXPECT_EQ(fscanf(ls, "%d", &n), 1);
  pclose(ls);
  EXPECT_EQ(n, 1);
  // a path whose directory is missing fails and leaves nothing behind
  EXPECT_EQ(s->writeToFile((std::string(dir) + "/missing/x").c_str(), 1), OSFile::notFoundError.get());
  s->release();
  // The file has to go first, because rmdir removes empty directories only.
  unlink(path.c_str());
  rmdir(dir);
}
