#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "IceDeps.h"

class Candidate;

// Hands out the foundations of one agent's candidates (RFC 5245 section 4.1.1.3): candidates of the same
// type, base address, STUN server and transport share one, across components and streams.
class FoundationsRegistry {
  public:
    FoundationsRegistry() = default;
    FoundationsRegistry(const FoundationsRegistry&) = delete;
    FoundationsRegistry& operator=(const FoundationsRegistry&) = delete;

    void AssignFoundation(const CQvtSmartPtr<Candidate>& candidate);
    // "10000", "10001", ...: one per call, for the remote peer-reflexive candidates incoming checks reveal.
    std::string ObtainFoundationForPeerReflexiveCandidate();
    int32_t Size() const;

  private:
    int32_t m_lastAssignedFoundation = 0;
    int32_t m_nextPeerReflexiveFoundation = 10000;
    std::map<std::string, std::string> m_foundations;
    mutable CQvtCriticalSection m_lock;
};
