/*
 * Keeps an ordered, growable list of pointers to reference-counted objects. The array holds one
 * reference per slot: adding either retains the object or takes over a reference the caller
 * already owns, and removal releases it or hands it back. Null entries are refused on the way in,
 * so the loops call methods on the entries without testing them. Additions grow the block through
 * extend() when it is full, and single removals close the gap through removeSlot(). ZTArray builds
 * on this container to act as an object itself, with comparison, text dump and deep copy passed
 * down to the elements.
 */
#include "ZBArray.h"

#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

ZTStringConst const ZTArray::ID{"ZTArray"};
static ZTString const* const loadTimeArrayID = ZTArray::ID.get();

// Orders strings by their bytes and puts them after everything else, null included. Two
// non-strings compare as 0, so a search cannot tell them apart. strcmp stops at the first zero
// byte, so text behind one doesn't count.
int ZTStringsCompareRef(ZTObject const* a, ZTObject const* b, void const*) {
    bool as = a && a->classID() == ZTString::ID.get();
    bool bs = b && b->classID() == ZTString::ID.get();
    if (as && bs)
        return std::strcmp(static_cast<ZTString const*>(a)->getText(),
                           static_cast<ZTString const*>(b)->getText());
    if (as) return 1;
    if (bs) return -1;
    return 0;
}

// With an initial size of 0 no block is allocated, and the first addition goes through extend().
ZBArray::ZBArray(unsigned initial) {
    if (initial) {
        // Widened before multiplying, so that the check sees the true size instead of a wrapped
        // one.
        ZTCheckBlockSize(static_cast<unsigned long long>(initial) * sizeof(ZTObject*));
        items = static_cast<ZTObject**>(ZTAlloc(initial * sizeof(ZTObject*)));
        capacity = initial;
    }
}

// A shallow copy: both arrays share the same objects, each with its own reference.
ZBArray::ZBArray(ZBArray const& other) : ZBArray(other.nItems) {
    for (uint32_t i = 0; i < other.nItems; ++i) {
        other.items[i]->retain();
        items[nItems++] = other.items[i];
    }
}

// Entries go first, because releasing them reads the pointers from the block.
ZBArray::~ZBArray() {
    removeAllObjects();
    ZTFreeMem(&items);
}

// Ownership moves along with the block, so no reference count changes.
void ZBArray::swapData(ZBArray& other) {
    std::swap(items, other.items);
    std::swap(nItems, other.nItems);
    std::swap(capacity, other.capacity);
}

// Adds 10 slots below 20 entries and half as many again from there on: 0 gives 10, 19 gives 29, 20
// gives 30, 30 gives 45. Adding one at a time thus seldom reallocates. The block may move, so
// pointers into items don't survive a call.
void ZBArray::extend() {
    unsigned long long grown = nItems < 20 ? nItems + 10ull : nItems + nItems / 2ull;
    ZTCheckBlockSize(grown * sizeof(ZTObject*));
    void* p = items;
    ZTRealloc(&p, static_cast<unsigned long>(grown * sizeof(ZTObject*)));
    items = static_cast<ZTObject**>(p);
    capacity = static_cast<uint32_t>(grown);
}

// Stores the pointer without a retain or a null test; both are up to the calling method.
void ZBArray::append(ZTObject const* obj) {
    if (nItems >= capacity) extend();
    items[nItems++] = const_cast<ZTObject*>(obj);
}

// Closes the gap without releasing, so the caller must have saved the pointer first. With 5
// entries and i = 1, the count drops to 4 and 3 pointers move down; for the last entry nothing
// moves.
void ZBArray::removeSlot(unsigned i) {
    --nItems;
    if (i < nItems) std::memmove(items + i, items + i + 1, (nItems - i) * sizeof(ZTObject*));
}

// Class IDs are compared by address, and a match makes the static_casts in the typed getters below
// valid. An entry of another class gives null.
ZTObject* ZBArray::objectAtIndexOfClass(unsigned i, ZTString const* classID) const {
    ZTObject* o = objectAtIndex(i);
    return o && o->classID() == classID ? o : nullptr;
}

char const* ZBArray::cStringAtIndex(unsigned i) const {
    auto* s = static_cast<ZTString*>(objectAtIndexOfClass(i, ZTString::ID));
    return s ? s->getText() : nullptr;
}
ZTArray* ZBArray::arrayAtIndex(unsigned i) const {
    return static_cast<ZTArray*>(objectAtIndexOfClass(i, ZTArray::ID));
}
ZTSDictionary* ZBArray::sDictionaryAtIndex(unsigned i) const {
    return static_cast<ZTSDictionary*>(objectAtIndexOfClass(i, ZTSDictionary::ID));
}
ZTData* ZBArray::dataAtIndex(unsigned i) const {
    return static_cast<ZTData*>(objectAtIndexOfClass(i, ZTData::ID));
}
ZTDate* ZBArray::dateAtIndex(unsigned i) const {
    return static_cast<ZTDate*>(objectAtIndexOfClass(i, ZTDate::ID));
}
ZTNumber* ZBArray::numberAtIndex(unsigned i) const {
    return static_cast<ZTNumber*>(objectAtIndexOfClass(i, ZTNumber::ID));
}
// An index past the end yields 0, which can't be told from an entry whose value is 0.
int ZBArray::intValueAtIndex(unsigned i) const {
    return i < nItems ? items[i]->intValue() : 0;
}

// Compares addresses, not contents, and searches from the end, so the last of several duplicates
// is found.
int ZBArray::indexForFixedObject(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nItems; i > 0; --i)
        if (items[i - 1] == obj) return int(i - 1);
    return -1;
}

int ZBArray::indexForObject(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nItems; i > 0; --i)
        if (obj->isEqualTo(items[i - 1])) return int(i - 1);
    return -1;
}

// Shared backward search of the text lookups. The class test comes before the match, so match
// receives only strings.
template <class Match>
static int lastString(ZTObject* const* items, uint32_t n, Match match) {
    for (uint32_t i = n; i > 0; --i) {
        ZTObject* o = items[i - 1];
        if (o->classID() == ZTString::ID.get() && match(static_cast<ZTString const*>(o))) return int(i - 1);
    }
    return -1;
}

int ZBArray::indexForText(char const* text, unsigned long len) const {
    return lastString(items, nItems, [&](ZTString const* s) { return s->isEqualToText(text, len); });
}
int ZBArray::indexForTextNoCase(char const* text, unsigned long len) const {
    return lastString(items, nItems, [&](ZTString const* s) { return s->isEqualToTextNoCase(text, len); });
}
int ZBArray::indexForCString(char const* text) const {
    if (!text) return -1;
    return lastString(items, nItems, [&](ZTString const* s) { return s->isEqualToCString(text); });
}
int ZBArray::indexForCStringNoCase(char const* text) const {
    if (!text) return -1;
    return lastString(items, nItems, [&](ZTString const* s) { return s->isEqualToCStringNoCase(text); });
}

// Binary search that needs the array sorted by the same compare function. The entry is passed
// first, so a negative result means it lies before obj and the search goes on to the right. Among
// equal entries, whichever is hit first is returned, and -1 says nothing about where obj would
// belong.
int ZBArray::indexForObjectInSorted(ZTObject const* obj, ZTCompareFunction compare,
                                    void const* context) const {
    uint32_t lo = 0, hi = nItems;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = compare(items[mid], obj, context);
        if (c == 0) return int(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

void ZBArray::addObject(ZTObject const* obj) {
    if (!obj) throw "ZBArray::addObject(NIL)";
    if (nItems >= capacity) extend();
    obj->retain();
    items[nItems++] = const_cast<ZTObject*>(obj);
}

// Takes over the caller's reference, which suits freshly created objects such as those from the
// add methods below.
void ZBArray::addObjectNoRetain(ZTObject const* obj) {
    if (!obj) throw "ZBArray::addObjectNoRetain(NIL)";
    append(obj);
}

void ZBArray::addConstObject(ZTObject const* obj) {
    if (!obj || !obj->isConstant()) throw "ZBArray::addConstObject: not a constant object";
    append(obj);
}

void ZBArray::addArray(ZBArray const* other) {
    if (!other) return;
    uint32_t n = other->nItems;  // taken once, so adding an array to itself ends
    for (uint32_t i = 0; i < n; ++i) addObject(other->items[i]);
}

void ZBArray::addArrayInverse(ZBArray const* other) {
    if (!other) return;
    // Only indexes below the starting count are read, so this also ends when the array is added to
    // itself.
    for (uint32_t i = other->nItems; i > 0; --i) addObject(other->items[i - 1]);
}

void ZBArray::addNumber(long long value) {
    addObjectNoRetain(ZTNumber::newNumber(value));
}
void ZBArray::addText(ZBData const& data) {
    addObjectNoRetain(ZTString::newText(data));
}
void ZBArray::addText(char const* text, unsigned long len) {
    addObjectNoRetain(ZTString::newText(text, len));
}
void ZBArray::addCString(char const* text) {
    if (text) addObjectNoRetain(ZTString::newString(text));
}
void ZBArray::addNumberString(int value) {
    addObjectNoRetain(ZTString::newNumericString(value));
}
void ZBArray::addNumber64String(long long value) {
    addObjectNoRetain(ZTString::newNumericString(value));
}

// An index equal to the count appends; anything beyond it throws. The block must grow before the
// tail shifts up by one slot.
void ZBArray::insertObjectAtIndexNoRetain(ZTObject const* obj, unsigned i) {
    if (i > nItems) throw ZTOutOfRange;
    if (!obj) throw ZTEmptyObject;
    if (nItems >= capacity) extend();
    std::memmove(items + i + 1, items + i, (nItems - i) * sizeof(ZTObject*));
    items[i] = const_cast<ZTObject*>(obj);
    ++nItems;
}

void ZBArray::setObjectAtIndexNoRetain(ZTObject const* obj, unsigned i) {
    if (i == nItems) return addObjectNoRetain(obj);
    if (i > nItems) throw ZTOutOfRange;
    if (!obj) throw ZTEmptyObject;
    ZTObject* old = items[i];
    items[i] = const_cast<ZTObject*>(obj);
    // Released only after the slot holds the new object, so the array never shows a dying entry.
    old->release();
}

void ZBArray::setCStringAtIndex(char const* text, unsigned i) {
    setObjectAtIndexNoRetain(ZTString::newString(text), i);
}

void ZBArray::setConstObjectAtIndex(ZTObject const* obj, unsigned i) {
    if (!obj || !obj->isConstant()) throw "ZBArray::addConstObject: not a constant object";
    setObjectAtIndexNoRetain(obj, i);
}

// The array's reference to the old object passes to the caller, who has to release it.
ZTObject* ZBArray::replaceObjectAtIndexNoRetain(ZTObject const* obj, unsigned i) {
    if (i >= nItems) throw ZTOutOfRange;
    if (!obj) throw ZTEmptyObject;
    ZTObject* old = items[i];
    items[i] = const_cast<ZTObject*>(obj);
    return old;
}

void ZBArray::removeObjectAtIndex(unsigned i) {
    passObjectAtIndex(i)->release();
}

ZTObject* ZBArray::passObjectAtIndex(unsigned i) {
    if (i >= nItems) throw ZTOutOfRange;
    ZTObject* o = items[i];
    removeSlot(i);
    return o;
}

// Ownership passes to the caller. An empty array gives null here, whereas passObjectAtIndex()
// throws.
ZTObject* ZBArray::passLastObject() {
    return nItems ? items[--nItems] : nullptr;
}

void ZBArray::removeFirstObjects(int n) {
    if (n <= 0) return;
    // The test above keeps negative values from turning into huge unsigned ones. Asking for 7 of 5
    // entries gives k = 5, which empties the array.
    uint32_t k = uint32_t(n) > nItems ? nItems : uint32_t(n);
    ZTObject** gone = items;
    for (uint32_t i = 0; i < k; ++i) gone[i]->release();
    std::memmove(items, items + k, (nItems - k) * sizeof(ZTObject*));
    nItems -= k;
}

void ZBArray::removeLastObjects(int n) {
    if (n <= 0) return;
    uint32_t k = uint32_t(n) > nItems ? nItems : uint32_t(n);
    while (k--) items[--nItems]->release();
}

void ZBArray::removeAllObjects() {
    while (nItems) items[--nItems]->release();
}

// Walks backwards, so closing a gap shifts only entries already tested. Removing A from [A, B, A]
// puts off both releases of A until the loop ends, since the array may hold the last references
// and test still uses obj.
template <class Test>
void ZBArray::removeMatching(ZTObject const* obj, Test test) {
    unsigned deferred = 0;
    for (uint32_t i = nItems; i > 0; --i) {
        ZTObject* e = items[i - 1];
        if (!test(e)) continue;
        removeSlot(i - 1);
        if (e == obj)
            ++deferred;  // keeps obj alive while it is still asked
        else
            e->release();
    }
    while (deferred--) obj->release();
}

void ZBArray::removeObject(ZTObject const* obj) {
    if (!obj) return;
    removeMatching(obj, [obj](ZTObject* e) { return obj->isEqualTo(e); });
}

void ZBArray::removeFixedObject(ZTObject const* obj) {
    if (!obj) return;
    removeMatching(obj, [obj](ZTObject* e) { return e == obj; });
}

// Removes just the last match, unlike removeObject(), which takes out all equal entries.
bool ZBArray::removeCString(char const* text) {
    int i = indexForCString(text);
    if (i < 0) return false;
    removeObjectAtIndex(unsigned(i));
    return true;
}

bool ZBArray::removeCStringNoCase(char const* text) {
    int i = indexForCStringNoCase(text);
    if (i < 0) return false;
    removeObjectAtIndex(unsigned(i));
    return true;
}

void ZBArray::invertOrder() {
    // Written as i + 1 < j so that an empty array doesn't wrap below zero. With 5 entries it swaps
    // 0 with 4 and 1 with 3, then stops at the middle.
    for (uint32_t i = 0, j = nItems; i + 1 < j; ++i, --j) std::swap(items[i], items[j - 1]);
}

bool ZBArray::isEqualToArray(ZBArray const& other) const {
    if (nItems != other.nItems) return false;
    for (uint32_t i = 0; i < nItems; ++i)
        if (!items[i]->isEqualTo(other.items[i])) return false;
    return true;
}

// The result adopts what convert returns, so convert must hand over a reference. Null results are
// skipped, so indexes may not line up with the source.
ZTArray* ZBArray::convertArray(ZTObject* (*convert)(ZTObject*)) const {
    ZTArray* result = new ZTArray(nItems);
    for (uint32_t i = 0; i < nItems; ++i)
        if (ZTObject* o = convert(items[i])) result->addObjectNoRetain(o);
    return result;
}

ZTString const* ZTArray::classID() const {
    return ID;
}

void ZTArray::dumpAsText(ZBMutableData& out) const {
    out.appendSymbol('(');
    for (uint32_t i = 0; i < nItems; ++i) {
        if (i) out.appendSymbol(',');
        items[i]->dumpAsText(out);
    }
    out.appendSymbol(')');
}

bool ZTArray::isEqualTo(ZTObject const* other) const {
    if (!other || other->classID() != ID.get()) return false;
    return isEqualToArray(*static_cast<ZTArray const*>(other));
}

bool ZTArray::isOfBasicOnly() const {
    for (uint32_t i = 0; i < nItems; ++i)
        if (!items[i]->isOfBasicOnly()) return false;
    return true;
}

// Looks for the object itself, not an equal one, and counts the array as containing itself.
bool ZTArray::containsRecursively(ZTObject const* obj) const {
    if (obj == this) return true;
    if (!obj) return false;
    for (uint32_t i = 0; i < nItems; ++i)
        if (items[i]->containsRecursively(obj)) return true;
    return false;
}

// Each element makes its own copy, so nested arrays are copied in depth, and the new array takes
// over those references.
ZTObject* ZTArray::copyComplexObject() const {
    ZTArray* copy = new ZTArray(0);
    for (uint32_t i = 0; i < nItems; ++i) copy->addObjectNoRetain(items[i]->copyComplexObject());
    return copy;
}

ZTArray const* ZTArray::emptyArray() {
    // Created on the first call and then shared by all callers.
    static ZTArray const* const empty = new ZTArray(0, modeConstant);
    return empty;
}
