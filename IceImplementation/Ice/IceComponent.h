#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "IceDeps.h"

class Candidate;
class CandidatePair;
class IceMediaStream;
class LocalCandidate;
class RemoteCandidate;

// One component of a media stream (1 RTP, 2 RTCP): its local and remote candidates, the default
// candidates and, once a nomination is confirmed, the selected pair.
class IceComponent : public Object {
  public:
    static const char* const s_logger;

    // Orders smart pointers by their pointees' operator<.
    template <class T>
    struct CandidatePrioritizer {
        bool operator()(const T& a, const T& b) const {
            if (a.get() == nullptr || b.get() == nullptr) return false;
            return *a < *b;
        }
    };

    using LocalCandidateList = std::list<CQvtSmartPtr<LocalCandidate>>;
    using RemoteCandidateList = std::list<CQvtSmartPtr<RemoteCandidate>>;

    IceComponent(int32_t componentID, const Transport& transport, const CQvtSmartPtr<IceMediaStream>& stream);
    ~IceComponent() override;

    std::string ToString() const override;
    // Stream name, "." and the component id.
    std::string ToShortString() const;

    int32_t GetComponentID() const { return m_componentID; }
    std::string GetName() const;
    bool Equals(const IceComponent& other) const;
    Transport GetTransport() const { return m_transport; }
    CQvtSmartPtr<IceMediaStream> GetParentStream() const;

    CQvtSmartPtr<CandidatePair> GetSelectedPair() const;
    // Selects a pair whose nomination was confirmed unless a higher one is selected already, and
    // answers the selected pair. A controlling peer that nominates aggressively nominates several
    // pairs of a component and uses the highest of them; we must send from that one too, whatever
    // order the confirmations come in.
    CQvtSmartPtr<CandidatePair> SelectNominatedPair(const CQvtSmartPtr<CandidatePair>& pair);
    void SetSelectedPair(const CQvtSmartPtr<CandidatePair>& pair);
    CQvtSmartPtr<LocalCandidate> GetDefaultCandidate() const;
    CQvtSmartPtr<RemoteCandidate> GetDefaultRemoteCandidate() const;
    void SetDefaultRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate);

    void AddLocalCandidate(const CQvtSmartPtr<LocalCandidate>& candidate);
    void AddLocalCandidates(const LocalCandidateList& candidates);
    LocalCandidateList GetLocalCandidates() const;
    void AddRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate);
    void AddRemoteCandidates(const RemoteCandidateList& candidates);
    void GetRemoteCandidates(RemoteCandidateList& out) const;
    void AddUpdateRemoteCandidate(const CQvtSmartPtr<RemoteCandidate>& candidate);
    // Forms, prunes and appends the pairs of remote candidates learnt after the check list was formed.
    void UpdateRemoteCandidate();

    int32_t GetLocalCandidateCount() const;
    int32_t GetRemoteCandidateCount() const;
    // Host candidates that are not virtual.
    int32_t CountLocalHostCandidates() const;
    int32_t CountHostCandidates() const;
    // The host candidates added before `host` that are virtual when it is (real when it is not): its
    // rank among them. All of those for a candidate that was never added.
    int32_t CountHostCandidatesAddedBefore(const Candidate& host) const;

    CQvtSmartPtr<LocalCandidate> FindLocalCandidate(const CQvtSmartPtr<TransportAddress>& address) const;
    CQvtSmartPtr<RemoteCandidate> FindRemoteCandidate(const CQvtSmartPtr<TransportAddress>& address) const;

    // Run in this order once the candidates are gathered.
    void PrioritizeCandidates();
    void EliminateRedundantCandidates();
    void SelectDefaultCandidate();

    // Frees every local candidate (host ones first, so reflexive candidates never outlive the socket
    // they share) and drops the candidates, the defaults and the selected pair: nothing reads a freed
    // component, and the candidates point back at it.
    void Free();
    void Free(const CQvtSmartPtr<LocalCandidate>& candidate);

  private:
    const int32_t m_componentID;
    const Transport m_transport;
    CQvtSmartPtr<IceMediaStream> m_parentStream;
    LocalCandidateList m_localCandidates;
    mutable CQvtCriticalSection m_localCandidatesLock;
    // The arrival number the next local candidate gets.
    int64_t m_nextArrival = 0;
    RemoteCandidateList m_remoteCandidates;
    mutable CQvtCriticalSection m_remoteCandidatesLock;
    RemoteCandidateList m_updateRemoteCandidates;
    mutable CQvtCriticalSection m_updateLock;
    // The defaults and the selected pair are written by the agent's threads and read by the call leg.
    mutable CQvtCriticalSection m_selectionLock;
    CQvtSmartPtr<LocalCandidate> m_defaultCandidate;
    CQvtSmartPtr<CandidatePair> m_selectedPair;
    CQvtSmartPtr<RemoteCandidate> m_defaultRemoteCandidate;
};
