/*
 * Ties one local and one remote candidate together, derives the pair's priority from them and
 * tracks the state of its connectivity check. The constructor computes the priority, which needs
 * the agent's role, found by walking from the local candidate to its component, stream and agent.
 * The state and the check's transaction are guarded by m_stateLock, while the priority and the
 * flags are atomics that are read without it. State changes, validation and nomination go out
 * through FirePairPropertyChange to the parent stream, so a pair whose local candidate leads to no
 * stream changes without an event.
 */
#include "CandidatePair.h"

#include <algorithm>
#include <stdexcept>

#include "Agent.h"
#include "Candidate.h"
#include "IceComponent.h"
#include "IceMediaStream.h"

CandidatePair::CandidatePair(const CQvtSmartPtr<LocalCandidate>& local,
                             const CQvtSmartPtr<RemoteCandidate>& remote)
    : m_localCandidate(local), m_remoteCandidate(remote) {
    // The role is read at this moment, so a pair whose agent switches role later keeps this value
    // until ComputePriority runs again.
    ComputePriority();
}

CandidatePair::~CandidatePair() = default;

CQvtSmartPtr<LocalCandidate> CandidatePair::GetLocalCandidate() const {
    return m_localCandidate;
}

CQvtSmartPtr<RemoteCandidate> CandidatePair::GetRemoteCandidate() const {
    return m_remoteCandidate;
}

// Component and agent role are looked up through the local candidate, so replacing it can also
// change what GetParentComponent returns and which side counts as controlling.
void CandidatePair::SetLocalCandidate(const CQvtSmartPtr<LocalCandidate>& local) {
    m_localCandidate = local;
}

void CandidatePair::SetRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& remote) {
    m_remoteCandidate = remote;
}

CQvtSmartPtr<IceComponent> CandidatePair::GetParentComponent() const {
    const LocalCandidate* local = m_localCandidate.get();
    return local != nullptr ? local->GetParentComponent() : CQvtSmartPtr<IceComponent>();
}

namespace {

// The role of the agent a local candidate belongs to; an agent starts out controlling.
bool AgentIsControlling(const CQvtSmartPtr<IceComponent>& component) {
    // A break anywhere in the chain counts as controlling, so a pair without a component still has
    // a defined controlling side, its local candidate, and can be given a priority.
    if (component.get() == nullptr) return true;
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    if (stream.get() == nullptr) return true;
    CQvtSmartPtr<Agent> agent = stream->GetParentAgent();
    return agent.get() == nullptr || agent->IsControlling();
}

}  // namespace

CQvtSmartPtr<Candidate> CandidatePair::GetControllingAgentCandidate() const {
    if (AgentIsControlling(GetParentComponent())) return m_localCandidate;
    return m_remoteCandidate;
}

CQvtSmartPtr<Candidate> CandidatePair::GetControlledAgentCandidate() const {
    if (AgentIsControlling(GetParentComponent())) return m_remoteCandidate;
    return m_localCandidate;
}

// With g the controlling and d the controlled side's priority, the smaller one fills the upper 32
// bits, so a pair ranks by its weaker candidate first. For g = 100 and d = 200 the result is 100 *
// 2^32 + 400 = 429496730000; with the two swapped, the last term adds 1 and gives 429496730001.
// Both agents reach the same number because each assigns g and d by role, not by local and remote.
// A missing candidate counts as 0.
int64_t CandidatePair::ComputePriority() {
    CQvtSmartPtr<Candidate> controlling = GetControllingAgentCandidate();
    CQvtSmartPtr<Candidate> controlled = GetControlledAgentCandidate();
    const int64_t g = controlling.get() != nullptr ? controlling->GetPriority() : 0;
    const int64_t d = controlled.get() != nullptr ? controlled->GetPriority() : 0;
    const int64_t priority = (int64_t{1} << 32) * std::min(g, d) + 2 * std::max(g, d) + (g > d ? 1 : 0);
    m_priority.store(priority, std::memory_order_relaxed);
    return priority;
}

// The sign is turned round to agree with operator<: a pair of priority 300 compared with one of
// 200 yields -1 and so sorts in front of it.
int32_t CandidatePair::CompareTo(const CandidatePair& other) const {
    const int64_t mine = GetPriority();
    const int64_t theirs = other.GetPriority();
    if (mine < theirs) return 1;
    if (mine > theirs) return -1;
    return 0;
}

CandidatePairState CandidatePair::GetState() const {
    std::lock_guard<CQvtCriticalSection> hold(m_stateLock);
    return m_state;
}

void CandidatePair::SetState(const CandidatePairState& state,
                             const CQvtSmartPtr<TransactionID>& transaction) {
    CandidatePairState oldState;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_stateLock);
        // Read under the same lock as the write, so that when two threads set the state at once,
        // each announces the state it really replaced.
        oldState = m_state;
        m_state = state;
        const bool hasTransaction = transaction.get() != nullptr;
        if (state.Equals(CandidatePairState::IN_PROGRESS) && !hasTransaction)
            throw std::runtime_error(
                "Putting a pair into the In-Progress state MUST be accomapnied with the TransactionID of the "
                "conn "
                "check.");
        if (!state.Equals(CandidatePairState::IN_PROGRESS) && hasTransaction)
            throw std::runtime_error(
                "How could you have a transaction for a pair that's not in the In-Progress state?");
        m_connectivityCheckTransaction = transaction;
    }
    // Announced outside the state lock: the nominator reacts to a failed pair by taking the check list's
    // and the agent's locks, which are taken before a pair's state lock everywhere else.
    AnnounceStateChange(oldState, state);
}

// The test for Succeeded and the write share one lock, so a check that succeeds on another thread
// cannot be overwritten in between. When the state is kept, `replaced` is left untouched.
// Otherwise `replaced` takes over the reference, so that clearing the member does not release the
// transaction while the state lock is held.
CandidatePairState CandidatePair::StoreWaiting(bool keepSucceeded, CQvtSmartPtr<TransactionID>& replaced) {
    std::lock_guard<CQvtCriticalSection> hold(m_stateLock);
    const CandidatePairState oldState = m_state;
    if (keepSucceeded && oldState.Equals(CandidatePairState::SUCCEEDED)) return oldState;
    m_state = CandidatePairState::WAITING;
    replaced = m_connectivityCheckTransaction;
    m_connectivityCheckTransaction = CQvtSmartPtr<TransactionID>();
    return oldState;
}

void CandidatePair::AnnounceStateChange(const CandidatePairState& oldState,
                                        const CandidatePairState& newState) {
    FirePairPropertyChange(IceMediaStream::PROPERTY_PAIR_STATE_CHANGED, oldState.ToInt(), newState.ToInt());
}

void CandidatePair::SetStateWaiting() {
    SetState(CandidatePairState::WAITING, CQvtSmartPtr<TransactionID>());
}

void CandidatePair::SetStateSucceeded() {
    SetState(CandidatePairState::SUCCEEDED, CQvtSmartPtr<TransactionID>());
}

void CandidatePair::SetStateFrozen() {
    SetState(CandidatePairState::FROZEN, CQvtSmartPtr<TransactionID>());
}

void CandidatePair::SetStateFailed() {
    SetState(CandidatePairState::FAILED, CQvtSmartPtr<TransactionID>());
}

// Passing a null transaction makes SetState throw, since this state has to name the check it
// belongs to.
void CandidatePair::SetStateInProgress(const CQvtSmartPtr<TransactionID>& transaction) {
    SetState(CandidatePairState::IN_PROGRESS, transaction);
}

CQvtSmartPtr<TransactionID> CandidatePair::GetConnectivityCheckTransaction() const {
    std::lock_guard<CQvtCriticalSection> hold(m_stateLock);
    return m_connectivityCheckTransaction;
}

void CandidatePair::DropConnectivityCheckTransaction() {
    // Declared outside the locked block, so that if this is the last reference, the transaction is
    // destroyed after the lock has been left. The state itself stays as it was.
    CQvtSmartPtr<TransactionID> dropped;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_stateLock);
        dropped = m_connectivityCheckTransaction;
        m_connectivityCheckTransaction = CQvtSmartPtr<TransactionID>();
    }
}

void CandidatePair::Validate() {
    // Stored before the event goes out, so a listener that asks IsValid from its handler already
    // gets true. Nominate keeps the same order.
    m_valid.store(true);
    FirePairPropertyChange(IceMediaStream::PROPERTY_PAIR_VALIDATED, 0, 1);
}

void CandidatePair::Nominate() {
    m_nominated.store(true);
    FirePairPropertyChange(IceMediaStream::PROPERTY_PAIR_NOMINATED, 0, 1);
}

// The pair has no listeners of its own; the stream passes the event on and receives the pair as
// its source. The strong references held in the locals keep component and stream alive during the
// call.
void CandidatePair::FirePairPropertyChange(const char* name, int32_t oldValue, int32_t newValue) {
    CQvtSmartPtr<IceComponent> component = GetParentComponent();
    if (component.get() == nullptr) return;
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    if (stream.get() == nullptr) return;
    stream->FirePairPropertyChange(ThisPtr<CandidatePair>(true), name, oldValue, newValue);
}

std::string CandidatePair::GetFoundation() const {
    const LocalCandidate* local = m_localCandidate.get();
    const RemoteCandidate* remote = m_remoteCandidate.get();
    return (local != nullptr ? local->GetFoundation() : std::string()) +
           (remote != nullptr ? remote->GetFoundation() : std::string());
}

// With all four candidates present they are compared by value, so two separate pair objects can be
// equal. As soon as one is missing, the comparison falls back to pointers: two pairs without a
// remote candidate are equal only if they share the same local object.
bool CandidatePair::Equals(const CQvtSmartPtr<CandidatePair>& other) const {
    const CandidatePair* pair = other.get();
    if (pair == nullptr) return false;
    if (pair == this) return true;
    const LocalCandidate* local = m_localCandidate.get();
    const LocalCandidate* otherLocal = pair->m_localCandidate.get();
    const RemoteCandidate* remote = m_remoteCandidate.get();
    const RemoteCandidate* otherRemote = pair->m_remoteCandidate.get();
    if (local == nullptr || otherLocal == nullptr || remote == nullptr || otherRemote == nullptr)
        return local == otherLocal && remote == otherRemote;
    return local->Equals(*otherLocal) && remote->Equals(*otherRemote);
}

std::string CandidatePair::ToString() const {
    const LocalCandidate* local = m_localCandidate.get();
    const RemoteCandidate* remote = m_remoteCandidate.get();
    return "CandidatePair (State=" + GetState().ToString() + " Priority=" + std::to_string(GetPriority()) +
           "):\n\tLocalCandidate=" + (local != nullptr ? local->ToString() : std::string()) +
           "\n\tRemoteCandidate=" + (remote != nullptr ? remote->ToString() : std::string());
}

// Parts that are missing print as empty text, so a pair with neither candidate still gives the
// bare arrow and brackets.
std::string CandidatePair::ToShortString() const {
    const LocalCandidate* local = m_localCandidate.get();
    const RemoteCandidate* remote = m_remoteCandidate.get();
    CQvtSmartPtr<TransportAddress> localAddress =
        local != nullptr ? local->GetTransportAddress() : CQvtSmartPtr<TransportAddress>();
    CQvtSmartPtr<TransportAddress> remoteAddress =
        remote != nullptr ? remote->GetTransportAddress() : CQvtSmartPtr<TransportAddress>();
    CQvtSmartPtr<IceComponent> component = GetParentComponent();
    return (localAddress.get() != nullptr ? localAddress->ToString() : std::string()) + " -> " +
           (remoteAddress.get() != nullptr ? remoteAddress->ToString() : std::string()) + " (" +
           (component.get() != nullptr ? component->ToShortString() : std::string()) + ")";
}
