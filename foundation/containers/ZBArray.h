// Ordered list of retained objects (ZBArray) and its object form ZTArray.
#pragma once

#include "ZTObject.h"

// Forward declarations are enough for these classes because the header mentions them just as
// pointers.
class ZTArray;
class ZTSDictionary;
class ZTNumber;
class ZTData;
class ZTDate;

// A plain function pointer can carry no state of its own, so anything the ordering depends on
// travels through context. ZTStringsCompareRef has this exact signature and can be passed
// directly.
typedef int (*ZTCompareFunction)(ZTObject const* element, ZTObject const* obj, void const* context);
int ZTStringsCompareRef(ZTObject const* a, ZTObject const* b, void const* context);

// The list as a plain value, with no ZTObject base, so it can be a local variable, a member or a
// base class. The first nItems slots of items are in use, and the slots from there up to capacity
// are spare room.
class ZBArray {
  public:
    // Explicit, so that a number passed where an array is expected does not silently become an
    // empty array with that capacity.
    explicit ZBArray(unsigned capacity = 0);
    ZBArray(ZBArray const& other);
    // Deleted because a memberwise assignment would leave two arrays pointing at the same item
    // block.
    ZBArray& operator=(ZBArray const&) = delete;
    ~ZBArray();

    void swapData(ZBArray& other);
    void extend();
    uint32_t count() const { return nItems; }
    uint32_t getCapacity() const { return capacity; }

    // The bounds test makes an index past the end yield null: with 3 items, index 3 gives null. A
    // -1 from one of the search methods converts to the largest unsigned value and gives null too.
    ZTObject* objectAtIndex(unsigned i) const { return i < nItems ? items[i] : nullptr; }
    ZTObject* objectAtIndexOfClass(unsigned i, ZTString const* classID) const;
    char const* cStringAtIndex(unsigned i) const;
    ZTArray* arrayAtIndex(unsigned i) const;
    ZTSDictionary* sDictionaryAtIndex(unsigned i) const;
    ZTData* dataAtIndex(unsigned i) const;
    ZTDate* dateAtIndex(unsigned i) const;
    ZTNumber* numberAtIndex(unsigned i) const;
    int intValueAtIndex(unsigned i) const;

    int indexForFixedObject(ZTObject const* obj) const;
    int indexForObject(ZTObject const* obj) const;
    // Absence is reported as a negative index, so 0 is a hit and must not be tested as false.
    bool containsObject(ZTObject const* obj) const { return indexForObject(obj) >= 0; }
    int indexForText(char const* text, unsigned long len) const;
    int indexForTextNoCase(char const* text, unsigned long len) const;
    int indexForCString(char const* text) const;
    bool containsCString(char const* text) const { return indexForCString(text) >= 0; }
    int indexForCStringNoCase(char const* text) const;
    bool containsCStringNoCase(char const* text) const { return indexForCStringNoCase(text) >= 0; }
    int indexForObjectInSorted(ZTObject const* obj, ZTCompareFunction compare, void const* context) const;

    void addObject(ZTObject const* obj);
    // allKeys in the text dictionaries relies on this form: it passes key objects that already
    // carry a reference meant for the array.
    void addObjectNoRetain(ZTObject const* obj);
    void addConstObject(ZTObject const* obj);
    void addArray(ZBArray const* other);
    void addArrayInverse(ZBArray const* other);
    void addNumber(long long value);
    void addText(ZBData const& data);
    void addText(char const* text, unsigned long len);
    void addCString(char const* text);
    void addNumberString(int value);
    void addNumber64String(long long value);
    void insertObjectAtIndexNoRetain(ZTObject const* obj, unsigned i);
    void setObjectAtIndexNoRetain(ZTObject const* obj, unsigned i);
    void setCStringAtIndex(char const* text, unsigned i);
    void setConstObjectAtIndex(ZTObject const* obj, unsigned i);
    ZTObject* replaceObjectAtIndexNoRetain(ZTObject const* obj, unsigned i);

    void removeObjectAtIndex(unsigned i);
    ZTObject* passObjectAtIndex(unsigned i);
    ZTObject* passLastObject();
    void removeFirstObjects(int n);
    void removeLastObjects(int n);
    void removeAllObjects();
    void removeObject(ZTObject const* obj);
    void removeFixedObject(ZTObject const* obj);
    bool removeCString(char const* text);
    bool removeCStringNoCase(char const* text);

    void invertOrder();
    bool isEqualToArray(ZBArray const& other) const;
    ZTArray* convertArray(ZTObject* (*convert)(ZTObject*)) const;
    // file layout (see ZTObjectFiles.cpp)
    void dumpOneLevel(ZBMutableData& out) const;
    ZTString const* writeToFileOneLevel(char const* path, ZTWriteMode mode) const;

  protected:
    void append(ZTObject const* obj);
    void removeSlot(unsigned i);
    template <class Test>
    void removeMatching(ZTObject const* obj, Test test);
    // May be null while nItems is 0, because readers compare the index with nItems before they
    // touch this pointer.
    ZTObject** items = nullptr;
    // Must not exceed capacity. Raising it makes a slot visible to objectAtIndex, so the slot has
    // to hold a valid pointer first.
    uint32_t nItems = 0;
    uint32_t capacity = 0;
};

// The same list as a counted object, so that it can be stored inside other containers. Because
// there are two bases, the ZBArray part may lie at another address than the ZTObject part; convert
// between them with typed casts and not through void pointers.
class ZTArray : public ZTObject, public ZBArray {
  public:
    // The mode goes to the object base and the capacity to the list base. With the default mode
    // the creator holds the reference, which is what allows allKeys to return a new array directly
    // to its caller.
    explicit ZTArray(unsigned initialCapacity = 0, autoreleaseMode mode = modeRetained)
        : ZTObject(mode), ZBArray(initialCapacity) {}
    ZTString const* classID() const override;
    void dumpAsText(ZBMutableData& out) const override;
    bool isEqualTo(ZTObject const* other) const override;
    bool isOfBasicOnly() const override;
    bool containsRecursively(ZTObject const* obj) const override;
    ZTObject* copyComplexObject() const override;
    // The dictionaries compare an object's classID() with this identity by pointer before they
    // cast it to ZTArray.
    static ZTStringConst const ID;
    static ZTArray* readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                                 ZBMutableData* scratch);
    static ZTArray* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch);
    static ZTArray const* emptyArray();
    ZTString const* description() const override;
    static ZTArray* readFileContents(char const* path, ZTString const*& error);
    // The string elements whose extension is one of `extensions` (see ZBPathNames.cpp).
    ZTArray* arrayWithPathsMatchingExtensions(ZTArray* extensions) const;
};
