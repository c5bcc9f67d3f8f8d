#include "Agent.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "BigInteger.h"
#include "Candidate.h"
#include "CandidatePair.h"
#include "CheckList.h"
#include "ConnectivityCheck.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "PropertyChangeEvent.h"
#include "Random.h"
#include "StackProperties.h"
#include "StunStack.h"
#include "System.h"

const char* const Agent::s_logger = "Agent";
const char* const Agent::PROPERTY_ICE_PROCESSING_STATE = "IceProcessingState";
const char* const Agent::TIMEOUT_DELAY_PROPERTY = "Pellorin.ICE_TIMEOUT_DELAY";
const char* const Agent::LOCAL_UFRAG_PROPERTY = "Pellorin.ICE_LOCAL_UFRAG";
const char* const Agent::LOCAL_PASSWORD_PROPERTY = "Pellorin.ICE_LOCAL_PASSWORD";

using StartGuard = std::lock_guard<std::recursive_mutex>;

Agent::Agent() {
    Random random;
    // Leading zeros keep the lengths RFC 5245 asks for (4 and 22 characters) even for small numbers.
    m_localUfrag = BigInteger(32, random).ToString(32, 4);
    m_localPassword = BigInteger(128, random).ToString(32, 22);
    const std::string fixedUfrag = StackProperties::GetString(LOCAL_UFRAG_PROPERTY);
    const std::string fixedPassword = StackProperties::GetString(LOCAL_PASSWORD_PROPERTY);
    if (!fixedUfrag.empty() && !fixedPassword.empty()) {
        m_localUfrag = fixedUfrag;
        m_localPassword = fixedPassword;
    }
    // All 64 bits: a peer's tie-breaker may have its top bit set, and the comparison is unsigned.
    m_tieBreaker = (static_cast<uint64_t>(static_cast<uint32_t>(random.NextLong())) << 32) |
                   static_cast<uint32_t>(random.NextLong());

    // Process-wide: they govern every STUN message the process sends from now on.
    if (System::GetProperty("Pellorin.SOFTWARE").empty())
        System::SetProperty("Pellorin.SOFTWARE", "KVP video plugin");
    System::SetProperty("Pellorin.ALWAYS_SIGN", "true");

    // Makes the agent's first owner; the nominator keeps it until Free.
    CQvtSmartPtr<Agent> self = ThisPtr<Agent>(true);
    m_nominator = NewOwned<DefaultNominator>(self);
    m_connCheckClient = NewOwned<ConnectivityCheckClient>(self);
    m_connCheckServer = NewOwned<ConnectivityCheckServer>(self);
    // Started here rather than in its own constructor, which cannot hand out pointers to itself yet.
    m_connCheckServer->Start();
}

Agent::~Agent() {
    // Only a freed agent is ever destroyed (its nominator holds it until Free), so there is nothing left to
    // announce here; announcing would need a pointer to an object that is going away.
    try {
        StopTimers();
        ReleaseStreams();
    } catch (...) {
    }
}

void Agent::SetControlling(bool controlling) {
    m_controlling.store(controlling);
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    for (const auto& stream : streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
        if (checkList.get() != nullptr) checkList->RecomputePairPriorities();
    }
}

std::string Agent::GenerateLocalUserName(const std::string& streamName) const {
    CQvtSmartPtr<IceMediaStream> stream = GetStream(streamName);
    if (stream.get() == nullptr) return std::string();
    const std::string remote = stream->GetRemoteUfrag();
    return remote.empty() ? std::string() : remote + ":" + m_localUfrag;
}

std::string Agent::GenerateRemoteUserName(const std::string& streamName) const {
    CQvtSmartPtr<IceMediaStream> stream = GetStream(streamName);
    if (stream.get() == nullptr) return std::string();
    const std::string remote = stream->GetRemoteUfrag();
    return remote.empty() ? std::string() : m_localUfrag + ":" + remote;
}

void Agent::SetNominationStrategy(const NominationStrategy& strategy) {
    if (m_nominator.get() != nullptr) m_nominator->SetStrategy(strategy);
}

CQvtSmartPtr<IceMediaStream> Agent::CreateMediaStream(const std::string& name) {
    IceLog::Instance().I(s_logger, "Create media stream for " + name);
    CQvtSmartPtr<IceMediaStream> stream = NewOwned<IceMediaStream>(ThisPtr<Agent>(true), name);
    CQvtSmartPtr<IceMediaStream> replaced;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
        auto found = m_streams.find(name);
        if (found != m_streams.end()) replaced = found->second;
        m_streams[name] = stream;
    }
    // A replaced stream is freed like a removed one, or it and its check list would keep each other.
    if (replaced.get() != nullptr) replaced->Free();
    return stream;
}

CQvtSmartPtr<IceMediaStream> Agent::GetStream(const std::string& name) const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    auto found = m_streams.find(name);
    return found != m_streams.end() ? found->second : CQvtSmartPtr<IceMediaStream>();
}

void Agent::GetStreams(std::list<CQvtSmartPtr<IceMediaStream>>& out) const {
    out.clear();
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) out.push_back(stream);
}

void Agent::GetStreamNames(std::list<std::string>& out) const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) out.push_back(name);
}

int32_t Agent::GetStreamCount() const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    return static_cast<int32_t>(m_streams.size());
}

void Agent::RemoveStream(const CQvtSmartPtr<IceMediaStream>& stream) {
    IceMediaStream* object = stream.get();
    if (object == nullptr) return;
    CQvtSmartPtr<IceMediaStream> removed;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
        auto found = m_streams.find(object->GetName());
        if (found == m_streams.end()) return;
        removed = found->second;
        m_streams.erase(found);
    }
    // Freed outside the streams lock: freeing closes sockets and takes the stream's and check list's locks.
    if (removed.get() != nullptr) removed->Free();
}

CQvtSmartPtr<IceComponent> Agent::CreateComponent(const CQvtSmartPtr<IceMediaStream>& stream,
                                                  const Transport& transport, int32_t preferredPort,
                                                  int32_t minPort, int32_t maxPort) {
    return CreateComponents({ComponentPorts{stream, preferredPort, minPort, maxPort}}, transport).front();
}

std::vector<CQvtSmartPtr<IceComponent>> Agent::CreateComponents(const std::vector<ComponentPorts>& wanted,
                                                                const Transport& transport) {
    if (transport != Transport::UDP)
        throw std::runtime_error("This implementation does not currently support transport: " +
                                 transport.ToString());
    std::vector<CQvtSmartPtr<IceComponent>> made;
    for (const ComponentPorts& one : wanted) {
        if (one.stream.get() == nullptr) {
            made.emplace_back();
            continue;
        }
        CQvtSmartPtr<IceComponent> component = one.stream->CreateComponent(transport);
        IceLog::Instance().I(s_logger, "Create component " + component->ToShortString());
        IceLog::Instance().I(s_logger, "Gather candidates for component " + component->ToShortString());
        m_hostCandidateHarvester.Harvest(component, one.preferredPort, one.minPort, one.maxPort);
        made.push_back(component);
    }
    std::vector<CQvtSmartPtr<IceComponent>> gathered;
    for (const auto& component : made)
        if (component.get() != nullptr) gathered.push_back(component);
    m_harvesterSet.Harvest(gathered);
    for (const auto& component : gathered) {
        FinishGathering(component);
        for (const auto& candidate : component->GetLocalCandidates())
            if (candidate.get() != nullptr)
                IceLog::Instance().I(s_logger, "\t" + candidate->GetTransportAddress()->ToString());
    }
    if (m_connCheckServer.get() != nullptr) m_connCheckServer->Start();
    return made;
}

void Agent::GatherCandidates(const CQvtSmartPtr<IceComponent>& component, int32_t preferredPort,
                             int32_t minPort, int32_t maxPort) {
    IceLog::Instance().I(s_logger, "Gather candidates for component " + component->ToShortString());
    m_hostCandidateHarvester.Harvest(component, preferredPort, minPort, maxPort);
    m_harvesterSet.Harvest({component});
    FinishGathering(component);
}

void Agent::FinishGathering(const CQvtSmartPtr<IceComponent>& component) {
    ComputeFoundations(component);
    component->PrioritizeCandidates();
    component->EliminateRedundantCandidates();
    component->SelectDefaultCandidate();
}

void Agent::ComputeFoundations(const CQvtSmartPtr<IceComponent>& component) {
    if (component.get() == nullptr) return;
    for (const auto& candidate : component->GetLocalCandidates())
        m_foundationsRegistry.AssignFoundation(candidate);
}

void Agent::AddCandidateHarvester(const CQvtSmartPtr<CandidateHarvester>& harvester) {
    m_harvesterSet.Add(harvester);
}

int32_t Agent::CountHostCandidates() const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    int32_t count = 0;
    for (const auto& [name, stream] : m_streams)
        if (stream.get() != nullptr) count += stream->CountHostCandidates();
    return count;
}

CQvtSmartPtr<LocalCandidate> Agent::FindLocalCandidate(const CQvtSmartPtr<TransportAddress>& address) const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<LocalCandidate> found = stream->FindLocalCandidate(address);
        if (found.get() != nullptr) return found;
    }
    return CQvtSmartPtr<LocalCandidate>();
}

CQvtSmartPtr<RemoteCandidate> Agent::FindRemoteCandidate(
    const CQvtSmartPtr<TransportAddress>& address) const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<RemoteCandidate> found = stream->FindRemoteCandidate(address);
        if (found.get() != nullptr) return found;
    }
    return CQvtSmartPtr<RemoteCandidate>();
}

CQvtSmartPtr<CandidatePair> Agent::FindCandidatePair(const CQvtSmartPtr<TransportAddress>& local,
                                                     const CQvtSmartPtr<TransportAddress>& remote) const {
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<CandidatePair> found = stream->FindCandidatePair(local, remote);
        if (found.get() != nullptr) return found;
    }
    return CQvtSmartPtr<CandidatePair>();
}

int32_t Agent::GetActiveCheckListCount() const {
    // Asked outside the streams lock: a check list's lock is taken before a component's, a component's
    // before the stack's, and a sending transaction holds its own while it looks a stream up by name.
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    int32_t count = 0;
    for (const auto& stream : streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
        if (checkList.get() != nullptr && checkList->IsActive()) ++count;
    }
    return count;
}

CQvtSmartPtr<StunStack> Agent::GetStunStack() {
    // A lock of its own, not the nomination lock: candidates ask for the stack while their component's
    // lock is held, and nominating takes a check list's lock, which is taken before a component's.
    std::lock_guard<std::mutex> hold(m_stunStackLock);
    if (m_stunStack.get() == nullptr) m_stunStack = NewOwned<StunStack>();
    return m_stunStack;
}

int32_t Agent::CalculateTa() const {
    const int32_t ta = m_ta.load();
    return ta == -1 ? 20 : ta;
}

int32_t Agent::CalculateStunHarvestRTO() const {
    const int32_t ta = m_ta.load();
    int32_t rto = CountHostCandidates() * 40;
    if (ta != -1) rto *= 2 * ta;
    return rto < 100 ? 100 : rto;
}

bool Agent::IsStarted() const {
    const int32_t state = m_state.load();
    return state == IceProcessingState::RUNNING || state == IceProcessingState::COMPLETED;
}

void Agent::AddStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    if (listener.get() == nullptr) return;
    std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
    for (const auto& present : m_stateListeners)
        if (present.get() == listener.get()) return;
    m_stateListeners.push_back(listener);
}

void Agent::RemoveStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener) {
    std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
    std::erase_if(m_stateListeners, [&](const auto& present) { return present.get() == listener.get(); });
}

std::vector<CQvtSmartPtr<PropertyChangeListener>> Agent::CopyStateListeners() const {
    std::lock_guard<CQvtCriticalSection> hold(m_stateListenersLock);
    return m_stateListeners;
}

void Agent::FireStateChange(const IceProcessingState& oldState, const IceProcessingState& newState) {
    IceLog::Instance().I(s_logger,
                         "State changed from " + oldState.ToString() + " to " + newState.ToString());
    std::vector<CQvtSmartPtr<PropertyChangeListener>> listeners = CopyStateListeners();
    if (listeners.empty()) return;
    CQvtSmartPtr<PropertyChangeEvent> event = NewOwned<PropertyChangeEvent>(
        ThisPtr<Agent>(true), PROPERTY_ICE_PROCESSING_STATE, oldState, newState);
    for (const auto& listener : listeners)
        if (listener.get() != nullptr) listener->PropertyChange(event);
}

void Agent::SetState(const IceProcessingState& state) {
    const IceProcessingState oldState(m_state.exchange(state.ToInt()));
    FireStateChange(oldState, state);
}

template <class Allowed, class Before>
bool Agent::Transition(Allowed allowed, const IceProcessingState& newState, Before beforeAnnouncing) {
    std::list<Announcement>::iterator mine;
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        const IceProcessingState oldState(m_state.load());
        if (!allowed(oldState)) return false;
        m_state.store(newState.ToInt());
        mine = m_announcements.insert(m_announcements.end(), Announcement{oldState, newState});
    }
    // The state is taken before anything else happens, so a transition that raced this one and lost
    // cannot follow it, whatever the work below waits for; and its place among the announcements is taken
    // with it, so a later transition on another thread (the termination timer, Free) is not announced
    // first.
    {
        // Ready also when the preparations throw: the changes taken after this one must not wait for it.
        struct Ready {
            Agent& agent;
            std::list<Announcement>::iterator entry;
            ~Ready() {
                std::lock_guard<std::mutex> hold(agent.m_stateLock);
                entry->ready = true;
            }
        } ready{*this, mine};
        beforeAnnouncing();
    }
    AnnounceInOrder();
    return true;
}

void Agent::AnnounceInOrder() {
    std::exception_ptr failure;
    std::unique_lock<std::mutex> hold(m_stateLock);
    // A listener that changes the state again (freeing the agent when it completes) has that change
    // announced after its own, not inside it.
    if (m_announcer != std::thread::id()) return;
    while (!m_announcements.empty() && m_announcements.front().ready) {
        const Announcement next = m_announcements.front();
        m_announcements.pop_front();
        m_announcer = std::this_thread::get_id();
        hold.unlock();
        try {
            FireStateChange(next.oldState, next.newState);
        } catch (...) {
            // The changes behind this one are still announced; the caller hears of the first failure.
            if (!failure) failure = std::current_exception();
        }
        hold.lock();
        m_announcer = std::thread::id();
    }
    hold.unlock();
    if (failure) std::rethrow_exception(failure);
}

template <class Allowed>
bool Agent::Transition(Allowed allowed, const IceProcessingState& newState) {
    return Transition(allowed, newState, [] {});
}

void Agent::StartConnectivityEstablishment() {
    {
        StartGuard hold(m_startLock);
        IceLog::Instance().I(s_logger, "Start ICE connectivity establishment");
        PruneNonMatchedStreams();
        InitCheckLists();
        // A second start would form the check lists again under running checks.
        if (!Transition([](const IceProcessingState& s) { return s == IceProcessingState::WAITING; },
                        IceProcessingState::RUNNING))
            return;
        CandidatePairList early;
        early.swap(m_earlyCheckQueue);
        for (const auto& pair : early) TriggerCheck(pair);
        std::list<CQvtSmartPtr<IceMediaStream>> pending;
        GetStreamsWithPendingConnectivityEstablishment(pending);
        if (!pending.empty() && m_connCheckClient.get() != nullptr) m_connCheckClient->StartChecks();
    }
    ScheduleTimeout();
}

void Agent::PruneNonMatchedStreams() {
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    for (const auto& stream : streams) {
        std::list<CQvtSmartPtr<IceComponent>> components;
        stream->GetComponents(components);
        for (const auto& component : components)
            if (component.get() != nullptr && component->GetRemoteCandidateCount() == 0)
                stream->RemoveComponent(component);
        if (stream->GetComponentCount() == 0) RemoveStream(stream);
    }
}

void Agent::InitCheckLists() {
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreamsWithPendingConnectivityEstablishment(streams);
    if (streams.empty()) return;
    const int32_t maxSize =
        StackProperties::GetInt(StackProperties::MAX_CHECK_LIST_SIZE, DEFAULT_MAX_CHECK_LIST_SIZE) /
        static_cast<int32_t>(streams.size());
    for (const auto& stream : streams) {
        IceLog::Instance().I(s_logger, "Init checklist for stream " + stream->GetName());
        stream->SetMaxCheckListSize(maxSize);
        stream->InitCheckList();
    }
    CQvtSmartPtr<CheckList> first = streams.front()->GetCheckList();
    if (first.get() != nullptr) first->ComputeInitialCheckListPairStates();
}

void Agent::IncomingCheckReceived(const CQvtSmartPtr<TransportAddress>& remoteAddress,
                                  const CQvtSmartPtr<TransportAddress>& localAddress, int64_t priority,
                                  const std::string&, bool useCandidate) {
    CQvtSmartPtr<LocalCandidate> local = FindLocalCandidate(localAddress);
    if (local.get() == nullptr) {
        IceLog::Instance().I(s_logger,
                             "No localAddress for this incoming checks: " + localAddress->ToString());
        return;
    }
    CQvtSmartPtr<IceComponent> component = local->GetParentComponent();
    if (component.get() == nullptr) throw std::runtime_error("Can't find parent component");
    CQvtSmartPtr<RemoteCandidate> remote = NewOwned<RemoteCandidate>(
        remoteAddress, component, CandidateType::PEER_REFLEXIVE_CANDIDATE,
        m_foundationsRegistry.ObtainFoundationForPeerReflexiveCandidate(), priority);
    CQvtSmartPtr<CandidatePair> pair = NewOwned<CandidatePair>(local, remote);
    pair->ComputePriority();
    if (useCandidate) pair->SetUseCandidateReceived();
    StartGuard hold(m_startLock);
    if (IsStarted()) {
        TriggerCheck(pair);
    } else {
        IceLog::Instance().D(s_logger, "Receive STUN checks before our ICE has started");
        m_earlyCheckQueue.push_back(pair);
    }
}

void Agent::TriggerCheck(const CQvtSmartPtr<CandidatePair>& given) {
    CQvtSmartPtr<CandidatePair> pair = given;
    CQvtSmartPtr<IceComponent> component = given->GetParentComponent();
    CQvtSmartPtr<IceMediaStream> stream =
        component.get() != nullptr ? component->GetParentStream() : CQvtSmartPtr<IceMediaStream>();
    if (stream.get() == nullptr) return;
    CQvtSmartPtr<CandidatePair> known = FindCandidatePair(given->GetLocalCandidate()->GetTransportAddress(),
                                                          given->GetRemoteCandidate()->GetTransportAddress());
    if (known.get() == nullptr) {
        stream->AddToCheckList(given);
    } else {
        if (given->UseCandidateReceived()) known->SetUseCandidateReceived();
        pair = known;
    }
    CQvtSmartPtr<CheckList> list = stream->GetCheckList();
    if (list.get() == nullptr) return;
    CheckList::Queued queued;
    bool unfrozen = false;
    bool revived = false;
    {
        Object::Synchronized hold(*list);
        const bool wasFrozen = list->IsFrozenLocked();
        // The pair's state is read as it is queued: a check of it that succeeds in between would otherwise
        // be set back to Waiting and sent again, and the nomination it confirms would wait for an answer
        // the peer may no longer give.
        queued = list->QueueTriggeredCheck(pair, known.get() != nullptr);
        unfrozen = wasFrozen && !list->IsFrozenLocked();
        // A peer's check gives a failed list a pair to check again, or confirms a nomination of one that
        // succeeded: the list runs again and may complete by it.
        revived = list->TakeState(CheckListState::FAILED, CheckListState::RUNNING);
        // Under the list lock: a list that fails again after this is seen failing anew.
        if (revived) m_waitingSaid.store(false);
    }
    if (revived) AnnounceRunningAgain(*stream, *list);
    if (queued.stored) {
        pair->AnnounceStateChange(queued.previous, CandidatePairState::WAITING);
    } else if (queued.previous.Equals(CandidatePairState::SUCCEEDED)) {
        if (!IsControlling() && pair->UseCandidateReceived()) {
            NominationConfirmed(pair);
            CheckListStatesUpdated();
        }
        return;
    }
    // The check the queued one replaces is cancelled only now; an answer it still gets only succeeds the
    // pair early.
    if (queued.replaced.get() != nullptr) GetStunStack()->CancelTransaction(queued.replaced);
    if (m_connCheckClient.get() == nullptr) return;
    if (unfrozen)
        m_connCheckClient->StartChecks(list);
    else
        m_connCheckClient->TriggeredCheckQueued(list);
}

void Agent::ValidatePair(const CQvtSmartPtr<CandidatePair>& pair) {
    if (pair.get() == nullptr) return;
    CQvtSmartPtr<IceComponent> component = pair->GetParentComponent();
    if (component.get() == nullptr) return;
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    if (stream.get() != nullptr) stream->AddToValidList(pair);
}

void Agent::Nominate(const CQvtSmartPtr<CandidatePair>& pair) {
    std::lock_guard<CQvtCriticalSection> hold(m_nominationLock);
    if (!IsControlling()) throw std::runtime_error("Only controlling agents can nominate pairs");
    CandidatePair* object = pair.get();
    CQvtSmartPtr<IceComponent> component =
        object != nullptr ? object->GetParentComponent() : CQvtSmartPtr<IceComponent>();
    if (component.get() == nullptr) throw std::runtime_error("Can't find parent component");
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    CQvtSmartPtr<CheckList> checkList =
        stream.get() != nullptr ? stream->GetCheckList() : CQvtSmartPtr<CheckList>();
    if (checkList.get() == nullptr) return;
    if (object->IsNominated() || checkList->ContainsNomineeForComponent(component)) return;
    object->Nominate();
    // The pair's next check carries USE-CANDIDATE because the pair is nominated now.
    checkList->ScheduleNominatingCheck(pair);
    if (m_connCheckClient.get() != nullptr) m_connCheckClient->TriggeredCheckQueued(checkList);
}

void Agent::NominationConfirmed(const CQvtSmartPtr<CandidatePair>& pair) {
    if (pair.get() == nullptr) return;
    pair->Nominate();
    CQvtSmartPtr<IceComponent> component = pair->GetParentComponent();
    CQvtSmartPtr<IceMediaStream> stream =
        component.get() != nullptr ? component->GetParentStream() : CQvtSmartPtr<IceMediaStream>();
    CQvtSmartPtr<CheckList> list =
        stream.get() != nullptr ? stream->GetCheckList() : CQvtSmartPtr<CheckList>();
    if (list.get() == nullptr) return;
    bool completed = false;
    bool revived = false;
    {
        Object::Synchronized hold(*list);
        // A list that failed before the peer's checks came is not done while they confirm its pairs.
        revived = list->TakeState(CheckListState::FAILED, CheckListState::RUNNING);
        if (revived) m_waitingSaid.store(false);
        if (list->GetState() == CheckListState::RUNNING) list->HandleNominationConfirmedLocked(pair);
        // Taken under the list lock, so that of two confirmations only one completes the list, and announced
        // once it is left: the list's listeners take its lock.
        completed = stream->AllComponentsHaveSelected() &&
                    list->TakeState(CheckListState::RUNNING, CheckListState::COMPLETED);
    }
    if (revived) AnnounceRunningAgain(*stream, *list);
    if (!completed) return;
    IceLog::Instance().I(s_logger, "CheckList of stream " + stream->GetName() + " is COMPLETED");
    list->FireStateChange(CheckListState::RUNNING, CheckListState::COMPLETED);
}

void Agent::AnnounceRunningAgain(const IceMediaStream& stream, CheckList& list) {
    IceLog::Instance().I(s_logger, "CheckList of stream " + stream.GetName() + " runs again");
    list.FireStateChange(CheckListState::FAILED, CheckListState::RUNNING);
}

void Agent::CheckListStatesUpdated() {
    bool completed = false;
    {
        std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
        for (const auto& [name, stream] : m_streams) {
            CQvtSmartPtr<CheckList> list =
                stream.get() != nullptr ? stream->GetCheckList() : CQvtSmartPtr<CheckList>();
            if (list.get() == nullptr) continue;
            const CheckListState state = list->GetState();
            if (state == CheckListState::RUNNING) return;
            if (state == CheckListState::COMPLETED) {
                IceLog::Instance().I(s_logger, "CheckList of stream " + name + " is COMPLETED");
                completed = true;
            }
        }
    }
    if (completed) {
        Transition([](const IceProcessingState& s) { return s == IceProcessingState::RUNNING; },
                   IceProcessingState::COMPLETED,
                   [this] {
                       IceLog::Instance().I(s_logger, "ICE state is COMPLETED");
                       ScheduleTermination();
                   });
        return;
    }
    // Every list has failed, yet the agent keeps answering until its timeout: a peer whose candidates we
    // cannot reach gets in only by its own checks, which may come long after ours, once our description
    // has reached it. Each makes a pair and a triggered check that runs its list again; the timeout fails
    // the agent if none completes.
    // Said when the waiting begins: every check result that comes while the lists stand failed ends here.
    if (!m_waitingSaid.exchange(true))
        IceLog::Instance().I(s_logger,
                             "All check lists FAILED; waiting for the peer's checks until the timeout");
}

void Agent::Terminate(const IceProcessingState& state) {
    if (state != IceProcessingState::FAILED && state != IceProcessingState::TERMINATED)
        throw std::runtime_error("terminationState");
    EndChecks(state, std::string(), [state](const IceProcessingState& s) { return MayEnd(s, state); });
}

bool Agent::MayEnd(const IceProcessingState& from, const IceProcessingState& to) {
    // Failed and Terminated are ends: neither is left, and each is announced once. A completed agent has
    // its pairs: only its termination (or Free) ends it.
    if (from == IceProcessingState::FAILED || from == IceProcessingState::TERMINATED) return false;
    return to == IceProcessingState::TERMINATED || from != IceProcessingState::COMPLETED;
}

template <class Allowed>
bool Agent::EndChecks(const IceProcessingState& state, const std::string& line, Allowed allowed) {
    // The checks stop only when the state is taken: a timeout that lost to completion must leave the
    // completed agent's client and server running until its termination.
    return Transition(allowed, state, [this, &line] {
        if (!line.empty()) IceLog::Instance().I(s_logger, line);
        {
            StartGuard hold(m_startLock);
            if (m_connCheckClient.get() != nullptr) m_connCheckClient->Stop();
        }
        if (m_connCheckServer.get() != nullptr) m_connCheckServer->Stop();
    });
}

void Agent::ScheduleTimeout() {
    const int32_t delay = StackProperties::GetInt(TIMEOUT_DELAY_PROPERTY, DEFAULT_TIMEOUT_DELAY);
    std::lock_guard<std::mutex> hold(m_timerLock);
    if (m_timersCancelled || m_timeoutThread.joinable()) return;
    m_timeoutThread = std::thread([this, delay] { RunTimer(true, delay); });
}

void Agent::ScheduleTermination() {
    const int32_t delay =
        StackProperties::GetInt(StackProperties::TERMINATION_DELAY, DEFAULT_TERMINATION_DELAY);
    std::lock_guard<std::mutex> hold(m_timerLock);
    if (m_timersCancelled || m_terminationThread.joinable()) return;
    m_terminationThread = std::thread([this, delay] { RunTimer(false, delay); });
}

void Agent::RunTimer(bool timeout, int32_t delay) {
    IceLog::Instance().V(s_logger,
                         std::string("Executing termination thread: ") + (timeout ? "timeout" : "terminate"));
    {
        std::unique_lock<std::mutex> hold(m_timerLock);
        if (m_timerWake.wait_for(hold, std::chrono::milliseconds(delay),
                                 [this] { return m_timersCancelled; }))
            return;
    }
    try {
        const IceProcessingState end(timeout ? IceProcessingState::FAILED : IceProcessingState::TERMINATED);
        // "Still Running" is tested by the transition itself: of the timeout and a completion that races it,
        // the one that takes the state first wins and the other is refused, so Completed is never failed.
        EndChecks(end, "ICE state is " + end.ToString(), [timeout](const IceProcessingState& s) {
            return timeout ? s == IceProcessingState::RUNNING : MayEnd(s, IceProcessingState::TERMINATED);
        });
    } catch (const std::exception& e) {
        IceLog::Instance().W(s_logger, "Timer failed", e);
    }
}

void Agent::StopTimers() {
    std::thread timeout;
    std::thread termination;
    {
        std::lock_guard<std::mutex> hold(m_timerLock);
        m_timersCancelled = true;
        timeout.swap(m_timeoutThread);
        termination.swap(m_terminationThread);
    }
    m_timerWake.notify_all();
    for (std::thread* timer : {&timeout, &termination}) {
        if (!timer->joinable()) continue;
        // A listener that frees the agent from a timer's own announcement cannot wait for itself.
        if (timer->get_id() == std::this_thread::get_id())
            timer->detach();
        else
            timer->join();
    }
}

void Agent::GetStreamsWithPendingConnectivityEstablishment(
    std::list<CQvtSmartPtr<IceMediaStream>>& out) const {
    out.clear();
    std::lock_guard<CQvtCriticalSection> hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (stream.get() == nullptr) continue;
        CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
        if (checkList.get() == nullptr) continue;
        const CheckListState state = checkList->GetState();
        if (!(state == CheckListState::COMPLETED) && !(state == CheckListState::FAILED))
            out.push_back(stream);
    }
}

void Agent::Free() {
    IceLog::Instance().I(s_logger, "Free ICE agent");
    const IceProcessingState state = GetState();
    if (state != IceProcessingState::FAILED && state != IceProcessingState::TERMINATED)
        Terminate(IceProcessingState::TERMINATED);
    StopTimers();
    if (m_connCheckServer.get() != nullptr) m_connCheckServer->Free();
    CQvtSmartPtr<StunStack> stack = GetStunStack();
    if (stack.get() != nullptr) stack->ShutDown();
    ReleaseStreams();
    // The streams' candidates have removed and closed their sockets just now.
    if (stack.get() != nullptr) stack->AwaitRemovedSockets();

    // The nominator and the queued early checks point back at the agent; without this a freed agent
    // would never be reclaimed.
    CandidatePairList early;
    {
        StartGuard hold(m_startLock);
        early.swap(m_earlyCheckQueue);
    }
    if (m_nominator.get() != nullptr) m_nominator->DropAgent();
}

void Agent::ReleaseStreams() {
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    for (const auto& stream : streams) RemoveStream(stream);
}

std::string Agent::ToString() const {
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    // The password is never written: this text goes to the log.
    std::string text = "ICE Agent (stream-count=" + std::to_string(streams.size()) +
                       " ice-ufrag:" + m_localUfrag + " tie-breaker:" + std::to_string(m_tieBreaker) + "):\n";
    for (const auto& stream : streams)
        if (stream.get() != nullptr) text += stream->ToString() + "\n";
    return text;
}
