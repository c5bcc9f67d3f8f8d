/*
 * Pins down how the arrays and dictionaries grow, search, compare, copy and count references.
 * Objects given to the plain add and set calls are retained by the container, while NoRetain calls
 * hand over the caller's reference. The reference count checks follow from that rule, and so do
 * the releases at the end of the tests.
 */
#include "ZBArray.h"
#include "ZBDictionary.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Arrays, GrowthAndBounds) {
  ZBArray a;
  std::vector<uint32_t> seen;
  // Capacity grows by half, but by no less than 10: 10, 20, 30, then 30 + 15 = 45 and 45 + 22 =
  // 67. The 46th number is the one that forces the last step.
  for (int i = 0; i < 46; ++i) {
    a.addNumber(i);
    if (seen.empty() || seen.back() != a.getCapacity()) seen.push_back(a.getCapacity());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20, 30, 45, 67}));
  EXPECT_EQ(a.objectAtIndex(46), nullptr);
  EXPECT_THROW(a.removeObjectAtIndex(46), char const*);
  // An index equal to the count appends, as the next call shows; 48 would leave a gap behind 46
  // elements and throws.
  EXPECT_THROW(a.setObjectAtIndexNoRetain(ZTNumber::newNumber(1), 48), char const*);
  a.setObjectAtIndexNoRetain(ZTNumber::newNumber(1), 46);
  EXPECT_EQ(a.count(), 47u);
  EXPECT_THROW(a.addObject(nullptr), char const*);
  ZTObject* plain = new ZTObject;
  // The refused object was not taken over, so the test still has to release it.
  EXPECT_THROW(a.addConstObject(plain), char const*);
  plain->release();
  // A number larger than the count empties the array instead of failing.
  a.removeFirstObjects(100);
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.passLastObject(), nullptr);
}

TEST(Arrays, SearchFromTheEnd) {
  ZBArray a;
  a.addCString("a string one");
  a.addCString("b");
  // A separate object with the same text as the first entry. The search compares texts and starts
  // from the end, so it finds index 2, and index 0 once that one is removed.
  a.addObjectNoRetain(new ZTString("a string one", ZTObject::modeRetained, doCopy));
  EXPECT_EQ(a.indexForCString("a string one"), 2);
  EXPECT_EQ(a.indexForCStringNoCase("A STRING ONE"), 2);
  EXPECT_TRUE(a.removeCString("a string one"));
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.indexForCString("a string one"), 0);
  EXPECT_FALSE(a.removeCString(nullptr));
}

TEST(Arrays, RemoveObjectDefersOwnReleases) {
  ZBArray a;
  ZTString const* x = new ZTString("equal text", ZTObject::modeRetained, doCopy);
  ZTString const* y = new ZTString("equal text", ZTObject::modeRetained, doCopy);
  // References to x: 1 from new, 1 from retain and 2 from the array make 4, and the removal brings
  // them back to 2. Removal goes by equality, so y, which has the same text, is removed too.
  x->retain();
  a.addObject(x);
  a.addObjectNoRetain(y);
  a.addObject(x);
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
  // The comparator reports a failure when called: a search in an empty array must return -1
  // without comparing.
  EXPECT_EQ(empty.indexForObjectInSorted(key, [](ZTObject const*, ZTObject const*, void const*) -> int {
    ADD_FAILURE();
    return 0;
  }, nullptr), -1);
  // A number sorts before a string, and two numbers compare as equal whatever their values.
  EXPECT_LT(ZTStringsCompareRef(ZTNumber::newNumber(1), key, nullptr), 0);
  EXPECT_EQ(ZTStringsCompareRef(ZTNumber::newNumber(1), ZTNumber::newNumber(2), nullptr), 0);
  key->release();
  ZTArray* t = new ZTArray;
  EXPECT_TRUE(t->isOfBasicOnly());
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
  // A missing key yields -1 minus the position where it would be inserted. Between b and d that is
  // position 1, giving -2; behind both it is 2, giving -3.
  EXPECT_EQ(d.findKey("c"), -2);
  EXPECT_EQ(d.findKey("e"), -3);
  // Storing null under an absent key adds nothing, and under an existing key it removes the entry,
  // as done for k below.
  d.setObjectForCKeyNoRetain(nullptr, "zz");
  EXPECT_EQ(d.count(), 2u);
  ZTString const* key1 = new ZTString("k", ZTObject::modeRetained, doCopy);
  ZTString const* key2 = new ZTString("k", ZTObject::modeRetained, doCopy);
  d.setNumberForKey(5, key1);
  // Replacing a value keeps the key object already stored, so key1 stays and key2 is not taken.
  // Removing the entry then drops the dictionary's reference to key1.
  d.setNumberForKey(6, key2);
  EXPECT_EQ(d.keyAtIndex(unsigned(d.findKey("k"))), key1);
  EXPECT_EQ(d.numberValueForCKey("k"), 6);
  d.setObjectForCKeyNoRetain(nullptr, "k");
  EXPECT_EQ(key1->getRefCount(), 1);
  key1->release();
  key2->release();
}

TEST(Dictionaries, CaseInsensitiveResort) {
  ZBSDictionary d;
  d.setNumberForCKey(1, "ABC");
  d.setNumberForCKey(2, "Abc");
  d.setNumberForCKey(3, "abc");
  // Ignoring case makes the three keys equal. The first in the old order, ABC, survives with its
  // value, and switching back does not restore the others.
  d.setCaseSensitivity(true);
  ASSERT_EQ(d.count(), 1u);
  EXPECT_STREQ(d.keyAtIndex(0)->getText(), "ABC");
  EXPECT_EQ(d.numberValueForCKey("abc"), 1);
  d.setCaseSensitivity(false);
  EXPECT_EQ(d.count(), 1u);

  ZBSDictionary h;
  h.setCaseSensitivity(true);
  h.setNumberForCKey(7, "Content-Type");
  // The underscore lies between the upper-case and lower-case letters in ASCII, so its order
  // against a letter depends on which way case is folded. Sorting and lookup must fold alike, or
  // one of these keys would not be found.
  h.setNumberForCKey(8, "a_b");
  h.setNumberForCKey(9, "aab");
  EXPECT_EQ(h.numberValueForCKey("CONTENT-TYPE"), 7);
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
  // Growth is by 16 up to 64 and by a quarter afterwards: 80, 100, 125.
  EXPECT_EQ(sCaps, (std::vector<uint32_t>{16, 32, 48, 64, 80, 100, 125}));
  EXPECT_EQ(nCaps[5], 96u);
  // Clearing the string dictionary gives its storage back, while the integer one keeps its
  // capacity for reuse.
  s.removeAll();
  EXPECT_EQ(s.getCapacity(), 0u);
  uint32_t cap = n.getCapacity();
  n.removeAll();
  EXPECT_EQ(n.getCapacity(), cap);

  ZBIntDictionary order;
  // Subtracting -5 from 2147483647 would overflow an int, so these keys expose an ordering done by
  // subtraction.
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
  // The key b sits where ab would be inserted but does not start with it, so the position alone
  // must not count as a match.
  EXPECT_LT(only.indexForKeyStartingWith("ab"), 0);

  ZTSDictionary* ci = new ZTSDictionary;
  ci->setCaseSensitivity(true);
  ci->setNumberForCKey(1, "A");
  ZTSDictionary* exact = new ZTSDictionary;
  exact->setNumberForCKey(1, "a");
  EXPECT_FALSE(ci->isEqualTo(exact));
  ZTSDictionary* ci2 = new ZTSDictionary;
  ci2->setCaseSensitivity(true);
  ci2->setNumberForCKey(1, "a");
  EXPECT_TRUE(ci->isEqualTo(ci2));

  ZTArray* nested = new ZTArray;
  nested->addCString("x");
  ci->setObjectForCKeyNoRetain(nested, "list");
  auto* copy = static_cast<ZTSDictionary*>(ci->copyComplexObject());
  EXPECT_TRUE(copy->ignoresCase());
  // The copy shares the key strings but gets its own nested array, which still compares as equal.
  EXPECT_EQ(copy->keyAtIndex(0), ci->keyAtIndex(0));
  EXPECT_NE(copy->arrayForCKey("list"), nested);
  EXPECT_TRUE(copy->isEqualTo(ci));
  for (ZTObject* o : {static_cast<ZTObject*>(ci), static_cast<ZTObject*>(exact), static_cast<ZTObject*>(ci2),
                      static_cast<ZTObject*>(copy)})
    o->release();
  // The array is assigned inside the call so that it can still be released after the throw. The
  // earlier nested array belonged to ci.
  EXPECT_THROW(d.setConstObjectForKey(nested = new ZTArray, ZTString::emptyString), char const*);
  nested->release();
}
