/*
 * Creates and tracks the library's detached threads, reads the clocks and answers questions about
 * the process, its host and its users. OSThread::init must run before detachThread; it binds an
 * object to the starting thread and builds the locks. A new thread goes through OSThreadStarter,
 * which binds its object to a thread-specific key, links it into a list, runs the function and
 * unlinks it again. An outside thread gets a prepared object the first time it calls
 * currentThread. The threads lock guards the list and its conditionValue, the number of active
 * threads that retire waits on.
 */
#include "OSThread.h"

#include "OSSocket.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZBLock.h"
#include "ZTDate.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <crypt.h>
#include <pwd.h>
#include <sched.h>
#include <shadow.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>
#include <ctime>

#include <cstring>

ZTStringConst const OSThread::ID{"OSThread"};
ZTErrorConst const ZTFailedToCreateThreadError{"failed to create a thread"};
ZTErrorConst const PasswdSearchError{"user OS registration data not found"};
ZTErrorConst const PasswordIncorrectError{"incorrect OS password"};
ZTErrorConst const PasswordExpiredError{"OS password has expired"};
ZTStringConst const ZTProcessorTypeIntel{"x86"};
ZTStringConst const ZTProcessorTypeAMD64{"x86-64"};
ZTStringConst const ZTOperatingSystemDarwin{"Apple MacOS X Darwin"};
ZTStringConst const ZTOperatingSystemLinux{"Linux"};
static ZTErrorRegistrar const threadErrors{&ZTFailedToCreateThreadError, &PasswdSearchError,
                                           &PasswordIncorrectError, &PasswordExpiredError};
// Initializing this array calls get() on these names during static initialization. The constants
// must stay defined above it, since objects in one source file are initialized in order.
static ZTString const* const loadTimeThreadNames[] = {
    OSThread::ID.get(), ZTProcessorTypeIntel.get(), ZTProcessorTypeAMD64.get(), ZTOperatingSystemDarwin.get(),
    ZTOperatingSystemLinux.get()};

std::atomic<OSThread*> OSThread::theMainThread{nullptr};
std::atomic<unsigned long long> OSThread::totalThreadsCreated{0};
unsigned long OSThread::defaultStackSize = 0;
ZTString const* OSThread::scopeMode = nullptr;
bool OSThread::allowHighPriority = true;
unsigned OSThread::retireWaitSeconds = 10;
ZTLock* ZTPasswordLock = nullptr;

namespace {

pthread_key_t theObjectRef;
pthread_attr_t ThreadAttributes;
pthread_attr_t SystemThreadAttributes;
unsigned long chosenStackSize = 0;
ZTLock* ZTThreadsLock = nullptr;
// Links the threads run by OSThreadStarter, oldest first, under ZTThreadsLock. The main thread and
// adopted outside threads are not on it.
OSThread* allThreadsHead = nullptr;
OSThread* allThreadsTail = nullptr;
ZTArray* ZTExternalThreads = nullptr;
// The spare object for the next outside thread. It is built ahead of need, so adoption can bind it
// before anything is allocated.
OSThread* ZTNextExternalThread = nullptr;
pthread_mutex_t ZTExternalThreadOSLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<ZTLock*> threadsLockForCount{nullptr};
// Set on one of our threads once it has let its object go: the object may be destroyed on that
// thread, and whatever the destruction locks asks for the current thread, which must then be none
// rather than the object being destroyed or an outside thread's stand-in adopted for it.
thread_local bool theObjectLetGo = false;

void* ZTDummyThread(void*) {
    return nullptr;
}

void* OSThreadStarter(void* arg) {
    OSThread* thread = static_cast<OSThread*>(arg);
    pthread_setspecific(theObjectRef, thread);
    thread->started();
    thread->function(thread->argument);
    thread->finished();
    return nullptr;
}

// Reads chosenStackSize, so init has to set that first. Threads are detached: nobody joins them,
// and their end is seen through the active count instead.
void makeAttributes(pthread_attr_t* attr) {
    pthread_attr_init(attr);
    pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(attr, chosenStackSize);
}

// What the root object borrows from this layer (see ZTThreadHooks.h).
void lockRetain(ZTLock* lock) {
    lock->lock();
}
void unlockRetain(ZTLock* lock) {
    lock->unlock();
}
ZBAutoreleasePool** threadPoolTop() {
    OSThread* t = OSThread::currentThread();
    return t ? &t->poolTop : nullptr;
}
void identifyThread(ZTThreadIdent& ident) {
    if (OSThread* t = OSThread::currentThread()) {
        ident.name = t->name.load(std::memory_order_relaxed);
        ident.number = t->number.load(std::memory_order_relaxed);
        ident.status = t->status.load(std::memory_order_relaxed);
    }
}
ZTThreadHooks const threadHooks{lockRetain, unlockRetain, threadPoolTop, identifyThread};

}  // namespace

// Remembers the thread so that the destructor clears the same object. The text is kept as a
// pointer and must outlive the activity. Ending an inner activity leaves null, not the outer text.
ZBActivity::ZBActivity(char const* text) : thread(OSThread::currentThread()) {
    if (thread) thread->activity = text;
}

ZBActivity::~ZBActivity() {
    if (thread) thread->activity = nullptr;
}

// --- OSThread ---

OSThread::OSThread(Function f, ZTObject* a) : function(f), argument(a) {
    initCondition();
}

OSThread::~OSThread() {
    status = "dying";
    releaseCondition();
}

int OSThread::initCondition() {
    return pthread_cond_init(&condition, nullptr);
}
void OSThread::releaseCondition() {
    pthread_cond_destroy(&condition);
}

ZTString const* OSThread::classID() const {
    return ID;
}

void OSThread::dumpAsText(ZBMutableData& out) const {
    out.appendSymbol('<');
    out.appendCString(ID->getText());
    out.appendSymbol(' ');
    out.appendPointer(this);
    // Loaded once into a local, so the name that is tested is also the one printed even if another
    // thread changes it meanwhile.
    char const* n = name.load();
    if (n && *n) {
        out.appendSymbol(' ');
        out.appendCString(n);
    }
    if (int num = number.load()) {
        out.appendSymbol(' ');
        out.appendNumber(num);
    }
    out.appendSymbol('>');
}

unsigned long OSThread::effectiveStackSize() {
    return chosenStackSize;
}

void OSThread::init() {
    // Anything below 32768 bytes, including the initial 0, gives 131072; a setting of 65536 is
    // used as it is.
    chosenStackSize = defaultStackSize < 0x8000 ? 131072 : defaultStackSize;
    makeAttributes(&ThreadAttributes);
    makeAttributes(&SystemThreadAttributes);
    // Linux supports only system contention scope; a "process" setting is ignored.
    pthread_attr_setscope(&SystemThreadAttributes, PTHREAD_SCOPE_SYSTEM);
    // The key has no destructor, so an outside thread that exits leaves its adopted object in
    // ZTExternalThreads until retire releases it.
    pthread_key_create(&theObjectRef, nullptr);
    pthread_t dummy;
    if (pthread_create(&dummy, &ThreadAttributes, ZTDummyThread, nullptr) != 0) {
        // Only a warm-up of the thread machinery; its failure changes nothing.
    }
    // The hooks ask currentThread, which answers only from here on: installing them first changes nothing.
    ZTSetThreadHooks(&threadHooks);
    OSThread* mainThread = new OSThread(nullptr, nullptr);
    pthread_setspecific(theObjectRef, mainThread);
    // Stored after the key exists and the object is bound, because a non-null theMainThread is
    // what lets currentThread use the key.
    theMainThread.store(mainThread);
    ZTExternalThreads = new ZTArray(0);
    ZTNextExternalThread = new OSThread(nullptr, nullptr);
    ZTLock::init();
    ZTObject::setRetainLock(new ZTLock("retain"));
    ZTThreadsLock = new ZTLock("OSThreadsLock");
    threadsLockForCount.store(ZTThreadsLock);
    ZTPasswordLock = new ZTLock("ZTPasswordLock");
    ZTLock::quickLock = new ZTLock("quickLock");
}

void OSThread::retire() {
    if (ZTLock::quickLock) ZTLock::quickLock->release();
    ZTLock::quickLock = nullptr;
    if (ZTPasswordLock) ZTPasswordLock->release();
    ZTPasswordLock = nullptr;
    if (ZTThreadsLock) {
        // A stuck thread must not hang the host's shutdown: wait a bounded time, then go on.
        unsigned deadline = OSGMTTime::syncTimeUnderLock() + retireWaitSeconds;
        // The lock is held after this call whether the count reached 0 or the deadline passed,
        // which is why the count can be read and the lock released on both paths.
        if (!ZTThreadsLock->lockWhenConditionAlwaysLock(0, deadline))
            ZTLog(ZTLogError, "OSThread::retire: %d threads still running", ZTThreadsLock->conditionValue);
        bool clean = ZTThreadsLock->conditionValue == 0;
        ZTThreadsLock->unlock();
        // A finishing thread lowers the count before it clears its key and releases its object;
        // the pause gives the last one time for those steps.
        delayInMilliseconds(100);
        // With threads still running the lock is kept, since each of them will take it in
        // finished().
        if (clean) {
            threadsLockForCount.store(nullptr);
            ZTThreadsLock->release();
            ZTThreadsLock = nullptr;
        }
    }
    if (scopeMode) scopeMode->release();
    scopeMode = nullptr;
    if (ZTLock* retain = ZTObject::setRetainLock(nullptr)) {
        retain->release();
        ZTLock::retire();
    }
    if (ZTArray* adopted = ZTExternalThreads) {
        // No thread is adopted while the list goes, and a retiring thread that was adopted itself (a
        // host stopping the library on another thread than the one that started it) must not find its
        // freed object afterwards.
        ZTExternalThreads = nullptr;
        if (pthread_getspecific(theObjectRef) != theMainThread.load())
            pthread_setspecific(theObjectRef, nullptr);
        // The adopted objects are not retained by the list; they go with it.
        while (ZTObject* t = adopted->passLastObject()) t->release();
        adopted->release();
    }
    if (ZTNextExternalThread) ZTNextExternalThread->release();
    ZTNextExternalThread = nullptr;
    // Clearing the pointer before the key is deleted makes later currentThread calls answer null
    // instead of reading a dead key.
    if (OSThread* mainThread = theMainThread.exchange(nullptr)) mainThread->release();
    pthread_key_delete(theObjectRef);
    pthread_attr_destroy(&ThreadAttributes);
    pthread_attr_destroy(&SystemThreadAttributes);
    ZTSetThreadHooks(nullptr);
}

// Answers null before init, after retire and on a library thread that has let its object go. A
// bound thread takes the short path without a lock; any other is adopted by taking the spare
// object and preparing the next one.
OSThread* OSThread::currentThread() {
    if (!theMainThread) return nullptr;
    if (void* bound = pthread_getspecific(theObjectRef)) return static_cast<OSThread*>(bound);
    if (theObjectLetGo) return nullptr;
    pthread_mutex_lock(&ZTExternalThreadOSLock);
    OSThread* adopted = ZTNextExternalThread;
    if (adopted && ZTExternalThreads) {
        // Bind before allocating the replacement: if the allocation asks for the current thread,
        // it finds this object and does not try to take the mutex a second time.
        pthread_setspecific(theObjectRef, adopted);
        ZTExternalThreads->addObjectNoRetain(adopted);
        ZTNextExternalThread = new OSThread(nullptr, nullptr);
    } else {
        adopted = nullptr;
    }
    pthread_mutex_unlock(&ZTExternalThreadOSLock);
    return adopted;
}

static void adjustActiveCount(int delta) {
    ZTThreadsLock->lock();
    ZTThreadsLock->conditionValue += delta;
    ZTThreadsLock->unlock();
}

// Returns null on success. The unnamed size argument has no effect; the stack size comes from the
// attributes made in init. The creation reference on the new object is dropped by finished(), or
// here when pthread_create fails, after the count has been taken back.
ZTString const* OSThread::detachThread(Function f, ZTObject* a, unsigned long, bool systemScope) {
    OSThread* t = new OSThread(f, a);
    OSThread* me = currentThread();
    // The thread counts as active from here, not from its first instruction: a retirement that comes
    // before the new thread is scheduled must still wait for it, or it frees the threads lock under it.
    adjustActiveCount(+1);
    if (me) me->activity = "detaching";
    pthread_t id;
    int rc =
        pthread_create(&id, systemScope ? &SystemThreadAttributes : &ThreadAttributes, OSThreadStarter, t);
    if (me) me->activity = nullptr;
    if (rc != 0) {
        adjustActiveCount(-1);
        t->release();
        return ZTFailedToCreateThreadError;
    }
    return nullptr;
}

void OSThread::started() {
    ZTThreadsLock->lock();
    if (listNext) {
        ZTLog(ZTLogError, "enqueueInTail: next!=NIL");
        listNext = nullptr;
    }
    listPrev = allThreadsTail;
    if (allThreadsTail)
        allThreadsTail->listNext = this;
    else
        allThreadsHead = this;
    allThreadsTail = this;
    ++totalThreadsCreated;
    ZTThreadsLock->unlock();
}

void OSThread::finished() {
    // Emptied while the object is still bound, so destructors of the stored values can still ask
    // for the current thread.
    threadDictionary.removeAll();
    ZTThreadsLock->lock();
    if (listPrev)
        listPrev->listNext = listNext;
    else
        allThreadsHead = listNext;
    if (listNext)
        listNext->listPrev = listPrev;
    else
        allThreadsTail = listPrev;
    listPrev = listNext = nullptr;
    --ZTThreadsLock->conditionValue;
    ZTThreadsLock->unlock();
    theObjectLetGo = true;
    pthread_setspecific(theObjectRef, nullptr);
    release();
}

void OSThread::delayInMilliseconds(int ms) {
    ZBActivity a("sleeping");
    // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. With no
    // descriptors select merely sleeps, and a signal can end it early.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Returns null both on success and when high priority is switched off. The pthread calls return
// their error code rather than setting errno, so rc is what gets converted.
ZTString const* OSThread::setHighPriority() {
    if (!allowHighPriority) return nullptr;
    int policy;
    sched_param param;
    int rc = pthread_getschedparam(pthread_self(), &policy, &param);
    if (rc != 0) return ZTUnixError(rc);
    param.sched_priority = 31;
    rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    return rc ? ZTUnixError(rc) : nullptr;
}

int OSThread::getNActiveThreads() {
    ZTLock* lock = threadsLockForCount.load();
    if (!lock) return 0;
    // The count is an int written under the lock; read it the same way to keep the read whole.
    lock->lock();
    int n = lock->conditionValue;
    lock->unlock();
    return n;
}

// Reports the thread at the cursor, then advances it. Start with the main thread and call until it
// returns false: the step off the main thread takes ZTThreadsLock, and the lock is released only
// when the cursor becomes null. Stopping early leaves it locked. The deadline is 0 for a thread
// waiting on neither a lock nor a socket.
bool OSThread::scanThreads(OSThread const*& cursor, char const*& name, int& number, char const*& status,
                           char const*& activity, char const*& lockName, OSThread*& lockOwner,
                           unsigned& deadline) {
    if (!cursor) return false;
    name = cursor->name.load();
    number = cursor->number.load();
    status = cursor->status.load();
    activity = cursor->activity.load();
    ZBLock* waited = cursor->lockWaited.load();
    bool waits = waited || cursor->socketWaited.load();
    deadline = waits ? cursor->waitDeadline.load() : 0;
    lockName = waited ? waited->getName() : nullptr;
    lockOwner = waited ? waited->getOwner() : nullptr;
    if (cursor == theMainThread.load()) {
        ZTThreadsLock->lock();
        cursor = allThreadsHead;
    } else {
        cursor = cursor->listNext;
    }
    if (!cursor) ZTThreadsLock->unlock();
    return true;
}

void OSThread::clearStuckSockets() {
    static unsigned lastCheck = 0;
    if (!theMainThread.load() || !ZTThreadsLock) return;
    ZTThreadsLock->lock();
    unsigned now = ZTGMTTime();
    // Looks at the list at most once in 60 seconds; lastCheck is protected by the threads lock.
    if (now >= lastCheck + 60) {
        for (OSThread* t = allThreadsHead; t; t = t->listNext) {
            OSSocket* socket = t->socketWaited.load();
            // A wait counts as stuck when its deadline is more than 180 seconds past: at 1000, a
            // deadline of 819 qualifies and 820 does not.
            if (!socket || !(t->waitDeadline.load() < now - 180)) continue;
            int old = socket->fd.load();
            ZTLog(ZTLogWarning, "OS Bug: socket %d got stuck. Aborting it", old);
            // Only the side that swaps the descriptor to -1 closes it. Closing it twice could hit
            // an unrelated file that has since been given the same number.
            if (old != -1 && socket->fd.compare_exchange_strong(old, -1)) OSSocket::close(old);
            break;
        }
        lastCheck = now;
    }
    ZTThreadsLock->unlock();
}

// --- clock reads ---

namespace {
std::atomic<unsigned> ZTNonExactTime{0};
}

void OSGMTTime::readExactTime(unsigned* seconds, unsigned* microseconds) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    if (seconds) *seconds = static_cast<unsigned>(tv.tv_sec);
    if (microseconds) *microseconds = static_cast<unsigned>(tv.tv_usec);
}

// Refreshes the cached seconds that getNonExactTimer exposes and returns the same value. It takes
// no lock itself.
unsigned OSGMTTime::syncTimeUnderLock() {
    unsigned now = static_cast<unsigned>(time(nullptr));
    ZTNonExactTime.store(now, std::memory_order_relaxed);
    return now;
}

std::atomic<unsigned>* OSGMTTime::getNonExactTimer() {
    return &ZTNonExactTime;
}

// Seconds east of UTC, daylight saving included: 3600 for UTC+1. tzset is called first because
// localtime_r need not reread the time zone setting.
int OSGMTTime::readLocalTimeDelta() {
    tzset();
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    return static_cast<int>(local.tm_gmtoff);
}

// --- process ---

void OSProcess::initLibrary() {
    OSThread::init();
    initUnlistedErrors();
    ZBInitRetire::initAll();
}

// Undoes initLibrary from the top down: modules retire while threads and locks still work, and the
// constant objects go last, after the dump of all objects.
void OSProcess::retireLibrary() {
    ZBInitRetire::retireAll();
    OSThread::retire();
    retireUnlistedErrors();
    ZTObject::dumpAllObjects();
    ZTObject::releaseConstObjects();
}

int OSProcess::getProcessID() {
    return static_cast<int>(getpid());
}

// Returns null when the user is found; otherwise the outputs stay untouched. A record too large
// for the buffer also counts as not found. ZTPasswordLock is null outside init and retire, hence
// the tests.
ZTString const* ZTGetUnixUserInfo(char const* userName, int* uid, int* gid, char* homeDirectory,
                                  unsigned long size) {
    if (ZTPasswordLock) ZTPasswordLock->lock();
    passwd pw, *found = nullptr;
    char buffer[4096];
    getpwnam_r(userName, &pw, buffer, sizeof buffer, &found);
    if (found) {
        if (uid) *uid = static_cast<int>(pw.pw_uid);
        if (gid) *gid = static_cast<int>(pw.pw_gid);
        if (homeDirectory && size) {
            std::strncpy(homeDirectory, pw.pw_dir, size - 1);
            // strncpy adds no terminator when it truncates. With size 5, "/home" is stored as
            // "/hom" and this zero.
            homeDirectory[size - 1] = 0;
        }
    }
    if (ZTPasswordLock) ZTPasswordLock->unlock();
    return found ? nullptr : PasswdSearchError.get();
}

int OSProcess::getUserID(char const* userName) {
    int uid = -1;
    return ZTGetUnixUserInfo(userName, &uid, nullptr, nullptr, 0) ? -1 : uid;
}

int OSProcess::getUserGID(char const* userName) {
    int gid = -1;
    return ZTGetUnixUserInfo(userName, nullptr, &gid, nullptr, 0) ? -1 : gid;
}

// Compares without an early exit, so the time taken does not tell how much of a hash matched.
static bool sameInConstantTime(char const* a, char const* b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    // A length difference alone already makes the result false; the loop then covers just the
    // shorter length.
    unsigned char diff = la != lb;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Answers false alike for an unknown user, an unreadable shadow entry, an empty stored hash, a
// wrong password and an expired account. The third argument is not used.
bool OSProcess::checkOSPassword(char const* userName, char const* password, char const*) {
    if (!userName || !password) return false;
    if (ZTPasswordLock) ZTPasswordLock->lock();
    bool ok = false;
    spwd entry, *found = nullptr;
    char buffer[4096];
    getspnam_r(userName, &entry, buffer, sizeof buffer, &found);
    if (found && found->sp_pwdp && *found->sp_pwdp) {
        long today = static_cast<long>(time(nullptr) / 86400);
        // Shadow times count days; an account past its expiry day or its forced-change day is expired.
        bool expired =
            (found->sp_expire > 0 && found->sp_expire < today) ||
            (found->sp_max > 0 && found->sp_lstchg > 0 && found->sp_lstchg + found->sp_max < today);
        crypt_data data;
        std::memset(&data, 0, sizeof data);
        // The stored hash is passed as the setting, so crypt_r takes the method and salt from it.
        // A result starting with '*' is its failure mark and must not be compared as a hash.
        char const* hash = crypt_r(password, found->sp_pwdp, &data);
        ok = hash && hash[0] != '*' && sameInConstantTime(hash, found->sp_pwdp) && !expired;
    }
    if (ZTPasswordLock) ZTPasswordLock->unlock();
    return ok;
}

void OSProcess::getComputerName(char* buffer, unsigned long size) {
    if (!size) return;
    buffer[0] = 0;
    gethostname(buffer, size);
    buffer[size - 1] = 0;
    size_t n = std::strlen(buffer);
    // The suffix needs 6 characters plus the terminator. With size 10, a 3-letter name fits
    // exactly and a 4-letter one is left alone. Testing size > 6 first keeps the unsigned
    // subtraction from wrapping.
    if (!std::strchr(buffer, '.') && size > 6 && n < size - 6) std::strcat(buffer, ".local");
}

ZTString const* OSProcess::processorTypeName() {
    return ZTProcessorTypeAMD64;
}
ZTString const* OSProcess::operatingSystemName() {
    return ZTOperatingSystemLinux;
}
