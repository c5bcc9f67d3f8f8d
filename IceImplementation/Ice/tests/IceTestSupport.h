#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Agent.h"
#include "Candidate.h"
#include "CandidatePair.h"
#include "CheckList.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "PropertyChangeEvent.h"

namespace icetest {

// The termination delay of the runs between two agents. Once the controlling side has completed it answers
// checks only until its termination, and the controlled side may still need one answered check to confirm
// a nomination that reached a pair it had not checked yet. A loaded machine stalls a thread for a few
// hundred milliseconds now and then, so a shorter window fails runs where nothing is wrong.
constexpr const char* kTerminationDelay = "1000";

CQvtSmartPtr<TransportAddress> Addr(const std::string& host, uint16_t port,
                                    Transport::TRANSPORT transport = Transport::UDP);

// A local candidate of any type that owns no socket: the model's rules (priorities, foundations, pairing,
// pruning) never look at sockets. A host one is its own base, as a harvested one is.
class SocketlessCandidate : public LocalCandidate {
  public:
    SocketlessCandidate(const CQvtSmartPtr<TransportAddress>& address,
                        const CQvtSmartPtr<IceComponent>& component, CandidateType type);
    CQvtSmartPtr<MultiplexingDatagramSocket> GetSocket() const override;

    // When set, every socket look-up (freeing starts with one) appends this candidate's type name.
    std::vector<std::string>* socketLookups = nullptr;
};

CQvtSmartPtr<LocalCandidate> MakeLocal(
    const CQvtSmartPtr<IceComponent>& component, CandidateType type, const std::string& host, uint16_t port,
    const CQvtSmartPtr<LocalCandidate>& base = CQvtSmartPtr<LocalCandidate>());
CQvtSmartPtr<RemoteCandidate> MakeRemote(const CQvtSmartPtr<IceComponent>& component, CandidateType type,
                                         const std::string& host, uint16_t port,
                                         const std::string& foundation, int64_t priority);
CQvtSmartPtr<CandidatePair> MakePair(const CQvtSmartPtr<LocalCandidate>& local,
                                     const CQvtSmartPtr<RemoteCandidate>& remote);

struct RecordedEvent {
    std::string name;
    int32_t newValue;
    const CandidatePair* pair;
    const Agent* agent;
};

// Records every event it receives, from any thread.
class RecordingListener : public Object, public PropertyChangeListener {
  public:
    static CQvtSmartPtr<RecordingListener> Create();
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override;
    std::vector<RecordedEvent> Events() const;
    std::vector<RecordedEvent> Named(const std::string& name) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

// An agent with one stream, freed at the end of the test.
struct AgentWorld {
    AgentWorld();
    ~AgentWorld();
    CQvtSmartPtr<IceComponent> AddComponent();

    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
};

}  // namespace icetest
