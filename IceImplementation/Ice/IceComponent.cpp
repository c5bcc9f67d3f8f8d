/*
 * Keeps the candidates of one stream component and derives from them the default candidate, the
 * late check-list pairs and the selected pair. Local candidates are added, given priorities and
 * sorted, cleared of duplicates, and then supply the default, in that order. Remote candidates
 * learnt late wait in a queue of their own until they are paired with the local ones and appended
 * to the stream's check list. Local, remote, queued and selection state each have a lock; the
 * selection lock may be taken inside a candidate lock, so it must not go the other way round.
 */
#include "IceComponent.h"

#include <exception>
#include <limits>

#include "Candidate.h"
#include "CandidatePair.h"
#include "CheckList.h"
#include "IceMediaStream.h"

const char* const IceComponent::s_logger = "Component";

IceComponent::IceComponent(int32_t componentID, const Transport& transport,
                           const CQvtSmartPtr<IceMediaStream>& stream)
    : m_componentID(componentID), m_transport(transport), m_parentStream(stream) {}

IceComponent::~IceComponent() {
    Free();
}

std::string IceComponent::GetName() const {
    if (m_componentID == 1) return "RTP";
    if (m_componentID == 2) return "RTCP";
    return std::to_string(m_componentID);
}

// The parent stream is not compared, so component 1 of two streams with the same transport counts
// as equal. Use this among the components of one stream, as IceMediaStream does with its valid
// list.
bool IceComponent::Equals(const IceComponent& other) const {
    return m_componentID == other.m_componentID && m_transport == other.m_transport;
}

CQvtSmartPtr<IceMediaStream> IceComponent::GetParentStream() const {
    return m_parentStream;
}

CQvtSmartPtr<CandidatePair> IceComponent::GetSelectedPair() const {
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    return m_selectedPair;
}

void IceComponent::SetSelectedPair(const CQvtSmartPtr<CandidatePair>& pair) {
    // Declared before the lock, so it is destroyed after the lock is released: if this is the last
    // reference to the old pair, its destructor does not run under m_selectionLock.
    CQvtSmartPtr<CandidatePair> previous;
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    previous = m_selectedPair;
    m_selectedPair = pair;
}

// Comparing and storing happen under one hold of the lock, so two confirmations cannot both pass
// the test and leave the lower pair selected. With priority 50 selected, a pair of 80 replaces it;
// a later 60 leaves the 80 in place and gets it back as the answer. An equal priority keeps the
// present pair. Once a pair is selected, the argument must not be null, because its priority is
// read.
CQvtSmartPtr<CandidatePair> IceComponent::SelectNominatedPair(const CQvtSmartPtr<CandidatePair>& pair) {
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    const CandidatePair* selected = m_selectedPair.get();
    if (selected == nullptr || pair->GetPriority() > selected->GetPriority()) m_selectedPair = pair;
    return m_selectedPair;
}

CQvtSmartPtr<LocalCandidate> IceComponent::GetDefaultCandidate() const {
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    return m_defaultCandidate;
}

CQvtSmartPtr<RemoteCandidate> IceComponent::GetDefaultRemoteCandidate() const {
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    return m_defaultRemoteCandidate;
}

void IceComponent::SetDefaultRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate) {
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    m_defaultRemoteCandidate = candidate;
}

void IceComponent::AddLocalCandidate(const CQvtSmartPtr<LocalCandidate>& candidate) {
    AddLocalCandidates(LocalCandidateList{candidate});
}

void IceComponent::AddLocalCandidates(const LocalCandidateList& candidates) {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    // Only a candidate without a number (below 0) gets one, so adding it again keeps its first
    // rank. Two new candidates in a fresh component get 0 and 1. Null entries are stored too,
    // which is why the readers of the list test for null.
    for (const auto& candidate : candidates)
        if (candidate.get() != nullptr && candidate->GetArrival() < 0) candidate->SetArrival(m_nextArrival++);
    m_localCandidates.insert(m_localCandidates.end(), candidates.begin(), candidates.end());
}

IceComponent::LocalCandidateList IceComponent::GetLocalCandidates() const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    return m_localCandidates;
}

void IceComponent::AddRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate) {
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    m_remoteCandidates.push_back(candidate);
}

void IceComponent::AddRemoteCandidates(const RemoteCandidateList& candidates) {
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    m_remoteCandidates.insert(m_remoteCandidates.end(), candidates.begin(), candidates.end());
}

void IceComponent::GetRemoteCandidates(RemoteCandidateList& out) const {
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    out = m_remoteCandidates;
}

void IceComponent::AddUpdateRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate) {
    std::lock_guard<CQvtCriticalSection> hold(m_updateLock);
    m_updateRemoteCandidates.push_back(candidate);
}

void IceComponent::UpdateRemoteCandidate() {
    CandidatePairList pairs;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_updateLock);
        if (m_updateRemoteCandidates.empty()) return;
        // The local candidates are copied under their own lock while m_updateLock is held, so code
        // holding m_localCandidatesLock must not take m_updateLock. Two local candidates and one
        // queued remote give at most two pairs, since CanReach can refuse some.
        for (const auto& local : GetLocalCandidates()) {
            for (const auto& remote : m_updateRemoteCandidates) {
                if (local.get() != nullptr && local->CanReach(remote))
                    pairs.push_back(NewOwned<CandidatePair>(local, remote));
            }
        }
        m_updateRemoteCandidates.clear();
    }
    // Sort before pruning: PruneCheckList keeps the earlier of two equal pairs and cuts from the
    // tail.
    pairs.sort(CandidatePrioritizer<CQvtSmartPtr<CandidatePair>>());

    CQvtSmartPtr<IceMediaStream> stream = GetParentStream();
    if (stream.get() == nullptr) return;
    stream->PruneCheckList(pairs);
    CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
    CheckList* list = checkList.get();
    if (list == nullptr || !(list->GetState() == CheckListState::RUNNING)) return;
    // m_updateLock was left above, so the list's monitor is entered with none of this component's
    // locks held. InitCheckList takes component locks inside the monitor, and nesting them the
    // other way here could deadlock.
    Object::Synchronized hold(*list);
    list->insert(list->end(), pairs.begin(), pairs.end());
}

int32_t IceComponent::GetLocalCandidateCount() const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    return static_cast<int32_t>(m_localCandidates.size());
}

int32_t IceComponent::GetRemoteCandidateCount() const {
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    return static_cast<int32_t>(m_remoteCandidates.size());
}

int32_t IceComponent::CountLocalHostCandidates() const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    int32_t count = 0;
    for (const auto& candidate : m_localCandidates) {
        const LocalCandidate* object = candidate.get();
        if (object != nullptr && object->GetType().Equals(CandidateType::HOST_CANDIDATE) &&
            !object->IsVirtual())
            ++count;
    }
    return count;
}

int32_t IceComponent::CountHostCandidates() const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    int32_t count = 0;
    for (const auto& candidate : m_localCandidates) {
        const LocalCandidate* object = candidate.get();
        if (object != nullptr && object->GetType().Equals(CandidateType::HOST_CANDIDATE)) ++count;
    }
    return count;
}

int32_t IceComponent::CountHostCandidatesAddedBefore(const Candidate& host) const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    // A host that was never added has a negative arrival and ranks after everything, so all of its
    // kind are counted. With real hosts numbered 0 and 2 and a virtual one numbered 1, the real
    // host 2 gets 1: only 0 is lower and of the same kind. The strict comparison leaves the
    // candidate itself out, and since arrival numbers decide, sorting the list does not change the
    // rank.
    const int64_t arrival = host.GetArrival() < 0 ? std::numeric_limits<int64_t>::max() : host.GetArrival();
    int32_t count = 0;
    for (const auto& candidate : m_localCandidates) {
        const LocalCandidate* object = candidate.get();
        if (object != nullptr && object->GetType().Equals(CandidateType::HOST_CANDIDATE) &&
            object->IsVirtual() == host.IsVirtual() && object->GetArrival() < arrival)
            ++count;
    }
    return count;
}

namespace {

// Returns the first candidate with an equal address, or a null pointer when the address is null or
// nothing matches. The caller holds the lock of the list; the result is a copy of the smart
// pointer, so it remains usable after the lock is left.
template <class List>
typename List::value_type FindByAddress(const List& candidates,
                                        const CQvtSmartPtr<TransportAddress>& address) {
    const TransportAddress* wanted = address.get();
    if (wanted == nullptr) return typename List::value_type();
    for (const auto& candidate : candidates) {
        if (candidate.get() == nullptr) continue;
        CQvtSmartPtr<TransportAddress> own = candidate->GetTransportAddress();
        if (own.get() != nullptr && own->Equals(*wanted)) return candidate;
    }
    return typename List::value_type();
}

}  // namespace

CQvtSmartPtr<LocalCandidate> IceComponent::FindLocalCandidate(
    const CQvtSmartPtr<TransportAddress>& address) const {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    return FindByAddress(m_localCandidates, address);
}

CQvtSmartPtr<RemoteCandidate> IceComponent::FindRemoteCandidate(
    const CQvtSmartPtr<TransportAddress>& address) const {
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    return FindByAddress(m_remoteCandidates, address);
}

void IceComponent::PrioritizeCandidates() {
    // Priorities are computed outside the lock: a candidate's local preference counts this component's
    // host candidates, which takes the same (non-recursive) lock.
    for (const auto& candidate : GetLocalCandidates())
        if (candidate.get() != nullptr) candidate->ComputePriority();
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    m_localCandidates.sort(CandidatePrioritizer<CQvtSmartPtr<LocalCandidate>>());
}

// Compares each candidate with those that follow it and erases the later one only when its
// priority is not higher, so the priorities must have been computed by PrioritizeCandidates. In a
// list A, B, C where C equals A and both have priority 10, C goes and A stays.
void IceComponent::EliminateRedundantCandidates() {
    std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
    for (auto x = m_localCandidates.begin(); x != m_localCandidates.end(); ++x) {
        const LocalCandidate* kept = x->get();
        if (kept == nullptr) continue;
        for (auto y = std::next(x); y != m_localCandidates.end();) {
            const LocalCandidate* other = y->get();
            // Candidate equality already covers address, base and priority: later exact duplicates go.
            if (other != nullptr && kept->Equals(*other) && kept->GetPriority() >= other->GetPriority())
                y = m_localCandidates.erase(y);
            else
                ++y;
        }
    }
}

// A tie keeps the candidate nearer the front, because only a greater preference replaces the
// choice: preferences 5, 9, 9 choose the second. An empty list resets the default to null. The two
// locks are taken one after the other, not nested.
void IceComponent::SelectDefaultCandidate() {
    CQvtSmartPtr<LocalCandidate> chosen;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
        for (const auto& candidate : m_localCandidates) {
            if (candidate.get() == nullptr) continue;
            if (chosen.get() == nullptr || candidate->GetDefaultPreference() > chosen->GetDefaultPreference())
                chosen = candidate;
        }
    }
    std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
    m_defaultCandidate = chosen;
}

// The destructor calls this as well; after an earlier call the lists are empty and the pointers
// null, so a second run finds nothing to free.
void IceComponent::Free() {
    LocalCandidateList freed;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
        const CandidateType::CANDIDATE_TYPE order[] = {CandidateType::HOST_CANDIDATE,
                                                       CandidateType::SERVER_REFLEXIVE_CANDIDATE,
                                                       CandidateType::PEER_REFLEXIVE_CANDIDATE};
        // One pass per type, then a last loop for whatever is left, null entries included: a list
        // of reflexive, host, reflexive frees the host first although it stands second.
        // LocalCandidate::Free runs with m_localCandidatesLock held here, so it must not call back
        // into a method that takes that lock.
        for (CandidateType::CANDIDATE_TYPE type : order) {
            for (auto it = m_localCandidates.begin(); it != m_localCandidates.end();) {
                if (it->get() != nullptr && (*it)->GetType().Equals(type)) {
                    Free(*it);
                    // Keeps a reference in a list that outlives the lock, so erasing the entry
                    // cannot destroy the candidate here.
                    freed.push_back(*it);
                    it = m_localCandidates.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& candidate : m_localCandidates) {
            Free(candidate);
            freed.push_back(candidate);
        }
        m_localCandidates.clear();
    }
    RemoteCandidateList remotes;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
        remotes.swap(m_remoteCandidates);
    }
    {
        std::lock_guard<CQvtCriticalSection> hold(m_updateLock);
        remotes.splice(remotes.end(), m_updateRemoteCandidates);
    }
    CQvtSmartPtr<CandidatePair> selected;
    CQvtSmartPtr<LocalCandidate> defaultCandidate;
    CQvtSmartPtr<RemoteCandidate> defaultRemote;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_selectionLock);
        selected = m_selectedPair;
        m_selectedPair = CQvtSmartPtr<CandidatePair>();
        defaultCandidate = m_defaultCandidate;
        m_defaultCandidate = CQvtSmartPtr<LocalCandidate>();
        defaultRemote = m_defaultRemoteCandidate;
        m_defaultRemoteCandidate = CQvtSmartPtr<RemoteCandidate>();
    }
    // The candidates point back at this component; they are released here, after every lock is left.
}

// What object->Free() throws is logged and not passed on, so one failing candidate does not keep
// the others from being freed, and the exception cannot leave the destructor, which would end the
// process.
void IceComponent::Free(const CQvtSmartPtr<LocalCandidate>& candidate) {
    LocalCandidate* object = candidate.get();
    if (object == nullptr) return;
    try {
        object->Free();
    } catch (const std::exception& e) {
        IceLog::Instance().W(s_logger, "Failed to free LocalCandidate: " + object->ToString(), e);
    } catch (...) {
        IceLog::Instance().W(s_logger, "Failed to free LocalCandidate: " + object->ToString());
    }
}

std::string IceComponent::ToString() const {
    CQvtSmartPtr<IceMediaStream> stream = GetParentStream();
    std::string text = "Component id=" + std::to_string(m_componentID) +
                       " parent stream=" + (stream.get() != nullptr ? stream->GetName() : std::string());
    {
        std::lock_guard<CQvtCriticalSection> hold(m_localCandidatesLock);
        if (m_localCandidates.empty()) {
            text += "\nno local candidates.";
        } else {
            text += "\n" + std::to_string(m_localCandidates.size()) + " Local candidates:";
            CQvtSmartPtr<LocalCandidate> chosen = GetDefaultCandidate();
            if (chosen.get() != nullptr) text += "\ndefault: " + chosen->ToString();
            for (const auto& candidate : m_localCandidates)
                if (candidate.get() != nullptr) text += "\n" + candidate->ToString();
        }
    }
    std::lock_guard<CQvtCriticalSection> hold(m_remoteCandidatesLock);
    if (m_remoteCandidates.empty()) {
        text += "\nno remote candidates.";
    } else {
        text += "\n" + std::to_string(m_remoteCandidates.size()) + " Remote candidates:";
        CQvtSmartPtr<RemoteCandidate> chosen = GetDefaultRemoteCandidate();
        if (chosen.get() != nullptr) text += "\ndefault: " + chosen->ToString();
        for (const auto& candidate : m_remoteCandidates)
            if (candidate.get() != nullptr) text += "\n" + candidate->ToString();
    }
    return text;
}

// For a stream named "audio", component 2 gives "audio.2"; without a stream the result is ".2".
std::string IceComponent::ToShortString() const {
    CQvtSmartPtr<IceMediaStream> stream = GetParentStream();
    return (stream.get() != nullptr ? stream->GetName() : std::string()) + "." +
           std::to_string(m_componentID);
}
