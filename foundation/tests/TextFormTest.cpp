/*
 * Checks the text form of objects by writing them, reading the text back and comparing. The reader
 * moves a pointer through the text and returns either an object or an error, so the tests look at
 * the result, the error and what is left unread. Tables cover the quoting rules and the exact
 * error for each kind of broken text. Further tests cover trailing data, the nesting limit and
 * reads that stop at the very end of a buffer.
 */
#include "ZBArray.h"
#include "ZBDictionary.h"
#include "ZBInetAddr.h"
#include "ZTDate.h"
#include "ZTString.h"
#include "ZTTextForm.h"
#include "ZTXML.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string dump(ZTObject const* o) {
    ZBMutableData out;
    o->dumpAsText(out);
    return std::string(out.chars(), out.length);
}

// Holds the outcome of one read and releases the object at the end of the scope, also when an
// ASSERT leaves the test early. The error is not released.
struct Read {
    ZTObject* object = nullptr;
    ZTString const* error = nullptr;
    std::string rest;
    ~Read() {
        if (object) object->release();
    }
};

void readText(Read& r, std::string const& text, bool multiLine = true) {
    char const* p = text.data();
    r.object = ZTObject::readFromText(p, text.data() + text.size(), multiLine, r.error, nullptr);
    // The reader has moved p past what it used, so the remainder shows where it stopped.
    r.rest.assign(p, text.data() + text.size() - p);
}
}  // namespace

TEST(TextForm, WritersFollowTheStringRule) {
    struct {
        char const* text;
        char const* form;
    } const cases[] = {
        {"abc", "abc"},
        {"", "\"\""},
        {"-x", "\"-x\""},
        {"a.b@c_d-9", "a.b@c_d-9"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {" \n\t\x01\\", "\" \\e\\t\\001\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
    };
    // Each case is checked in both directions. Plain letters, digits and a few signs stay bare,
    // while an empty text, a leading "-", spaces, quotes and control characters force quotes.
    // Inside them a line end becomes \e and other control bytes three digits.
    for (auto const& c : cases) {
        ZTString const* s = ZTString::newString(c.text);
        EXPECT_EQ(dump(s), c.form) << c.text;
        Read r;
        readText(r, c.form);
        ASSERT_TRUE(r.object) << c.form << ": " << r.error->getText();
        EXPECT_STREQ(static_cast<ZTString*>(r.object)->getText(), c.text);
        s->release();
    }
    EXPECT_EQ(dump(ZTObject::nullObject), "#NULL#");
    ZTNumber const* n = ZTNumber::newNumber(-15);
    EXPECT_EQ(dump(n), "#-15");
    n->release();
    ZTData d("\x00\x01\x02", 3, doCopy);
    // Data is written in Base64 between brackets: the bytes 0, 1, 2 become AAEC.
    EXPECT_EQ(dump(&d), "[AAEC]");
    ZTArray a;
    EXPECT_EQ(dump(&a), "()");
    ZBCounter counter{1234, 0};
    // Room for two digits and the closing zero: 1234 keeps its last two digits, "34".
    char buf[3];
    counter.toString(buf, 3);
    EXPECT_STREQ(buf, "34");
    char big[32];
    // The second field is the upper 32 bits, so {0, 1} is 2 to the power of 32, or 4294967296.
    ZBCounter{0, 1}.toString(big, sizeof big);
    EXPECT_STREQ(big, "4294967296");
}

TEST(TextForm, DictionaryRoundTripWithEveryKind) {
    auto* d = new ZTSDictionary;
    d->setObjectForCKeyNoRetain(ZTString::newString("abc"), "a");
    d->setNumberForCKey(15, "b");
    d->setObjectForCKeyNoRetain(ZTString::newString("-x"), "c");
    EXPECT_EQ(dump(d), "{a=abc;b=#15;c=\"-x\";}");
    d->setObjectForCKeyNoRetain(new ZTData("xyz\xFF", 4, doCopy), "data");
    auto* inner = new ZTArray;
    inner->addCString("p q");
    inner->addNumber(7);
    inner->addObjectNoRetain(new ZTSDictionary);
    d->setObjectForCKeyNoRetain(inner, "list");
    d->setObjectForCKeyNoRetain(new ZTDate(1000000000), "when");
    ZBInetPair pair;
    char const* addr = "192.0.2.7:5060";
    ASSERT_TRUE(pair.readFromString(addr));
    d->setObjectForCKeyNoRetain(new ZTInetPair(pair), "peer");
    // An empty key with an empty value is the hardest pair for the reader, as both exist only as
    // quotes.
    d->setObjectForCKeyNoRetain(ZTString::newString(""), "");
    std::string text = dump(d);
    Read r;
    readText(r, text);
    ASSERT_TRUE(r.object) << text << ": " << r.error->getText();
    EXPECT_TRUE(d->isEqualTo(r.object)) << text << "\n" << dump(r.object);
    // Equal objects could still be written differently; comparing the text as well shows that
    // writing is stable after a read.
    EXPECT_EQ(dump(r.object), text);
    char const* p = text.c_str();
    ZTString const* error = nullptr;
    // The same text goes through the reader that stops at the closing zero instead of at a given
    // end.
    ZTObject* c = ZTObject::readFromCString(p, error, nullptr);
    ASSERT_TRUE(c);
    EXPECT_TRUE(d->isEqualTo(c));
    c->release();
    d->release();
}

TEST(TextForm, ReaderEdgeTable) {
    struct {
        char const* text;
        char const* error;  // NULL: reads
        bool multiLine;
    } const cases[] = {
        {"\"a\\256\"", "failed to read a string: bad number after a backslash", true},
        {"\"a\\25\"", "failed to read a string: bad number after a backslash", true},
        {"\"a\\q\"", "failed to read a string: unknown symbol after a backslash", true},
        {"\"a\nb\"", "failed to read a string: non-text data", true},
        {"\"open", "failed to read a string: non-text data", true},
        {"#NULx", "failed to read number: no leading '#'", true},
        {"#", "failed to read an unknown object", true},
        {"#(Thing:1234", "failed to read an unknown object", true},
        {"(a,)", "failed to read an unquoted string: non a/n data", true},
        {"(a b)", "failed to read an array: no ',' after a value", true},
        {"{a=#1}", "failed to read dictionary: no ';' after a value", true},
        {"{a b=#1;}", "failed to read dictionary: no '=' after a key", true},
        {"{=#1;}", "failed to read dictionary key", true},
        {"{a=#x;}", "failed to read number: no leading '#'", true},
        {"[AAEC", "failed to read data: no closing ']'", true},
        {"#Tnot-a-date", "failed to read time stamp", true},
        {"#Ibad", "failed to read IP address/port", true},
        {"", "failed to read an unquoted string: non a/n data", true},
    };
    // Each broken text must give no object and exactly its own error. The number after a backslash
    // is decimal with three digits: \256 is above 255 and \25 is too short, so both fail.
    for (auto const& c : cases) {
        Read r;
        readText(r, c.text, c.multiLine);
        EXPECT_FALSE(r.object) << c.text;
        ASSERT_TRUE(r.error) << c.text;
        EXPECT_STREQ(r.error->getText(), c.error) << c.text;
    }
    Read joined;
    // With multiLine set, quoted pieces that follow each other across a line end are joined, and
    // the spaces after them are skipped, leaving "tail".
    readText(joined, "\"ab\"\n  \"cd\" tail", true);
    ASSERT_TRUE(joined.object);
    EXPECT_STREQ(static_cast<ZTString*>(joined.object)->getText(), "abcd");
    EXPECT_EQ(joined.rest, "tail");
    Read first;
    // Without multiLine the line end closes the value, so only the first piece is read.
    readText(first, "\"ab\"\n\"cd\"", false);
    ASSERT_TRUE(first.object);
    EXPECT_STREQ(static_cast<ZTString*>(first.object)->getText(), "ab");
    // The C-string reader takes a raw line end inside quotes.
    char const* p = "\"a\nb\"";
    ZTString const* error = nullptr;
    ZTObject* s = ZTObject::readFromCString(p, error, nullptr);
    ASSERT_TRUE(s);
    EXPECT_STREQ(static_cast<ZTString const*>(s)->getText(), "a\nb");
    s->release();
    // An object without a text form of its own appears as a class name and a number. It cannot be
    // rebuilt from that, so it reads as the shared null object.
    for (char const* nul : {"#NULL#", "#(ZTThing:7f00)"}) {
        Read r;
        readText(r, nul);
        EXPECT_EQ(r.object, ZTObject::nullObject.get()) << nul;
    }
    Read empty;
    // Empty brackets are valid data of length 0, not a failure.
    readText(empty, "[]");
    ASSERT_TRUE(empty.object);
    EXPECT_EQ(static_cast<ZTData*>(empty.object)->length, 0u);
    Read xml;
    // A text that starts with "<" is read as an XML tree.
    readText(xml, "<a x='1'>t</a>");
    ASSERT_TRUE(xml.object);
    EXPECT_EQ(xml.object->classID(), ZTXML::ID.get());
}

TEST(TextForm, ReadFromStringRefusesTrailingData) {
    // White space on both sides is allowed; only other characters after the value, such as the x
    // in the second text, count as garbage.
    ZTString const* ok = ZTString::newString(" (a,#2) \n");
    ZTString const* bad = ZTString::newString("(a,#2) x");
    ZTString const* error = nullptr;
    ZTObject* o = ZTObject::readFromString(ok, error, nullptr);
    ASSERT_TRUE(o);
    o->release();
    EXPECT_FALSE(ZTObject::readFromString(bad, error, nullptr));
    EXPECT_EQ(error, ZTObject::ReadGarbageError.get());
    ok->release();
    bad->release();
}

TEST(TextForm, NestingIsCapped) {
    // 30 nested arrays are accepted and 31 are refused, which pins the limit from both sides.
    std::string deep30(30, '('), deep31(31, '(');
    deep30 += std::string(30, ')');
    deep31 += std::string(31, ')');
    Read r30, r31;
    readText(r30, deep30);
    EXPECT_TRUE(r30.object);
    readText(r31, deep31);
    EXPECT_FALSE(r31.object);
    EXPECT_EQ(r31.error, ZTStringNonBadObject.get());
    std::string dict;
    // Dictionaries count towards the same limit. None of these is closed, so the error must come
    // on the way in, before the depth can use up the stack.
    for (int i = 0; i < 100000; ++i) dict += "{a=";
    Read rd;
    readText(rd, dict);
    EXPECT_FALSE(rd.object);
    EXPECT_EQ(rd.error, ZTStringNonBadObject.get());
}

TEST(TextForm, OtherDictionaryKinds) {
    auto* c = new ZTCDictionary;
    c->setCStringForCKey("v", "a key");
    c->setNumberForCKey(2, "k");
    // A key follows the same quoting rule as a value: the one with a space is quoted, the other is
    // not.
    EXPECT_EQ(dump(c), "{\"a key\"=v;k=#2;}");
    c->release();
    auto* s = new ZTSDictionary;
    auto* x = new ZTXML;
    x->setKey("e", nullptr);
    s->setObjectForCKeyNoRetain(x, "xml");
    // The getter returns the very object that was put in. The dictionary owns it, so x is not
    // released here.
    EXPECT_EQ(s->xmlForCKey("xml"), x);
    EXPECT_FALSE(s->xmlForCKey("none"));
    s->release();
}

TEST(TextForm, AddressPairAtTheEndOfAnUnterminatedText) {
    // Exactly two bytes on the heap: a reader peeking past its bound shows under AddressSanitizer.
    auto* bytes = new char[2]{'#', 'I'};
    char const* p = bytes;
    ZTString const* error = nullptr;
    // The end passed in lies right after "#I", so the reader must report the bad address without
    // looking for a further character.
    EXPECT_FALSE(ZTObject::readFromText(p, bytes + 2, true, error, nullptr));
    EXPECT_EQ(error, ZTInetPairReadError.get());
    delete[] bytes;
    // The same with the text cut inside the dotted form's keyword, read straight from the buffer.
    bytes = new char[4]{'#', 'I', 'v', '6'};
    // The first buffer is gone and p may have been moved, so it is set to the new buffer before
    // the next read.
    p = bytes;
    EXPECT_FALSE(ZTObject::readFromText(p, bytes + 4, true, error, nullptr));
    EXPECT_EQ(error, ZTInetPairReadError.get());
    delete[] bytes;
}
