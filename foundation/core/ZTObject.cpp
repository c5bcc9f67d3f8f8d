/*
 * Implements reference-counted objects. Ordinary objects sit in a global doubly linked list from
 * construction to destruction; constants have a list of their own and ignore retain and release.
 * Both calls check an object's links before they touch its count, and the release that reaches
 * zero normally deletes the object. Autorelease pools form a chain per thread: a pool takes over a
 * reference to what is added and releases it when destroyed. Lists, counters and release history
 * share one retain lock, which is skipped until it is installed.
 */
#include "ZTObject.h"

#include "ZBData.h"
#include "ZTMemory.h"
#include "ZTString.h"
#include "ZTThreadHooks.h"

#include <cstdlib>

namespace {

// The links are the objects' own prev and next, so an object can be in one queue at a time.
struct Queue {
    ZTObject* head = nullptr;
    ZTObject* tail = nullptr;
};

// Class ID, thread name and status are kept as pointers, so what they point to must outlive the
// record.
struct ReleaseRecord {
    ZTObject const* object;
    ZTString const* classID;
    char const* threadName;
    int threadNumber;
    char const* threadStatus;
};

constexpr unsigned kReleaseRing = 1000;

// All of this is guarded by the retain lock once it is installed; before that only the starting
// thread exists.
Queue allObjectsQueue;
Queue allConstObjectsQueue;
int nTotalObjects = 0;
int nTotalConstObjects = 0;
// Holds the uid given last: the constructor increments it before use.
uint32_t nextObjUIDNumber = 0;
std::atomic<ZTLock*> retainLock{nullptr};
std::atomic<ZTThreadHooks const*> threadHooks{nullptr};
ReleaseRecord lastReleases[kReleaseRing];
// The slot the next record goes into, which is the oldest one once the ring has filled.
unsigned xLastRelease = 0;

// Holds the retain lock for a scope, or does nothing if none is installed. It remembers the lock
// it took, so it unlocks that one even if setRetainLock() swaps the pointer meanwhile.
class RetainGuard {
  public:
    // A retain lock is only ever set once the hooks that take it are installed.
    RetainGuard() : lock(retainLock.load(std::memory_order_acquire)) {
        if (lock) {
            hooks = threadHooks.load(std::memory_order_acquire);
            hooks->lock(lock);
        }
    }
    ~RetainGuard() { unlock(); }
    // Clearing lock turns the destructor's call into a no-op after an early unlock, as in
    // release().
    void unlock() {
        if (lock) hooks->unlock(lock);
        lock = nullptr;
    }
    bool installed() const { return lock != nullptr; }

  private:
    ZTLock* lock;
    ZTThreadHooks const* hooks = nullptr;
};

// Per-thread chain used when the thread has no OSThread object (before the library starts).
thread_local ZBAutoreleasePool* currentPoolWhenSingleThreaded = nullptr;

}  // namespace

void ZTSetThreadHooks(ZTThreadHooks const* hooks) {
    // Pairs with the acquire loads: a thread that sees the pointer also sees the table behind it
    // filled in.
    threadHooks.store(hooks, std::memory_order_release);
}

ZTThreadIdent::ZTThreadIdent() : name(""), number(0), status("") {
    if (ZTThreadHooks const* hooks = threadHooks.load(std::memory_order_acquire)) hooks->identify(*this);
}

class ZTObjectLists {
  public:
    // Both neighbours, or the queue's ends in their place, must point back at the object. The ends
    // are those of allObjectsQueue, so callers turn constants away first and hold the retain lock.
    static bool checkLinks(ZTObject const* o) {
        ZTObject const* predNext = o->prev ? o->prev->next : allObjectsQueue.head;
        if (predNext != o) {
            ZTThreadIdent t;
            ZTLog(ZTLogError, "ZTObject::checkLinks:%s-%d%S: prev dual-link damaged", t.name, t.number,
                  t.status);
            return false;
        }
        bool ok = o->next ? o->next->prev == o : allObjectsQueue.tail == o;
        if (!ok) {
            ZTThreadIdent t;
            ZTLog(ZTLogError, "ZTObject::checkLinks:%s-%d%S: next dual-link damaged", t.name, t.number,
                  t.status);
            return false;
        }
        return true;
    }

    static void append(Queue& q, ZTObject* o) {
        o->prev = q.tail;
        o->next = nullptr;
        if (q.tail)
            q.tail->next = o;
        else
            q.head = o;
        q.tail = o;
    }

    // Repairs each side on its own. A neighbour that does not point back is logged and left as it
    // is, so damage on one side does not stop the other from being mended.
    static void unlink(ZTObject* o) {
        if (o->next) {
            if (o->next->prev == o)
                o->next->prev = o->prev;
            else
                ZTLog(ZTLogError, "queue '%s' damaged: wrong 'next'", "objects");
        } else if (allObjectsQueue.tail == o) {
            allObjectsQueue.tail = o->prev;
        } else {
            ZTLog(ZTLogError, "queue '%s' damaged: wrong tail", "objects");
        }
        if (o->prev) {
            if (o->prev->next == o)
                o->prev->next = o->next;
            else
                ZTLog(ZTLogError, "queue '%s' damaged: wrong 'prev'", "objects");
        } else if (allObjectsQueue.head == o) {
            allObjectsQueue.head = o->next;
        } else {
            ZTLog(ZTLogError, "queue '%s' damaged: wrong head", "objects");
        }
        o->prev = o->next = nullptr;
    }

    // Objects whose memory is still readable can be named with who released them last.
    static void searchHistory(ZTObject const* o) {
        // Starts at the slot due to be overwritten next and goes round the ring once. Unused slots
        // hold a null object and cannot match.
        unsigned i = xLastRelease;
        do {
            ReleaseRecord const& r = lastReleases[i];
            if (r.object == o) {
                ZTLog(ZTLogError, "ZTObject::check: %@ already released by %s-%d%S", r.classID, r.threadName,
                      r.threadNumber, r.threadStatus);
                return;
            }
            i = (i + 1) % kReleaseRing;
        } while (i != xLastRelease);
    }

    static void record(ZTObject const* o, ZTString const* classID) {
        ZTThreadIdent t;
        lastReleases[xLastRelease] = ReleaseRecord{o, classID, t.name, t.number, t.status};
        xLastRelease = (xLastRelease + 1) % kReleaseRing;
    }
};

// Turns on the pool searches in release() and autorelease(). They go through the thread's pools
// entry by entry, so their cost grows with the number of pending objects.
bool ZTObject::checkAutorelease = true;
ZTStringConst const ZTObject::ID{"ZTObject"};
ZTNullObjectHolder const ZTObject::nullObject{};

// The local static is built at the first call, so static initialisers in other files can use the
// null object whatever order they run in.
ZTObject const* ZTNullObjectHolder::get() const {
    static ZTObject const* const object = new ZTObject(ZTObject::modeConstant);
    return object;
}

// The null object exists before any thread starts.
static ZTObject const* const loadTimeNull = ZTObject::nullObject.get();

// A new object starts with one reference, which belongs to the creator or, in modeAutoreleased,
// passes to the current pool. A constant gets a marker count and uid 0 instead.
ZTObject::ZTObject(autoreleaseMode mode) {
    if (mode == modeConstant) {
        refCount.store(kConstantCount, std::memory_order_relaxed);
        RetainGuard g;
        ZTObjectLists::append(allConstObjectsQueue, this);
        uid = 0;
        ++nTotalConstObjects;
        return;
    }
    refCount.store(1, std::memory_order_relaxed);
    {
        RetainGuard g;
        uid = ++nextObjUIDNumber;
        // 0 is the constants' uid, so when the 32-bit counter wraps from 0xFFFFFFFF to 0,
        // numbering goes on at 0x10000.
        if (uid == 0) uid = nextObjUIDNumber = 0x10000;
        ZTObjectLists::append(allObjectsQueue, this);
        ++nTotalObjects;
    }
    if (mode == modeAutoreleased) ZBAutoreleasePool::autorelease(this);
}

// A copy is neither linked nor counted; kCopiedCount tells the destructor that there is nothing to
// unlink.
ZTObject::ZTObject(ZTObject&) {
    refCount.store(kCopiedCount, std::memory_order_relaxed);
    ZTLog(ZTLogError, "ZTObject: Bad constructor called");
}

ZTObject::~ZTObject() {
    int32_t count = refCount.load(std::memory_order_relaxed);
    if (count == kCopiedCount && !prev && !next && uid == 0) {
        refCount.store(kDeadCount, std::memory_order_relaxed);
        return;  // never linked
    }
    // release() deletes at 0, so another count means the object was destroyed some other way. It
    // is still unlinked, or its neighbours would point to dead memory.
    if (count != 0) {
        ZTThreadIdent t;
        ZTLog(ZTLogError, "ZTObject::~ZTObject:%s-%d%S: refCount != 0", t.name, t.number, t.status);
    }
    {
        RetainGuard g;
        ZTObjectLists::unlink(this);
        --nTotalObjects;
    }
    refCount.store(kDeadCount, std::memory_order_relaxed);
}

void ZTObject::retain(ZTObject const* obj) {
    if (!obj) {
        ZTThreadIdent t;
        ZTLog(ZTLogError, "ZTObject::retain: %s-%d%S: NIL", t.name, t.number, t.status);
        return;
    }
    // Constants are not in allObjectsQueue and would fail checkLinks().
    if (obj->isConstant()) return;
    RetainGuard g;
    if (ZTObjectLists::checkLinks(obj)) obj->refCount.fetch_add(1, std::memory_order_relaxed);
}

void ZTObject::release(ZTObject const* obj) {
    if (!obj) {
        ZTThreadIdent t;
        ZTLog(ZTLogError, "ZTObject::release: %s-%d%S: NIL", t.name, t.number, t.status);
        return;
    }
    int32_t count = obj->refCount.load(std::memory_order_relaxed);
    if (count == kConstantCount) return;
    if (count == 0 || count == kDeadCount || count == kFreedCount) {
        RetainGuard g;
        if (g.installed()) {
            ZTThreadIdent t;
            ZTLog(ZTLogError, "ZTObject::release: %s-%d%S: already released", t.name, t.number, t.status);
        }
        ZTObjectLists::searchHistory(obj);
        return;
    }
    // Resolved before locking: a class ID made on first use takes the retain lock itself.
    ZTString const* classID = obj->classID();
    RetainGuard g;
    if (!ZTObjectLists::checkLinks(obj)) {
        ZTObjectLists::searchHistory(obj);
        return;
    }
    // fetch_sub returns the old count: 2 - 1 leaves 1 and returns here, 1 - 1 goes on towards
    // deletion.
    if (obj->refCount.fetch_sub(1, std::memory_order_acq_rel) - 1 != 0) return;
    // A pool still points to the object, so deleting it now would leave a dangling entry there.
    if (checkAutorelease && ZBAutoreleasePool::isInThreadPools(obj)) {
        ZTLog(ZTLogError, "releasing an autoreleased object");
        return;
    }
    if (g.installed()) ZTObjectLists::record(obj, classID);
    // The destructor takes the retain lock itself, so it must be free before the delete.
    g.unlock();
    delete obj;
}

void ZTObject::autorelease(ZTObject const* obj) {
    if (obj) ZBAutoreleasePool::autorelease(obj);
}

bool ZTObject::areEqualOrNIL(ZTObject const* a, ZTObject const* b) {
    // Two nulls are equal, a null and an object are not.
    if (!a || !b) return !a && !b;
    return a->isEqualTo(b);
}

// The hooks must be set before a lock is, because RetainGuard calls through them as soon as it
// finds one. Returns the previous lock.
ZTLock* ZTObject::setRetainLock(ZTLock* lock) {
    return retainLock.exchange(lock);
}

int ZTObject::getNObjects() {
    RetainGuard g;
    return nTotalObjects;
}

int ZTObject::getNConstObjects() {
    RetainGuard g;
    return nTotalConstObjects;
}

// The next object gets value + 1: after 100 comes uid 101.
void ZTObject::setNextObjUIDNumber(uint32_t value) {
    RetainGuard g;
    nextObjUIDNumber = value;
}

int ZTObject::dumpAllObjects() {
    if (nTotalObjects < 1) return nTotalObjects;
    ZTLog(ZTLogInfo, "--- All(%d) Objects Dump ---", nTotalObjects);
    for (ZTObject* o = allObjectsQueue.head; o; o = o->next) {
        ZBMutableData text;
        o->dumpAsText(text);
        // Length and address are passed together because the dumped text has no closing NUL.
        ZTLog(ZTLogInfo, "%d: %p", int(o->uid), unsigned(text.length), text.bytes);
    }
    ZTLog(ZTLogInfo, "--- end of All Objects Dump ---");
    return nTotalObjects;
}

// After this no constant may be used, the null object included, since its holder keeps the old
// pointer.
void ZTObject::releaseConstObjects() {
    releaseConstStrings();
    ZTObject* o = allConstObjectsQueue.head;
    allConstObjectsQueue.head = allConstObjectsQueue.tail = nullptr;
    nTotalConstObjects = 0;
    // The destructor is bypassed: it would report the nonzero count and unlink against
    // allObjectsQueue. next is read first because it lies in the memory being freed.
    while (o) {
        ZTObject* next = o->next;
        // Constants own storage that the process keeps until exit; only the object memory goes.
        ::operator delete(static_cast<void*>(o));
        o = next;
    }
}

ZTString const* ZTObject::classID() const {
    return ID;
}

ZTString const* ZTObject::description() const {
    ZBMutableData text;
    dumpAsText(text);
    if (text.length == 0) return ZTString::emptyString;
    // The NUL is counted in: passBuffer shrinks the storage to the length and would cut it off.
    text.appendSymbol(0);
    return ZTString::newStringDontCopy(static_cast<char*>(text.passBuffer()));
}

void ZTObject::dumpAsText(ZBMutableData& out) const {
    if (this == nullObject.get()) {
        out.appendCString("#NULL#");
        return;
    }
    out.appendCString("#(");
    out.appendCString(classID()->getText());
    out.appendSymbol(':');
    out.appendPointer(this);
    out.appendSymbol(')');
}

bool ZTObject::isEqualTo(ZTObject const* other) const {
    return other == this;
}
int ZTObject::intValue() const {
    return 0;
}
bool ZTObject::isOfBasicOnly() const {
    return this == nullObject.get();
}
bool ZTObject::containsRecursively(ZTObject const* obj) const {
    return obj == this;
}

// Hands back the same object with one more reference, so the caller releases the result as it
// would a real copy.
ZTObject* ZTObject::copyComplexObject() const {
    retain();
    return const_cast<ZTObject*>(this);
}

// --- autorelease pools ---

ZBAutoreleasePool*& ZBAutoreleasePool::currentPool() {
    // The result is a reference to the thread's own slot, so pools push and pop by assigning to
    // it.
    ZTThreadHooks const* hooks = threadHooks.load(std::memory_order_acquire);
    ZBAutoreleasePool** top = hooks ? hooks->poolTop() : nullptr;
    return top ? *top : currentPoolWhenSingleThreaded;
}

ZBAutoreleasePool::ZBAutoreleasePool() {
    ZBAutoreleasePool*& top = currentPool();
    // Pools nest like a stack and are meant to be destroyed in reverse order of creation.
    outerPool = top;
    top = this;
}

ZBAutoreleasePool::~ZBAutoreleasePool() {
    ZBAutoreleasePool*& top = currentPool();
    // Pools still above this one were not destroyed in their turn. The explicit destructor call
    // empties each and sets top to its outer pool, which brings the loop one step nearer to this
    // one.
    while (top != this) {
        ZBAutoreleasePool* inner = top;
        if (!inner) {
            // This pool is not in the calling thread's chain: nothing sound can be released.
            ZTLog(ZTLogError, "ZBAutoreleasePool::~ZBAutoreleasePool: pool of another thread");
            ZTFreeMem(&items);
            return;
        }
        ZTLog(ZTLogError, "ZBAutoreleasePool::~ZBAutoreleasePool: Abandoned pool");
        inner->dumpContents();
        inner->~ZBAutoreleasePool();
    }
    while (nItems > 0) {
        // The entry is dropped before the release, or release() would find the object in a pool
        // and refuse to delete it. This pool is still on top, so objects autoreleased by
        // destructors run here land in it and are released by the same loop.
        ZTObject const* o = items[--nItems];
        o->release();
    }
    ZTFreeMem(&items);
    capacity = 0;
    top = outerPool;
}

// Stores the pointer without retaining it: the pool takes over a reference the caller already has.
void ZBAutoreleasePool::addObject(ZTObject const* obj) {
    if (nItems >= capacity) {
        uint32_t newCapacity = nItems + 20;
        void* p = items;
        // The members change after this returns, so if it throws the pool keeps its old array and
        // capacity.
        ZTRealloc(&p, static_cast<unsigned long>(newCapacity) * sizeof(ZTObject*));
        items = static_cast<ZTObject const**>(p);
        capacity = newCapacity;
    }
    items[nItems++] = obj;
}

bool ZBAutoreleasePool::isInPool(ZTObject const* obj) const {
    for (uint32_t i = 0; i < nItems; ++i)
        if (items[i] == obj) return true;
    return false;
}

bool ZBAutoreleasePool::isInThreadPools(ZTObject const* obj) {
    for (ZBAutoreleasePool* p = currentPool(); p; p = p->outerPool)
        if (p->isInPool(obj)) return true;
    return false;
}

void ZBAutoreleasePool::autorelease(ZTObject const* obj) {
    ZBAutoreleasePool* top = currentPool();
    if (!top) {
        ZTLog(ZTLogWarning, "no pool in place, just leaking");
        return;
    }
    // A second entry would mean a second release for one reference, so with the check on an object
    // is pending at most once per thread.
    if (ZTObject::checkAutorelease && isInThreadPools(obj)) {
        ZTLog(ZTLogWarning, "ZTObject::autoreleasing an autoreleased object");
        return;
    }
    top->addObject(obj);
}

// Logs the entries, oldest first, and releases nothing; the destructor calls it for an abandoned
// pool before emptying that.
void ZBAutoreleasePool::dumpContents() const {
    ZTLog(ZTLogInfo, "Pool Dump ---");
    for (uint32_t i = 0; i < nItems; ++i) {
        ZBMutableData text;
        items[i]->dumpAsText(text);
        ZTLog(ZTLogInfo, "%p", unsigned(text.length), text.bytes);
    }
    ZTLog(ZTLogInfo, "--- end of Pool Dump");
}
