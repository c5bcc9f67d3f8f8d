#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "CandidateHarvester.h"
#include "IceDeps.h"

class HostCandidate;
class StunCandidateHarvest;
class StunStack;

// Learns server-reflexive candidates from a STUN server's Binding responses, one request per host
// candidate (RFC 5245 section 4.1.1.2). Harvest runs on a task of the agent's harvester set; the responses
// and time-outs arrive on the stack's threads.
class StunCandidateHarvester : public Object, public CandidateHarvester {
  public:
    static const char* const s_logger;

    explicit StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer);
    StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                           const std::string& shortTermCredentialUsername);
    ~StunCandidateHarvester() override;

    std::string ToString() const override;
    std::list<CQvtSmartPtr<LocalCandidate>> Harvest(const CQvtSmartPtr<IceComponent>& component) override;

    std::string GetShortTermCredentialUsername() const { return m_shortTermCredentialUsername; }
    CQvtSmartPtr<StunStack> GetStunStack() const;
    CQvtSmartPtr<TransportAddress> GetStunServer() const { return m_stunServer; }

    // Called once per harvest, with its response or its time-out.
    void CompletedResolvingCandidate(StunCandidateHarvest* harvest);

  private:
    void StartResolvingCandidate(const CQvtSmartPtr<HostCandidate>& hostCandidate);
    void WaitForResolutionEnd();

    std::list<CQvtSmartPtr<StunCandidateHarvest>> m_completedHarvests;
    std::mutex m_completedLock;
    const std::string m_shortTermCredentialUsername;
    std::list<CQvtSmartPtr<StunCandidateHarvest>> m_resolvingHarvests;
    // Guards the resolving list; the waiting Harvest tests it as its predicate, so no wake-up is lost.
    std::mutex m_resolvingLock;
    std::condition_variable m_resolved;
    CQvtSmartPtr<StunStack> m_stunStack;
    mutable std::mutex m_stackLock;
    CQvtSmartPtr<TransportAddress> m_stunServer;
};
