// The one lock of the library: named, non-recursive, with an integer condition value and FIFO
// waiters that are woken one at a time by the unlock that finds their value.
#pragma once

#include "ZTObject.h"

#include <pthread.h>

class OSThread;

class ZBLock {
  public:
    explicit ZBLock(char const* lockName);
    // Not virtual, so a lock must not be deleted through a ZBLock pointer.
    ~ZBLock();
    ZBLock(ZBLock const&) = delete;
    ZBLock& operator=(ZBLock const&) = delete;

    int lock();
    int unlock();
    bool locked() const;
    bool relockWhenConditionOrTimer(int value, unsigned deadline);
    bool lockWhenCondition(int value, unsigned deadline);
    bool lockWhenConditionAlwaysLock(int value, unsigned deadline);

    char const* getName() const { return name; }
    OSThread* getOwner() const { return owner.load(std::memory_order_relaxed); }

    // Deadlines are absolute times in whole seconds, not durations; this largest value means wait
    // forever.
    static constexpr unsigned noDeadline = 0xFFFFFFFFu;
    static char const* const threadStatusLocked;
    static char const* const threadStatusWaitLock;
    static char const* const threadStatusUnlocking;

    // Read and written by the lock's users while they hold it.
    int counter = 0;
    // The number waiters compare with theirs; a change takes effect for them at the next unlock().
    int conditionValue = 0;

  protected:
    void destroyChecks();

  private:
    void enqueue(OSThread* t);
    void dequeue(OSThread* t);
    // Atomic because lock() and locked() read it without holding the mutex. It is null while the
    // holder sleeps on a condition.
    std::atomic<OSThread*> owner{nullptr};
    // Waiters are linked through their OSThread objects, so a thread can wait on one lock at a
    // time and queueing allocates nothing.
    OSThread* firstWaiter = nullptr;
    OSThread* lastWaiter = nullptr;
    pthread_mutex_t* mutex;
    // Borrowed: the text must outlive the lock.
    char const* name;
};

// counter holds the number of readers. conditionValue is 0 when open to newcomers, 1 while a
// writer waits for readers to leave, and 2 when the last one has left. Readers release the mutex
// after entering; a writer keeps it.
class ZBSXLock : public ZBLock {
  public:
    explicit ZBSXLock(char const* lockName) : ZBLock(lockName) {}
    bool Slock(unsigned deadline);
    void Sunlock();
    bool Xlock(unsigned deadline);
    int Xunlock();
    OSThread* sharedOwner = nullptr;
};

// counter holds the number of current holders, and conditionValue is 1 when full. With limit 2,
// the second p() sets 1 and the next v() sets 0 again.
class ZBSemaphore : public ZBLock {
  public:
    explicit ZBSemaphore(char const* lockName, int maxHolders = 1)
        : ZBLock(lockName), limit(maxHolders < 1 ? 1 : maxHolders) {}
    void p(int* count);
    void v(int* count);
    void setLimit(int limit);
    int limit;

  private:
    void recompute() { conditionValue = counter >= limit ? 1 : 0; }
};

// conditionValue runs 0 idle, 1 receiver ready, 2 item delivered, 3 receiver finished, then back
// to 0.
class ZBRendezvous : public ZBLock {
  public:
    explicit ZBRendezvous(char const* lockName) : ZBLock(lockName) {}
    void const* startRendezvous(unsigned deadline);
    bool send(void* data, unsigned deadline);
    void endRendezvous();
    void* data = nullptr;
};

// Thrown as pointers, so a handler must catch char const*.
extern char const* const ZTRecursiveLockingError;  // "recursive locking"
extern char const* const ZTUnlockingError;         // "unlocking non-locked lock"

class ZTLock : public ZTObject, public ZBLock {
  public:
    explicit ZTLock(char const* lockName, autoreleaseMode mode = modeRetained)
        : ZTObject(mode), ZBLock(lockName) {}
    ZTString const* classID() const override;
    static int init();
    static void retire();
    static pthread_mutexattr_t* mutexAttributes();
    static ZTStringConst const ID;
    static ZTLock* quickLock;
};

class ZTSXLock : public ZTObject, public ZBSXLock {
  public:
    explicit ZTSXLock(char const* lockName) : ZBSXLock(lockName) {}
    ZTString const* classID() const override;
    static ZTStringConst const ID;
};

class ZTSemaphore : public ZTObject, public ZBSemaphore {
  public:
    explicit ZTSemaphore(char const* lockName, int maxHolders = 1) : ZBSemaphore(lockName, maxHolders) {}
    ZTString const* classID() const override;
    static ZTStringConst const ID;
};

class ZTRendezvous : public ZTObject, public ZBRendezvous {
  public:
    explicit ZTRendezvous(char const* lockName) : ZBRendezvous(lockName) {}
    ZTString const* classID() const override;
    static ZTStringConst const ID;
};
