#pragma once

#include <pthread.h>

// Exclusive, non-recursive lock: a thread must never enter a section it already holds.
class CQvtCriticalSection {
  public:
    // Every library object carries one, so making and dropping it stays inline: the static initializer
    // sets up the same default lock as pthread_rwlock_init without a call.
    CQvtCriticalSection() : m_lock(PTHREAD_RWLOCK_INITIALIZER) {}
    virtual ~CQvtCriticalSection() { pthread_rwlock_destroy(&m_lock); }
    CQvtCriticalSection(const CQvtCriticalSection&) = delete;
    CQvtCriticalSection& operator=(const CQvtCriticalSection&) = delete;

    int Enter();
    bool TryEnter();
    int Leave();

    // The names std::lock_guard calls, so a scope holds a section the way it holds any other lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }

  private:
    pthread_rwlock_t m_lock;
};
