#pragma once

#include <sys/time.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

// Pulse event: Unlock wakes one thread that is waiting at that moment; a signal that finds no waiter
// is lost, so waiters always wait with a time limit and test their condition again.
class CQvtEvent {
  public:
    CQvtEvent();
    // Wakes every thread still waiting (they see 0) and waits until they have left, so that no waiter
    // touches the event after it is gone.
    ~CQvtEvent();
    CQvtEvent(const CQvtEvent&) = delete;
    CQvtEvent& operator=(const CQvtEvent&) = delete;

    // 0 when signalled, -1 when `ms` passed first; 0 or a negative time gives -1 at once.
    int Wait(int32_t ms);
    // Wakes one current waiter, if any; `value` is recorded, never delivered.
    int Unlock(int32_t value);
    // The event keeps no signal, so there is nothing to clear.
    void Reset();
    // Threads blocked in Wait right now; for diagnostics and tests, stale as soon as it returns.
    int32_t WaitingThreads() const;

  private:
    struct State;
    // Most events (every object carries one) are never waited on; the lock and the conditions are only
    // made when the first thread waits, so building and destroying an idle event costs nothing.
    State* Acquire();

    std::atomic<State*> m_state{nullptr};
};

// Sleeps the whole time even when signals interrupt the sleep; returns 1.
int __msleep(int32_t ms);
int __nsleep(const struct timespec* delay, struct timespec* rest);

// The absolute wall-clock time `ms` from now (or from `now`).
struct timespec msec_to_timespec(int32_t ms);
struct timespec msec_to_timespec(int32_t ms, const struct timeval& now);
