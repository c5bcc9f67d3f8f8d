// Root of every reference-counted object of the library: counts guarded by the "retain" lock, the
// process-wide list of live objects, constants, interned class IDs and per-thread autorelease pools.
#pragma once

#include "ZTBase.h"

// The core takes this lock through the lock and unlock functions of ZTThreadHooks, so the type
// needs no definition here.
class ZTLock;

// Both operators go through get(), so the holder can stand where an object pointer is expected and
// be compared by address.
struct ZTNullObjectHolder {
    ZTObject const* get() const;
    operator ZTObject const*() const { return get(); }
    ZTObject const* operator->() const { return get(); }
};

class ZTObject {
  public:
    enum autoreleaseMode { modeRetained = 0, modeAutoreleased = 1, modeConstant = 2 };
    // isConstant() tests for exactly this value, so the count of an ordinary object must never be
    // allowed to reach it.
    static constexpr int32_t kConstantCount = 0x77777777;
    static constexpr int32_t kDeadCount = int32_t(0xDEADBEEF);
    static constexpr int32_t kFreedCount = int32_t(0xFEEEFEEE);
    static constexpr int32_t kCopiedCount = 100;

    explicit ZTObject(autoreleaseMode mode = modeRetained);
    // Takes a non-const reference, so a const object cannot be copied through it; assignment is
    // ruled out below.
    ZTObject(ZTObject&);
    ZTObject& operator=(ZTObject const&) = delete;
    virtual ~ZTObject();

    virtual ZTString const* classID() const;
    // ZTObject::writeToFile releases the string it gets from here, so an override has to return a
    // reference that the caller may release.
    virtual ZTString const* description() const;
    virtual void dumpAsText(ZBMutableData& out) const;
    virtual bool isEqualTo(ZTObject const* other) const;
    virtual int intValue() const;
    virtual bool isOfBasicOnly() const;
    virtual bool containsRecursively(ZTObject const* obj) const;
    virtual ZTObject* copyComplexObject() const;
    virtual ZTString const* writeToFile(char const* path, ZTWriteMode mode) const;

    // These are const and the count is mutable, so the const pointers used for strings and numbers
    // can still be retained and released.
    void retain() const { retain(this); }
    void release() const { release(this); }
    void autorelease() const { autorelease(this); }
    // NULL-tolerant forms: the NULL cases are reported, never dereferenced.
    static void retain(ZTObject const* obj);
    static void release(ZTObject const* obj);
    static void autorelease(ZTObject const* obj);

    // A relaxed load gives the count alone: it orders no other memory, and another thread may
    // change the count right after it is read.
    bool isConstant() const { return refCount.load(std::memory_order_relaxed) == kConstantCount; }
    int32_t getRefCount() const { return refCount.load(std::memory_order_relaxed); }
    uint32_t getUID() const { return uid; }

    static bool areEqualOrNIL(ZTObject const* a, ZTObject const* b);
    static ZTLock* setRetainLock(ZTLock* lock);
    static int getNObjects();
    static int getNConstObjects();
    static int dumpAllObjects();
    static void releaseConstObjects();
    static void releaseConstStrings();
    // Defined by the program: where values are dropped in bulk.
    static void delayedRelease(ZTObject* obj);
    // Test seam: the next object number to hand out minus one.
    static void setNextObjUIDNumber(uint32_t value);

    static bool checkAutorelease;
    static ZTStringConst const ID;
    static ZTNullObjectHolder const nullObject;
    // text form readers (see ZTTextForm.cpp)
    static ZTObject* readFromText(char const*& cursor, char const* end, bool multiLine,
                                  ZTString const*& error, ZBMutableData* scratch);
    static ZTObject* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch);
    static ZTObject* readFromString(ZTString const* text, ZTString const*& error, ZBMutableData* scratch);
    static ZTErrorConst const ReadGarbageError;

  private:
    friend class ZTObjectLists;
    // Mutable so that ZTObjectLists, the friend above, can relink even an object held by a const
    // pointer.
    mutable ZTObject* prev = nullptr;
    mutable ZTObject* next = nullptr;
    mutable std::atomic<int32_t> refCount;
    uint32_t uid = 0;
};

class ZBAutoreleasePool {
  public:
    ZBAutoreleasePool();
    ~ZBAutoreleasePool();
    ZBAutoreleasePool(ZBAutoreleasePool const&) = delete;
    ZBAutoreleasePool& operator=(ZBAutoreleasePool const&) = delete;

    static void autorelease(ZTObject const* obj);
    void addObject(ZTObject const* obj);
    bool isInPool(ZTObject const* obj) const;
    static bool isInThreadPools(ZTObject const* obj);
    void dumpContents() const;
    uint32_t count() const { return nItems; }
    uint32_t getCapacity() const { return capacity; }

  private:
    // Returns a reference to the pointer, so the caller can replace the top of the chain as well
    // as read it.
    static ZBAutoreleasePool*& currentPool();
    uint32_t nItems = 0;
    uint32_t capacity = 0;
    ZTObject const** items = nullptr;
    ZBAutoreleasePool* outerPool = nullptr;
};

class ZBObjectPtr {
  public:
    // Stores the pointer without retaining it, so the reference the caller held passes to the
    // holder; the copy constructor retains, because two holders then share the object.
    explicit ZBObjectPtr(ZTObject* obj = nullptr) : object(obj) {}
    ZBObjectPtr(ZBObjectPtr const& other) : object(other.object) {
        if (object) object->retain();
    }
    ZBObjectPtr& operator=(ZBObjectPtr const&) = delete;
    ZTObject* object;
};
