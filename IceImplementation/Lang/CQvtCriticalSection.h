#pragma once

#include <pthread.h>

// Exclusive, non-recursive lock: a thread must never enter a section it already holds.
class CQvtCriticalSection {
public:
    CQvtCriticalSection();
    virtual ~CQvtCriticalSection();
    CQvtCriticalSection(const CQvtCriticalSection&) = delete;
    CQvtCriticalSection& operator=(const CQvtCriticalSection&) = delete;

    int Enter();
    bool TryEnter();
    int Leave();

private:
    pthread_rwlock_t m_lock;
};
