#pragma once

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "CandidatePairState.h"
#include "CheckListState.h"
#include "IceDeps.h"

class CandidatePair;
class IceComponent;
class IceMediaStream;
class PropertyChangeListener;
class TransactionID;

using CandidatePairList = std::list<CQvtSmartPtr<CandidatePair>>;

// True when a's priority is greater than b's: highest priority first.
bool CheckList_SortPredicate(const CQvtSmartPtr<CandidatePair>& a, const CQvtSmartPtr<CandidatePair>& b);

// The ordered pairs one stream's connectivity checks test, with the triggered-check queue and the list's
// own state. The list itself is the pairs; its Object lock (Object::Synchronized) guards them, and callers
// that iterate, append or erase hold it.
//
// Lock order: the list lock, then the queue lock, then a pair's state lock. No two of the list's own locks
// are held by one of its operations, except that HandleNominationConfirmedLocked, whose caller holds the
// list lock, takes the queue lock.
class CheckList : public CandidatePairList, public Object {
  public:
    static const char* const PROPERTY_CHECK_LIST_STATE;
    static const char* const PROPERTY_CHECK_LIST_CHECKS;
    static const char* const s_logger;

    explicit CheckList(const CQvtSmartPtr<IceMediaStream>& stream);
    ~CheckList() override;

    std::string ToString() const override;

    CheckListState GetState() const;
    // Announces "CheckListState" on every call, also when the state does not change.
    void SetState(const CheckListState& state);

    CQvtSmartPtr<IceMediaStream> GetParentStream() const;
    std::string GetName() const;

    // Stable: pairs of equal priority keep their order.
    void Sort();
    // The same, for a caller that already holds the list lock.
    void SortLocked();

    void AddStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void RemoveStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void AddChecksListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void RemoveChecksListener(const CQvtSmartPtr<PropertyChangeListener>& listener);

    void FireStateChange(const CheckListState& oldState, const CheckListState& newState);
    void FireEndOfOrdinaryChecks();

    // Stores `to` when the state is `from`, without announcing: for a caller under the list lock, which
    // announces with FireStateChange once it has left the lock. False when the state was not `from`.
    bool TakeState(const CheckListState& from, const CheckListState& to);

    CQvtSmartPtr<CandidatePair> PopTriggeredCheck();
    // Queues the pair (and sets it Waiting) unless an equal pair is queued already.
    void ScheduleTriggeredCheck(const CQvtSmartPtr<CandidatePair>& pair);
    // What queueing did to the pair: the state it had, whether it was set Waiting (not yet announced) and
    // the transaction of the check the queued one replaces.
    struct Queued {
        CandidatePairState previous;
        bool stored = false;
        CQvtSmartPtr<TransactionID> replaced;
    };
    // ScheduleTriggeredCheck for a caller that may hold the list lock, and that announces the pair's new
    // state itself once it has left its locks. With `keepSucceeded` a pair that has succeeded is left as it
    // is: its state is read and the pair queued in one step under the queue lock, so a check that succeeds
    // meanwhile is never set back to Waiting.
    Queued QueueTriggeredCheck(const CQvtSmartPtr<CandidatePair>& pair, bool keepSucceeded);
    CQvtSmartPtr<CandidatePair> GetNextOrdinaryPairToCheck();
    // The triggered check of a nomination (RFC 8445 8.1.1), queued as ScheduleTriggeredCheck does unless a
    // check with USE-CANDIDATE was started for the pair already: the pair's nominated flag is set before
    // this is called, and a pacer that found the pair queued by the peer's check in between has sent the
    // check the nomination asks for.
    void ScheduleNominatingCheck(const CQvtSmartPtr<CandidatePair>& pair);
    // For a check of the pair that is about to be started: true when the pair is nominated and the check
    // is to carry USE-CANDIDATE. The pair then leaves the triggered-check queue (the check serves what was
    // queued for it) and counts as having had its nominating check.
    bool ClaimNominatingCheck(const CQvtSmartPtr<CandidatePair>& pair);

    bool IsActive() const;
    bool IsFrozen() const;
    bool IsFrozenLocked() const;
    bool AllChecksCompleted() const;
    bool ContainsNomineeForComponent(const CQvtSmartPtr<IceComponent>& component) const;

    void RecomputePairPriorities();
    // RFC 5245 section 5.7.4: one pair per foundation becomes Waiting.
    void ComputeInitialCheckListPairStates();
    // RFC 5245 section 8.1.2.
    void HandleNominationConfirmed(const CQvtSmartPtr<CandidatePair>& pair);
    void HandleNominationConfirmedLocked(const CQvtSmartPtr<CandidatePair>& pair);

    // Drops the pairs, the queue, the listeners and the reference to the stream, so that a freed stream and
    // its list do not keep each other (and the agent behind them) alive.
    void Free();

  private:
    using ListenerList = std::vector<CQvtSmartPtr<PropertyChangeListener>>;

    void Fire(ListenerList listeners, const char* name, const CheckListState& oldState,
              const CheckListState& newState);
    CQvtSmartPtr<CandidatePair> HighestInState(int32_t state) const;
    Queued QueueTriggeredCheckLocked(const CQvtSmartPtr<CandidatePair>& pair, bool keepSucceeded);

    std::atomic<int32_t> m_state{CheckListState::RUNNING};
    ListenerList m_checksListeners;
    mutable CQvtCriticalSection m_checksListenersLock;
    CandidatePairList m_triggeredCheckQueue;
    mutable CQvtCriticalSection m_queueLock;
    CQvtSmartPtr<IceMediaStream> m_parentStream;
    mutable CQvtCriticalSection m_parentLock;
    ListenerList m_stateListeners;
    mutable CQvtCriticalSection m_stateListenersLock;
};
