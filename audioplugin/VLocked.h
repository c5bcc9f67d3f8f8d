// Holds a lock for a scope, so that every early return of a locked section lets it go.
#pragma once

#include "ZBLock.h"

class VLocked {
  public:
    explicit VLocked(ZBLock& l) : lock(l) { lock.lock(); }
    ~VLocked() { lock.unlock(); }
    VLocked(VLocked const&) = delete;
    VLocked& operator=(VLocked const&) = delete;

  private:
    ZBLock& lock;
};
