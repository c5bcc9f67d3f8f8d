/*
 * Checks the containers of reference-counted objects: growing arrays and dictionaries keyed by
 * string, C string, integer or network address. Ownership runs through all of it: a NoRetain store
 * takes over the caller's reference, a plain store adds one, and the tests release what they still
 * hold. The sorted dictionaries answer a search with the key's index or, for an absent key, with
 * -1 minus the index where it would be inserted. Storing null under a key removes its entry.
 */
#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBInetAddr.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The array grows by 10 or by half its capacity, whichever is more: 10, 20, 30, then 30 + 15 = 45
// and 45 + 22 = 67. The 46th element forces the last step.
TEST(Arrays, GrowthAndBounds) {
    ZBArray a;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 46; ++i) {
        a.addNumber(i);
        if (seen.empty() || seen.back() != a.getCapacity()) seen.push_back(a.getCapacity());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 30, 45, 67}));
    // Reading past the end gives null, but removing there throws.
    EXPECT_EQ(a.objectAtIndex(46), nullptr);
    EXPECT_THROW(a.removeObjectAtIndex(46), char const*);
    // With 46 elements, index 48 would leave a gap and is refused. Index 46 equals the count and
    // appends.
    EXPECT_THROW(a.setObjectAtIndexNoRetain(ZTNumber::newNumber(1), 48), char const*);
    a.setObjectAtIndexNoRetain(ZTNumber::newNumber(1), 46);
    EXPECT_EQ(a.count(), 47u);
    EXPECT_THROW(a.addObject(nullptr), char const*);
    ZTObject* plain = new ZTObject;
    // An ordinary counted object is refused by the call for constant ones. The caller still owns
    // it, hence the release.
    EXPECT_THROW(a.addConstObject(plain), char const*);
    plain->release();
    // Asking for more than the 47 present just empties the array.
    a.removeFirstObjects(100);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.passLastObject(), nullptr);
}

TEST(Arrays, SearchFromTheEnd) {
    ZBArray a;
    a.addCString("a string one");
    a.addCString("b");
    // Equal in text to the first element but a separate object, so matching has to go by content.
    a.addObjectNoRetain(new ZTString("a string one", ZTObject::modeRetained, doCopy));
    EXPECT_EQ(a.indexForCString("a string one"), 2);
    EXPECT_EQ(a.indexForCStringNoCase("A STRING ONE"), 2);
    // Removes the last match, index 2, so the first "a string one" is still found at 0.
    EXPECT_TRUE(a.removeCString("a string one"));
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.indexForCString("a string one"), 0);
    EXPECT_FALSE(a.removeCString(nullptr));
}

TEST(Arrays, RemoveObjectDefersOwnReleases) {
    ZBArray a;
    ZTString const* x = new ZTString("equal text", ZTObject::modeRetained, doCopy);
    ZTString const* y = new ZTString("equal text", ZTObject::modeRetained, doCopy);
    // Count of x: 1 when made, 2 here, then 3 and 4 through the two addObject calls. Removal takes
    // both array references away and leaves 2. The array holds the sole reference to y, so y must
    // not be touched after the removal.
    x->retain();
    a.addObject(x);
    a.addObjectNoRetain(y);
    a.addObject(x);
    // Matches by equality: y goes too, though it is another object.
    a.removeObject(x);
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(x->getRefCount(), 2);  // both occurrences released after the walk
    x->release();
    x->release();
}

TEST(Arrays, SortedSearchAndEquality) {
    ZBArray a;
    for (char const* s : {"alpha", "beta", "gamma"}) a.addCString(s);
    ZTString const* key = ZTString::newString("beta");
    EXPECT_EQ(a.indexForObjectInSorted(key, ZTStringsCompareRef, nullptr), 1);
    ZBArray empty;
    // The comparer must not run on an empty array, as there is no element to pass to it. The
    // lambda fails the test if it is called.
    EXPECT_EQ(empty.indexForObjectInSorted(
                  key,
                  [](ZTObject const*, ZTObject const*, void const*) -> int {
                      ADD_FAILURE();
                      return 0;
                  },
                  nullptr),
              -1);
    // An object that is not a string sorts before any string, and two such objects compare as
    // equal.
    EXPECT_LT(ZTStringsCompareRef(ZTNumber::newNumber(1), key, nullptr), 0);
    EXPECT_EQ(ZTStringsCompareRef(ZTNumber::newNumber(1), ZTNumber::newNumber(2), nullptr), 0);
    key->release();
    ZTArray* t = new ZTArray;
    EXPECT_TRUE(t->isOfBasicOnly());
    // The search counts the array itself as contained, before looking at its elements.
    EXPECT_TRUE(t->containsRecursively(t));
    ZTArray* u = new ZTArray;
    EXPECT_TRUE(t->isEqualTo(u));
    t->release();
    u->release();
}

TEST(Dictionaries, FindKeyAndStore) {
    ZBSDictionary d;
    EXPECT_EQ(d.findKey("c"), -1);
    d.setNumberForCKey(1, "b");
    d.setNumberForCKey(2, "d");
    // "c" would go in at index 1, so the answer is -1 - 1 = -2. "e" would go in at 2, which gives
    // -3.
    EXPECT_EQ(d.findKey("c"), -2);
    EXPECT_EQ(d.findKey("e"), -3);
    // Null for an absent key changes nothing.
    d.setObjectForCKeyNoRetain(nullptr, "zz");
    EXPECT_EQ(d.count(), 2u);
    ZTString const* key1 = new ZTString("k", ZTObject::modeRetained, doCopy);
    ZTString const* key2 = new ZTString("k", ZTObject::modeRetained, doCopy);
    d.setNumberForKey(5, key1);
    // Storing under an equal key replaces the value and keeps the key object already there, so
    // key1 stays and key2 is not adopted.
    d.setNumberForKey(6, key2);
    EXPECT_EQ(d.keyAtIndex(unsigned(d.findKey("k"))), key1);
    EXPECT_EQ(d.numberValueForCKey("k"), 6);
    d.setObjectForCKeyNoRetain(nullptr, "k");
    // Removing the entry also gives back the dictionary's reference to key1.
    EXPECT_EQ(key1->getRefCount(), 1);
    key1->release();
    key2->release();
}

TEST(Dictionaries, CaseInsensitiveResort) {
    ZBSDictionary d;
    d.setNumberForCKey(1, "ABC");
    d.setNumberForCKey(2, "Abc");
    d.setNumberForCKey(3, "abc");
    // Despite the name, true means that case is ignored. The three keys become equal on the new
    // sort, and the first in byte order, "ABC", survives with its value 1.
    d.setCaseSensitivity(true);
    ASSERT_EQ(d.count(), 1u);
    EXPECT_STREQ(d.keyAtIndex(0)->getText(), "ABC");
    EXPECT_EQ(d.numberValueForCKey("abc"), 1);
    // Going back cannot restore the merged entries.
    d.setCaseSensitivity(false);
    EXPECT_EQ(d.count(), 1u);

    ZBSDictionary h;
    h.setCaseSensitivity(true);
    h.setNumberForCKey(7, "Content-Type");
    // '_' (0x5F) lies between 'A' (0x41) and 'a' (0x61), so the order of these two keys depends on
    // whether case is folded up or down. Insertion and search must fold the same way or one of the
    // keys gets lost.
    h.setNumberForCKey(8, "a_b");
    h.setNumberForCKey(9, "aab");
    EXPECT_EQ(h.numberValueForCKey("CONTENT-TYPE"), 7);
    // The length cuts the key to "a_b"; the X is not compared.
    EXPECT_NE(h.objectForKeyWithLength("a_bX", 3), nullptr);
    EXPECT_NE(h.objectForKeyWithLength("AAB", 3), nullptr);
}

TEST(Dictionaries, CapacitiesAndIntOrder) {
    ZBSDictionary s;
    ZBIntDictionary n;
    std::vector<uint32_t> sCaps, nCaps;
    for (int i = 0; i < 101; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        s.setNumberForCKey(i, key);
        n.setObjectForKeyNoRetain(ZTNumber::newNumber(i), i);
        if (sCaps.empty() || sCaps.back() != s.getCapacity()) sCaps.push_back(s.getCapacity());
        if (nCaps.empty() || nCaps.back() != n.getCapacity()) nCaps.push_back(n.getCapacity());
    }
    // Grows by 16 or by a quarter, whichever is more: 64 + 16 = 80, 80 + 20 = 100, 100 + 25 = 125.
    // The integer dictionary has 96 as its sixth capacity, not 100.
    EXPECT_EQ(sCaps, (std::vector<uint32_t>{16, 32, 48, 64, 80, 100, 125}));
    EXPECT_EQ(nCaps[5], 96u);
    // The string dictionary gives its storage back, while the integer one below keeps it for
    // reuse.
    s.removeAll();
    EXPECT_EQ(s.getCapacity(), 0u);
    uint32_t cap = n.getCapacity();
    n.removeAll();
    EXPECT_EQ(n.getCapacity(), cap);

    ZBIntDictionary order;
    // 2147483647 - (-5) overflows an int, so keys have to be compared and not subtracted.
    for (int k : {2147483647, -5, 0}) order.setCStringForKey("v", k);
    EXPECT_EQ(order.keyAtIndex(0), -5);
    EXPECT_EQ(order.keyAtIndex(1), 0);
    EXPECT_EQ(order.keyAtIndex(2), 2147483647);
}

TEST(Dictionaries, PrefixEqualityAndDeepCopy) {
    ZBSDictionary d;
    d.setNumberForCKey(1, "abc");
    EXPECT_EQ(d.indexForKeyStartingWith("ab"), 0);
    ZBSDictionary only;
    only.setNumberForCKey(1, "b");
    // "b" sits where "ab" would be inserted but does not start with it, so the position alone is
    // no match.
    EXPECT_LT(only.indexForKeyStartingWith("ab"), 0);

    ZTSDictionary* ci = new ZTSDictionary;
    ci->setCaseSensitivity(true);
    ci->setNumberForCKey(1, "A");
    ZTSDictionary* exact = new ZTSDictionary;
    exact->setNumberForCKey(1, "a");
    // Dictionaries that treat case differently are unequal. ci2 differs from ci in the case of its
    // key alone and is equal.
    EXPECT_FALSE(ci->isEqualTo(exact));
    ZTSDictionary* ci2 = new ZTSDictionary;
    ci2->setCaseSensitivity(true);
    ci2->setNumberForCKey(1, "a");
    EXPECT_TRUE(ci->isEqualTo(ci2));

    ZTArray* nested = new ZTArray;
    nested->addCString("x");
    ci->setObjectForCKeyNoRetain(nested, "list");
    // A deep copy duplicates the nested array but shares the key objects, which is why the keys
    // are compared by pointer.
    auto* copy = static_cast<ZTSDictionary*>(ci->copyComplexObject());
    EXPECT_TRUE(copy->ignoresCase());
    EXPECT_EQ(copy->keyAtIndex(0), ci->keyAtIndex(0));
    EXPECT_NE(copy->arrayForCKey("list"), nested);
    EXPECT_TRUE(copy->isEqualTo(ci));
    for (ZTObject* o : {static_cast<ZTObject*>(ci), static_cast<ZTObject*>(exact),
                        static_cast<ZTObject*>(ci2), static_cast<ZTObject*>(copy)})
        o->release();
    // The assignment happens before the throw, so the refused array can still be released below.
    EXPECT_THROW(d.setConstObjectForKey(nested = new ZTArray, ZTString::emptyString), char const*);
    nested->release();
}

namespace {
// EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a value.
ZBInetAddr addr(char const* text) {
    ZBInetAddr a;
    EXPECT_TRUE(a.readFromString(text)) << text;
    return a;
}
}  // namespace

// Keys are ordered by their words read with the first byte least significant, not by address value.
TEST(Dictionaries, AddressKeysOrderAndCapacity) {
    ZTInetAddrDictionary d;
    ZTNumber const* one = ZTNumber::newNumber(1);
    d.setObjectForKey(one, addr("10.0.0.2"));
    d.setObjectForKeyNoRetain(ZTString::newString("v6"), addr("2001:db8::1"));
    d.setObjectForKeyNoRetain(ZTString::newString("b"), addr("10.0.0.1"));
    d.setObjectForKeyNoRetain(ZTString::newString("c"), addr("1.0.0.10"));
    ASSERT_EQ(d.count(), 4u);
    EXPECT_EQ(d.getCapacity(), 16u);
    // Words 0..2 decide first: the mapped IPv4 addresses (words 0 and 1 zero) come before 2001:db8::.
    char text[64];
    std::vector<std::string> order;
    for (unsigned i = 0; i < d.count(); ++i) {
        char* e = d.keyAtIndex(i)->writeToText(text, sizeof text, false);
        // The text is taken up to the returned end pointer, so no terminator is relied on.
        order.emplace_back(text, e);
    }
    // Word 3 holds the IPv4 address as a number: 1.0.0.10 (0x0100000A) before 10.0.0.1 (0x0A000001).
    EXPECT_EQ(order, (std::vector<std::string>{"1.0.0.10", "10.0.0.1", "10.0.0.2", "2001:db8::1"}));
    EXPECT_EQ(d.objectForKey(addr("10.0.0.2")), one);
    EXPECT_EQ(d.findKey(addr("10.0.0.3")), -4);
    EXPECT_EQ(d.keyAtIndex(4), nullptr);
    d.setObjectForKey(nullptr, addr("10.0.0.2"));
    EXPECT_EQ(d.count(), 3u);
    // The number 1 is a constant object: storing and removing it leave its count alone, and no
    // release is needed.
    EXPECT_EQ(one->getRefCount(), ZTObject::kConstantCount);
    ZTObject* copy = d.copyComplexObject();
    EXPECT_TRUE(copy->isEqualTo(&d));
    EXPECT_EQ(copy->classID()->getText(), std::string("ZTInetAddrDictionary"));
    copy->release();
    d.removeObjectAtIndex(0);
    // An index past the end is ignored, so the count goes from 3 to 2 through the first removal
    // alone.
    d.removeObjectAtIndex(9);
    EXPECT_EQ(d.count(), 2u);
    // An explicit capacity is taken as given, not rounded to a multiple of 16.
    d.setCapacity(40);
    EXPECT_EQ(d.getCapacity(), 40u);
}

TEST(Dictionaries, TypedAccessAndStores) {
    ZTCDictionary c;
    c.setTimeStampForCKey(1309782600u, "when");
    // The length takes the first three characters, "abc".
    c.setTextForCKey("abcdef", 3, "text");
    c.setNumericStringForCKey(-42, "numeric");
    // The dictionary takes over this buffer, so the test does not free it.
    c.setCStringForCKeyDontCopy(ZTCopyCString("adopted"), "own");
    ZBInetPair pair;
    ASSERT_TRUE(pair.readFromString("[2001:db8::1]:5060"));
    c.setInetPairStringForCKey(pair, "pair");
    // Port 0 leaves out the port and the brackets around the IPv6 address.
    pair.port = 0;
    c.setInetPairStringForCKey(pair, "noport");
    c.setInetAddressStringForCKey(addr("192.0.2.1"), "address");
    ZTArray* list = new ZTArray(0);
    c.setObjectForCKeyNoRetain(list, "list");
    // The stored date can be read as a stamp or as an object, but asking for another type gives
    // null.
    EXPECT_EQ(c.timeStampForCKey("when"), 1309782600u);
    EXPECT_NE(c.dateForCKey("when"), nullptr);
    EXPECT_EQ(c.dataForCKey("when"), nullptr);
    EXPECT_STREQ(c.cStringForCKey("text"), "abc");
    EXPECT_STREQ(c.cStringForCKey("numeric"), "-42");
    EXPECT_STREQ(c.cStringForCKey("own"), "adopted");
    EXPECT_STREQ(c.cStringForCKey("pair"), "[2001:db8::1]:5060");
    EXPECT_STREQ(c.cStringForCKey("noport"), "2001:db8::1");
    EXPECT_STREQ(c.cStringForCKey("address"), "192.0.2.1");
    EXPECT_EQ(c.arrayForCKey("list"), list);
    EXPECT_EQ(c.objectOfClassForKey(ZTArray::ID, "list"), list);
    EXPECT_EQ(c.objectOfClassForKey(ZTString::ID, "list"), nullptr);
    EXPECT_EQ(c.cDictionaryForCKey("list"), nullptr);
    EXPECT_EQ(c.indexForKeyStartingWith("no"), c.findKey("noport"));
    EXPECT_LT(c.indexForKeyStartingWith("zz"), 0);
    c.setCStringForCKeyDontCopy(nullptr, "own");
    EXPECT_EQ(c.objectForKey("own"), nullptr);
    ZTCDictionary merged;
    // Copies the entries and not the values: both dictionaries now hold the same list, so its
    // count is 2.
    merged.setDictionary(&c);
    EXPECT_TRUE(merged.isEqualTo(&c));
    EXPECT_EQ(list->getRefCount(), 2);

    ZTSDictionary s;
    ASSERT_TRUE(pair.readFromString("[192.0.2.1]:80"));
    s.setInetPairForKey(pair, ZTString::emptyString);
    ZTInetPair* stored = s.inetPairForCKey("");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->port, 80);
    EXPECT_EQ(s.inetPairForCKey("x"), nullptr);

    ZTIntDictionary i;
    ZTIntDictionary* inner = new ZTIntDictionary;
    i.setObjectForKeyNoRetain(inner, 7);
    i.setCStringForKey("hello", 2, 8);
    EXPECT_EQ(i.intDictionaryForKey(7), inner);
    EXPECT_EQ(i.sDictionaryForKey(7), nullptr);
    EXPECT_EQ(i.cDictionaryForKey(7), nullptr);
    EXPECT_STREQ(i.cStringForKey(8), "he");
    // Null text removes the entry, whatever the length says.
    i.setCStringForKey(nullptr, 1, 8);
    EXPECT_EQ(i.objectForKey(8), nullptr);
    ZTSDictionary* names = new ZTSDictionary;
    i.setObjectForKeyNoRetain(names, 9);
    // Reaches the dictionaries stored as values, so `names` changes too.
    i.setSubdirectoryCaseSensitivity(true);
    EXPECT_TRUE(names->ignoresCase());
    ZTIntDictionary other;
    other.setIntDictionary(i);
    EXPECT_TRUE(other.isEqualTo(&i));
    EXPECT_EQ(inner->getRefCount(), 2);
}
