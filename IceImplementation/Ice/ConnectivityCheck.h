#pragma once

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CredentialsAuthority.h"
#include "IceDeps.h"
#include "StunListeners.h"

class Agent;
class CandidatePair;
class CheckList;
class LocalCandidate;
class Request;
class StunMessageEvent;
class StunStack;
class TransactionID;

// Sends the agent's connectivity checks (RFC 5245 sections 5.8 and 7.1) and handles their responses.
// ProcessResponse runs on the stack's message-processing threads, ProcessTimeout on a transaction's thread,
// the pacers on threads of their own. Holds the agent weakly: the agent owns the client.
class ConnectivityCheckClient : public Object, public ResponseCollector {
  public:
    static const char* const s_logger;

    explicit ConnectivityCheckClient(const CQvtSmartPtr<Agent>& agent);
    ~ConnectivityCheckClient() override;

    void StartChecks();
    void StartChecks(const CQvtSmartPtr<CheckList>& checkList);
    // Ends and joins every pacer (a pacer that reaches this itself is only told to stop).
    void Stop();
    // A triggered check waits in the list's queue: a pacer whose last tick was idle sends it now.
    void TriggeredCheckQueued(const CQvtSmartPtr<CheckList>& checkList);

    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) override;
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) override;

    // The pair is In-Progress with the returned id before the request leaves, so a response can never
    // find it in an older state. Empty when sending failed.
    CQvtSmartPtr<TransactionID> StartCheckForPair(const CQvtSmartPtr<CandidatePair>& pair);

    // A check from `local`, a candidate of the stream `streamName` (RFC 5245 7.1.2): PRIORITY, the
    // agent's role, USE-CANDIDATE when `nominate`, USERNAME and MESSAGE-INTEGRITY, in that order.
    static CQvtSmartPtr<Request> CreateCheck(const Agent& agent, const LocalCandidate& local,
                                             const std::string& streamName, bool nominate);
    // Whether a response carries a MESSAGE-INTEGRITY made with `password`, the peer's (RFC 5245 7.1.3).
    static bool SignedWith(const CQvtSmartPtr<StunResponseEvent>& event, const std::string& password);

  private:
    class PaceMaker;

    CQvtSmartPtr<Agent> GetAgent() const;
    // A pace maker that ends through an exception leaves the list here.
    void PaceMakerEnded(PaceMaker* ended);
    bool CheckSymmetricAddresses(const CQvtSmartPtr<StunResponseEvent>& event,
                                 const CandidatePair& pair) const;
    bool Authenticated(const CQvtSmartPtr<StunResponseEvent>& event, const CandidatePair& pair) const;
    void Resend(const CQvtSmartPtr<StunResponseEvent>& event, const CQvtSmartPtr<CandidatePair>& pair);
    void ProcessSuccessResponse(const CQvtSmartPtr<StunResponseEvent>& event,
                                const CQvtSmartPtr<CandidatePair>& pair);
    void ProcessErrorResponse(const CQvtSmartPtr<StunResponseEvent>& event,
                              const CQvtSmartPtr<CandidatePair>& pair);
    void UpdateCheckListAndTimerStates(const CQvtSmartPtr<CandidatePair>& pair);

    CQvtSmartPtr<Agent, true> m_agent;
    CQvtSmartPtr<StunStack> m_stunStack;
    std::vector<std::shared_ptr<PaceMaker>> m_paceMakers;
    std::mutex m_paceMakerGuard;
    // Unauthenticated responses restart the check under the same id, a bounded number of times.
    std::map<std::vector<unsigned char>, int> m_resends;
    std::mutex m_resendLock;
    // Responses for different components are processed on different threads: a pair must not be
    // seen Succeeded without its valid pair in the valid list, or a check list whose last pair
    // just succeeded is judged to lack a component and fails.
    std::mutex m_validationLock;
};

// Answers the peer's connectivity checks (RFC 5245 section 7.2) and supplies the short-term keys of the
// agent to its STUN stack. ProcessRequest runs on the stack's message-processing threads.
class ConnectivityCheckServer : public Object, public RequestListener, public CredentialsAuthority {
  public:
    static const char* const s_logger;

    explicit ConnectivityCheckServer(const CQvtSmartPtr<Agent>& agent);
    ~ConnectivityCheckServer() override;

    // Registers as the stack's credentials authority (once) and request listener.
    void Start();
    void Stop();
    // Stops and leaves the stack's credentials manager, which would otherwise keep this server, and through
    // it the stack, alive after the agent is freed.
    void Free();

    void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& event) override;
    bool Equals(const CQvtSmartPtr<RequestListener>& listener) override;

    bool CheckLocalUserName(const std::string& userName) override;
    std::vector<unsigned char> GetLocalKey(const std::string& userName) override;
    std::vector<unsigned char> GetRemoteKey(const std::string& userName, const std::string& media) override;

    // False when a 487 was sent and the check goes no further.
    bool RepairRoleConflict(const CQvtSmartPtr<StunMessageEvent>& event);

  private:
    CQvtSmartPtr<Agent> GetAgent() const;
    void SendSignedError(const CQvtSmartPtr<StunMessageEvent>& event, uint16_t code,
                         const std::string& userName);

    CQvtSmartPtr<Agent, true> m_agent;
    CQvtSmartPtr<StunStack> m_stunStack;
    std::mutex m_startLock;
    bool m_started = false;
    bool m_registered = false;
};
