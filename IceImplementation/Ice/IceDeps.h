#pragma once

// The runtime and STUN-stack types the ICE model stands on, and the lock guard it uses on them.

#include <string>

#include "CQvtCriticalSection.h"
#include "CQvtSmartPtr.h"
#include "IceLog.h"
#include "Object.h"
#include "Transport.h"
#include "TransportAddress.h"

namespace icemodel_detail {

// Scope guard for a CQvtCriticalSection: every lock of the model is left on every path out, exceptions
// included.
class SectionGuard {
  public:
    explicit SectionGuard(CQvtCriticalSection& section) : m_section(section) { m_section.Enter(); }
    ~SectionGuard() { m_section.Leave(); }
    SectionGuard(const SectionGuard&) = delete;
    SectionGuard& operator=(const SectionGuard&) = delete;

  private:
    CQvtCriticalSection& m_section;
};

}  // namespace icemodel_detail
