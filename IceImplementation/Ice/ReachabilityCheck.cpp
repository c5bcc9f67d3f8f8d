/*
 * Sends one connectivity check and blocks the caller until it is answered, refused or out of time.
 * Answered builds the check, hands it to the STUN stack as the response collector and waits on a
 * condition variable. The stack's callbacks judge the response and pass the result to End, which
 * wakes the waiter. The outcome is the state both sides share, guarded by m_lock.
 */
#include "ReachabilityCheck.h"

#include <utility>

#include "Agent.h"
#include "Candidate.h"
#include "ConnectivityCheck.h"
#include "IceComponent.h"
#include "IceLog.h"
#include "IceMediaStream.h"
#include "StunMessageEvent.h"
#include "StunStack.h"
#include "TransactionID.h"
#include "TransportAddress.h"

namespace {

const char* const kLogger = "ReachabilityCheck";

}  // namespace

ReachabilityCheck::ReachabilityCheck(std::string password, CQvtSmartPtr<TransportAddress> remote,
                                     CQvtSmartPtr<TransportAddress> base)
    : m_password(std::move(password)), m_remote(std::move(remote)), m_base(std::move(base)) {}

bool ReachabilityCheck::Answered(const CQvtSmartPtr<Agent>& agent, const CQvtSmartPtr<LocalCandidate>& local,
                                 const CQvtSmartPtr<TransportAddress>& remote,
                                 std::chrono::milliseconds bound) {
    // A missing argument, component or stream counts as no answer, so callers get false and not an
    // exception.
    if (agent.get() == nullptr || local.get() == nullptr || remote.get() == nullptr) return false;
    CQvtSmartPtr<IceComponent> component = local->GetParentComponent();
    CQvtSmartPtr<IceMediaStream> stream =
        component.get() != nullptr ? component->GetParentStream() : CQvtSmartPtr<IceMediaStream>();
    if (stream.get() == nullptr) return false;
    CQvtSmartPtr<LocalCandidate> base = local->GetBase();
    // A candidate's base is the address its packets leave from. Without a base the candidate's own
    // address is used, and ProcessResponse later expects the answer on that same address.
    CQvtSmartPtr<TransportAddress> source = (base.get() != nullptr ? base : local)->GetTransportAddress();
    auto check = NewOwned<ReachabilityCheck>(stream->GetRemotePassword(), remote, source);
    CQvtSmartPtr<StunStack> stack = agent->GetStunStack();
    CQvtSmartPtr<TransactionID> id;
    try {
        CQvtSmartPtr<Request> request =
            ConnectivityCheckClient::CreateCheck(*agent, *local, stream->GetName(), false);
        id = stack->SendRequest(request, remote, source, CQvtSmartPtr<ResponseCollector>(check));
    } catch (const std::exception& e) {
        IceLog::Instance().I(kLogger, "Could not check " + remote->ToString() + " from " + source->ToString(),
                             e);
        // The request did not go out, so no answer can come and waiting out the bound would be
        // pointless.
        return false;
    }
    // The bound becomes a fixed point on the steady clock, so neither early wake-ups nor changes
    // of the system time stretch the wait.
    const Outcome outcome = check->WaitUntil(std::chrono::steady_clock::now() + bound);
    // Its retransmissions would outlast the wait; a late answer finds nobody waiting for it.
    stack->CancelTransaction(id);
    IceLog::Instance().I(kLogger, source->ToString() + " -> " + remote->ToString() +
                                      (outcome == Outcome::Answered ? ": answered" : ": no answer"));
    return outcome == Outcome::Answered;
}

void ReachabilityCheck::ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) {
    CQvtSmartPtr<TransportAddress> from = event->GetRemoteAddress();
    CQvtSmartPtr<TransportAddress> to = event->GetLocalAddress();
    // Any answer signed with the peer's password shows the way open, an error too: a peer that claims
    // our role answers 487 (RFC 5245 7.2.1.1), signed. An unsigned or forged answer ends the stack's
    // transaction as well, and leaves ICE to find the way, which costs time and never the call.
    const bool answered = from.get() != nullptr && from->Equals(*m_remote) && to.get() != nullptr &&
                          to->Equals(*m_base) && ConnectivityCheckClient::SignedWith(event, m_password);
    End(answered ? Outcome::Answered : Outcome::Refused);
}

void ReachabilityCheck::ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>&) {
    End(Outcome::Refused);
}

ReachabilityCheck::Outcome ReachabilityCheck::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate is tested before sleeping too, so an answer that came before this call is not
    // missed. If the deadline passes first, the outcome is still Waiting, which the caller treats
    // as no answer.
    m_done.wait_until(hold, deadline, [this] { return m_outcome != Outcome::Waiting; });
    return m_outcome;
}

void ReachabilityCheck::End(Outcome outcome) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The first outcome stands: a time-out reported after an answer does not turn Answered
        // into Refused.
        if (m_outcome == Outcome::Waiting) m_outcome = outcome;
    }
    m_done.notify_all();
}
