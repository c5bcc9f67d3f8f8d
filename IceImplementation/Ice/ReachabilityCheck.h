#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "IceDeps.h"
#include "StunListeners.h"

class Agent;
class LocalCandidate;
class TransportAddress;

// One connectivity check sent outside the check lists, and waited for. An address of the peer's within
// one of our own networks proves nothing by itself (every home router hands out the same ranges, and a
// carrier NAT puts many homes behind one public address); a check that the peer answers there does.
// Callbacks come on the stack's threads; the caller of Answered blocks until the outcome or the bound.
class ReachabilityCheck : public Object, public ResponseCollector {
  public:
    // Whether the peer answers, within `bound`, a check sent from `local`'s base to `remote`: a response
    // signed with the peer's password (which `local`'s stream must know already) from the very address
    // checked. The agent need not have started its checks; it is left as it was.
    static bool Answered(const CQvtSmartPtr<Agent>& agent, const CQvtSmartPtr<LocalCandidate>& local,
                         const CQvtSmartPtr<TransportAddress>& remote, std::chrono::milliseconds bound);

    ReachabilityCheck(std::string password, CQvtSmartPtr<TransportAddress> remote,
                      CQvtSmartPtr<TransportAddress> base);

    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) override;
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) override;

  private:
    enum class Outcome { Waiting, Answered, Refused };
    Outcome WaitUntil(std::chrono::steady_clock::time_point deadline);
    void End(Outcome outcome);

    const std::string m_password;
    const CQvtSmartPtr<TransportAddress> m_remote;
    const CQvtSmartPtr<TransportAddress> m_base;
    std::mutex m_lock;
    std::condition_variable m_done;
    Outcome m_outcome = Outcome::Waiting;
};
