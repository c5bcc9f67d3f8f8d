#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CandidateHarvester.h"
#include "IceDeps.h"

class HostCandidate;
class StunCandidateHarvest;
class StunStack;

// The local addresses from which a STUN server lately gave no answer while it answered through
// another, shared by the harvesters that ask that server for one agent after another: a later agent
// does not wait again for an interface that has just led nowhere (a container bridge, a VPN, a
// host-only adapter), while one that starts to lead somewhere is tried again once the memory has
// lapsed. A gathering that the server answered through no address at all tells nothing of the
// addresses (the server or the way to it was out), and nothing is remembered of it.
class StunUnanswered {
  public:
    explicit StunUnanswered(std::chrono::milliseconds keep = std::chrono::seconds(30)) : m_keep(keep) {}
    // Whether a request from `localHost` went unanswered within the memory's time.
    bool Recent(const std::string& localHost) const;
    void Unanswered(const std::string& localHost);
    void Answered(const std::string& localHost);

  private:
    mutable std::mutex m_lock;
    std::map<std::string, std::chrono::steady_clock::time_point> m_since;
    const std::chrono::milliseconds m_keep;
};

// Learns server-reflexive candidates from a STUN server's Binding responses, one request per host
// candidate (RFC 5245 section 4.1.1.2), all of a component's at once. Harvest runs on a task of the
// agent's harvester set, for several components at a time; the responses and time-outs arrive on the
// stack's threads.
class StunCandidateHarvester : public Object, public CandidateHarvester {
  public:
    static const char* const s_logger;

    explicit StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                                    std::shared_ptr<StunUnanswered> unanswered = nullptr);
    StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                           const std::string& shortTermCredentialUsername);
    ~StunCandidateHarvester() override;

    std::string ToString() const override;
    std::list<CQvtSmartPtr<LocalCandidate>> Harvest(const CQvtSmartPtr<IceComponent>& component) override;

    std::string GetShortTermCredentialUsername() const { return m_shortTermCredentialUsername; }
    CQvtSmartPtr<StunStack> GetStunStack() const;
    CQvtSmartPtr<TransportAddress> GetStunServer() const { return m_stunServer; }

    // The harvests of one Harvest call, and how many of them are still waiting for their answer.
    struct Batch {
        std::mutex lock;
        std::condition_variable resolved;
        int pending = 0;
        std::list<CQvtSmartPtr<StunCandidateHarvest>> harvests;
        // The local hosts of the ended harvests, by whether the server answered them.
        std::vector<std::string> answered;
        std::vector<std::string> unanswered;
    };
    // Called once per harvest, with its response (`answered`) or its time-out.
    void CompletedResolvingCandidate(StunCandidateHarvest* harvest, Batch& batch, bool answered);

  private:
    void StartResolvingCandidate(const CQvtSmartPtr<HostCandidate>& hostCandidate,
                                 const std::shared_ptr<Batch>& batch);

    const std::string m_shortTermCredentialUsername;
    CQvtSmartPtr<StunStack> m_stunStack;
    mutable std::mutex m_stackLock;
    CQvtSmartPtr<TransportAddress> m_stunServer;
    std::shared_ptr<StunUnanswered> m_unanswered;  // none: every interface is asked every time
};
