#include "CQvtCriticalSection.h"

CQvtCriticalSection::CQvtCriticalSection() { pthread_rwlock_init(&m_lock, nullptr); }

CQvtCriticalSection::~CQvtCriticalSection() { pthread_rwlock_destroy(&m_lock); }

int CQvtCriticalSection::Enter() { return pthread_rwlock_wrlock(&m_lock); }

bool CQvtCriticalSection::TryEnter() { return pthread_rwlock_trywrlock(&m_lock) == 0; }

int CQvtCriticalSection::Leave() { return pthread_rwlock_unlock(&m_lock); }
