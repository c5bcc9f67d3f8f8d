/*
 * Keeps values and keys in two parallel arrays ordered by key, so that text keys can be found by
 * bisection. The generic part moves values together with raw key bytes, the key kinds decide how a
 * key is compared, kept, dropped and written, and the text-keyed layer adds typed access. Its
 * setters wrap a value in a new object and hand that reference to a NoRetain store. Its getters
 * return the stored object without retaining it, and null for a missing key or another class. The
 * case mode is part of the order, so it may change only together with a re-sort.
 */
#include "ZBDictionary.h"
#include "ZBKeyedDictionary.inl"

#include "ZBData.h"
#include "ZBInetAddr.h"
#include "ZTCharset.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

ZTStringConst const ZTSDictionary::ID{"ZTSDictionary"};
ZTStringConst const ZTCDictionary::ID{"ZTCDictionary"};
ZTStringConst const ZTIntDictionary::ID{"ZTIntDictionary"};
ZTStringConst const ZTInetAddrDictionary::ID{"ZTInetAddrDictionary"};
// Comes after the four IDs because initialization follows the order of definition within a file,
// and get() needs constructed objects.
static ZTString const* const loadTimeDictionaryIDs[] = {ZTSDictionary::ID.get(), ZTCDictionary::ID.get(),
                                                        ZTIntDictionary::ID.get(),
                                                        ZTInetAddrDictionary::ID.get()};

namespace {
// Address and port as text: the port only when it is set.
ZTString const* pairText(ZBInetPair const& pair) {
    // The limit passed below is one less than the buffer size. The length comes from the returned
    // end pointer, so no terminator is needed.
    char text[80];
    char* end = pair.port ? pair.writeToText(text, 79) : pair.address.writeToText(text, 79, false);
    return ZTString::newText(text, static_cast<unsigned long>(end - text));
}
ZTString const* addressText(ZBInetAddr const& address) {
    char text[64];
    char* end = address.writeToText(text, 63, false);
    return ZTString::newText(text, static_cast<unsigned long>(end - text));
}
}  // namespace

// --- generic part ---

ZBGenericDictionary::~ZBGenericDictionary() {
    // Releases just the values and their array. The keys have a type unknown here, so the class
    // that knows their kind must drop them.
    releaseValuesBackward();
    ZTFreeMem(&values);
}

// The count drops before the release, so the entry is already out of the dictionary if the
// object's destruction leads back here. The key array is not touched.
void ZBGenericDictionary::releaseValuesBackward() {
    while (nEntries) values[--nEntries]->release();
}

// Makes room for at least `need` entries in both arrays. Keys are handled as raw bytes of keySize
// each, and `keys` points to the owner's pointer so that it can be replaced.
void ZBGenericDictionary::grow(unsigned long long need, bool quarterGrowth, void** keys,
                               unsigned long keySize) {
    // Growth is 16 slots, or a quarter where that is more. 68 is the first capacity whose quarter,
    // 17, exceeds 16: from 67 the arrays grow to 83, from 68 to 85. The ull suffixes keep the sum
    // in 64 bits.
    unsigned long long grown =
        quarterGrowth && capacity >= 68 ? capacity + capacity / 4ull : capacity + 16ull;
    if (grown < need) grown = need;
    // Both byte sizes are checked in 64 bits before the casts to the allocator's type.
    ZTCheckBlockSize(grown * sizeof(ZTObject*));
    ZTCheckBlockSize(grown * keySize);
    // Both arrays are reallocated before either is adopted, so a failure leaves the dictionary as it was.
    void* v = ZTAlloc(static_cast<unsigned long>(grown * sizeof(ZTObject*)));
    void* k = nullptr;
    // If the second allocation throws, the first block has no owner yet and would leak without
    // this handler.
    try {
        k = ZTAlloc(static_cast<unsigned long>(grown * keySize));
    } catch (...) {
        ZTFreeMem(&v);
        throw;
    }
    // With no entries there is nothing to carry over, and memcpy must not be given array pointers
    // that are still null.
    if (nEntries) {
        std::memcpy(v, values, nEntries * sizeof(ZTObject*));
        std::memcpy(k, *keys, nEntries * keySize);
    }
    ZTFreeMem(&values);
    ZTFreeMem(keys);
    values = static_cast<ZTObject**>(v);
    *keys = k;
    capacity = static_cast<uint32_t>(grown);
}

// Shifts the entries from p upward by one in both arrays and counts the new one. Room must have
// been made with grow beforehand. Slot p still holds its old bits, so the caller has to store both
// a value and a key there before anything reads or releases the entry. With 5 entries and p at 2,
// three entries move.
void ZBGenericDictionary::openSlot(unsigned p, void* keys, unsigned long keySize) {
    unsigned tail = nEntries - p;
    std::memmove(values + p + 1, values + p, tail * sizeof(ZTObject*));
    char* k = static_cast<char*>(keys);
    std::memmove(k + (p + 1) * keySize, k + p * keySize, tail * keySize);
    ++nEntries;
}

// Removes entry i from both arrays without releasing the value or dropping the key; the caller
// must have dealt with both.
void ZBGenericDictionary::closeSlot(unsigned i, void* keys, unsigned long keySize) {
    // Lowered first, so that the tail counts the entries after i: with 5 entries and i at 1 the
    // count becomes 4 and three entries move down.
    --nEntries;
    unsigned tail = nEntries - i;
    std::memmove(values + i, values + i + 1, tail * sizeof(ZTObject*));
    char* k = static_cast<char*>(keys);
    std::memmove(k + i * keySize, k + (i + 1) * keySize, tail * keySize);
}

// Retains after the checks, so a rejected call leaves the reference count alone. Since the retain
// precedes the release of the old value, storing the same object again is harmless.
void ZBGenericDictionary::setObjectAtIndex(ZTObject const* obj, unsigned i) {
    if (!obj || i >= nEntries) return;
    obj->retain();
    setObjectAtIndexNoRetain(obj, i);
}

// Takes over the caller's reference. If obj is null or i is past the end, nothing is stored and
// the reference stays with the caller.
void ZBGenericDictionary::setObjectAtIndexNoRetain(ZTObject const* obj, unsigned i) {
    if (!obj || i >= nEntries) return;
    ZTObject* old = values[i];
    values[i] = const_cast<ZTObject*>(obj);
    // Released last, when the slot already holds the new object, so code run by the release does
    // not find the old pointer in the dictionary.
    old->release();
}

// Looks for the very same object and scans from the end, so if it is stored under several keys the
// highest index is returned.
int ZBGenericDictionary::indexForObject(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nEntries; i > 0; --i)
        if (values[i - 1] == obj) return int(i - 1);
    return -1;
}

// Uses the stored value's own idea of equality, so an equal copy matches as well. The highest
// matching index is returned.
int ZBGenericDictionary::indexForObjectEqualTo(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nEntries; i > 0; --i)
        if (values[i - 1]->isEqualTo(obj)) return int(i - 1);
    return -1;
}

// The common check behind the typed getters: index in range and class identity equal, compared by
// pointer. Both failures give null, which is what makes the static casts in the callers valid.
ZTObject* ZBGenericDictionary::valueOfClass(unsigned i, ZTString const* classID) const {
    return i < nEntries && values[i]->classID() == classID ? values[i] : nullptr;
}

ZTString* ZBGenericDictionary::stringAtIndex(unsigned i) const {
    return static_cast<ZTString*>(valueOfClass(i, ZTString::ID));
}
char const* ZBGenericDictionary::cStringAtIndex(unsigned i) const {
    ZTString* s = stringAtIndex(i);
    return s ? s->getText() : nullptr;
}
ZTArray* ZBGenericDictionary::arrayAtIndex(unsigned i) const {
    return static_cast<ZTArray*>(valueOfClass(i, ZTArray::ID));
}
ZTSDictionary* ZBGenericDictionary::sDictionaryAtIndex(unsigned i) const {
    return static_cast<ZTSDictionary*>(valueOfClass(i, ZTSDictionary::ID));
}
ZTCDictionary* ZBGenericDictionary::cDictionaryAtIndex(unsigned i) const {
    return static_cast<ZTCDictionary*>(valueOfClass(i, ZTCDictionary::ID));
}
ZTNumber* ZBGenericDictionary::numberAtIndex(unsigned i) const {
    return static_cast<ZTNumber*>(valueOfClass(i, ZTNumber::ID));
}
ZTData* ZBGenericDictionary::dataAtIndex(unsigned i) const {
    return static_cast<ZTData*>(valueOfClass(i, ZTData::ID));
}
ZTDate* ZBGenericDictionary::dateAtIndex(unsigned i) const {
    return static_cast<ZTDate*>(valueOfClass(i, ZTDate::ID));
}
// Unlike the getters above, this does not test the class but asks the value itself for an integer.
// A missing entry gives 0.
int ZBGenericDictionary::intValueAtIndex(unsigned i) const {
    return i < nEntries ? values[i]->intValue() : 0;
}

// Compares a NUL-terminated key with counted text in the dictionary's order.
static int compareCounted(char const* key, char const* text, unsigned long len, bool ignoreCase) {
    if (!ignoreCase) return ZTCompareStringAndText(key, text, len);
    // The comparison without case takes two terminated strings, so the counted text is copied with
    // a NUL added. The extra byte in the size is for that NUL.
    ZBTempBuffer copy(len + 1);
    char* t = static_cast<char*>(copy.buffer);
    std::memcpy(t, text, len);
    t[len] = 0;
    // Text with a NUL inside would be cut short: the 4 bytes "ab\0c" would match the key "ab".
    // Such text is compared by its full length instead, with case respected.
    if (std::strlen(t) != len) return ZTCompareStringAndText(key, text, len);
    return ZTCompareStringsNoCase(key, t);
}

// The order of the stored text keys. compareCounted has to agree with it, or a bisection by
// counted text would turn the wrong way.
static int compareText(char const* a, char const* b, bool ignoreCase) {
    return ignoreCase ? ZTCompareStringsNoCase(a, b) : std::strcmp(a, b);
}

// Turns a looked-up object into its type, or into null when it is missing or of another class.
// Most typed getters by key below rest on it.
template <class T>
static T* ofType(ZTObject* o) {
    return o && o->classID() == T::ID.get() ? static_cast<T*>(o) : nullptr;
}

// --- key kinds ---

int ZBTextKeys::compare(char const* a, char const* b) const {
    return compareText(a, b, ignoreCase);
}

bool ZBStringKeys::same(Stored a, Stored b, ZBStringKeys const& other) const {
    // Shared key objects are recognized by address without reading their text. Case is ignored
    // only if both dictionaries ignore it, since otherwise one of them treats the two spellings as
    // different keys.
    return a == b || compareText(a->getText(), b->getText(), ignoreCase && other.ignoreCase) == 0;
}
char const* ZBStringKeys::textOf(ZTString const* key) {
    return key->getText();
}
// Shares the caller's string object by retaining it, and drop gives that reference back.
ZBStringKeys::Stored ZBStringKeys::keep(Arg key) {
    key->retain();
    return const_cast<ZTString*>(key);
}
ZBStringKeys::Stored ZBStringKeys::keepText(char const* text) {
    return const_cast<ZTString*>(ZTString::newString(text));
}
void ZBStringKeys::drop(Stored& key) {
    key->release();
}
void ZBStringKeys::write(ZBMutableData& out, Stored key) {
    key->dumpAsText(out);
}
// Returns a reference that the receiver owns, because allKeys adds the result without retaining it
// again.
ZTObject const* ZBStringKeys::newKeyObject(Stored key) {
    key->retain();
    return key;
}

bool ZBCStringKeys::same(Stored a, Stored b, ZBCStringKeys const&) {
    return std::strcmp(a, b) == 0;
}
ZBCStringKeys::Stored ZBCStringKeys::keepText(char const* text) {
    return ZTCopyCString(text);
}
void ZBCStringKeys::drop(Stored& key) {
    ZTFreeMem(&key);
}
void ZBCStringKeys::write(ZBMutableData& out, Stored key) {
    out.appendDumpedCString(key);
}
// The stored key is bare text, so a new string object is made for the receiver, under the same
// ownership rule as for string keys.
ZTObject const* ZBCStringKeys::newKeyObject(Stored key) {
    return ZTString::newString(key);
}

void ZBIntKeys::write(ZBMutableData& out, Stored key) {
    out.appendNumber(key);
}

// --- text keys ---

template <class Keys>
int ZBTextKeyedDictionary<Keys>::findKeyWithLength(char const* text, unsigned long len) const {
    // -1 is also ~0, which means not found with the insertion position at the front. The text need
    // not be terminated.
    if (!this->nEntries) return -1;
    return bisect(this->nEntries, [&](uint32_t m) {
        return compareCounted(Keys::textOf(this->keys[m]), text, len, this->keyKind.ignoreCase);
    });
}

template <class Keys>
ZTObject* ZBTextKeyedDictionary<Keys>::objectForKeyWithLength(char const* text, unsigned long len) const {
    int i = findKeyWithLength(text, len);
    return i >= 0 ? this->values[i] : nullptr;
}

// Finds an exact match or else the first key that begins with prefix. With the keys alpha, beta
// and beta2, the prefix "bet" is not found and gives ~1, and entry 1, beta, begins with it, so 1
// is returned.
template <class Keys>
int ZBTextKeyedDictionary<Keys>::indexForKeyStartingWith(char const* prefix) const {
    int i = this->findKey(prefix);
    if (i >= 0) return i;
    // The complement of a failed search is the insertion position. In sorted order, the keys that
    // begin with the prefix start right there, so checking one entry is enough.
    unsigned p = unsigned(~i);
    if (p < this->nEntries && std::strncmp(Keys::textOf(this->keys[p]), prefix, std::strlen(prefix)) == 0)
        return int(p);
    // Still negative, and its complement is still the insertion position.
    return i;
}

// Re-sorts in place; keys that the new mode makes equal keep the first (lowest) one.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setCaseSensitivity(bool ignore) {
    if (ignore == this->keyKind.ignoreCase) return;
    // Switched before sorting because the comparisons in the loop read this flag.
    this->keyKind.ignoreCase = ignore;
    auto* k = this->keys;
    auto* v = this->values;
    // An insertion sort: the entries below i are already in the new order and free of duplicates.
    // nEntries is read anew on each pass because removals lower it.
    for (uint32_t i = 1; i < this->nEntries;) {
        auto key = k[i];
        ZTObject* value = v[i];
        uint32_t j = i;
        while (j > 0 && this->keyKind.order(k[j - 1], Keys::textOf(key)) > 0) --j;
        // Takes A, B, a when case starts to be ignored: "a" moves down past B, meets the equal A
        // and is removed.
        if (j > 0 && this->keyKind.order(k[j - 1], Keys::textOf(key)) == 0) {
            this->removeObjectAtIndex(i);
            // The removal has moved the next entry into position i, so i must not advance.
            continue;
        }
        if (j < i) {
            std::memmove(k + j + 1, k + j, (i - j) * sizeof(*k));
            std::memmove(v + j + 1, v + j, (i - j) * sizeof(ZTObject*));
            k[j] = key;
            v[j] = value;
        }
        ++i;
    }
}

// Returns a new array whose reference belongs to the caller, with the keys in dictionary order.
// Later changes to the dictionary do not show in it.
template <class Keys>
ZTArray* ZBTextKeyedDictionary<Keys>::allKeys() const {
    ZTArray* a = new ZTArray(this->nEntries);
    for (uint32_t i = 0; i < this->nEntries; ++i) a->addObjectNoRetain(Keys::newKeyObject(this->keys[i]));
    return a;
}

// For classes without a getter of their own. Pass the identity object of the class, since the
// comparison is by pointer and not by name.
template <class Keys>
ZTObject* ZBTextKeyedDictionary<Keys>::objectOfClassForKey(ZTString const* classID, char const* key) const {
    ZTObject* o = this->objectForKey(key);
    return o && o->classID() == classID ? o : nullptr;
}
template <class Keys>
ZTObject* ZBTextKeyedDictionary<Keys>::objectOfClassForKey(ZTString const* classID,
                                                           ZTString const* key) const {
    return objectOfClassForKey(classID, key->getText());
}
template <class Keys>
ZTString* ZBTextKeyedDictionary<Keys>::stringForCKey(char const* key) const {
    return ofType<ZTString>(this->objectForKey(key));
}
template <class Keys>
char const* ZBTextKeyedDictionary<Keys>::cStringForCKey(char const* key) const {
    ZTString* s = stringForCKey(key);
    return s ? s->getText() : nullptr;
}
template <class Keys>
ZTNumber* ZBTextKeyedDictionary<Keys>::numberForCKey(char const* key) const {
    return ofType<ZTNumber>(this->objectForKey(key));
}
// A missing key, a value of another class and a stored zero all give 0. Use numberForCKey where
// the difference matters.
template <class Keys>
long long ZBTextKeyedDictionary<Keys>::numberValueForCKey(char const* key) const {
    ZTNumber* n = numberForCKey(key);
    return n ? n->signed64Value() : 0;
}
// Gives 0 both for a missing date and for a date whose timestamp is 0.
template <class Keys>
unsigned ZBTextKeyedDictionary<Keys>::timeStampForCKey(char const* key) const {
    ZTDate* d = dateForCKey(key);
    return d ? d->timeStamp : 0;
}
template <class Keys>
ZTData* ZBTextKeyedDictionary<Keys>::dataForCKey(char const* key) const {
    return ofType<ZTData>(this->objectForKey(key));
}
template <class Keys>
ZTDate* ZBTextKeyedDictionary<Keys>::dateForCKey(char const* key) const {
    return ofType<ZTDate>(this->objectForKey(key));
}
template <class Keys>
ZTSDictionary* ZBTextKeyedDictionary<Keys>::sDictionaryForCKey(char const* key) const {
    return ofType<ZTSDictionary>(this->objectForKey(key));
}
template <class Keys>
ZTCDictionary* ZBTextKeyedDictionary<Keys>::cDictionaryForCKey(char const* key) const {
    return ofType<ZTCDictionary>(this->objectForKey(key));
}
template <class Keys>
ZTArray* ZBTextKeyedDictionary<Keys>::arrayForCKey(char const* key) const {
    return ofType<ZTArray>(this->objectForKey(key));
}
template <class Keys>
ZTInetPair* ZBTextKeyedDictionary<Keys>::inetPairForCKey(char const* key) const {
    return ofType<ZTInetPair>(this->objectForKey(key));
}

// The key is given as a function, so a permanent copy of it is made just when storeNoRetain calls
// for one. The caller's reference to obj is passed on.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setObjectForCKeyNoRetain(ZTObject const* obj, char const* key) {
    this->storeNoRetain(obj, key, [&] { return Keys::keepText(key); });
}
// Adds a reference for the dictionary, and the caller keeps its own. A null obj is passed on
// without a retain.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setObjectForCKey(ZTObject const* obj, char const* key) {
    if (obj) obj->retain();
    setObjectForCKeyNoRetain(obj, key);
}
// A string key is shared where the kind keeps string objects, copied where it keeps text.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::storeForStringNoRetain(ZTObject const* obj, ZTString const* key) {
    // Decided at compile time, so the branch that does not fit the kind's argument type is not
    // instantiated.
    if constexpr (std::is_same_v<typename Keys::Arg, ZTString const*>)
        this->setObjectForKeyNoRetain(obj, key);
    else
        setObjectForCKeyNoRetain(obj, key->getText());
}
// Exists only for key kinds that do not take string objects as keys; for the others the requires
// clause removes it from the class.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setConstObjectForKey(ZTObject const* obj, ZTString const* key) requires(
    !std::is_same_v<typename Keys::Arg, ZTString const*>) {
    // Thrown before anything is stored, so the dictionary is unchanged. Constant objects are then
    // stored without a retain, and null passes the test.
    if (obj && !obj->isConstant()) throw Keys::notConstant;
    storeForStringNoRetain(obj, key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setCStringForCKey(char const* text, char const* key) {
    // The new string starts with one reference, which goes to the dictionary, so nothing is left
    // to release here. Null text is forwarded as a null object.
    setObjectForCKeyNoRetain(text ? new ZTString(text, ZTObject::modeRetained, doCopy) : nullptr, key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setCStringForCKeyDontCopy(char* text, char const* key) {
    setObjectForCKeyNoRetain(text ? ZTString::newStringDontCopy(text) : nullptr, key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setNumberForKey(long long value, ZTString const* key) {
    storeForStringNoRetain(ZTNumber::newNumber(value), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setNumberForCKey(long long value, char const* key) {
    setObjectForCKeyNoRetain(ZTNumber::newNumber(value), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setTextForKey(ZBData const& text, ZTString const* key) {
    storeForStringNoRetain(ZTString::newText(text), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setTextForCKey(ZBData const& text, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newText(text), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setTextForCKey(char const* text, unsigned long length, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newText(text, length), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setTimeStampForKey(unsigned seconds, ZTString const* key) {
    storeForStringNoRetain(new ZTDate(seconds), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setTimeStampForCKey(unsigned seconds, char const* key) {
    setObjectForCKeyNoRetain(new ZTDate(seconds), key);
}
// Stores the number as a string object, so read it back with stringForCKey. numberForCKey would
// return null because the class differs.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setNumericStringForKey(int value, ZTString const* key) {
    storeForStringNoRetain(ZTString::newNumericString(value), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setNumericStringForCKey(int value, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newNumericString(value), key);
}
// Keeps the pair as an object that inetPairForCKey can return. The String variants below store its
// text form instead, which that getter does not find.
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setInetPairForKey(ZBInetPair const& pair, ZTString const* key) {
    storeForStringNoRetain(new ZTInetPair(pair), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setInetPairStringForKey(ZBInetPair const& pair, ZTString const* key) {
    storeForStringNoRetain(pairText(pair), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setInetPairStringForCKey(ZBInetPair const& pair, char const* key) {
    setObjectForCKeyNoRetain(pairText(pair), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setInetAddressStringForKey(ZBInetAddr const& address, ZTString const* key) {
    storeForStringNoRetain(addressText(address), key);
}
template <class Keys>
void ZBTextKeyedDictionary<Keys>::setInetAddressStringForCKey(ZBInetAddr const& address, char const* key) {
    setObjectForCKeyNoRetain(addressText(address), key);
}

// The member templates are defined in source files and not in the class header, so these
// instantiations provide the code that other files link to. They must follow the definitions
// above, and a new key kind needs its own line here.
template class ZBKeyedDictionary<ZBStringKeys>;
template class ZBKeyedDictionary<ZBCStringKeys>;
template class ZBKeyedDictionary<ZBIntKeys>;
template class ZBTextKeyedDictionary<ZBStringKeys>;
template class ZBTextKeyedDictionary<ZBCStringKeys>;

// Reaches the ZTSDictionary values of this dictionary, one level down, and skips other classes. A
// change that makes keys equal can remove entries from those dictionaries.
void ZBGenericDictionary::setSubdirectoryCaseSensitivity(bool ignore) {
    for (uint32_t i = 0; i < nEntries; ++i)
        if (ZTSDictionary* d = sDictionaryAtIndex(i)) d->setCaseSensitivity(ignore);
}

// Falls back to the text itself when there is no table, no such key or a value that is not a
// string, so the result is null only for null text. The result may point into the table, so use it
// while the table is unchanged.
char const* ZTTranslateString(ZBSDictionary const* table, char const* text) {
    if (!table || !text) return text;
    char const* t = table->cStringForCKey(text);
    return t ? t : text;
}

// --- integer keys ---

ZTString* ZBIntDictionary::stringForKey(int key) const {
    return ofType<ZTString>(objectForKey(key));
}
char const* ZBIntDictionary::cStringForKey(int key) const {
    ZTString* s = stringForKey(key);
    return s ? s->getText() : nullptr;
}
ZTArray* ZBIntDictionary::arrayForKey(int key) const {
    return ofType<ZTArray>(objectForKey(key));
}
ZTCDictionary* ZBIntDictionary::cDictionaryForKey(int key) const {
    return ofType<ZTCDictionary>(objectForKey(key));
}
ZTSDictionary* ZBIntDictionary::sDictionaryForKey(int key) const {
    return ofType<ZTSDictionary>(objectForKey(key));
}
ZTIntDictionary* ZBIntDictionary::intDictionaryForKey(int key) const {
    return ofType<ZTIntDictionary>(objectForKey(key));
}
// Null text is forwarded as a null object and not turned into an empty string.
void ZBIntDictionary::setCStringForKey(char const* text, int key) {
    setObjectForKeyNoRetain(text ? ZTString::newString(text) : nullptr, key);
}
void ZBIntDictionary::setCStringForKey(char const* text, unsigned long length, int key) {
    setObjectForKeyNoRetain(text ? ZTString::newText(text, length) : nullptr, key);
}
void ZBIntDictionary::setIntDictionary(ZBIntDictionary const& other) {
    setDictionary(&other);
}
// Integer keys own nothing, so lowering the count is enough to discard them. Both arrays stay
// allocated for new entries.
void ZBIntDictionary::removeAll() {
    releaseValuesBackward();
}
// Empties the dictionary in the same way but hands each value to delayedRelease, for callers that
// may still be using an object they got from here.
void ZBIntDictionary::removeAllDelayed() {
    while (nEntries) ZTObject::delayedRelease(values[--nEntries]);
}

// --- object forms ---

bool ZTSDictionary::isOfBasicOnly() const {
    // Stops at the first value that is not basic. Nested containers answer for their own contents,
    // and an empty dictionary counts as basic.
    for (uint32_t i = 0; i < nEntries; ++i)
        if (!values[i]->isOfBasicOnly()) return false;
    return true;
}

// Searches by identity, not equality, and a dictionary contains itself by this definition. Nested
// containers continue the search through their own version of the method, while keys are not
// examined.
bool ZTSDictionary::containsRecursively(ZTObject const* obj) const {
    if (obj == this) return true;
    if (!obj) return false;
    for (uint32_t i = 0; i < nEntries; ++i)
        if (values[i]->containsRecursively(obj)) return true;
    return false;
}
