/*
 * Builds the objects the ICE tests share: addresses, candidates without sockets, pairs, a listener
 * that records events, and a small world of one agent with one stream. The factories only
 * construct, so a candidate belongs to no component list until the test adds it. The world frees
 * its agent on destruction.
 */
#include "IceTestSupport.h"

namespace icetest {

CQvtSmartPtr<TransportAddress> Addr(const std::string& host, uint16_t port, Transport::TRANSPORT transport) {
    return NewOwned<TransportAddress>(host, port, Transport(transport));
}

SocketlessCandidate::SocketlessCandidate(const CQvtSmartPtr<TransportAddress>& address,
                                         const CQvtSmartPtr<IceComponent>& component, CandidateType type)
    : LocalCandidate(address, component, type) {
    // A host is its own base; the other types get theirs through SetBase.
    if (type.Equals(CandidateType::HOST_CANDIDATE)) MarkOwnBase();
}

CQvtSmartPtr<MultiplexingDatagramSocket> SocketlessCandidate::GetSocket() const {
    // Logged before returning null, so a test can see in which order candidates were asked for
    // their socket.
    if (socketLookups != nullptr) socketLookups->push_back(GetType().ToString());
    return CQvtSmartPtr<MultiplexingDatagramSocket>();
}

CQvtSmartPtr<LocalCandidate> MakeLocal(const CQvtSmartPtr<IceComponent>& component, CandidateType type,
                                       const std::string& host, uint16_t port,
                                       const CQvtSmartPtr<LocalCandidate>& base) {
    CQvtSmartPtr<LocalCandidate> candidate = NewOwned<SocketlessCandidate>(Addr(host, port), component, type);
    // Calling SetBase with null would be wrong for a host, whose base was set in the constructor.
    if (base.get() != nullptr) candidate->SetBase(base);
    return candidate;
}

CQvtSmartPtr<RemoteCandidate> MakeRemote(const CQvtSmartPtr<IceComponent>& component, CandidateType type,
                                         const std::string& host, uint16_t port,
                                         const std::string& foundation, int64_t priority) {
    return NewOwned<RemoteCandidate>(Addr(host, port), component, type, foundation, priority);
}

CQvtSmartPtr<CandidatePair> MakePair(const CQvtSmartPtr<LocalCandidate>& local,
                                     const CQvtSmartPtr<RemoteCandidate>& remote) {
    return NewOwned<CandidatePair>(local, remote);
}

CQvtSmartPtr<RecordingListener> RecordingListener::Create() {
    return NewOwned<RecordingListener>();
}

void RecordingListener::PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) {
    // The event is read before the lock is taken, so the mutex guards only the vector. The pair
    // and agent are kept as raw pointers, fit for comparing identity.
    RecordedEvent recorded{event->GetPropertyName(), event->GetNewValue().ToInt(),
                           event->GetCandidatePair().get(), event->GetAgent().get()};
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.push_back(recorded);
}

std::vector<RecordedEvent> RecordingListener::Events() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Returns a copy made under the lock, so callers can iterate while further events arrive.
    return m_events;
}

std::vector<RecordedEvent> RecordingListener::Named(const std::string& name) const {
    std::vector<RecordedEvent> named;
    // Goes through Events and takes no lock here, because std::mutex is not recursive and a second
    // lock in the same thread would be undefined.
    for (const auto& event : Events())
        if (event.name == name) named.push_back(event);
    return named;
}

AgentWorld::AgentWorld() {
    agent = NewOwned<Agent>();
    // Tests rely on this name, for instance in the short text "audio.2".
    stream = agent->CreateMediaStream("audio");
}

AgentWorld::~AgentWorld() {
    // An explicit Free shuts the agent down even if other references to it still exist.
    agent->Free();
}

CQvtSmartPtr<IceComponent> AgentWorld::AddComponent() {
    return stream->CreateComponent(Transport(Transport::UDP));
}

}  // namespace icetest
