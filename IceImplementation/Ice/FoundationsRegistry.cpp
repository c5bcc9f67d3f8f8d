/*
 * Maps a text key built from a candidate's properties to a small number that serves as its
 * foundation, so equal keys get equal foundations. Peer-reflexive foundations come from a separate
 * counter and are not entered in the map. Both counters and the map share one lock.
 */
#include "FoundationsRegistry.h"

#include "Candidate.h"

namespace {

std::string HostAddressOf(const CQvtSmartPtr<TransportAddress>& address) {
    const TransportAddress* object = address.get();
    return object != nullptr ? object->GetHostAddress() : std::string();
}

}  // namespace

void FoundationsRegistry::AssignFoundation(const CQvtSmartPtr<Candidate>& candidate) {
    Candidate* object = candidate.get();
    if (object == nullptr) return;
    CQvtSmartPtr<LocalCandidate> base = object->GetBase();
    std::string key = object->GetType().ToString();
    if (base.get() != nullptr) key += HostAddressOf(base->GetTransportAddress());
    // The server is part of the key for this type only: two such candidates with one base but
    // different servers get different foundations.
    if (object->GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE))
        key += HostAddressOf(object->GetStunServerAddress());
    key += object->GetTransport().ToString();

    std::string foundation;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_lock);
        auto found = m_foundations.find(key);
        if (found != m_foundations.end()) {
            foundation = found->second;
        } else {
            // Incremented before use, so the first key gets "1" and the second "2"; a repeated key
            // uses up no number.
            foundation = std::to_string(++m_lastAssignedFoundation);
            m_foundations.emplace(key, foundation);
        }
    }
    object->SetFoundation(foundation);
}

std::string FoundationsRegistry::ObtainFoundationForPeerReflexiveCandidate() {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    return std::to_string(m_nextPeerReflexiveFoundation++);
}

int32_t FoundationsRegistry::Size() const {
    std::lock_guard<CQvtCriticalSection> hold(m_lock);
    return static_cast<int32_t>(m_foundations.size());
}
