/*
 * Builds mutual exclusion on a pthread mutex, where a thread can also sleep until the integer
 * conditionValue equals the number it asks for. A waiter queues its own OSThread object and sleeps
 * on that object's condition variable. unlock() searches the queue and signals the first thread
 * whose number matches, so a state change reaches sleepers only by setting conditionValue and then
 * unlocking. The shared/exclusive lock, the semaphore and the rendezvous are small state machines
 * over that number. While a thread blocks, fields in its OSThread record the lock and deadline for
 * thread scans.
 */
#include "ZBLock.h"

#include "OSThread.h"
#include "ZTString.h"

#include <cerrno>
#include <ctime>

char const* const ZBLock::threadStatusLocked = "locked";
char const* const ZBLock::threadStatusWaitLock = "wait";
char const* const ZBLock::threadStatusUnlocking = "unlocking";
char const* const ZTRecursiveLockingError = "recursive locking";
char const* const ZTUnlockingError = "unlocking non-locked lock";

ZTStringConst const ZTLock::ID{"ZTLock"};
ZTStringConst const ZTSXLock::ID{"ZTSXLock"};
ZTStringConst const ZTSemaphore::ID{"ZTSemaphore"};
ZTStringConst const ZTRendezvous::ID{"ZTRendezvous"};
ZTLock* ZTLock::quickLock = nullptr;
static ZTString const* const loadTimeLockIDs[] = {ZTLock::ID.get(), ZTSXLock::ID.get(), ZTSemaphore::ID.get(),
                                                  ZTRendezvous::ID.get()};

namespace {
pthread_mutexattr_t lockAttributes;
bool lockAttributesMade = false;
}  // namespace

int ZTLock::init() {
    if (!lockAttributesMade) {
        pthread_mutexattr_init(&lockAttributes);
        pthread_mutexattr_settype(&lockAttributes, PTHREAD_MUTEX_NORMAL);
        lockAttributesMade = true;
    }
    return 1;
}

void ZTLock::retire() {
    // Mutexes already initialised from these attributes are unaffected by destroying them.
    if (lockAttributesMade) pthread_mutexattr_destroy(&lockAttributes);
    lockAttributesMade = false;
}

// Null before init and after retire makes pthread_mutex_init use default attributes, so a lock can
// also be constructed outside that span.
pthread_mutexattr_t* ZTLock::mutexAttributes() {
    return lockAttributesMade ? &lockAttributes : nullptr;
}

ZTString const* ZTLock::classID() const {
    return ID;
}
ZTString const* ZTSXLock::classID() const {
    return ID;
}
ZTString const* ZTSemaphore::classID() const {
    return ID;
}
ZTString const* ZTRendezvous::classID() const {
    return ID;
}

ZBLock::ZBLock(char const* n) : mutex(new pthread_mutex_t), name(n) {
    pthread_mutex_init(mutex, ZTLock::mutexAttributes());
}

ZBLock::~ZBLock() {
    destroyChecks();
    pthread_mutex_destroy(mutex);
    delete mutex;
}

void ZBLock::destroyChecks() {
    // Both numbers must be back at 0 before destruction; a violation is logged and destruction
    // goes on.
    if (counter != 0 || conditionValue != 0)
        ZTLog(ZTLogError, "ZBLock::~ZBLock: %s released in bad condition", name);
    if (firstWaiter) ZTLog(ZTLogError, "ZBLock::~ZBLock: %s: not all condWaits released", name);
}

bool ZBLock::locked() const {
    OSThread* me = OSThread::currentThread();
    return me && owner.load(std::memory_order_relaxed) == me;
}

int ZBLock::lock() {
    OSThread* me = OSThread::currentThread();
    // Reading owner without the mutex is enough here: only this thread ever stores its own
    // pointer, so equality cannot come from another thread's race. Without the check, a normal
    // mutex would deadlock on itself.
    if (me && owner.load(std::memory_order_relaxed) == me) {
        ZTLog(ZTLogError, "LOCK(%s): recursive locking", name);
        throw ZTRecursiveLockingError;
    }
    if (me) {
        // Published before blocking, so a scan can tell which lock this thread is stuck on.
        me->lockWaited = this;
        me->waitDeadline = noDeadline;
        me->activity = threadStatusLocked;
    }
    int rc = pthread_mutex_lock(mutex);
    owner.store(me, std::memory_order_relaxed);
    if (me) {
        me->activity = nullptr;
        me->lockWaited = nullptr;
        me->waitDeadline = noDeadline;
    }
    return rc;
}

int ZBLock::unlock() {
    OSThread* me = OSThread::currentThread();
    if (owner.load(std::memory_order_relaxed) != me) {
        ZTLog(ZTLogError, "LOCK(%s): unlocking unlocked", name);
        throw ZTUnlockingError;
    }
    if (me) me->activity = threadStatusUnlocking;
    // Signals while the mutex is still held, so the chosen waiter cannot leave the queue
    // meanwhile. With waiters asking for 0, 2, 2 and conditionValue 2, the second is signalled and
    // the third stays asleep until a later unlock.
    for (OSThread* w = firstWaiter; w; w = w->waitNext) {
        if (w->waitValue == conditionValue) {
            pthread_cond_signal(&w->condition);
            break;
        }
    }
    owner.store(nullptr, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(mutex);
    if (me) me->activity = nullptr;
    return rc;
}

void ZBLock::enqueue(OSThread* t) {
    if (t->waitNext) {
        ZTLog(ZTLogError, "enqueueInTail: next!=NIL");
        t->waitNext = nullptr;
    }
    t->waitPrev = lastWaiter;
    if (lastWaiter)
        lastWaiter->waitNext = t;
    else
        firstWaiter = t;
    lastWaiter = t;
}

// Unlinks from any position, since a match or a timeout can take a waiter out of the middle of the
// queue.
void ZBLock::dequeue(OSThread* t) {
    if (t->waitPrev)
        t->waitPrev->waitNext = t->waitNext;
    else if (firstWaiter == t)
        firstWaiter = t->waitNext;
    if (t->waitNext)
        t->waitNext->waitPrev = t->waitPrev;
    else if (lastWaiter == t)
        lastWaiter = t->waitPrev;
    t->waitPrev = t->waitNext = nullptr;
}

// The caller must hold the lock and have an OSThread object. On return the lock is held again
// whether the result is true or false.
bool ZBLock::relockWhenConditionOrTimer(int value, unsigned deadline) {
    OSThread* me = OSThread::currentThread();
    if (!me || owner.load(std::memory_order_relaxed) != me) {
        ZTLog(ZTLogError, "LOCK(%s): relocking unlocked", name);
        throw ZTUnlockingError;
    }
    me->lockWaited = this;
    me->waitDeadline = noDeadline;
    // Loops because a wake-up may be spurious, or another thread may change the value before this
    // one regains the mutex. The value is tested before the clock, so a match wins even after the
    // deadline. Each new round queues at the tail.
    while (conditionValue != value) {
        if (deadline != noDeadline && OSGMTTime::syncTimeUnderLock() >= deadline) break;
        me->waitValue = value;
        enqueue(me);
        // The wait gives up the mutex, so ownership is cleared first and restored once the wait
        // returns holding it.
        owner.store(nullptr, std::memory_order_relaxed);
        me->activity = threadStatusWaitLock;
        if (deadline == noDeadline) {
            pthread_cond_wait(&me->condition, mutex);
        } else {
            // Scans see a deadline 60 seconds later than the real one: 1000 is published as 1060.
            me->waitDeadline = deadline + 60;
            timespec until{static_cast<time_t>(deadline), 0};
            int rc = pthread_cond_timedwait(&me->condition, mutex, &until);
            me->waitDeadline = noDeadline;
            if (rc != 0 && rc != ETIMEDOUT)
                ZTLog(ZTLogError, "Lock(%s) operation failed. errno=%d", name, rc);
        }
        owner.store(me, std::memory_order_relaxed);
        dequeue(me);
    }
    me->activity = nullptr;
    me->lockWaited = nullptr;
    me->waitDeadline = noDeadline;
    return conditionValue == value;
}

bool ZBLock::lockWhenCondition(int value, unsigned deadline) {
    lock();
    if (relockWhenConditionOrTimer(value, deadline)) return true;
    // Only a true result leaves the lock held; the AlwaysLock variant below holds it in both
    // cases.
    unlock();
    return false;
}

bool ZBLock::lockWhenConditionAlwaysLock(int value, unsigned deadline) {
    lock();
    return relockWhenConditionOrTimer(value, deadline);
}

// --- composite locks ---

bool ZBSXLock::Slock(unsigned deadline) {
    if (!lockWhenCondition(0, deadline)) return false;
    ++counter;
    OSThread* me = OSThread::currentThread();
    if (counter == 1)
        sharedOwner = me;
    else if (me == sharedOwner)
        ZTLog(ZTLogError, "SXLOCK(%s): recursive Slock, %d", getName(), counter);
    unlock();
    return true;
}

void ZBSXLock::Sunlock() {
    lock();
    if (OSThread::currentThread() == sharedOwner) sharedOwner = nullptr;
    // The last reader out turns a waiting writer's 1 into 2, and the unlock then wakes that
    // writer.
    if (--counter == 0 && conditionValue == 1) conditionValue = 2;
    unlock();
}

bool ZBSXLock::Xlock(unsigned deadline) {
    if (!lockWhenCondition(0, deadline)) return false;
    // Setting 1 keeps new readers and writers out, as both ask for 0. With two readers inside, the
    // writer sleeps until the second Sunlock brings counter to 0. Success returns with the mutex
    // held until Xunlock.
    while (counter != 0) {
        conditionValue = 1;
        if (!relockWhenConditionOrTimer(2, deadline)) {
            // Giving up must restore 0, or everyone waiting to enter would stay blocked.
            conditionValue = 0;
            unlock();
            return false;
        }
    }
    return true;
}

int ZBSXLock::Xunlock() {
    conditionValue = 0;
    return unlock();
}

void ZBSemaphore::p(int* count) {
    // With no deadline this returns only once the value is 0, so the result needs no check.
    lockWhenConditionAlwaysLock(0, noDeadline);
    ++counter;
    if (count) *count = counter;
    recompute();
    unlock();
}

void ZBSemaphore::v(int* count) {
    lock();
    --counter;
    if (count) *count = counter;
    recompute();
    unlock();
}

void ZBSemaphore::setLimit(int l) {
    lock();
    limit = l < 2 ? 1 : l;
    // Raising the limit wakes one p(); that call's own unlock wakes the next while places remain.
    recompute();
    unlock();
}

void const* ZBRendezvous::startRendezvous(unsigned deadline) {
    if (!lockWhenCondition(0, deadline)) return nullptr;
    conditionValue = 1;
    // Only unlock() signals a sender waiting for 1; going straight into the wait would release the
    // mutex without waking it.
    unlock();
    lock();
    if (relockWhenConditionOrTimer(2, deadline)) {
        // The lock stays held on this path until the receiver calls endRendezvous().
        void* d = data;
        data = nullptr;
        return d;
    }
    if (conditionValue == 1) conditionValue = 0;
    unlock();
    return nullptr;
}

bool ZBRendezvous::send(void* item, unsigned deadline) {
    // Null is refused because startRendezvous() returns null for a timeout.
    if (!item) return false;
    if (!lockWhenCondition(1, deadline)) return false;
    data = item;
    conditionValue = 2;
    unlock();
    // The deadline covers only finding a receiver. After the hand-over the sender waits without
    // limit for endRendezvous() to set 3, then resets to 0 for the next receiver.
    lockWhenConditionAlwaysLock(3, noDeadline);
    conditionValue = 0;
    unlock();
    return true;
}

void ZBRendezvous::endRendezvous() {
    if (conditionValue == 2) {
        conditionValue = 3;
        unlock();
        return;
    }
    ZTLog(ZTLogError, "ZBRendezvous::endRendezvous(%s): there has been no start", getName());
    throw ZTUnlockingError;
}
