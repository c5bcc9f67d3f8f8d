/*
 * Holds the candidate pairs of one media stream, picks the next pair to check and prunes the pairs
 * that a nomination makes needless. The pairs sit in the list itself under the object's own lock,
 * while triggered checks wait in a separate first-in, first-out queue under m_queueLock. Where
 * locks nest, the order is list, then queue, then a pair's state lock. The list's state is an
 * atomic changed by SetState or TakeState. Listeners are copied under their own locks and called
 * after those are left, and queued pairs are likewise announced once the queue lock is free.
 */
#include "CheckList.h"

#include <map>

#include "CandidatePair.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "PropertyChangeEvent.h"
#include "TransactionID.h"

const char* const CheckList::PROPERTY_CHECK_LIST_STATE = "CheckListState";
const char* const CheckList::PROPERTY_CHECK_LIST_CHECKS = "CheckListChecks";
const char* const CheckList::s_logger = "CheckList";

// For priorities 300 and 200, in that order, this returns true, so the stronger pair goes to the
// front.
bool CheckList_SortPredicate(const CQvtSmartPtr<CandidatePair>& a, const CQvtSmartPtr<CandidatePair>& b) {
    const CandidatePair* left = a.get();
    const CandidatePair* right = b.get();
    if (left == nullptr || right == nullptr) return false;
    return *left < *right;
}

namespace {

// Listeners are told apart by object identity, so adding one twice still delivers each event once.
// The caller holds the lock of the vector it passes.
void AddUnique(std::vector<CQvtSmartPtr<PropertyChangeListener>>& listeners,
               const CQvtSmartPtr<PropertyChangeListener>& listener) {
    if (listener.get() == nullptr) return;
    for (const auto& present : listeners)
        if (present.get() == listener.get()) return;
    listeners.push_back(listener);
}

void RemoveAll(std::vector<CQvtSmartPtr<PropertyChangeListener>>& listeners,
               const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::erase_if(listeners, [&](const auto& present) { return present.get() == listener.get(); });
}

bool SameComponent(const CandidatePair& pair, const IceComponent* component) {
    CQvtSmartPtr<IceComponent> parent = pair.GetParentComponent();
    return parent.get() == component;
}

}  // namespace

CheckList::CheckList(const CQvtSmartPtr<IceMediaStream>& stream) : m_parentStream(stream) {}

CheckList::~CheckList() = default;

CheckListState CheckList::GetState() const {
    return static_cast<CheckListState::CHECK_LIST_STATE_TYPE>(m_state.load());
}

void CheckList::SetState(const CheckListState& state) {
    // The exchange stores the new state and fetches the old one in a single step, so concurrent
    // callers each report the state they replaced. The event goes out even when both are the same.
    const CheckListState oldState = static_cast<CheckListState::CHECK_LIST_STATE_TYPE>(
        m_state.exchange(static_cast<int32_t>(static_cast<CheckListState::CHECK_LIST_STATE_TYPE>(state))));
    FireStateChange(oldState, state);
}

CQvtSmartPtr<IceMediaStream> CheckList::GetParentStream() const {
    // Free clears this pointer under the same lock; the copy returned keeps the stream alive for
    // the caller.
    std::lock_guard<CQvtCriticalSection> hold(m_parentLock);
    return m_parentStream;
}

std::string CheckList::GetName() const {
    CQvtSmartPtr<IceMediaStream> stream = GetParentStream();
    return stream.get() != nullptr ? stream->GetName() : std::string();
}

std::string CheckList::ToString() const {
    Object::Synchronized hold(*this);
    std::string text = "CheckList. (num pairs=" + std::to_string(size()) + ")\n";
    for (const auto& pair : *this)
        if (pair.get() != nullptr) text += pair->ToString() + "\n";
    return text;
}

void CheckList::Sort() {
    Object::Synchronized hold(*this);
    SortLocked();
}

// Expects the caller to hold the list lock.
void CheckList::SortLocked() {
    // std::list::sort is stable.
    sort(CheckList_SortPredicate);
}

void CheckList::AddStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
    AddUnique(m_stateListeners, listener);
}

void CheckList::RemoveStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
    RemoveAll(m_stateListeners, listener);
}

void CheckList::AddChecksListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_checksListenersLock);
    AddUnique(m_checksListeners, listener);
}

void CheckList::RemoveChecksListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_checksListenersLock);
    RemoveAll(m_checksListeners, listener);
}

// Works on its own copy of the listeners, so a handler may add or remove listeners while the loop
// runs. One that is removed after the copy was made still receives this event.
void CheckList::Fire(ListenerList listeners, const char* name, const CheckListState& oldState,
                     const CheckListState& newState) {
    CQvtSmartPtr<PropertyChangeEvent> event =
        NewOwned<PropertyChangeEvent>(ThisPtr<CheckList>(true), name, oldState, newState);
    for (const auto& listener : listeners)
        if (listener.get() != nullptr) listener->PropertyChange(event);
}

void CheckList::FireStateChange(const CheckListState& oldState, const CheckListState& newState) {
    IceLog::Instance().I(s_logger,
                         "State changed from " + oldState.ToString() + " to " + newState.ToString());
    ListenerList listeners;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
        listeners = m_stateListeners;
    }
    Fire(std::move(listeners), PROPERTY_CHECK_LIST_STATE, oldState, newState);
}

// Reports to the checks listeners, not the state listeners. The Running and Completed values only
// fill the event; the list's own state is neither read nor changed.
void CheckList::FireEndOfOrdinaryChecks() {
    ListenerList listeners;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_checksListenersLock);
        listeners = m_checksListeners;
    }
    Fire(std::move(listeners), PROPERTY_CHECK_LIST_CHECKS, CheckListState::RUNNING,
         CheckListState::COMPLETED);
}

// Gives the pair that has waited longest, or an empty pointer when nothing is queued. The pair was
// already set to Waiting when it was queued, and its state is not touched here.
CQvtSmartPtr<CandidatePair> CheckList::PopTriggeredCheck() {
    std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
    if (m_triggeredCheckQueue.empty()) return CQvtSmartPtr<CandidatePair>();
    CQvtSmartPtr<CandidatePair> pair = m_triggeredCheckQueue.front();
    m_triggeredCheckQueue.pop_front();
    return pair;
}

// Moves the state on only if it still equals `from`. Of several threads trying the same step, one
// gets true. Unlike SetState it announces nothing, so the event is left to the caller.
bool CheckList::TakeState(const CheckListState& from, const CheckListState& to) {
    int32_t expected = static_cast<CheckListState::CHECK_LIST_STATE_TYPE>(from);
    return m_state.compare_exchange_strong(expected, static_cast<CheckListState::CHECK_LIST_STATE_TYPE>(to));
}

void CheckList::ScheduleTriggeredCheck(const CQvtSmartPtr<CandidatePair>& pair) {
    const Queued queued = QueueTriggeredCheck(pair, false);
    // Announced outside the queue lock: listeners of a pair's state take the list's locks.
    if (queued.stored) pair->AnnounceStateChange(queued.previous, CandidatePairState::WAITING);
}

CheckList::Queued CheckList::QueueTriggeredCheck(const CQvtSmartPtr<CandidatePair>& pair,
                                                 bool keepSucceeded) {
    std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
    return QueueTriggeredCheckLocked(pair, keepSucceeded);
}

// Adds the pair to the queue unless an equal one is waiting there, and reports whether it did. The
// caller holds m_queueLock, and once it has left that lock it announces the change if `stored` is
// set.
CheckList::Queued CheckList::QueueTriggeredCheckLocked(const CQvtSmartPtr<CandidatePair>& pair,
                                                       bool keepSucceeded) {
    Queued queued;
    CandidatePair* object = pair.get();
    if (object == nullptr) return queued;
    for (const auto& present : m_triggeredCheckQueue) {
        // Compared by candidates, not by pointer, so another object for the same two candidates
        // also counts as a duplicate. The pair's state is then only read.
        if (!object->Equals(present)) continue;
        queued.previous = object->GetState();
        return queued;
    }
    queued.previous = object->StoreWaiting(keepSucceeded, queued.replaced);
    // The same condition made StoreWaiting leave the pair alone, so it must not be queued either.
    if (keepSucceeded && queued.previous.Equals(CandidatePairState::SUCCEEDED)) return queued;
    queued.stored = true;
    m_triggeredCheckQueue.push_back(pair);
    return queued;
}

void CheckList::ScheduleNominatingCheck(const CQvtSmartPtr<CandidatePair>& pair) {
    CandidatePair* object = pair.get();
    if (object == nullptr) return;
    // Lives outside the locked block, so that a transaction handed over in `replaced` is released
    // after the queue lock has been left.
    Queued queued;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
        // Queued again, the pair would be set back to Waiting under its nominating check in flight and
        // checked a second time under a new transaction.
        if (object->m_nominatingCheckStarted.load()) return;
        // Still under the lock that covered the flag test; otherwise ClaimNominatingCheck could
        // run in between and the pair would be queued after its nominating check had been claimed.
        queued = QueueTriggeredCheckLocked(pair, false);
    }
    if (queued.stored) pair->AnnounceStateChange(queued.previous, CandidatePairState::WAITING);
}

// Called for a check that is about to start; true means that it is to be the nominating one.
// Removing the queued entries and setting the flag under one lock ensures that a later
// ScheduleNominatingCheck finds the flag and does nothing.
bool CheckList::ClaimNominatingCheck(const CQvtSmartPtr<CandidatePair>& pair) {
    CandidatePair* object = pair.get();
    if (object == nullptr) return false;
    std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
    if (!object->IsNominated()) return false;
    m_triggeredCheckQueue.remove_if(
        [object](const CQvtSmartPtr<CandidatePair>& queued) { return object->Equals(queued); });
    object->m_nominatingCheckStarted.store(true);
    return true;
}

// Scans the whole list instead of trusting its order, as priorities may have been recomputed since
// the last sort. The strict comparison keeps the earlier pair on a tie: of 5, 9 and 9, the first 9
// wins. The caller holds the list lock.
CQvtSmartPtr<CandidatePair> CheckList::HighestInState(int32_t state) const {
    CQvtSmartPtr<CandidatePair> best;
    for (const auto& pair : *this) {
        const CandidatePair* object = pair.get();
        if (object == nullptr || object->GetState().ToInt() != state) continue;
        if (best.get() == nullptr || object->GetPriority() > best->GetPriority()) best = pair;
    }
    return best;
}

// Waiting pairs go before Frozen ones whatever their priority: a Waiting pair of 100 is chosen
// over a Frozen one of 900. The pair is neither removed nor changed, so the caller has to move it
// to another state or the next call may return it again.
CQvtSmartPtr<CandidatePair> CheckList::GetNextOrdinaryPairToCheck() {
    Object::Synchronized hold(*this);
    CQvtSmartPtr<CandidatePair> pair = HighestInState(CandidatePairState::WAITING);
    if (pair.get() != nullptr) return pair;
    return HighestInState(CandidatePairState::FROZEN);
}

// Looks for Waiting pairs only; a list whose remaining checks are all In-Progress is not active.
bool CheckList::IsActive() const {
    Object::Synchronized hold(*this);
    for (const auto& pair : *this)
        if (pair.get() != nullptr && pair->GetState().Equals(CandidatePairState::WAITING)) return true;
    return false;
}

bool CheckList::IsFrozen() const {
    Object::Synchronized hold(*this);
    return IsFrozenLocked();
}

// An empty list counts as frozen. The caller holds the list lock.
bool CheckList::IsFrozenLocked() const {
    for (const auto& pair : *this)
        if (pair.get() != nullptr && !pair->IsFrozen()) return false;
    return true;
}

// True for an empty list as well. It looks at the pairs in the list and does not consult the
// triggered queue.
bool CheckList::AllChecksCompleted() const {
    Object::Synchronized hold(*this);
    for (const auto& pair : *this) {
        if (pair.get() == nullptr) continue;
        const CandidatePairState state = pair->GetState();
        if (!state.Equals(CandidatePairState::SUCCEEDED) && !state.Equals(CandidatePairState::FAILED))
            return false;
    }
    return true;
}

bool CheckList::ContainsNomineeForComponent(const CQvtSmartPtr<IceComponent>& component) const {
    const IceComponent* wanted = component.get();
    if (wanted == nullptr) return false;
    Object::Synchronized hold(*this);
    for (const auto& pair : *this)
        if (pair.get() != nullptr && pair->IsNominated() && SameComponent(*pair.get(), wanted)) return true;
    return false;
}

// The list keeps its present order, so Sort has to follow where the order should match the new
// priorities.
void CheckList::RecomputePairPriorities() {
    Object::Synchronized hold(*this);
    for (const auto& pair : *this)
        if (pair.get() != nullptr) pair->ComputePriority();
}

// Sets one pair per foundation to Waiting: the one with the lowest component ID and, within that
// component, the highest priority. Suppose one foundation has pairs of component 1 with priorities
// 10 and 20 and one of component 2 with priority 30. The 10 is entered first, the 20 replaces it,
// and the 30 is passed over because its component ID is higher.
void CheckList::ComputeInitialCheckListPairStates() {
    Object::Synchronized hold(*this);
    std::map<std::string, CQvtSmartPtr<CandidatePair>> chosen;
    for (const auto& pair : *this) {
        CandidatePair* candidate = pair.get();
        if (candidate == nullptr) continue;
        // emplace leaves an existing entry in place, so for a foundation already seen `entry`
        // refers to the pair chosen so far.
        auto [entry, inserted] = chosen.emplace(candidate->GetFoundation(), pair);
        if (inserted) continue;
        const CandidatePair* held = entry->second.get();
        CQvtSmartPtr<IceComponent> mine = candidate->GetParentComponent();
        CQvtSmartPtr<IceComponent> theirs = held->GetParentComponent();
        if (mine.get() == theirs.get()) {
            if (candidate->GetPriority() > held->GetPriority()) entry->second = pair;
        } else if (mine.get() != nullptr && theirs.get() != nullptr &&
                   mine->GetComponentID() < theirs->GetComponentID()) {
            entry->second = pair;
        }
    }
    // Done after the scan, when the choice for each foundation is final. Pairs not chosen keep the
    // state they had.
    for (auto& [foundation, pair] : chosen) pair->SetStateWaiting();
}

void CheckList::HandleNominationConfirmed(const CQvtSmartPtr<CandidatePair>& pair) {
    Object::Synchronized hold(*this);
    HandleNominationConfirmedLocked(pair);
}

// Drops the checks of one component that a nomination has made needless. The caller holds the list
// lock. A pair without a component is ignored, as there is nothing to select it for.
void CheckList::HandleNominationConfirmedLocked(const CQvtSmartPtr<CandidatePair>& pair) {
    CandidatePair* nominated = pair.get();
    if (nominated == nullptr) return;
    CQvtSmartPtr<IceComponent> component = nominated->GetParentComponent();
    if (component.get() == nullptr) return;
    // What is left to check is measured against the selected pair, which a lower nomination leaves.
    const int64_t priority = component->SelectNominatedPair(pair)->GetPriority();
    const IceComponent* owner = component.get();
    // Waiting and Frozen pairs of the component go whatever their priority, while a running check
    // goes only if it ranks below the selected pair. With a selected priority of 500, an
    // In-Progress pair of 400 is dropped and one of 600 may finish. Succeeded and Failed pairs
    // stay, as do the pairs of other components.
    auto superseded = [&](const CQvtSmartPtr<CandidatePair>& candidate) {
        const CandidatePair* object = candidate.get();
        if (object == nullptr || !SameComponent(*object, owner)) return false;
        const CandidatePairState state = object->GetState();
        return state.Equals(CandidatePairState::WAITING) || state.Equals(CandidatePairState::FROZEN) ||
               (state.Equals(CandidatePairState::IN_PROGRESS) && object->GetPriority() < priority);
    };
    remove_if(superseded);
    // The queue is pruned by the same rule, or a pair just dropped from the list could still be
    // popped and checked.
    std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
    m_triggeredCheckQueue.remove_if(superseded);
}

// Empties the list and cuts its links to listeners and stream. Each member is swapped into a local
// under its own lock, one lock at a time, so no order between them matters here.
void CheckList::Free() {
    CandidatePairList pairs;
    CandidatePairList queued;
    ListenerList stateListeners;
    ListenerList checksListeners;
    CQvtSmartPtr<IceMediaStream> stream;
    {
        Object::Synchronized hold(*this);
        pairs.swap(*this);
    }
    {
        std::lock_guard<CQvtCriticalSection> hold(m_queueLock);
        queued.swap(m_triggeredCheckQueue);
    }
    {
        std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
        stateListeners.swap(m_stateListeners);
    }
    {
        std::lock_guard<CQvtCriticalSection> hold(m_checksListenersLock);
        checksListeners.swap(m_checksListeners);
    }
    {
        std::lock_guard<CQvtCriticalSection> hold(m_parentLock);
        stream = m_parentStream;
        // From here on GetParentStream returns an empty pointer and GetName an empty string.
        m_parentStream = CQvtSmartPtr<IceMediaStream>();
    }
    // A pair whose check is still In-Progress and its transaction hold each other.
    for (const CandidatePairList* dropped : {&pairs, &queued})
        for (const auto& pair : *dropped)
            if (pair.get() != nullptr) pair->DropConnectivityCheckTransaction();
    // Everything is released here, outside the locks: the last reference to a pair or the stream may go.
}
