/*
 * Checks strings, registered error texts and numbers, mainly which calls return a shared object
 * and which a new one. Constants, small numbers and registered errors are compared by pointer,
 * since equal input must give the very same object. Strings and numbers outside those sets are
 * ordinary counted objects, which the tests release. One test registers and looks up errors from
 * several threads at once, as they all share a single table.
 */
#include "OSThread.h"
#include "ZBData.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Strings, InterningGivesOneObjectPerText) {
    EXPECT_EQ(ZTString::newString(nullptr), nullptr);
    EXPECT_EQ(ZTString::newText("xyz", 0), ZTString::emptyString.get());
    EXPECT_EQ(ZTString::newString(""), ZTString::emptyString.get());
    EXPECT_EQ(ZTString::newString("ZTObject"), ZTObject::ID.get());
    ZTString const* c = ZTString::newConstant("interned keyword");
    // Only the first 16 characters count, so the "!" is left out and the text matches the
    // constant.
    EXPECT_EQ(ZTString::newText("interned keyword!", 16), c);
    char* buffer = ZTCopyCString("interned keyword");
    // The call takes over the buffer even though it returns the existing constant, so the test
    // does not free it.
    EXPECT_EQ(ZTString::newStringDontCopy(buffer), c);
    ZTString const* fresh = ZTString::newString("not interned text");
    // A text that matches no constant gives a new object with one reference, which belongs to the
    // caller.
    EXPECT_FALSE(fresh->isConstant());
    EXPECT_EQ(fresh->getRefCount(), 1);
    fresh->release();
}

TEST(Strings, ReadersAndComparisons) {
    ZTString const* s = ZTString::newString("42 lines\nsecond");
    EXPECT_EQ(s->intValue(), 42);
    EXPECT_TRUE(s->isMultiLine());
    EXPECT_EQ(s->calcLines(), 2);
    // An empty text counts as one line: the result is the number of line ends plus one.
    EXPECT_EQ(ZTString::emptyString->calcLines(), 1);
    char one[1];
    // The size includes the closing zero and the result does not: room for 1 gives 0 characters,
    // room for 4 gives 3.
    EXPECT_EQ(s->getCString(one, 1), 0u);
    EXPECT_EQ(one[0], 0);
    char four[4];
    EXPECT_EQ(s->getCString(four, 4), 3u);
    EXPECT_STREQ(four, "42 ");
    EXPECT_TRUE(s->isEqualToText("42 lines\nsecond", 15));
    // The lengths must match too; being the start of the string is not enough.
    EXPECT_FALSE(s->isEqualToText("42 lines", 8));
    EXPECT_TRUE(s->isEqualToTextNoCase("42 LINES\nSECOND", 15));
    // A null string sorts before any other, and two nulls are equal.
    EXPECT_LT(ZTString::compareNoCase(nullptr, s), 0);
    EXPECT_GT(ZTString::compareNoCase(s, nullptr), 0);
    EXPECT_EQ(ZTString::compareNoCase(nullptr, nullptr), 0);
    s->release();
}

TEST(Errors, RegistrationIdentityAndDuplicateCodes) {
    // Code 0 means that the error has no number. Registering the same text again returns the same
    // object.
    ZTString const* x = ZTString::genError("test error x", 0);
    EXPECT_EQ(ZTString::genError("test error x", 0), x);
    EXPECT_EQ(ZTNumericCodeByErrorCode(x), 0u);
    EXPECT_EQ(ZTErrorCodeByNumericCode(987654), nullptr);

    ZTString const* a = ZTString::genError("test error coded a", 777);
    // Captures only the second registration, the one expected to complain about the number already
    // taken.
    CaptureStderr();
    ZTString const* b = ZTString::genError("test error coded b", 777);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("ZTString::genError: duplicate code(777): test error coded a->test error coded b"),
              std::string::npos);
    // The first owner keeps the number 777. The second error still exists and can be found by its
    // text, but not by the number.
    EXPECT_EQ(ZTErrorCodeByNumericCode(777), a);
    EXPECT_EQ(ZTNumericCodeByErrorCode(a), 777u);
    EXPECT_NE(a, b);
    EXPECT_EQ(ZTString::findError("test error coded b"), b);
    EXPECT_EQ(ZTString::findError("never registered text"), nullptr);
}

// Run-time registrations and lookups on other threads must not race (the table is reallocated as it grows).
TEST(Errors, ConcurrentRegistrationAndLookup) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop variable changes while the threads
        // run. Together they add 4 x 200 = 800 different texts, enough to make the table grow
        // during lookups.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                std::string text = "concurrent error " + std::to_string(t) + "-" + std::to_string(i);
                char* kept = ZTCopyCString(text.c_str());  // constants keep their text
                ZTString const* e = ZTString::genError(kept, 0);
                EXPECT_EQ(ZTString::findError(text.c_str()), e);
                ZTString const* s = ZTString::newString("ZTString");
                EXPECT_EQ(s, ZTString::ID.get());
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(Numbers, CacheAndEquality) {
    // Numbers from -20 to 99 are shared constants, so two calls give the same pointer. -21 and 100
    // are the first values outside on either side.
    EXPECT_EQ(ZTNumber::newNumber(-20), ZTNumber::newNumber(-20));
    EXPECT_TRUE(ZTNumber::newNumber(99)->isConstant());
    ZTNumber const* low = ZTNumber::newNumber(-21);
    ZTNumber const* high = ZTNumber::newNumber(100);
    EXPECT_FALSE(low->isConstant());
    EXPECT_FALSE(high->isConstant());
    ZTNumber const* also = ZTNumber::newNumber(100);
    EXPECT_TRUE(high->isEqualTo(also));
    ZTString const* digits = ZTString::newString("100");
    // The same digits as a string are not equal to the number; the kind has to match.
    EXPECT_FALSE(high->isEqualTo(digits));
    auto* f = new ZTNumber(1.5f, ZTObject::modeRetained);
    EXPECT_EQ(f->intValue(), 1);
    EXPECT_EQ(f->signed64Value(), 1);
    auto* one = new ZTNumber(1LL, ZTObject::modeRetained);
    EXPECT_TRUE(one->isEqualTo(f));   // integer side compares truncated
    EXPECT_FALSE(f->isEqualTo(one));  // float side compares as float
    f->release();
    one->release();
    // These three lie outside the shared range, so each one is a reference of its own to give
    // back.
    for (auto* o : {low, high, also}) o->release();
    digits->release();
}
