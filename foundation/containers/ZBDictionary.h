// Sorted maps from keys to retained objects: parallel key and value arrays searched by bisection.
#pragma once

#include "ZBArray.h"
#include "ZBInetAddr.h"
#include "ZTObject.h"

#include <type_traits>

class ZTCDictionary;
class ZTIntDictionary;
class ZTNumber;
class ZTDate;
class ZTData;
class ZTXML;
class ZTInetPair;

// Holds the half of a sorted map that does not depend on the key type: the value pointers, the
// entry count and the capacity. The derived ZBKeyedDictionary owns the typed key array, and slot i
// of values belongs to slot i of that array, so an insertion, a removal or a growth has to change
// both arrays together. That is why the slot helpers below take the key array as an argument.
class ZBGenericDictionary {
  public:
    ZBGenericDictionary() = default;
    // Copying member by member would leave two dictionaries owning one value array.
    // ZBKeyedDictionary declares a copy constructor of its own, which has to start from an empty
    // base.
    ZBGenericDictionary(ZBGenericDictionary const&) = delete;
    ZBGenericDictionary& operator=(ZBGenericDictionary const&) = delete;
    // The base cannot interpret a key, so code that holds only a ZBGenericDictionary gets a key
    // written through this call.
    virtual void dumpKey(ZBMutableData& out, unsigned index) const = 0;
    // Runs after the derived destructor, when the typed key array is out of reach, so only the
    // state held in this class can be dealt with here.
    virtual ~ZBGenericDictionary();

    uint32_t count() const { return nEntries; }
    uint32_t getCapacity() const { return capacity; }
    // Returns the stored pointer without a retain, so the caller must not release it. An int index
    // of -1 converts to 4294967295, fails the range test and gives null.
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
    ZTString const* dumpValue() const;           // the readable form (see ZTObjectFiles.cpp)
    void dumpOneLine(ZBMutableData& out) const;  // see ZTObjectFiles.cpp
    // One level down only: this dictionary's own mode stays.
    void setSubdirectoryCaseSensitivity(bool ignoreCase);

  protected:
    ZTObject* valueOfClass(unsigned i, ZTString const* classID) const;
    // Grows values and the derived key array (of keySize bytes per slot) to hold `need` entries.
    void grow(unsigned long long need, bool quarterGrowth, void** keys, unsigned long keySize);
    // The key slots come as raw memory with a size in bytes because Stored is unknown here, for
    // example 4 bytes per slot for int32_t keys. A wrong keySize would put the keys out of step
    // with their values.
    void openSlot(unsigned p, void* keys, unsigned long keySize);
    void closeSlot(unsigned i, void* keys, unsigned long keySize);
    void releaseValuesBackward();
    // Only slots 0 to nEntries - 1 hold entries; the slots from there up to capacity are spare
    // room.
    ZTObject** values = nullptr;
    uint32_t nEntries = 0;
    // Counted in slots and shared by values and the derived key array. A needed size goes to grow
    // in 64 bits, so a sum such as nEntries + 1 must be widened before the addition, or 4294967295
    // + 1 would wrap to 0.
    uint32_t capacity = 0;
};

// A key kind tells the dictionary how its keys are ordered, kept, compared and written. Stored is
// what the key array holds, Arg what a store takes and Probe what a search takes.

// Text keys: searched by C string, in a case mode of the dictionary's own.
struct ZBTextKeys {
    using Probe = char const*;
    // The sort order depends on this flag. Ordering by byte puts "B" (66) before "a" (97), while
    // ignoring case puts "a" first, so changing the flag alone on a filled dictionary would leave
    // bisection searching an array sorted by another rule.
    bool ignoreCase = false;
    // Negative means that a sorts before b. The order functions pass the stored key as a and the
    // probe as b, and swapping them would send a search the wrong way.
    int compare(char const* a, char const* b) const;
};

// Retained string objects, so a key shared with the caller is not copied.
struct ZBStringKeys : ZBTextKeys {
    using Stored = ZTString*;
    using Arg = ZTString const*;
    static constexpr bool quarterGrowth = true;
    // The storing code is one template for all key kinds, so a message that names the public class
    // has to come from the kind.
    static constexpr char const* notConstant = "ZBSDictionary::setConstObjectForKey: not a constant object";
    int order(Stored key, Probe probe) const { return compare(textOf(key), probe); }
    // Not static, and given the other dictionary's kind as well, so that both case modes are at
    // hand. The other kinds accept the third parameter only to keep the call uniform.
    bool same(Stored a, Stored b, ZBStringKeys const& other) const;
    static char const* textOf(ZTString const* key);
    // Turns the key given to a store into the form a search takes, so a store can look for an
    // existing entry before it keeps a new key.
    static Probe probeOf(Arg key) { return textOf(key); }
    // Makes the pointer that the key array holds. Each kept key needs exactly one drop, or the
    // string's retain count goes wrong.
    static Stored keep(Arg key);
    static Stored keepText(char const* text);
    static void drop(Stored& key);
    static void write(ZBMutableData& out, Stored key);
    static ZTObject const* newKeyObject(Stored key);
};

// Private copies of C strings.
struct ZBCStringKeys : ZBTextKeys {
    using Stored = char*;
    using Arg = char const*;
    static constexpr bool quarterGrowth = false;
    static constexpr char const* notConstant = "ZBCDictionary::setConstObjectForKey: not a constant object";
    int order(Stored key, Probe probe) const { return compare(key, probe); }
    // Keys compare exactly whatever either side's case mode.
    static bool same(Stored a, Stored b, ZBCStringKeys const&);
    // Gives both text kinds the same way to read a stored key as C text, so shared code need not
    // know whether it is a ZTString or a plain copy.
    static char const* textOf(Stored key) { return key; }
    static Probe probeOf(Arg key) { return key; }
    static Stored keep(Arg key) { return keepText(key); }
    static Stored keepText(char const* text);
    static void drop(Stored& key);
    static void write(ZBMutableData& out, Stored key);
    static ZTObject const* newKeyObject(Stored key);
};

// Keys held by value, equal when ==.
template <class T, class A>
struct ZBValueKeys {
    using Stored = T;
    using Arg = A;
    using Probe = A;
    static constexpr bool quarterGrowth = false;
    static bool same(Stored const& a, Stored const& b, ZBValueKeys const&) { return a == b; }
    static Probe probeOf(Arg key) { return key; }
    static Stored keep(Arg key) { return key; }
    // Nothing to give back, because these keys own no memory outside their slot. A kind whose T
    // owned a resource would need a drop of its own.
    static void drop(Stored&) {}
};

struct ZBIntKeys : ZBValueKeys<int32_t, int> {
    static constexpr char const* notConstant = "ZBIntDictionary::setConstObjectForKey: not a constant object";
    // Compares instead of subtracting, since key - probe can overflow: -2147483648 minus 1 does
    // not fit an int, yet the answer must be -1.
    static int order(Stored key, Probe probe) { return key < probe ? -1 : (key > probe ? 1 : 0); }
    static void write(ZBMutableData& out, Stored key);
};

// Arg and Probe are references, so a search or a store reads the caller's address in place and
// copies it only when the key is kept.
struct ZBInetAddrKeys : ZBValueKeys<ZBInetAddr, ZBInetAddr const&> {
    static constexpr char const* notConstant =
        "ZBInetAddrDictionary::setConstObjectForKey: not a constant object";
    static int order(Stored const& key, Probe probe);
    static void write(ZBMutableData& out, Stored const& key);
};

// The sorted map itself, one instance per key kind (instantiated in the dictionary sources).
template <class Keys>
class ZBKeyedDictionary : public ZBGenericDictionary {
  public:
    using Stored = typename Keys::Stored;
    using Arg = typename Keys::Arg;
    using Probe = typename Keys::Probe;

    ZBKeyedDictionary() = default;
    ZBKeyedDictionary(ZBKeyedDictionary const& other);
    // Keys have to be dropped here, while their type is still known; the base destructor runs
    // afterwards.
    ~ZBKeyedDictionary() override;
    void dumpKey(ZBMutableData& out, unsigned index) const override;

    // Relies on the keys being sorted by keyKind.order. The index is good only until the next
    // store or removal, which may shift the slots.
    int findKey(Probe key) const;
    ZTObject* objectForKey(Probe key) const;
    void setObjectForKeyNoRetain(ZTObject const* obj, Arg key);
    void setObjectForKey(ZTObject const* obj, Arg key);
    void setConstObjectForKey(ZTObject const* obj, Arg key);
    void setDictionary(ZBKeyedDictionary const* other);
    // Later entries move down by one to close the gap, so a loop that removes as it goes should
    // run from the last index to the first.
    void removeObjectAtIndex(unsigned i);
    ZTObject* passObjectAtIndex(unsigned i);
    void removeAll();
    void setCapacity(unsigned n);
    bool isEqualToDictionary(ZBKeyedDictionary const& other) const;
    // Fills an empty dictionary with deep copies of the values under the same keys and mode.
    void copyDeepInto(ZBKeyedDictionary& copy) const;

  protected:
    // makeKey runs only when the key is new, so a found key costs no copy.
    template <class MakeKey>
    void storeNoRetain(ZTObject const* obj, Probe probe, MakeKey makeKey);
    Stored* keys = nullptr;
    // Kinds without state, such as ZBIntKeys, need take no room in the object; the text kinds keep
    // their case flag here.
    [[no_unique_address]] Keys keyKind;
};

// Text keys: a case mode, counted and prefix searches, and typed access by C string.
template <class Keys>
class ZBTextKeyedDictionary : public ZBKeyedDictionary<Keys> {
  public:
    using ZBKeyedDictionary<Keys>::setConstObjectForKey;

    int findKeyWithLength(char const* text, unsigned long len) const;
    ZTObject* objectForKeyWithLength(char const* text, unsigned long len) const;
    // Sorting keeps keys with a common prefix next to each other, so further matches are
    // neighbours of the index found.
    int indexForKeyStartingWith(char const* prefix) const;
    // Mind the sense of the argument: true means that case is ignored, despite the method's name.
    // Keys such as "Ab" and "ab" are distinct in one mode and the same key in the other.
    void setCaseSensitivity(bool ignoreCase);
    bool ignoresCase() const { return this->keyKind.ignoreCase; }
    ZTArray* allKeys() const;

    ZTObject* objectOfClassForKey(ZTString const* classID, char const* key) const;
    ZTObject* objectOfClassForKey(ZTString const* classID, ZTString const* key) const;
    ZTString* stringForCKey(char const* key) const;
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

    void setObjectForCKeyNoRetain(ZTObject const* obj, char const* key);
    void setObjectForCKey(ZTObject const* obj, char const* key);
    // Exists only for kinds that do not take a ZTString key themselves. For ZBStringKeys the
    // inherited overload already has this parameter list, and the constraint keeps the two from
    // competing.
    void setConstObjectForKey(ZTObject const* obj, ZTString const* key) requires(
        !std::is_same_v<typename Keys::Arg, ZTString const*>);
    void setCStringForCKey(char const* text, char const* key);
    // Adopts the caller's heap text (made with ZTAlloc); NULL removes the key.
    void setCStringForCKeyDontCopy(char* text, char const* key);
    void setNumberForKey(long long value, ZTString const* key);
    void setNumberForCKey(long long value, char const* key);
    void setTextForKey(ZBData const& text, ZTString const* key);
    void setTextForCKey(ZBData const& text, char const* key);
    void setTextForCKey(char const* text, unsigned long length, char const* key);
    void setTimeStampForKey(unsigned seconds, ZTString const* key);
    void setTimeStampForCKey(unsigned seconds, char const* key);
    void setNumericStringForKey(int value, ZTString const* key);
    void setNumericStringForCKey(int value, char const* key);
    void setInetPairForKey(ZBInetPair const& pair, ZTString const* key);
    void setInetPairStringForKey(ZBInetPair const& pair, ZTString const* key);
    void setInetPairStringForCKey(ZBInetPair const& pair, char const* key);
    void setInetAddressStringForKey(ZBInetAddr const& address, ZTString const* key);
    void setInetAddressStringForCKey(ZBInetAddr const& address, char const* key);

  private:
    void storeForStringNoRetain(ZTObject const* obj, ZTString const* key);
};

class ZBSDictionary : public ZBTextKeyedDictionary<ZBStringKeys> {
  public:
    // This is the stored key itself, so changing its text in place would break the sort order.
    ZTString* keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : nullptr; }
    ZTXML* xmlForCKey(char const* key) const;  // see ZTXML.cpp
    // text form and file layouts (see ZTObjectFiles.cpp)
    static void appendPairToText(ZBMutableData& out, char const* key, ZTObject const* value);
    void dumpOneLevel(ZBMutableData& out, char const* lineEnd) const;
    void dumpNLevels(ZBMutableData& out, unsigned indent, unsigned levels) const;
    ZTString const* writeToFileOneLevel(char const* path, ZTWriteMode mode) const;
    ZTString const* writeToFileNLevels(char const* path, unsigned levels, ZTWriteMode mode) const;
};

class ZBCDictionary : public ZBTextKeyedDictionary<ZBCStringKeys> {
  public:
    char const* keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : nullptr; }
};

// The removeAll declared here hides the one in ZBKeyedDictionary and is not virtual, so a call
// through a reference to that base runs the base version instead.
class ZBIntDictionary : public ZBKeyedDictionary<ZBIntKeys> {
  public:
    // An index out of range gives 0, which is also a valid key, so compare the index with count()
    // when the difference matters.
    int keyAtIndex(unsigned i) const { return i < nEntries ? keys[i] : 0; }
    ZTString* stringForKey(int key) const;
    char const* cStringForKey(int key) const;
    ZTArray* arrayForKey(int key) const;
    ZTCDictionary* cDictionaryForKey(int key) const;
    ZTSDictionary* sDictionaryForKey(int key) const;
    ZTIntDictionary* intDictionaryForKey(int key) const;
    void setCStringForKey(char const* text, int key);
    void setCStringForKey(char const* text, unsigned long length, int key);
    void setIntDictionary(ZBIntDictionary const& other);
    // Keeps the key and value storage for the next fill, unlike the other kinds.
    void removeAll();
    void removeAllDelayed();
};

class ZBInetAddrDictionary : public ZBKeyedDictionary<ZBInetAddrKeys> {
  public:
    // Points into the key array, which a store or removal may move or shift. Copy the address
    // before changing the dictionary.
    ZBInetAddr const* keyAtIndex(unsigned i) const { return i < nEntries ? &keys[i] : nullptr; }
};

// The object form of each dictionary kind: Self names the class and its ID.
template <class Base, class Self>
class ZTDictionaryObject : public ZTObject, public Base {
  public:
    explicit ZTDictionaryObject(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    ZTString const* classID() const override { return Self::ID; }
    // The class test must come first because the static_cast is unchecked. It compares ID
    // pointers, so null or a dictionary of another kind is unequal whatever its contents.
    bool isEqualTo(ZTObject const* other) const override {
        return other && other->classID() == Self::ID.get() &&
               this->isEqualToDictionary(*static_cast<Self const*>(other));
    }
    // A new Self is empty, as copyDeepInto requires, and the caller receives the new object.
    ZTObject* copyComplexObject() const override {
        Self* copy = new Self;
        this->copyDeepInto(*copy);
        return copy;
    }
    ZTString const* description() const override { return this->dumpValue(); }
};

class ZTSDictionary : public ZTDictionaryObject<ZBSDictionary, ZTSDictionary> {
  public:
    using ZTDictionaryObject::ZTDictionaryObject;
    void dumpAsText(ZBMutableData& out) const override { dumpOneLine(out); }
    bool isOfBasicOnly() const override;
    bool containsRecursively(ZTObject const* obj) const override;
    static ZTStringConst const ID;
    static ZTSDictionary* readFileContents(char const* path, ZTString const*& error);
    static ZTSDictionary* readFromText(char const*& cursor, char const* end, bool multiLine,
                                       ZTString const*& error, ZBMutableData* scratch, autoreleaseMode mode);
    static ZTSDictionary* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch,
                                          autoreleaseMode mode);
};

class ZTCDictionary : public ZTDictionaryObject<ZBCDictionary, ZTCDictionary> {
  public:
    using ZTDictionaryObject::ZTDictionaryObject;
    void dumpAsText(ZBMutableData& out) const override { dumpOneLine(out); }
    static ZTStringConst const ID;
};

// Unlike the two text-keyed classes above, this one does not route dumpAsText to dumpOneLine and
// keeps what ZTObject provides.
class ZTIntDictionary : public ZTDictionaryObject<ZBIntDictionary, ZTIntDictionary> {
  public:
    using ZTDictionaryObject::ZTDictionaryObject;
    static ZTStringConst const ID;
};

class ZTInetAddrDictionary : public ZTDictionaryObject<ZBInetAddrDictionary, ZTInetAddrDictionary> {
  public:
    using ZTDictionaryObject::ZTDictionaryObject;
    static ZTStringConst const ID;
};

char const* ZTTranslateString(ZBSDictionary const* table, char const* text);
