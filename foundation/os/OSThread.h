// Thread layer and process services: one OSThread object per thread that runs library code, the
// list of started threads with its active count, library start and stop, clock reads and process
// facts.
#pragma once

#include "ZBDictionary.h"
#include "ZBInitRetire.h"
#include "ZTObject.h"
#include "ZTThreadHooks.h"

#include <pthread.h>

class ZBLock;
class ZTLock;
class ZBAutoreleasePool;
class OSSocket;

class OSThread : public ZTObject {
  public:
    typedef void (*Function)(ZTObject*);
    OSThread(Function function, ZTObject* argument);
    ~OSThread() override;

    static void init();
    static void retire();
    static OSThread* currentThread();
    static ZTString const* detachThread(Function function, ZTObject* argument, unsigned long stackSize,
                                        bool systemScope);
    static void delayInMilliseconds(int ms);
    static void yieldToSystem() {}
    static ZTString const* setHighPriority();
    static int getNActiveThreads();
    static bool scanThreads(OSThread const*& cursor, char const*& name, int& number, char const*& status,
                            char const*& activity, char const*& lockName, OSThread*& lockOwner,
                            unsigned& deadline);
    static void clearStuckSockets();
    // Stack size the attributes made at init give to new threads.
    static unsigned long effectiveStackSize();

    void started();
    void finished();
    void dumpAsText(ZBMutableData& out) const override;
    ZTString const* classID() const override;
    int initCondition();
    void releaseCondition();

    // Waiter state, changed only under the mutex of the lock named in lockWaited.
    int waitValue = 0;
    OSThread* waitPrev = nullptr;
    OSThread* waitNext = nullptr;
    pthread_cond_t condition;
    // Started-thread list, changed only under the threads lock.
    OSThread* listPrev = nullptr;
    OSThread* listNext = nullptr;
    ZBAutoreleasePool* poolTop = nullptr;
    // Identity and blocking record: written by the owning thread, read by scans and messages.
    std::atomic<char const*> name{""};
    std::atomic<int> number{0};
    std::atomic<ZBLock*> lockWaited{nullptr};
    std::atomic<OSSocket*> socketWaited{nullptr};
    std::atomic<unsigned> waitDeadline{0xFFFFFFFFu};
    std::atomic<char const*> activity{nullptr};
    ZBSDictionary threadDictionary;
    Function function;
    ZTObject* argument;  // borrowed: the thread object does not retain it
    std::atomic<char const*> status{"fresh thread"};

    // Atomic: threads that outlive a timed-out retirement still ask for it while it is cleared.
    static std::atomic<OSThread*> theMainThread;
    static std::atomic<unsigned long long> totalThreadsCreated;
    static unsigned long defaultStackSize;
    static ZTString const* scopeMode;
    static bool allowHighPriority;
    // Longest time retirement waits for started threads to end, in seconds.
    static unsigned retireWaitSeconds;
    static ZTStringConst const ID;
};

// Marks the calling thread's activity for the duration of a blocking call.
class ZBActivity {
  public:
    explicit ZBActivity(char const* text);
    ~ZBActivity();
    ZBActivity(ZBActivity const&) = delete;
    ZBActivity& operator=(ZBActivity const&) = delete;

  private:
    OSThread* thread;
};

class OSGMTTime {
  public:
    static void readExactTime(unsigned* seconds, unsigned* microseconds);
    static unsigned syncTimeUnderLock();
    static std::atomic<unsigned>* getNonExactTimer();
    static int readLocalTimeDelta();
};

class OSProcess {
  public:
    static void initLibrary();
    static void retireLibrary();
    static int getProcessID();
    static int getUserID(char const* userName);
    static int getUserGID(char const* userName);
    static bool checkOSPassword(char const* userName, char const* password, char const* unused);
    static void getComputerName(char* buffer, unsigned long size);
    static ZTString const* processorTypeName();
    static ZTString const* operatingSystemName();

    static void initUnlistedErrors();
    static void retireUnlistedErrors();
    static ZTString const* getUnlistedCode(int number);

    // Defined by the program: its identity in the system log.
    static char const* productName;
};

ZTString const* ZTGetUnixUserInfo(char const* userName, int* uid, int* gid, char* homeDirectory,
                                  unsigned long size);

extern ZTErrorConst const ZTFailedToCreateThreadError;
extern ZTErrorConst const PasswdSearchError;
extern ZTErrorConst const PasswordIncorrectError;
extern ZTErrorConst const PasswordExpiredError;
extern ZTStringConst const ZTProcessorTypeIntel;
extern ZTStringConst const ZTProcessorTypeAMD64;
extern ZTStringConst const ZTOperatingSystemDarwin;
extern ZTStringConst const ZTOperatingSystemLinux;
extern ZTLock* ZTPasswordLock;
