#include "ZBDictionary.h"
#include "ZBDictionarySearch.h"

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
static ZTString const* const loadTimeDictionaryIDs[] = {ZTSDictionary::ID.get(), ZTCDictionary::ID.get(),
                                                        ZTIntDictionary::ID.get(),
                                                        ZTInetAddrDictionary::ID.get()};

namespace {
// Address and port as text: the port only when it is set.
ZTString const* pairText(ZBInetPair const& pair) {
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
    releaseValuesBackward();
    ZTFreeMem(&values);
}

void ZBGenericDictionary::releaseValuesBackward() {
    while (nEntries) values[--nEntries]->release();
}

void ZBGenericDictionary::grow(unsigned long long need, bool quarterGrowth, void** keys,
                               unsigned long keySize) {
    unsigned long long grown =
        quarterGrowth && capacity >= 68 ? capacity + capacity / 4ull : capacity + 16ull;
    if (grown < need) grown = need;
    ZTCheckBlockSize(grown * sizeof(ZTObject*));
    ZTCheckBlockSize(grown * keySize);
    // Both arrays are reallocated before either is adopted, so a failure leaves the dictionary as it was.
    void* v = ZTAlloc(static_cast<unsigned long>(grown * sizeof(ZTObject*)));
    void* k = nullptr;
    try {
        k = ZTAlloc(static_cast<unsigned long>(grown * keySize));
    } catch (...) {
        ZTFreeMem(&v);
        throw;
    }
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

void ZBGenericDictionary::openSlot(unsigned p, void* keys, unsigned long keySize) {
    unsigned tail = nEntries - p;
    std::memmove(values + p + 1, values + p, tail * sizeof(ZTObject*));
    char* k = static_cast<char*>(keys);
    std::memmove(k + (p + 1) * keySize, k + p * keySize, tail * keySize);
    ++nEntries;
}

void ZBGenericDictionary::closeSlot(unsigned i, void* keys, unsigned long keySize) {
    --nEntries;
    unsigned tail = nEntries - i;
    std::memmove(values + i, values + i + 1, tail * sizeof(ZTObject*));
    char* k = static_cast<char*>(keys);
    std::memmove(k + i * keySize, k + (i + 1) * keySize, tail * keySize);
}

void ZBGenericDictionary::setObjectAtIndex(ZTObject const* obj, unsigned i) {
    if (!obj || i >= nEntries) return;
    obj->retain();
    setObjectAtIndexNoRetain(obj, i);
}

void ZBGenericDictionary::setObjectAtIndexNoRetain(ZTObject const* obj, unsigned i) {
    if (!obj || i >= nEntries) return;
    ZTObject* old = values[i];
    values[i] = const_cast<ZTObject*>(obj);
    old->release();
}

int ZBGenericDictionary::indexForObject(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nEntries; i > 0; --i)
        if (values[i - 1] == obj) return int(i - 1);
    return -1;
}

int ZBGenericDictionary::indexForObjectEqualTo(ZTObject const* obj) const {
    if (!obj) return -1;
    for (uint32_t i = nEntries; i > 0; --i)
        if (values[i - 1]->isEqualTo(obj)) return int(i - 1);
    return -1;
}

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
int ZBGenericDictionary::intValueAtIndex(unsigned i) const {
    return i < nEntries ? values[i]->intValue() : 0;
}

// Compares a NUL-terminated key with counted text in the dictionary's order.
static int compareCounted(char const* key, char const* text, unsigned long len, bool ignoreCase) {
    if (!ignoreCase) return ZTCompareStringAndText(key, text, len);
    ZBTempBuffer copy(len + 1);
    char* t = static_cast<char*>(copy.buffer);
    std::memcpy(t, text, len);
    t[len] = 0;
    if (std::strlen(t) != len) return ZTCompareStringAndText(key, text, len);
    return ZTCompareStringsNoCase(key, t);
}

// --- string-keyed dictionary ---

int ZBSDictionary::compare(char const* a, char const* b) const {
    return ignoreCase ? ZTCompareStringsNoCase(a, b) : std::strcmp(a, b);
}

ZBSDictionary::ZBSDictionary(ZBSDictionary const& other) : ignoreCase(other.ignoreCase) {
    if (other.nEntries) grow(other.nEntries, true, reinterpret_cast<void**>(&keys), sizeof(ZTString*));
    for (uint32_t i = 0; i < other.nEntries; ++i) {
        other.keys[i]->retain();
        other.values[i]->retain();
        keys[i] = other.keys[i];
        values[i] = other.values[i];
    }
    nEntries = other.nEntries;
}

ZBSDictionary::~ZBSDictionary() {
    for (uint32_t i = nEntries; i > 0; --i) keys[i - 1]->release();
    ZTFreeMem(&keys);
}

void ZBSDictionary::dumpKey(ZBMutableData& out, unsigned index) const {
    if (index < nEntries) keys[index]->dumpAsText(out);
}

int ZBSDictionary::findKey(char const* text) const {
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return compare(keys[m]->getText(), text); });
}

int ZBSDictionary::findKeyWithLength(char const* text, unsigned long len) const {
    if (!nEntries) return -1;
    return bisect(nEntries,
                  [&](uint32_t m) { return compareCounted(keys[m]->getText(), text, len, ignoreCase); });
}

ZTObject* ZBSDictionary::objectForKey(char const* text) const {
    int i = findKey(text);
    return i >= 0 ? values[i] : nullptr;
}

ZTObject* ZBSDictionary::objectForKeyWithLength(char const* text, unsigned long len) const {
    int i = findKeyWithLength(text, len);
    return i >= 0 ? values[i] : nullptr;
}

ZTObject* ZBSDictionary::objectOfClassForKey(ZTString const* classID, ZTString const* key) const {
    ZTObject* o = objectForKey(key->getText());
    return o && o->classID() == classID ? o : nullptr;
}

static ZTObject* ofClass(ZTObject* o, ZTString const* classID) {
    return o && o->classID() == classID ? o : nullptr;
}

char const* ZBSDictionary::cStringForCKey(char const* key) const {
    auto* s = static_cast<ZTString*>(ofClass(objectForKey(key), ZTString::ID));
    return s ? s->getText() : nullptr;
}
ZTNumber* ZBSDictionary::numberForCKey(char const* key) const {
    return static_cast<ZTNumber*>(ofClass(objectForKey(key), ZTNumber::ID));
}
long long ZBSDictionary::numberValueForCKey(char const* key) const {
    ZTNumber* n = numberForCKey(key);
    return n ? n->signed64Value() : 0;
}
unsigned ZBSDictionary::timeStampForCKey(char const* key) const {
    ZTDate* d = dateForCKey(key);
    return d ? d->timeStamp : 0;
}
ZTData* ZBSDictionary::dataForCKey(char const* key) const {
    return static_cast<ZTData*>(ofClass(objectForKey(key), ZTData::ID));
}
ZTDate* ZBSDictionary::dateForCKey(char const* key) const {
    return static_cast<ZTDate*>(ofClass(objectForKey(key), ZTDate::ID));
}
ZTSDictionary* ZBSDictionary::sDictionaryForCKey(char const* key) const {
    return static_cast<ZTSDictionary*>(ofClass(objectForKey(key), ZTSDictionary::ID));
}
ZTCDictionary* ZBSDictionary::cDictionaryForCKey(char const* key) const {
    return static_cast<ZTCDictionary*>(ofClass(objectForKey(key), ZTCDictionary::ID));
}
ZTArray* ZBSDictionary::arrayForCKey(char const* key) const {
    return static_cast<ZTArray*>(ofClass(objectForKey(key), ZTArray::ID));
}

void ZBSDictionary::setObjectForKeyNoRetain(ZTObject const* obj, ZTString const* key) {
    int i = findKey(key->getText());
    if (!obj) {
        if (i >= 0) removeObjectAtIndex(unsigned(i));
        return;
    }
    if (i >= 0) {
        ZTObject* old = values[i];
        values[i] = const_cast<ZTObject*>(obj);
        old->release();
        return;
    }
    unsigned p = unsigned(~i);
    if (nEntries >= capacity) grow(nEntries + 1ull, true, reinterpret_cast<void**>(&keys), sizeof(ZTString*));
    openSlot(p, keys, sizeof(ZTString*));
    key->retain();
    keys[p] = const_cast<ZTString*>(key);
    values[p] = const_cast<ZTObject*>(obj);
}

void ZBSDictionary::setObjectForCKeyNoRetain(ZTObject const* obj, char const* key) {
    ZTString const* k = ZTString::newString(key);
    setObjectForKeyNoRetain(obj, k);
    k->release();
}

void ZBSDictionary::setNumberForKey(long long v, ZTString const* key) {
    setObjectForKeyNoRetain(ZTNumber::newNumber(v), key);
}
void ZBSDictionary::setNumberForCKey(long long v, char const* key) {
    setObjectForCKeyNoRetain(ZTNumber::newNumber(v), key);
}
void ZBSDictionary::setTextForKey(ZBData const& t, ZTString const* key) {
    setObjectForKeyNoRetain(ZTString::newText(t), key);
}
void ZBSDictionary::setTextForCKey(ZBData const& t, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newText(t), key);
}
void ZBSDictionary::setTimeStampForKey(unsigned s, ZTString const* key) {
    setObjectForKeyNoRetain(new ZTDate(s), key);
}
void ZBSDictionary::setTimeStampForCKey(unsigned s, char const* key) {
    setObjectForCKeyNoRetain(new ZTDate(s), key);
}
void ZBSDictionary::setNumericStringForKey(int v, ZTString const* key) {
    setObjectForKeyNoRetain(ZTString::newNumericString(v), key);
}

void ZBSDictionary::setConstObjectForKey(ZTObject const* obj, ZTString const* key) {
    if (obj && !obj->isConstant()) throw "ZBSDictionary::setConstObjectForKey: not a constant object";
    setObjectForKeyNoRetain(obj, key);
}

void ZBSDictionary::setDictionary(ZBSDictionary const* other) {
    if (!other) return;
    for (uint32_t i = 0; i < other->nEntries; ++i) {
        other->values[i]->retain();
        setObjectForKeyNoRetain(other->values[i], other->keys[i]);
    }
}

void ZBSDictionary::removeObjectAtIndex(unsigned i) {
    if (ZTObject* o = passObjectAtIndex(i)) o->release();
}

ZTObject* ZBSDictionary::passObjectAtIndex(unsigned i) {
    if (i >= nEntries) return nullptr;
    ZTString* k = keys[i];
    ZTObject* v = values[i];
    closeSlot(i, keys, sizeof(ZTString*));
    k->release();
    return v;
}

void ZBSDictionary::removeAll() {
    for (uint32_t i = nEntries; i > 0; --i) keys[i - 1]->release();
    releaseValuesBackward();
    ZTFreeMem(&keys);
    ZTFreeMem(&values);
    capacity = 0;
}

void ZBSDictionary::setCapacity(unsigned n) {
    if (n > capacity) grow(n, true, reinterpret_cast<void**>(&keys), sizeof(ZTString*));
}

void ZBSDictionary::setCaseSensitivity(bool ignore) {
    if (ignore == ignoreCase) return;
    ignoreCase = ignore;
    for (uint32_t i = 1; i < nEntries;) {
        ZTString* k = keys[i];
        ZTObject* v = values[i];
        uint32_t j = i;
        while (j > 0 && compare(k->getText(), keys[j - 1]->getText()) < 0) --j;
        if (j > 0 && compare(k->getText(), keys[j - 1]->getText()) == 0) {
            removeObjectAtIndex(i);
            continue;
        }
        if (j < i) {
            std::memmove(keys + j + 1, keys + j, (i - j) * sizeof(ZTString*));
            std::memmove(values + j + 1, values + j, (i - j) * sizeof(ZTObject*));
            keys[j] = k;
            values[j] = v;
        }
        ++i;
    }
}

int ZBSDictionary::indexForKeyStartingWith(char const* prefix) const {
    int i = findKey(prefix);
    if (i >= 0) return i;
    unsigned p = unsigned(~i);
    if (p < nEntries && std::strncmp(keys[p]->getText(), prefix, std::strlen(prefix)) == 0) return int(p);
    return i;
}

bool ZBSDictionary::isEqualToDictionary(ZBSDictionary const& other) const {
    if (nEntries != other.nEntries) return false;
    bool noCase = ignoreCase && other.ignoreCase;
    for (uint32_t i = 0; i < nEntries; ++i) {
        char const* a = keys[i]->getText();
        char const* b = other.keys[i]->getText();
        bool same =
            keys[i] == other.keys[i] || (noCase ? ZTCompareStringsNoCase(a, b) == 0 : std::strcmp(a, b) == 0);
        if (!same || !values[i]->isEqualTo(other.values[i])) return false;
    }
    return true;
}

ZTArray* ZBSDictionary::allKeys() const {
    ZTArray* a = new ZTArray(nEntries);
    for (uint32_t i = 0; i < nEntries; ++i) a->addObject(keys[i]);
    return a;
}

void ZBGenericDictionary::setSubdirectoryCaseSensitivity(bool ignore) {
    for (uint32_t i = 0; i < nEntries; ++i)
        if (ZTSDictionary* d = sDictionaryAtIndex(i)) d->setCaseSensitivity(ignore);
}

char const* ZTTranslateString(ZBSDictionary const* table, char const* text) {
    if (!table || !text) return text;
    char const* t = table->cStringForCKey(text);
    return t ? t : text;
}

// --- C-string-keyed dictionary ---

int ZBCDictionary::compare(char const* a, char const* b) const {
    return ignoreCase ? ZTCompareStringsNoCase(a, b) : std::strcmp(a, b);
}

ZBCDictionary::ZBCDictionary(ZBCDictionary const& other) : ignoreCase(other.ignoreCase) {
    if (other.nEntries) grow(other.nEntries, false, reinterpret_cast<void**>(&keys), sizeof(char*));
    for (uint32_t i = 0; i < other.nEntries; ++i) {
        keys[i] = ZTCopyCString(other.keys[i]);
        other.values[i]->retain();
        values[i] = other.values[i];
        nEntries = i + 1;
    }
}

ZBCDictionary::~ZBCDictionary() {
    for (uint32_t i = nEntries; i > 0; --i) ZTFreeMem(&keys[i - 1]);
    ZTFreeMem(&keys);
}

void ZBCDictionary::dumpKey(ZBMutableData& out, unsigned index) const {
    if (index < nEntries) out.appendDumpedCString(keys[index]);
}

int ZBCDictionary::findKey(char const* text) const {
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return compare(keys[m], text); });
}

int ZBCDictionary::findKeyWithLength(char const* text, unsigned long len) const {
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return compareCounted(keys[m], text, len, ignoreCase); });
}

ZTObject* ZBCDictionary::objectForKey(char const* key) const {
    int i = findKey(key);
    return i >= 0 ? values[i] : nullptr;
}

ZTString* ZBCDictionary::stringForCKey(char const* key) const {
    return static_cast<ZTString*>(ofClass(objectForKey(key), ZTString::ID));
}
char const* ZBCDictionary::cStringForCKey(char const* key) const {
    ZTString* s = stringForCKey(key);
    return s ? s->getText() : nullptr;
}
ZTNumber* ZBCDictionary::numberForCKey(char const* key) const {
    return static_cast<ZTNumber*>(ofClass(objectForKey(key), ZTNumber::ID));
}

void ZBCDictionary::setObjectForCKey(ZTObject const* obj, char const* key) {
    if (obj) obj->retain();
    setObjectForCKeyNoRetain(obj, key);
}

void ZBCDictionary::setObjectForCKeyNoRetain(ZTObject const* obj, char const* key) {
    int i = findKey(key);
    if (!obj) {
        if (i >= 0) removeObjectAtIndex(unsigned(i));
        return;
    }
    if (i >= 0) {
        ZTObject* old = values[i];
        values[i] = const_cast<ZTObject*>(obj);
        old->release();
        return;
    }
    unsigned p = unsigned(~i);
    char* copy = ZTCopyCString(key);
    if (nEntries >= capacity) {
        try {
            grow(nEntries + 1ull, false, reinterpret_cast<void**>(&keys), sizeof(char*));
        } catch (...) {
            ZTFreeMem(&copy);
            throw;
        }
    }
    openSlot(p, keys, sizeof(char*));
    keys[p] = copy;
    values[p] = const_cast<ZTObject*>(obj);
}

void ZBCDictionary::setConstObjectForKey(ZTObject const* obj, ZTString const* key) {
    if (obj && !obj->isConstant()) throw "ZBCDictionary::setConstObjectForKey: not a constant object";
    setObjectForCKeyNoRetain(obj, key->getText());
}

void ZBCDictionary::setCStringForCKey(char const* text, char const* key) {
    setObjectForCKeyNoRetain(text ? new ZTString(text, ZTObject::modeRetained, doCopy) : nullptr, key);
}

void ZBCDictionary::setNumberForCKey(long long v, char const* key) {
    setObjectForCKeyNoRetain(ZTNumber::newNumber(v), key);
}

void ZBCDictionary::removeObjectAtIndex(unsigned i) {
    if (ZTObject* o = passObjectAtIndex(i)) o->release();
}

ZTObject* ZBCDictionary::passObjectAtIndex(unsigned i) {
    if (i >= nEntries) return nullptr;
    char* k = keys[i];
    ZTObject* v = values[i];
    closeSlot(i, keys, sizeof(char*));
    ZTFreeMem(&k);
    return v;
}

void ZBCDictionary::removeAll() {
    for (uint32_t i = nEntries; i > 0; --i) ZTFreeMem(&keys[i - 1]);
    releaseValuesBackward();
    ZTFreeMem(&keys);
    ZTFreeMem(&values);
    capacity = 0;
}

void ZBCDictionary::setCapacity(unsigned n) {
    if (n > capacity) grow(n, false, reinterpret_cast<void**>(&keys), sizeof(char*));
}

void ZBCDictionary::setCaseSensitivity(bool ignore) {
    if (ignore == ignoreCase) return;
    ignoreCase = ignore;
    for (uint32_t i = 1; i < nEntries;) {
        char* k = keys[i];
        ZTObject* v = values[i];
        uint32_t j = i;
        while (j > 0 && compare(k, keys[j - 1]) < 0) --j;
        if (j > 0 && compare(k, keys[j - 1]) == 0) {
            removeObjectAtIndex(i);
            continue;
        }
        if (j < i) {
            std::memmove(keys + j + 1, keys + j, (i - j) * sizeof(char*));
            std::memmove(values + j + 1, values + j, (i - j) * sizeof(ZTObject*));
            keys[j] = k;
            values[j] = v;
        }
        ++i;
    }
}

bool ZBCDictionary::isEqualToDictionary(ZBCDictionary const& other) const {
    if (nEntries != other.nEntries) return false;
    for (uint32_t i = 0; i < nEntries; ++i)
        if (std::strcmp(keys[i], other.keys[i]) != 0 || !values[i]->isEqualTo(other.values[i])) return false;
    return true;
}

ZTArray* ZBCDictionary::allKeys() const {
    ZTArray* a = new ZTArray(nEntries);
    for (uint32_t i = 0; i < nEntries; ++i) a->addObjectNoRetain(ZTString::newString(keys[i]));
    return a;
}

// --- integer-keyed dictionary ---

ZBIntDictionary::ZBIntDictionary(ZBIntDictionary const& other) {
    if (other.nEntries)
        grow(other.nEntries > 16 ? other.nEntries : 16, false, reinterpret_cast<void**>(&keys),
             sizeof(int32_t));
    for (uint32_t i = 0; i < other.nEntries; ++i) {
        keys[i] = other.keys[i];
        other.values[i]->retain();
        values[i] = other.values[i];
    }
    nEntries = other.nEntries;
}

ZBIntDictionary::~ZBIntDictionary() {
    ZTFreeMem(&keys);
}

void ZBIntDictionary::dumpKey(ZBMutableData& out, unsigned index) const {
    if (index < nEntries) out.appendNumber(keys[index]);
}

int ZBIntDictionary::findKey(int key) const {
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return keys[m] < key ? -1 : (keys[m] > key ? 1 : 0); });
}

ZTObject* ZBIntDictionary::objectForKey(int key) const {
    int i = findKey(key);
    return i >= 0 ? values[i] : nullptr;
}

ZTString* ZBIntDictionary::stringForKey(int key) const {
    return static_cast<ZTString*>(ofClass(objectForKey(key), ZTString::ID));
}
char const* ZBIntDictionary::cStringForKey(int key) const {
    ZTString* s = stringForKey(key);
    return s ? s->getText() : nullptr;
}
ZTArray* ZBIntDictionary::arrayForKey(int key) const {
    return static_cast<ZTArray*>(ofClass(objectForKey(key), ZTArray::ID));
}

void ZBIntDictionary::setObjectForKeyNoRetain(ZTObject const* obj, int key) {
    int i = findKey(key);
    if (!obj) {
        if (i >= 0) removeObjectAtIndex(unsigned(i));
        return;
    }
    if (i >= 0) {
        ZTObject* old = values[i];
        values[i] = const_cast<ZTObject*>(obj);
        old->release();
        return;
    }
    unsigned p = unsigned(~i);
    if (nEntries >= capacity) grow(nEntries + 1ull, false, reinterpret_cast<void**>(&keys), sizeof(int32_t));
    openSlot(p, keys, sizeof(int32_t));
    keys[p] = key;
    values[p] = const_cast<ZTObject*>(obj);
}

void ZBIntDictionary::setObjectForKey(ZTObject const* obj, int key) {
    if (obj) obj->retain();
    setObjectForKeyNoRetain(obj, key);
}

void ZBIntDictionary::setConstObjectForKey(ZTObject const* obj, int key) {
    if (obj && !obj->isConstant()) throw "ZBIntDictionary::setConstObjectForKey: not a constant object";
    setObjectForKeyNoRetain(obj, key);
}

void ZBIntDictionary::setCStringForKey(char const* text, int key) {
    setObjectForKeyNoRetain(text ? ZTString::newString(text) : nullptr, key);
}

void ZBIntDictionary::setDictionary(ZBIntDictionary const* other) {
    if (!other) return;
    for (uint32_t i = 0; i < other->nEntries; ++i) setObjectForKey(other->values[i], other->keys[i]);
}

void ZBIntDictionary::removeObjectAtIndex(unsigned i) {
    if (ZTObject* o = passObjectAtIndex(i)) o->release();
}

ZTObject* ZBIntDictionary::passObjectAtIndex(unsigned i) {
    if (i >= nEntries) return nullptr;
    ZTObject* v = values[i];
    closeSlot(i, keys, sizeof(int32_t));
    return v;
}

void ZBIntDictionary::removeAll() {
    releaseValuesBackward();
}

void ZBIntDictionary::removeAllDelayed() {
    while (nEntries) ZTObject::delayedRelease(values[--nEntries]);
}

void ZBIntDictionary::setCapacity(unsigned n) {
    if (n > capacity) grow(n, false, reinterpret_cast<void**>(&keys), sizeof(int32_t));
}

// --- object forms ---

ZTString const* ZTSDictionary::classID() const {
    return ID;
}

void ZTSDictionary::dumpAsText(ZBMutableData& out) const {
    out.appendSymbol('{');
    for (uint32_t i = 0; i < nEntries; ++i) {
        dumpKey(out, i);
        out.appendSymbol('=');
        values[i]->dumpAsText(out);
        out.appendSymbol(';');
    }
    out.appendSymbol('}');
}

bool ZTSDictionary::isEqualTo(ZTObject const* other) const {
    return other && other->classID() == ID.get() &&
           isEqualToDictionary(*static_cast<ZTSDictionary const*>(other));
}

bool ZTSDictionary::isOfBasicOnly() const {
    for (uint32_t i = 0; i < nEntries; ++i)
        if (!values[i]->isOfBasicOnly()) return false;
    return true;
}

bool ZTSDictionary::containsRecursively(ZTObject const* obj) const {
    if (obj == this) return true;
    if (!obj) return false;
    for (uint32_t i = 0; i < nEntries; ++i)
        if (values[i]->containsRecursively(obj)) return true;
    return false;
}

ZTObject* ZTSDictionary::copyComplexObject() const {
    ZTSDictionary* copy = new ZTSDictionary;
    if (ignoreCase) copy->setCaseSensitivity(true);
    for (uint32_t i = 0; i < nEntries; ++i)
        copy->setObjectForKeyNoRetain(values[i]->copyComplexObject(), keys[i]);
    return copy;
}

ZTString const* ZTCDictionary::classID() const {
    return ID;
}

bool ZTCDictionary::isEqualTo(ZTObject const* other) const {
    return other && other->classID() == ID.get() &&
           isEqualToDictionary(*static_cast<ZTCDictionary const*>(other));
}

ZTObject* ZTCDictionary::copyComplexObject() const {
    ZTCDictionary* copy = new ZTCDictionary;
    if (ignoreCase) copy->setCaseSensitivity(true);
    for (uint32_t i = 0; i < nEntries; ++i)
        copy->setObjectForCKeyNoRetain(values[i]->copyComplexObject(), keys[i]);
    return copy;
}

ZTString const* ZTIntDictionary::classID() const {
    return ID;
}

bool ZTIntDictionary::isEqualTo(ZTObject const* other) const {
    if (!other || other->classID() != ID.get()) return false;
    auto const* d = static_cast<ZTIntDictionary const*>(other);
    if (d->nEntries != nEntries) return false;
    for (uint32_t i = 0; i < nEntries; ++i)
        if (keys[i] != d->keys[i] || !values[i]->isEqualTo(d->values[i])) return false;
    return true;
}

ZTObject* ZTIntDictionary::copyComplexObject() const {
    ZTIntDictionary* copy = new ZTIntDictionary;
    for (uint32_t i = 0; i < nEntries; ++i)
        copy->setObjectForKeyNoRetain(values[i]->copyComplexObject(), keys[i]);
    return copy;
}

// --- later additions: typed access and stores ---

ZTInetPair* ZBSDictionary::inetPairForCKey(char const* key) const {
    return static_cast<ZTInetPair*>(ofClass(objectForKey(key), ZTInetPair::ID));
}
void ZBSDictionary::setInetPairForKey(ZBInetPair const& pair, ZTString const* key) {
    setObjectForKeyNoRetain(new ZTInetPair(pair), key);
}
void ZBSDictionary::setInetPairStringForKey(ZBInetPair const& pair, ZTString const* key) {
    setObjectForKeyNoRetain(pairText(pair), key);
}
void ZBSDictionary::setInetAddressStringForKey(ZBInetAddr const& address, ZTString const* key) {
    setObjectForKeyNoRetain(addressText(address), key);
}

ZTObject* ZBCDictionary::objectOfClassForKey(ZTString const* classID, char const* key) const {
    return ofClass(objectForKey(key), classID);
}
ZTArray* ZBCDictionary::arrayForCKey(char const* key) const {
    return static_cast<ZTArray*>(ofClass(objectForKey(key), ZTArray::ID));
}
ZTCDictionary* ZBCDictionary::cDictionaryForCKey(char const* key) const {
    return static_cast<ZTCDictionary*>(ofClass(objectForKey(key), ZTCDictionary::ID));
}
ZTData* ZBCDictionary::dataForCKey(char const* key) const {
    return static_cast<ZTData*>(ofClass(objectForKey(key), ZTData::ID));
}
ZTDate* ZBCDictionary::dateForCKey(char const* key) const {
    return static_cast<ZTDate*>(ofClass(objectForKey(key), ZTDate::ID));
}
unsigned ZBCDictionary::timeStampForCKey(char const* key) const {
    ZTDate* d = dateForCKey(key);
    return d ? d->timeStamp : 0;
}
void ZBCDictionary::setCStringForCKeyDontCopy(char* text, char const* key) {
    setObjectForCKeyNoRetain(text ? ZTString::newStringDontCopy(text) : nullptr, key);
}
void ZBCDictionary::setTimeStampForCKey(unsigned seconds, char const* key) {
    setObjectForCKeyNoRetain(new ZTDate(seconds), key);
}
void ZBCDictionary::setTextForCKey(char const* text, unsigned long length, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newText(text, length), key);
}
void ZBCDictionary::setTextForKey(ZBData const& text, ZTString const* key) {
    setObjectForCKeyNoRetain(ZTString::newText(text), key->getText());
}
void ZBCDictionary::setNumericStringForCKey(int value, char const* key) {
    setObjectForCKeyNoRetain(ZTString::newNumericString(value), key);
}
void ZBCDictionary::setInetPairStringForCKey(ZBInetPair const& pair, char const* key) {
    setObjectForCKeyNoRetain(pairText(pair), key);
}
void ZBCDictionary::setInetAddressStringForCKey(ZBInetAddr const& address, char const* key) {
    setObjectForCKeyNoRetain(addressText(address), key);
}
void ZBCDictionary::setDictionary(ZBCDictionary const* other) {
    if (!other) return;
    for (uint32_t i = 0; i < other->nEntries; ++i) setObjectForCKey(other->values[i], other->keys[i]);
}
int ZBCDictionary::indexForKeyStartingWith(char const* prefix) const {
    int i = findKey(prefix);
    if (i >= 0) return i;
    unsigned p = unsigned(~i);
    if (p < nEntries && std::strncmp(keys[p], prefix, std::strlen(prefix)) == 0) return int(p);
    return i;
}

ZTCDictionary* ZBIntDictionary::cDictionaryForKey(int key) const {
    return static_cast<ZTCDictionary*>(ofClass(objectForKey(key), ZTCDictionary::ID));
}
ZTSDictionary* ZBIntDictionary::sDictionaryForKey(int key) const {
    return static_cast<ZTSDictionary*>(ofClass(objectForKey(key), ZTSDictionary::ID));
}
ZTIntDictionary* ZBIntDictionary::intDictionaryForKey(int key) const {
    return static_cast<ZTIntDictionary*>(ofClass(objectForKey(key), ZTIntDictionary::ID));
}
void ZBIntDictionary::setCStringForKey(char const* text, unsigned long length, int key) {
    setObjectForKeyNoRetain(text ? ZTString::newText(text, length) : nullptr, key);
}
void ZBIntDictionary::setIntDictionary(ZBIntDictionary const& other) {
    setDictionary(&other);
}
