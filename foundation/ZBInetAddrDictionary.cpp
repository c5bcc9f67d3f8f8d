// Dictionaries keyed by IP address.
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBDictionarySearch.h"
#include "ZTMemory.h"
#include "ZTString.h"

namespace {
// Words read with the first byte least significant, compared from word 0 as unsigned numbers.
int compareAddresses(ZBInetAddr const& a, ZBInetAddr const& b) {
    // Read byte by byte, so the order is the same on machines of either endianness.
    unsigned char const* x = reinterpret_cast<unsigned char const*>(a.words);
    unsigned char const* y = reinterpret_cast<unsigned char const*>(b.words);
    for (int k = 0; k < 4; ++k) {
        uint32_t u = 0, v = 0;
        // The highest byte goes in first: bytes 1, 0, 0, 2 give 0x02000001 and sort after 2, 0, 0,
        // 1, which give 0x01000002.
        for (int j = 3; j >= 0; --j) {
            u = u << 8 | x[4 * k + j];
            v = v << 8 | y[4 * k + j];
        }
        if (u != v) return u < v ? -1 : 1;
    }
    return 0;
}
}  // namespace

ZBInetAddrDictionary::~ZBInetAddrDictionary() {
    // The values are left to the base destructor, which runs next.
    ZTFreeMem(&keys);
}

void ZBInetAddrDictionary::dumpKey(ZBMutableData& out, unsigned index) const {
    if (index < nEntries) out.appendInetAddr(keys[index], true);
}

int ZBInetAddrDictionary::findKey(ZBInetAddr const& key) const {
    // -1 is the complement of 0: insert at the front.
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return compareAddresses(keys[m], key); });
}

ZTObject* ZBInetAddrDictionary::objectForKey(ZBInetAddr const& key) const {
    int i = findKey(key);
    return i >= 0 ? values[i] : nullptr;
}

void ZBInetAddrDictionary::setObjectForKeyNoRetain(ZTObject const* obj, ZBInetAddr const& key) {
    int i = findKey(key);
    if (!obj) {
        if (i >= 0) removeObjectAtIndex(unsigned(i));
        return;
    }
    if (i >= 0) {
        ZTObject* old = values[i];
        // The new value is stored before the old one is released, so the slot doesn't point at a
        // dead object while release runs.
        values[i] = const_cast<ZTObject*>(obj);
        old->release();
        return;
    }
    // p is an index and not a pointer, because grow may move both arrays.
    unsigned p = unsigned(~i);
    if (nEntries >= capacity)
        grow(nEntries + 1ull, false, reinterpret_cast<void**>(&keys), sizeof(ZBInetAddr));
    openSlot(p, keys, sizeof(ZBInetAddr));
    keys[p] = key;
    values[p] = const_cast<ZTObject*>(obj);
}

void ZBInetAddrDictionary::setObjectForKey(ZTObject const* obj, ZBInetAddr const& key) {
    // Retained first: if obj is already stored under this key, releasing the old value could
    // otherwise destroy it.
    if (obj) obj->retain();
    setObjectForKeyNoRetain(obj, key);
}

void ZBInetAddrDictionary::removeObjectAtIndex(unsigned i) {
    if (i >= nEntries) return;
    // Fetched before closeSlot takes the entry out of the arrays.
    ZTObject* v = values[i];
    closeSlot(i, keys, sizeof(ZBInetAddr));
    v->release();
}

void ZBInetAddrDictionary::setCapacity(unsigned n) {
    if (n > capacity) grow(n, false, reinterpret_cast<void**>(&keys), sizeof(ZBInetAddr));
}

bool ZBInetAddrDictionary::isEqualToDictionary(ZBInetAddrDictionary const& other) const {
    if (nEntries != other.nEntries) return false;
    // Both key arrays are sorted, so equal dictionaries match index by index.
    for (uint32_t i = 0; i < nEntries; ++i)
        if (!(keys[i] == other.keys[i]) || !values[i]->isEqualTo(other.values[i])) return false;
    return true;
}

ZTString const* ZTInetAddrDictionary::classID() const {
    return ID;
}

bool ZTInetAddrDictionary::isEqualTo(ZTObject const* other) const {
    // The class check must come before the cast.
    return other && other->classID() == ID.get() &&
           isEqualToDictionary(*static_cast<ZTInetAddrDictionary const*>(other));
}

ZTObject* ZTInetAddrDictionary::copyComplexObject() const {
    auto* copy = new ZTInetAddrDictionary;
    // Keys arrive in ascending order, so each insertion lands at the end.
    for (uint32_t i = 0; i < nEntries; ++i)
        copy->setObjectForKeyNoRetain(values[i]->copyComplexObject(), keys[i]);
    return copy;
}
