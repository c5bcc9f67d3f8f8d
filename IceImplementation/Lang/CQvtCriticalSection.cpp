#include "CQvtCriticalSection.h"

int CQvtCriticalSection::Enter() {
    return pthread_rwlock_wrlock(&m_lock);
}

bool CQvtCriticalSection::TryEnter() {
    return pthread_rwlock_trywrlock(&m_lock) == 0;
}

int CQvtCriticalSection::Leave() {
    return pthread_rwlock_unlock(&m_lock);
}
