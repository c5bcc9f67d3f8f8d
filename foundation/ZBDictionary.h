// Sorted maps from keys to retained objects: parallel key and value arrays searched by bisection.
#pragma once

#include "ZBArray.h"
#include "ZBInetAddr.h"
#include "ZTObject.h"

// ZTCDictionary and ZTIntDictionary are defined further down, but earlier classes already return
// pointers to them. The other names are used in this header just as pointer types, which need no
// full definition.
class ZTCDictionary;
class ZTIntDictionary;
class ZTNumber;
class ZTDate;
class ZTData;
class ZTXML;
class ZTInetPair;

// Holds the values, the count and the capacity, while the key array belongs to the derived class
// because its element type differs. The base therefore treats keys as raw bytes: grow, openSlot
// and closeSlot take the key array and its slot size, so that keys[i] stays matched to values[i]
// whenever entries move.
class ZBGenericDictionary {
  public:
    ZBGenericDictionary() = default;
    // A memberwise copy would leave two dictionaries owning the same raw arrays. Derived classes
    // that can be copied declare their own copy constructor for this reason.
    ZBGenericDictionary(ZBGenericDictionary const&) = delete;
    ZBGenericDictionary& operator=(ZBGenericDictionary const&) = delete;
    // The base can't see the keys, so the derived class writes the one at index in its own text
    // form. ZBInetAddrDictionary writes nothing for an index at or beyond nEntries.
    virtual void dumpKey(ZBMutableData& out, unsigned index) const = 0;
    // Virtual, so that deleting through a base pointer also runs the derived destructor. That one
    // has to free the key array, which is out of reach by the time this body runs.
    virtual ~ZBGenericDictionary();

    uint32_t count() const { return nEntries; }
    uint32_t getCapacity() const { return capacity; }
    // The pointer is borrowed: no reference is added. The index is unsigned, so a failed search
    // passed straight in also ends in nullptr: -3 becomes 4294967293, far beyond nEntries.
    ZTObject* objectAtIndex(unsigned i) const { return i < nEntries ? values[i] : nullptr; }
    void setObjectAtIndex(ZTObject const* obj, unsigned i);
    void setObjectAtIndexNoRetain(ZTObject const* obj, unsigned i);
    int indexForObject(ZTObject const* obj) const;
    int indexForObjectEqualTo(ZTObject const* obj) const;
    ZTString* stringAtIndex(unsigned i) const;
    char const* cStringAtIndex(unsigned i) const;
    ZTArray* arrayAtIndex(unsigned i) const;
    ZTSDictionary* sDictionaryAtIndex(unsigned i) const;
    ZTCDictionary* cDictionaryAtIndex(unsigned i) const;
    ZTNumber* numberAtIndex(unsigned i) const;
    ZTData* dataAtIndex(unsigned i) const;
    ZTDate* dateAtIndex(unsigned i) const;
    int intValueAtIndex(unsigned i) const;
    ZTString const* dumpValue() const;  // the readable form (see ZTObjectFiles.cpp)
    // One level down only: this dictionary's own mode stays.
    void setSubdirectoryCaseSensitivity(bool ignoreCase);

  protected:
    ZTObject* valueOfClass(unsigned i, ZTString const* classID) const;
    // Grows values and the derived key array (of keySize bytes per slot) to hold `need` entries.
    void grow(unsigned long long need, bool quarterGrowth, void** keys, unsigned long keySize);
    // Makes room at p, from 0 to nEntries, in both arrays. The caller must first see to it that
    // nEntries < capacity, and must fill keys[p] and values[p] right afterwards. It doesn't touch
    // nEntries itself, so the count changes in here.
    void openSlot(unsigned p, void* keys, unsigned long keySize);
    // The caller reads values[i] before this call and releases it afterwards, so the value's
    // reference is not dropped in here.
    void closeSlot(unsigned i, void* keys, unsigned long keySize);
    void releaseValuesBackward();
    // values[i] belongs to the key at index i, in ascending key order. Slots from nEntries up to
    // capacity are spare room.
    ZTObject** values = nullptr;
    uint32_t nEntries = 0;
    // One number covers both arrays, which is why grow enlarges values and keys together.
    uint32_t capacity = 0;
};

// Keys are ZTString objects kept in sorted order, while lookups take plain C text, so a search
// needs no string object.
class ZBSDictionary : public ZBGenericDictionary {
  public:
    ZBSDictionary() = default;
    ZBSDictionary(ZBSDictionary const& other);
    ~ZBSDictionary() override;
    void dumpKey(ZBMutableData& out, unsigned index) const override;

    // Gives the index of the key, or a negative number when it is absent. The complement of that
    // number is the place to insert: -3 means slot 2. Test the result with >= 0, since 0 is a hit
    // on the first entry.
    int findKey(char const* text) const;
    int findKeyWithLength(char const* text, unsigned long len) const;
    // An index stays tied to its key just until the next insertion or removal, which can shift the
    // entries behind it.
    ZTString* keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : nullptr; }
    ZTObject* objectForKey(char const* text) const;
    ZTObject* objectForKeyWithLength(char const* text, unsigned long len) const;
    ZTObject* objectOfClassForKey(ZTString const* classID, ZTString const* key) const;
    char const* cStringForCKey(char const* key) const;
    ZTNumber* numberForCKey(char const* key) const;
    long long numberValueForCKey(char const* key) const;
    unsigned timeStampForCKey(char const* key) const;
    ZTData* dataForCKey(char const* key) const;
    ZTDate* dateForCKey(char const* key) const;
    ZTSDictionary* sDictionaryForCKey(char const* key) const;
    ZTCDictionary* cDictionaryForCKey(char const* key) const;
    ZTArray* arrayForCKey(char const* key) const;
    ZTInetPair* inetPairForCKey(char const* key) const;

    void setObjectForKeyNoRetain(ZTObject const* obj, ZTString const* key);
    void setObjectForCKeyNoRetain(ZTObject const* obj, char const* key);
    void setInetPairForKey(ZBInetPair const& pair, ZTString const* key);
    void setInetPairStringForKey(ZBInetPair const& pair, ZTString const* key);
    void setInetAddressStringForKey(ZBInetAddr const& address, ZTString const* key);
    void setNumberForKey(long long value, ZTString const* key);
    void setNumberForCKey(long long value, char const* key);
    void setTextForKey(ZBData const& text, ZTString const* key);
    void setTextForCKey(ZBData const& text, char const* key);
    void setTimeStampForKey(unsigned seconds, ZTString const* key);
    void setTimeStampForCKey(unsigned seconds, char const* key);
    void setNumericStringForKey(int value, ZTString const* key);
    void setConstObjectForKey(ZTObject const* obj, ZTString const* key);
    void setDictionary(ZBSDictionary const* other);
    void removeObjectAtIndex(unsigned i);
    ZTObject* passObjectAtIndex(unsigned i);
    void removeAll();
    void setCapacity(unsigned n);
    // The argument reads the other way round from the method's name: true asks for letter case to
    // be ignored.
    void setCaseSensitivity(bool ignoreCase);
    bool ignoresCase() const { return ignoreCase; }
    int indexForKeyStartingWith(char const* prefix) const;
    bool isEqualToDictionary(ZBSDictionary const& other) const;
    ZTArray* allKeys() const;
    ZTXML* xmlForCKey(char const* key) const;  // see ZTXML.cpp
    // text form and file layouts (see ZTObjectFiles.cpp)
    void dumpOneLine(ZBMutableData& out) const;
    static void appendPairToText(ZBMutableData& out, char const* key, ZTObject const* value);
    void dumpOneLevel(ZBMutableData& out, char const* lineEnd) const;
    void dumpNLevels(ZBMutableData& out, unsigned indent, unsigned levels) const;
    ZTString const* writeToFileOneLevel(char const* path, ZTWriteMode mode) const;
    ZTString const* writeToFileNLevels(char const* path, unsigned levels, ZTWriteMode mode) const;

  protected:
    int compare(char const* a, char const* b) const;
    ZTString** keys = nullptr;
    // Part of the sort order as well as of matching: by bytes 'B' (66) comes before 'a' (97), with
    // case ignored it comes after. Bisection over keys sorted in the other mode could miss entries
    // that are there.
    bool ignoreCase = false;
};

// The same kind of map with plain C strings as keys; keyAtIndex hands out the stored pointer
// rather than a copy of the text.
class ZBCDictionary : public ZBGenericDictionary {
  public:
    ZBCDictionary() = default;
    ZBCDictionary(ZBCDictionary const& other);
    ~ZBCDictionary() override;
    void dumpKey(ZBMutableData& out, unsigned index) const override;

    int findKey(char const* text) const;
    int findKeyWithLength(char const* text, unsigned long len) const;
    char const* keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : nullptr; }
    ZTObject* objectForKey(char const* key) const;
    char const* cStringForCKey(char const* key) const;
    ZTString* stringForCKey(char const* key) const;
    ZTNumber* numberForCKey(char const* key) const;
    ZTObject* objectOfClassForKey(ZTString const* classID, char const* key) const;
    ZTArray* arrayForCKey(char const* key) const;
    ZTCDictionary* cDictionaryForCKey(char const* key) const;
    ZTData* dataForCKey(char const* key) const;
    ZTDate* dateForCKey(char const* key) const;
    unsigned timeStampForCKey(char const* key) const;
    void setObjectForCKey(ZTObject const* obj, char const* key);
    void setObjectForCKeyNoRetain(ZTObject const* obj, char const* key);
    void setConstObjectForKey(ZTObject const* obj, ZTString const* key);
    void setCStringForCKey(char const* text, char const* key);
    // Adopts the caller's heap text (made with ZTAlloc); NULL removes the key.
    void setCStringForCKeyDontCopy(char* text, char const* key);
    void setNumberForCKey(long long value, char const* key);
    void setTimeStampForCKey(unsigned seconds, char const* key);
    void setTextForCKey(char const* text, unsigned long length, char const* key);
    void setTextForKey(ZBData const& text, ZTString const* key);
    void setNumericStringForCKey(int value, char const* key);
    void setInetPairStringForCKey(ZBInetPair const& pair, char const* key);
    void setInetAddressStringForCKey(ZBInetAddr const& address, char const* key);
    void setDictionary(ZBCDictionary const* other);
    int indexForKeyStartingWith(char const* prefix) const;
    void removeObjectAtIndex(unsigned i);
    ZTObject* passObjectAtIndex(unsigned i);
    void removeAll();
    void setCapacity(unsigned n);
    void setCaseSensitivity(bool ignoreCase);
    bool isEqualToDictionary(ZBCDictionary const& other) const;
    ZTArray* allKeys() const;
    void dumpOneLine(ZBMutableData& out) const;  // see ZTObjectFiles.cpp

  protected:
    int compare(char const* a, char const* b) const;
    char** keys = nullptr;
    bool ignoreCase = false;
};

class ZBIntDictionary : public ZBGenericDictionary {
  public:
    ZBIntDictionary() = default;
    ZBIntDictionary(ZBIntDictionary const& other);
    ~ZBIntDictionary() override;
    void dumpKey(ZBMutableData& out, unsigned index) const override;

    int findKey(int key) const;
    // An index out of range gives 0, which is also a legal key, so compare i with count() when the
    // two must be told apart.
    int keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : 0; }
    ZTObject* objectForKey(int key) const;
    ZTString* stringForKey(int key) const;
    char const* cStringForKey(int key) const;
    ZTArray* arrayForKey(int key) const;
    ZTCDictionary* cDictionaryForKey(int key) const;
    ZTSDictionary* sDictionaryForKey(int key) const;
    ZTIntDictionary* intDictionaryForKey(int key) const;
    void setObjectForKeyNoRetain(ZTObject const* obj, int key);
    void setObjectForKey(ZTObject const* obj, int key);
    void setConstObjectForKey(ZTObject const* obj, int key);
    void setCStringForKey(char const* text, int key);
    void setCStringForKey(char const* text, unsigned long length, int key);
    void setDictionary(ZBIntDictionary const* other);
    void setIntDictionary(ZBIntDictionary const& other);
    void removeObjectAtIndex(unsigned i);
    ZTObject* passObjectAtIndex(unsigned i);
    void removeAll();
    void removeAllDelayed();
    void setCapacity(unsigned n);

  protected:
    // Keys are stored by value, four bytes a slot, so there is no key object to retain or release.
    int32_t* keys = nullptr;
};

// Keys are whole addresses stored by value. The class can't be copied, because the base's deleted
// copy constructor deletes the implicit one here too; ZTInetAddrDictionary::copyComplexObject
// builds its copy entry by entry instead.
class ZBInetAddrDictionary : public ZBGenericDictionary {
  public:
    ZBInetAddrDictionary() = default;
    ~ZBInetAddrDictionary() override;
    void dumpKey(ZBMutableData& out, unsigned index) const override;

    int findKey(ZBInetAddr const& key) const;
    ZTObject* objectForKey(ZBInetAddr const& key) const;
    // Points into the key array itself. An insertion can move the array or shift its slots, and a
    // removal shifts them too, so copy the address before changing the dictionary.
    ZBInetAddr const* keyAtIndex(unsigned i) const { return i < nEntries ? &keys[i] : nullptr; }
    // Takes over the caller's reference, so the caller must not release obj for it afterwards. A
    // null obj removes the key.
    void setObjectForKeyNoRetain(ZTObject const* obj, ZBInetAddr const& key);
    void setObjectForKey(ZTObject const* obj, ZBInetAddr const& key);
    // Later entries move down by one, so a loop that removes as it goes should run from the last
    // index to the first: once index 1 is removed, the former entry 2 sits at 1 and a rising loop
    // would skip it.
    void removeObjectAtIndex(unsigned i);
    // Can only raise the capacity; an n at or below the present one changes nothing and drops no
    // entry.
    void setCapacity(unsigned n);
    bool isEqualToDictionary(ZBInetAddrDictionary const& other) const;

  protected:
    // Strictly ascending by compareAddresses and free of duplicates, as a new key goes in just
    // where findKey found no match.
    ZBInetAddr* keys = nullptr;
};

// Joins an object and a map in one instance. The two bases lie at different addresses, so go from
// one to the other through ZTSDictionary with static_cast, which adjusts the pointer; a
// reinterpreted one would point at the wrong half.
class ZTSDictionary : public ZTObject, public ZBSDictionary {
  public:
    // Starts empty and with ignoreCase false, from the member defaults of the map half. The
    // keyword explicit keeps a bare mode value from turning into a dictionary.
    explicit ZTSDictionary(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    ZTString const* classID() const override;
    void dumpAsText(ZBMutableData& out) const override;
    bool isEqualTo(ZTObject const* other) const override;
    bool isOfBasicOnly() const override;
    bool containsRecursively(ZTObject const* obj) const override;
    ZTObject* copyComplexObject() const override;
    static ZTStringConst const ID;
    ZTString const* description() const override { return dumpValue(); }
    static ZTSDictionary* readFileContents(char const* path, ZTString const*& error);
    static ZTSDictionary* readFromText(char const*& cursor, char const* end, bool multiLine,
                                       ZTString const*& error, ZBMutableData* scratch, autoreleaseMode mode);
    static ZTSDictionary* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch,
                                          autoreleaseMode mode);
};

class ZTCDictionary : public ZTObject, public ZBCDictionary {
  public:
    explicit ZTCDictionary(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    ZTObject* copyComplexObject() const override;
    void dumpAsText(ZBMutableData& out) const override { dumpOneLine(out); }
    static ZTStringConst const ID;
    ZTString const* description() const override { return dumpValue(); }
};

// Unlike ZTSDictionary and ZTCDictionary, this class and ZTInetAddrDictionary don't override
// dumpAsText, so ZTObject's version answers for them.
class ZTIntDictionary : public ZTObject, public ZBIntDictionary {
  public:
    explicit ZTIntDictionary(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    ZTObject* copyComplexObject() const override;
    static ZTStringConst const ID;
    ZTString const* description() const override { return dumpValue(); }
};

class ZTInetAddrDictionary : public ZTObject, public ZBInetAddrDictionary {
  public:
    explicit ZTInetAddrDictionary(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    ZTObject* copyComplexObject() const override;
    static ZTStringConst const ID;
    ZTString const* description() const override { return dumpValue(); }
};

char const* ZTTranslateString(ZBSDictionary const* table, char const* text);
