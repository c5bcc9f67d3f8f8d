/*
 * Checks that system error numbers map to shared error objects, which can be compared by address,
 * and that the memory and text helpers handle short and empty input.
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
    ZTString const* e = ZTUnixError(100);
    // A second call must return the same object, so comparing pointers works for numbers with a
    // generated text too.
    EXPECT_EQ(ZTUnixError(100), e);
    EXPECT_STREQ(e->getText(), "Linux error #100");
    EXPECT_EQ(ZTString::findError("file is not found"), OSFile::notFoundError.get());
}

TEST(Memory, AllocatorAndHelpers) {
    void* p = ZTAlloc(16);
    ZTFreeMem(&p);
    EXPECT_EQ(p, nullptr);
    // The first call cleared the pointer, so freeing again must accept null.
    ZTFreeMem(&p);
    // A refused size is reported by throwing a plain text pointer, which a handler for
    // std::bad_alloc would not catch.
    EXPECT_THROW(ZTAlloc(0x90000000ul), char const*);
    EXPECT_STREQ(ZTEqualStringEndNoCase("ABZ", "bz"), "BZ");
    EXPECT_EQ(ZTCompareStringAndText("ab", "abc", 3), -1);
    EXPECT_EQ(ZTCompareStringAndText("abc", "ab", 2), 1);
    EXPECT_EQ(ZTHexByte("4f"), 79);
    EXPECT_EQ(ZTHexByte("4g"), -1);
    EXPECT_TRUE(ZTIsEvenParity(3));
    EXPECT_FALSE(ZTIsEvenParity(7));
    EXPECT_TRUE(ZTEqualStringAndTextNoCase(nullptr, "x", 0));
    EXPECT_STREQ(ZTEqualStringBeg("prefix-rest", "prefix-"), "rest");
    EXPECT_EQ(ZTStrChrReversed("", 'a'), nullptr);
}
