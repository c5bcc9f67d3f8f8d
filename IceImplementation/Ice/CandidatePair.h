#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "CandidatePairState.h"
#include "IceDeps.h"

class Candidate;
class IceComponent;
class LocalCandidate;
class RemoteCandidate;
class TransactionID;

// A local and a remote candidate of one component: the unit a connectivity check tests (RFC 5245
// section 5.7). The flags only ever go from false to true.
class CandidatePair : public Object {
  public:
    CandidatePair(const CQvtSmartPtr<LocalCandidate>& local, const CQvtSmartPtr<RemoteCandidate>& remote);
    ~CandidatePair() override;

    std::string ToString() const override;
    std::string ToShortString() const;

    CQvtSmartPtr<LocalCandidate> GetLocalCandidate() const;
    CQvtSmartPtr<RemoteCandidate> GetRemoteCandidate() const;
    // The priority is not recomputed.
    void SetLocalCandidate(const CQvtSmartPtr<LocalCandidate>& local);
    void SetRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& remote);
    CQvtSmartPtr<IceComponent> GetParentComponent() const;

    // Which candidate belongs to which side follows the role of the agent the local candidate belongs to.
    CQvtSmartPtr<Candidate> GetControllingAgentCandidate() const;
    CQvtSmartPtr<Candidate> GetControlledAgentCandidate() const;

    int64_t GetPriority() const { return m_priority.load(std::memory_order_relaxed); }
    // RFC 5245 section 5.7.2; stores and returns the result.
    int64_t ComputePriority();
    // Highest priority first when sorted ascending.
    bool operator<(const CandidatePair& other) const { return GetPriority() > other.GetPriority(); }
    int32_t CompareTo(const CandidatePair& other) const;

    CandidatePairState GetState() const;
    bool IsFrozen() const { return GetState().Equals(CandidatePairState::FROZEN); }

    // In-Progress exactly while a transaction is given. The change is stored under the state lock and
    // announced ("PairStateChanged") after the lock is left, so listeners may take the check list's locks.
    void SetState(const CandidatePairState& state, const CQvtSmartPtr<TransactionID>& transaction);
    void SetStateWaiting();
    void SetStateSucceeded();
    void SetStateFrozen();
    void SetStateFailed();
    void SetStateInProgress(const CQvtSmartPtr<TransactionID>& transaction);
    // Sets the pair Waiting, unless `keepSucceeded` and the pair has succeeded, in one step under the state
    // lock, and returns the state it had; `replaced` receives the transaction of the check it was in. Not
    // announced: a caller that holds check list locks announces with AnnounceStateChange once it has left
    // them.
    CandidatePairState StoreWaiting(bool keepSucceeded, CQvtSmartPtr<TransactionID>& replaced);
    void AnnounceStateChange(const CandidatePairState& oldState, const CandidatePairState& newState);
    CQvtSmartPtr<TransactionID> GetConnectivityCheckTransaction() const;
    // For a pair being let go while its check is In-Progress: the transaction points back at the pair.
    void DropConnectivityCheckTransaction();

    bool IsValid() const { return m_valid.load(); }
    void Validate();
    bool IsNominated() const { return m_nominated.load(); }
    void Nominate();
    bool UseCandidateReceived() const { return m_useCandidateReceived.load(); }
    void SetUseCandidateReceived() { m_useCandidateReceived.store(true); }

    // The local foundation immediately followed by the remote one.
    std::string GetFoundation() const;
    // Equal local and equal remote candidates; state, priority and flags do not count.
    bool Equals(const CQvtSmartPtr<CandidatePair>& other) const;

  private:
    friend class CheckList;
    void FirePairPropertyChange(const char* name, int32_t oldValue, int32_t newValue);

    CQvtSmartPtr<LocalCandidate> m_localCandidate;
    CQvtSmartPtr<RemoteCandidate> m_remoteCandidate;
    std::atomic<int64_t> m_priority{0};
    std::atomic<bool> m_useCandidateReceived{false};
    std::atomic<bool> m_valid{false};
    std::atomic<bool> m_nominated{false};
    // A check with USE-CANDIDATE was started for the pair: read and set by its check list under the
    // list's queue lock, so that a nomination never queues the check that has left already.
    std::atomic<bool> m_nominatingCheckStarted{false};
    CandidatePairState m_state;
    CQvtSmartPtr<TransactionID> m_connectivityCheckTransaction;
    mutable CQvtCriticalSection m_stateLock;
};
