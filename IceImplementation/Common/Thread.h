#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "CQvtEvent.h"
#include "Object.h"

// A named thread object: a subclass overrides Run, the owner calls Start. While the thread runs it
// holds a strong pointer to its own object, so the owner may drop its pointer at any time; the object
// is then deleted on its own thread once Run returns. The system thread is detached.
class Thread : public Object {
  public:
    Thread();
    explicit Thread(const std::string& name);
    ~Thread() override;

    // Throws "Thread::Start can't create thread" when the system refuses a thread.
    int32_t Start();
    virtual void Run() {}

    // Waits at most `ms` for the end of a run that ends after the call; a Join that begins after the
    // end waits its full time.
    void Join(int32_t ms);
    void Join() { Join(600000); }
    void Interrupt();
    // Interrupts a running thread and joins it for 500 ms; a thread still running after that is left
    // to itself with the warning "Break thread: " + name.
    void Destroy();

    static void Sleep(int32_t ms) { __msleep(ms); }

    void SetDaemon(bool daemon);
    bool IsDaemon() const { return m_daemon.load(std::memory_order_relaxed); }
    const std::string& GetName() const { return m_name; }

    static long GetCurrentThreadId() { return 0; }
    void SetName() {}
    void CloseHandle();
    void condBroadcast();
    // Waits for the interrupt event, then for `event`, both until one deadline `ms` from now; true when
    // the interrupt event was not signalled in time (`event` is then not waited on).
    bool WaitWithInterrupt(CQvtEvent& event, int32_t ms);
    bool WaitWithInterrupt(CQvtEvent& event) { return WaitWithInterrupt(event, 600000); }

    static const std::string s_threadLogger;

  protected:
    // Signalled by Interrupt and Destroy; Run may wait on it to sleep interruptibly.
    CQvtEvent& InterruptEvent() { return m_interrupt; }

  private:
    static void Routine(CQvtSmartPtr<Thread> self);

    CQvtEvent m_interrupt;
    const std::string m_name;
    std::atomic<bool> m_daemon{false};
    // The end condition: m_handle is cleared and m_runsEnded counted under m_endLock when Run returns.
    std::mutex m_endLock;
    std::condition_variable m_endCondition;
    bool m_handle = false;
    uint64_t m_runsEnded = 0;
};
