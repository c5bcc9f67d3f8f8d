#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CandidateHarvester.h"
#include "CheckList.h"
#include "DefaultNominator.h"
#include "FoundationsRegistry.h"
#include "IceDeps.h"
#include "IceProcessingState.h"

class CandidatePair;
class ConnectivityCheckClient;
class ConnectivityCheckServer;
class IceComponent;
class IceMediaStream;
class LocalCandidate;
class PropertyChangeListener;
class RemoteCandidate;
class StunStack;

// The ICE agent of one call leg (RFC 5245, UDP over IPv4, host and server-reflexive candidates).
//
// Lock order when they nest: the start lock, the streams lock, a check list's lock, then the locks inside
// a stream, a pair, the STUN stack or the check client. The nomination lock is taken without any other
// agent lock and before a check list's lock. No agent lock is held while a listener is called.
class Agent : public Object {
  public:
    static const char* const s_logger;
    static const char* const PROPERTY_ICE_PROCESSING_STATE;
    static const int32_t DEFAULT_MAX_CHECK_LIST_SIZE = 100;
    static const int32_t DEFAULT_TIMEOUT_DELAY = 10000;
    static const int32_t DEFAULT_TERMINATION_DELAY = 3000;

    // Test knobs; unset they leave the defaults alone.
    static const char* const TIMEOUT_DELAY_PROPERTY;
    static const char* const LOCAL_UFRAG_PROPERTY;
    static const char* const LOCAL_PASSWORD_PROPERTY;

    // Owners take their pointer with ThisPtr; the constructor already made the first owner for the nominator.
    Agent();
    ~Agent() override;

    std::string ToString() const override;

    std::string GetLocalUfrag() const { return m_localUfrag; }
    std::string GetLocalPassword() const { return m_localPassword; }
    uint64_t GetTieBreaker() const { return m_tieBreaker; }
    bool IsControlling() const { return m_controlling.load(); }
    // Recomputes every pair priority, since it depends on the role.
    void SetControlling(bool controlling);
    // Peer's user fragment ":" ours, as in the USERNAME of our checks; empty without a peer fragment.
    std::string GenerateLocalUserName(const std::string& streamName) const;
    std::string GenerateRemoteUserName(const std::string& streamName) const;
    void SetNominationStrategy(const NominationStrategy& strategy);

    CQvtSmartPtr<IceMediaStream> CreateMediaStream(const std::string& name);
    CQvtSmartPtr<IceMediaStream> GetStream(const std::string& name) const;
    void GetStreams(std::list<CQvtSmartPtr<IceMediaStream>>& out) const;
    void GetStreamNames(std::list<std::string>& out) const;
    int32_t GetStreamCount() const;
    void RemoveStream(const CQvtSmartPtr<IceMediaStream>& stream);
    CQvtSmartPtr<IceComponent> CreateComponent(const CQvtSmartPtr<IceMediaStream>& stream,
                                               const Transport& transport, int32_t preferredPort,
                                               int32_t minPort, int32_t maxPort);
    // One component to make: its stream and the ports its host candidates may take.
    struct ComponentPorts {
        CQvtSmartPtr<IceMediaStream> stream;
        int32_t preferredPort = 0;
        int32_t minPort = 0;
        int32_t maxPort = 0;
    };
    // Makes the components in order, their host candidates first, then gathers the rest of all their
    // candidates at once: a harvester that waits (for a STUN server's answer) waits once for every
    // component and interface together, not once for each.
    std::vector<CQvtSmartPtr<IceComponent>> CreateComponents(const std::vector<ComponentPorts>& wanted,
                                                             const Transport& transport);
    void GatherCandidates(const CQvtSmartPtr<IceComponent>& component, int32_t preferredPort, int32_t minPort,
                          int32_t maxPort);
    void ComputeFoundations(const CQvtSmartPtr<IceComponent>& component);
    void AddCandidateHarvester(const CQvtSmartPtr<CandidateHarvester>& harvester);
    FoundationsRegistry& GetFoundationsRegistry() { return m_foundationsRegistry; }

    int32_t CountHostCandidates() const;
    CQvtSmartPtr<LocalCandidate> FindLocalCandidate(const CQvtSmartPtr<TransportAddress>& address) const;
    CQvtSmartPtr<RemoteCandidate> FindRemoteCandidate(const CQvtSmartPtr<TransportAddress>& address) const;
    CQvtSmartPtr<CandidatePair> FindCandidatePair(const CQvtSmartPtr<TransportAddress>& local,
                                                  const CQvtSmartPtr<TransportAddress>& remote) const;
    int32_t GetActiveCheckListCount() const;

    CQvtSmartPtr<StunStack> GetStunStack();
    int32_t CalculateTa() const;
    void SetTa(int32_t ta) { m_ta.store(ta); }
    int32_t CalculateStunConnCheckRTO() const { return 100; }
    int32_t CalculateStunHarvestRTO() const;
    int32_t GetGeneration() const { return m_generation.load(); }
    void SetGeneration(int32_t generation) { m_generation.store(generation); }

    IceProcessingState GetState() const { return IceProcessingState(m_state.load()); }
    bool IsStarted() const;
    void AddStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void RemoveStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener);
    void FireStateChange(const IceProcessingState& oldState, const IceProcessingState& newState);
    void SetState(const IceProcessingState& state);

    // Connectivity establishment.
    void StartConnectivityEstablishment();
    void IncomingCheckReceived(const CQvtSmartPtr<TransportAddress>& remoteAddress,
                               const CQvtSmartPtr<TransportAddress>& localAddress, int64_t priority,
                               const std::string& remoteUfrag, bool useCandidate);
    void TriggerCheck(const CQvtSmartPtr<CandidatePair>& pair);
    void ValidatePair(const CQvtSmartPtr<CandidatePair>& pair);
    // Nominates the pair unless its component already has a nominee in the check list, and queues the
    // triggered check that carries USE-CANDIDATE.
    void Nominate(const CQvtSmartPtr<CandidatePair>& pair);
    void NominationConfirmed(const CQvtSmartPtr<CandidatePair>& pair);
    void CheckListStatesUpdated();
    // state must be Failed or Terminated.
    void Terminate(const IceProcessingState& state);
    void GetStreamsWithPendingConnectivityEstablishment(std::list<CQvtSmartPtr<IceMediaStream>>& out) const;

    // Stops what still runs, releases the streams and breaks the references that point back at the agent.
    void Free();

  private:
    // Foundations, priorities, redundant candidates left out and the default chosen, once gathered.
    void FinishGathering(const CQvtSmartPtr<IceComponent>& component);
    std::vector<CQvtSmartPtr<PropertyChangeListener>> CopyStateListeners() const;
    // The one place where the state changes: under the state lock, only from a state `allowed` accepts;
    // then `beforeAnnouncing` runs (only when the transition applied) and the change is announced once,
    // after the lock is left and after every change taken before it. False when the transition did not
    // apply.
    template <class Allowed, class Before>
    bool Transition(Allowed allowed, const IceProcessingState& newState, Before beforeAnnouncing);
    template <class Allowed>
    bool Transition(Allowed allowed, const IceProcessingState& newState);
    // Announces the changes that are ready, in the order they were taken, unless another call on this or
    // another thread is announcing already: that one announces them after its current one.
    void AnnounceInOrder();
    // Takes the end state from one `allowed` accepts, then stops the check client and server, then
    // announces; `line` (when not empty) is logged first.
    static bool MayEnd(const IceProcessingState& from, const IceProcessingState& to);
    // A failed list that a peer's check has set running again; called with no list lock held.
    static void AnnounceRunningAgain(const IceMediaStream& stream, CheckList& list);
    template <class Allowed>
    bool EndChecks(const IceProcessingState& state, const std::string& line, Allowed allowed);
    void InitCheckLists();
    void PruneNonMatchedStreams();
    void ScheduleTimeout();
    void ScheduleTermination();
    void RunTimer(bool timeout, int32_t delay);
    void StopTimers();
    void ReleaseStreams();

    CandidatePairList m_earlyCheckQueue;
    // Re-entered on the path TriggerCheck -> CheckListStatesUpdated -> Terminate.
    std::recursive_mutex m_startLock;
    CQvtCriticalSection m_nominationLock;
    std::string m_localUfrag;
    std::string m_localPassword;
    uint64_t m_tieBreaker = 0;
    std::atomic<bool> m_controlling{true};
    CQvtSmartPtr<ConnectivityCheckClient> m_connCheckClient;
    CQvtSmartPtr<ConnectivityCheckServer> m_connCheckServer;
    std::atomic<int32_t> m_state{IceProcessingState::WAITING};
    std::mutex m_stateLock;
    // The changes taken and not yet announced, oldest first; `ready` once their preparations are done. Under
    // the state lock, as is the thread that announces (none when default).
    struct Announcement {
        IceProcessingState oldState;
        IceProcessingState newState;
        bool ready = false;
    };
    std::list<Announcement> m_announcements;
    std::thread::id m_announcer;
    std::vector<CQvtSmartPtr<PropertyChangeListener>> m_stateListeners;
    mutable CQvtCriticalSection m_stateListenersLock;
    CQvtSmartPtr<StunStack> m_stunStack;
    std::mutex m_stunStackLock;
    // The timers wait on a condition that Free ends, and are joined there.
    std::thread m_terminationThread;
    std::thread m_timeoutThread;
    std::mutex m_timerLock;
    std::condition_variable m_timerWake;
    bool m_timersCancelled = false;
    // The waiting for the peer's checks after every list failed was logged; cleared when a list runs again.
    std::atomic<bool> m_waitingSaid{false};
    std::atomic<int32_t> m_generation{0};
    std::atomic<int32_t> m_ta{-1};
    std::map<std::string, CQvtSmartPtr<IceMediaStream>> m_streams;
    mutable CQvtCriticalSection m_streamsLock;
    HostCandidateHarvester m_hostCandidateHarvester;
    CandidateHarvesterSet m_harvesterSet;
    FoundationsRegistry m_foundationsRegistry;
    CQvtSmartPtr<DefaultNominator> m_nominator;
};
