// Private to the dictionary sources: the members of the keyed dictionary, shared by every key kind.
#pragma once

#include "ZBDictionary.h"
#include "ZTMemory.h"

#include <cstdint>

// Index when found, else the complement of the insert position (always negative).
template <class Compare>
inline int bisect(uint32_t n, Compare cmp) {
    uint32_t lo = 0, hi = n;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int c = cmp(mid);
        if (c == 0) return int(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return ~int(lo);
}

template <class Keys>
ZBKeyedDictionary<Keys>::ZBKeyedDictionary(ZBKeyedDictionary const& other) : keyKind(other.keyKind) {
    if (other.nEntries)
        grow(other.nEntries, Keys::quarterGrowth, reinterpret_cast<void**>(&keys), sizeof(Stored));
    // Counted one by one: a key copy that throws leaves only whole entries for the destructor.
    for (uint32_t i = 0; i < other.nEntries; ++i) {
        keys[i] = Keys::keep(other.keys[i]);
        other.values[i]->retain();
        values[i] = other.values[i];
        nEntries = i + 1;
    }
}

template <class Keys>
ZBKeyedDictionary<Keys>::~ZBKeyedDictionary() {
    for (uint32_t i = nEntries; i > 0; --i) Keys::drop(keys[i - 1]);
    ZTFreeMem(&keys);
}

template <class Keys>
void ZBKeyedDictionary<Keys>::dumpKey(ZBMutableData& out, unsigned index) const {
    if (index < nEntries) Keys::write(out, keys[index]);
}

template <class Keys>
int ZBKeyedDictionary<Keys>::findKey(Probe key) const {
    if (!nEntries) return -1;
    return bisect(nEntries, [&](uint32_t m) { return keyKind.order(keys[m], key); });
}

template <class Keys>
ZTObject* ZBKeyedDictionary<Keys>::objectForKey(Probe key) const {
    int i = findKey(key);
    return i >= 0 ? values[i] : nullptr;
}

template <class Keys>
template <class MakeKey>
void ZBKeyedDictionary<Keys>::storeNoRetain(ZTObject const* obj, Probe probe, MakeKey makeKey) {
    int i = findKey(probe);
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
    Stored key = makeKey();
    if (nEntries >= capacity) {
        try {
            grow(nEntries + 1ull, Keys::quarterGrowth, reinterpret_cast<void**>(&keys), sizeof(Stored));
        } catch (...) {
            Keys::drop(key);
            throw;
        }
    }
    openSlot(p, keys, sizeof(Stored));
    keys[p] = key;
    values[p] = const_cast<ZTObject*>(obj);
}

template <class Keys>
void ZBKeyedDictionary<Keys>::setObjectForKeyNoRetain(ZTObject const* obj, Arg key) {
    storeNoRetain(obj, Keys::probeOf(key), [&] { return Keys::keep(key); });
}

template <class Keys>
void ZBKeyedDictionary<Keys>::setObjectForKey(ZTObject const* obj, Arg key) {
    if (obj) obj->retain();
    setObjectForKeyNoRetain(obj, key);
}

template <class Keys>
void ZBKeyedDictionary<Keys>::setConstObjectForKey(ZTObject const* obj, Arg key) {
    if (obj && !obj->isConstant()) throw Keys::notConstant;
    setObjectForKeyNoRetain(obj, key);
}

template <class Keys>
void ZBKeyedDictionary<Keys>::setDictionary(ZBKeyedDictionary const* other) {
    if (!other) return;
    for (uint32_t i = 0; i < other->nEntries; ++i) setObjectForKey(other->values[i], other->keys[i]);
}

template <class Keys>
void ZBKeyedDictionary<Keys>::removeObjectAtIndex(unsigned i) {
    if (ZTObject* o = passObjectAtIndex(i)) o->release();
}

template <class Keys>
ZTObject* ZBKeyedDictionary<Keys>::passObjectAtIndex(unsigned i) {
    if (i >= nEntries) return nullptr;
    Stored k = keys[i];
    ZTObject* v = values[i];
    closeSlot(i, keys, sizeof(Stored));
    Keys::drop(k);
    return v;
}

template <class Keys>
void ZBKeyedDictionary<Keys>::removeAll() {
    for (uint32_t i = nEntries; i > 0; --i) Keys::drop(keys[i - 1]);
    releaseValuesBackward();
    ZTFreeMem(&keys);
    ZTFreeMem(&values);
    capacity = 0;
}

template <class Keys>
void ZBKeyedDictionary<Keys>::setCapacity(unsigned n) {
    if (n > capacity) grow(n, Keys::quarterGrowth, reinterpret_cast<void**>(&keys), sizeof(Stored));
}

template <class Keys>
bool ZBKeyedDictionary<Keys>::isEqualToDictionary(ZBKeyedDictionary const& other) const {
    if (nEntries != other.nEntries) return false;
    for (uint32_t i = 0; i < nEntries; ++i)
        if (!keyKind.same(keys[i], other.keys[i], other.keyKind) || !values[i]->isEqualTo(other.values[i]))
            return false;
    return true;
}

template <class Keys>
void ZBKeyedDictionary<Keys>::copyDeepInto(ZBKeyedDictionary& copy) const {
    copy.keyKind = keyKind;
    for (uint32_t i = 0; i < nEntries; ++i) copy.setObjectForKeyNoRetain(values[i]->copyComplexObject(), keys[i]);
}
