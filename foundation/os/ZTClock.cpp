// The coarse clock: a "Timer" thread refreshes a seconds counter every 250 ms, so that reading the
// time on every packet is a memory read.
#include "OSThread.h"
#include "ZBLock.h"
#include "ZTDate.h"
#include "ZTString.h"

// The time in seconds comes from a counter published through an atomic pointer: while the pointer
// is set, ZTGMTTime reads the counter without a lock, and otherwise it syncs under ZTMultiCPULock.
// A detached thread syncs four times a second and rereads the local time offset once a minute. The
// lock's condition value is 1 from before the thread starts until it signs off with 0, which is
// what retirement waits for. The start and the retirement check their state without a lock, so
// call them one at a time.
ZTLock* ZTMultiCPULock = nullptr;

namespace {

std::atomic<std::atomic<unsigned>*> ZTpNonExactTime{nullptr};
std::atomic<bool> ZTNonExactTimerNeeded{false};
std::atomic<int> ZTNonExactTimeDelta{0};
std::atomic<unsigned> ZTTimeDeltaReadMinute{0};
// Longest wait for the clock thread to end at retirement, in seconds.
constexpr unsigned kClockStopSeconds = 5;

unsigned syncUnderLock() {
    ZTLock* lock = ZTMultiCPULock;
    if (!lock) return OSGMTTime::syncTimeUnderLock();
    lock->lock();
    unsigned t = OSGMTTime::syncTimeUnderLock();
    lock->unlock();
    return t;
}

void clockThread(ZTObject*) {
    // Copied once, so that the sign-off at the end uses the same lock object that retirement waits
    // on.
    ZTLock* const lock = ZTMultiCPULock;
    OSThread* self = OSThread::currentThread();
    if (self) {
        self->name = "Timer";
        self->status = "working";
    }
    std::atomic<unsigned>* counter = OSGMTTime::getNonExactTimer();
    if (ZTString const* error = OSThread::setHighPriority())
        ZTLog(ZTLogWarning, "failed to increase timer thread priority. %X", error);
    while (ZTNonExactTimerNeeded.load()) {
        if (self) self->status = "working";
        unsigned old = counter->load(std::memory_order_relaxed);
        unsigned fresh = syncUnderLock();
        // Steps of up to 2 seconds are normal. Going from 100 to 104 logs 3 missed seconds, and an
        // old value of 0 gives nothing to compare with.
        if (fresh - old > 2 && old != 0)
            ZTLog(ZTLogWarning, "internal timer missed %d seconds", int(fresh - old - 1));
        if (fresh / 60 != ZTTimeDeltaReadMinute.load()) {
            ZTNonExactTimeDelta = OSGMTTime::readLocalTimeDelta();
            ZTTimeDeltaReadMinute = fresh / 60;
        }
        if (self) self->status = "sleeping";
        OSThread::delayInMilliseconds(250);
    }
    // Cleared before the signal, so that new readers already take the locked path when retirement
    // goes on.
    ZTpNonExactTime.store(nullptr);
    // Retirement waits for this value instead of sleeping and hoping the thread has gone.
    lock->lock();
    lock->conditionValue = 0;
    lock->unlock();
}

}  // namespace

bool ZTNonExactTimeRunning() {
    return ZTpNonExactTime.load() != nullptr;
}

void ZTInitNonExactTime() {
    if (!ZTMultiCPULock) ZTMultiCPULock = new ZTLock("ZTMultiCPULock");
    if (ZTNonExactTimerNeeded.load()) return;
    unsigned t = syncUnderLock();
    ZTNonExactTimeDelta = OSGMTTime::readLocalTimeDelta();
    ZTTimeDeltaReadMinute = t / 60;
    ZTNonExactTimerNeeded = true;
    ZTMultiCPULock->lock();
    // Set before the thread exists: set later, it could overwrite the 0 of a thread that has
    // already ended.
    ZTMultiCPULock->conditionValue = 1;
    ZTMultiCPULock->unlock();
    ZTpNonExactTime.store(OSGMTTime::getNonExactTimer());
    // A non-null result means that no thread runs, so the three settings above are undone.
    if (OSThread::detachThread(clockThread, nullptr, 32768, false)) {
        ZTpNonExactTime.store(nullptr);
        ZTNonExactTimerNeeded = false;
        ZTMultiCPULock->lock();
        ZTMultiCPULock->conditionValue = 0;
        ZTMultiCPULock->unlock();
    }
}

void ZTRetireNonExactTime() {
    ZTLock* lock = ZTMultiCPULock;
    if (!lock) return;
    bool stopped = true;
    if (ZTNonExactTimerNeeded.exchange(false)) {
        // The lock is held on return even after a timeout, hence the unconditional unlock.
        stopped = lock->lockWhenConditionAlwaysLock(0, OSGMTTime::syncTimeUnderLock() + kClockStopSeconds);
        lock->unlock();
    }
    if (!stopped) {
        // The thread still uses the lock; leaking it is better than freeing it under the thread.
        ZTLog(ZTLogError, "ZTRetireNonExactTime: the timer thread did not stop");
        return;
    }
    ZTMultiCPULock = nullptr;
    lock->release();
}

unsigned ZTGMTTime() {
    if (std::atomic<unsigned>* counter = ZTpNonExactTime.load(std::memory_order_acquire))
        return counter->load(std::memory_order_relaxed);
    return syncUnderLock();
}

unsigned ZTGMTSyncTime() {
    return syncUnderLock();
}

int ZTLocalTimeDelta() {
    if (ZTpNonExactTime.load()) return ZTNonExactTimeDelta.load();
    return OSGMTTime::readLocalTimeDelta();
}
