#include "Agent.h"

#include <cstdint>
#include <cstdlib>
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
#include "StunStack.h"
#include "System.h"

using icemodel_detail::Own;
using icemodel_detail::RawOf;
using icemodel_detail::SectionGuard;

const char* const Agent::s_logger = "Agent";
const char* const Agent::PROPERTY_ICE_PROCESSING_STATE = "IceProcessingState";

namespace {

[[noreturn]] void NotBuilt(const char* operation)
{
    throw std::logic_error(std::string(operation) + " is not available in this build");
}

}  // namespace

Agent::Agent()
{
    Random random;
    m_localUfrag = BigInteger(32, random).ToString(32);
    m_localPassword = BigInteger(128, random).ToString(32);
    const int32_t tieBreaker = random.NextLong();
    m_tieBreaker = tieBreaker == INT32_MIN ? INT32_MAX : std::abs(tieBreaker);

    // Process-wide: they govern every STUN message the process sends from now on.
    if (System::GetProperty("Pellorin.SOFTWARE").empty())
        System::SetProperty("Pellorin.SOFTWARE", "KVP video plugin");
    System::SetProperty("Pellorin.ALWAYS_SIGN", "true");

    // Makes the agent's first owner; the nominator keeps it until Free.
    m_nominator = Own(new DefaultNominator(ThisPtr<Agent>(true)));
    // Completion point: the connectivity check client (which makes the STUN stack) and server are made here.
}

Agent::~Agent()
{
    // Only a freed agent is ever destroyed (its nominator holds it until Free), so there is nothing left to
    // announce here; announcing would need a pointer to an object that is going away.
    try {
        ReleaseStreams();
    } catch (...) {
    }
}

void Agent::SetControlling(bool controlling)
{
    m_controlling.store(controlling);
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    for (const auto& stream : streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<CheckList> checkList = RawOf(stream)->GetCheckList();
        if (RawOf(checkList) != nullptr)
            RawOf(checkList)->RecomputePairPriorities();
    }
}

std::string Agent::GenerateLocalUserName(const std::string& streamName) const
{
    CQvtSmartPtr<IceMediaStream> stream = GetStream(streamName);
    if (RawOf(stream) == nullptr)
        return std::string();
    const std::string remote = RawOf(stream)->GetRemoteUfrag();
    return remote.empty() ? std::string() : remote + ":" + m_localUfrag;
}

std::string Agent::GenerateRemoteUserName(const std::string& streamName) const
{
    CQvtSmartPtr<IceMediaStream> stream = GetStream(streamName);
    if (RawOf(stream) == nullptr)
        return std::string();
    const std::string remote = RawOf(stream)->GetRemoteUfrag();
    return remote.empty() ? std::string() : m_localUfrag + ":" + remote;
}

void Agent::SetNominationStrategy(const NominationStrategy& strategy)
{
    if (RawOf(m_nominator) != nullptr)
        RawOf(m_nominator)->SetStrategy(strategy);
}

CQvtSmartPtr<IceMediaStream> Agent::CreateMediaStream(const std::string& name)
{
    IceLog::Instance().I(s_logger, "Create media stream for " + name);
    CQvtSmartPtr<IceMediaStream> stream = Own(new IceMediaStream(ThisPtr<Agent>(true), name));
    CQvtSmartPtr<IceMediaStream> replaced;
    {
        SectionGuard hold(m_streamsLock);
        auto found = m_streams.find(name);
        if (found != m_streams.end())
            replaced = found->second;
        m_streams[name] = stream;
    }
    // A replaced stream is freed like a removed one, or it and its check list would keep each other.
    if (RawOf(replaced) != nullptr)
        RawOf(replaced)->Free();
    return stream;
}

CQvtSmartPtr<IceMediaStream> Agent::GetStream(const std::string& name) const
{
    SectionGuard hold(m_streamsLock);
    auto found = m_streams.find(name);
    return found != m_streams.end() ? found->second : CQvtSmartPtr<IceMediaStream>();
}

void Agent::GetStreams(std::list<CQvtSmartPtr<IceMediaStream>>& out) const
{
    out.clear();
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams)
        out.push_back(stream);
}

void Agent::GetStreamNames(std::list<std::string>& out) const
{
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams)
        out.push_back(name);
}

int32_t Agent::GetStreamCount() const
{
    SectionGuard hold(m_streamsLock);
    return static_cast<int32_t>(m_streams.size());
}

void Agent::RemoveStream(const CQvtSmartPtr<IceMediaStream>& stream)
{
    IceMediaStream* object = RawOf(stream);
    if (object == nullptr)
        return;
    CQvtSmartPtr<IceMediaStream> removed;
    {
        SectionGuard hold(m_streamsLock);
        auto found = m_streams.find(object->GetName());
        if (found == m_streams.end())
            return;
        removed = found->second;
        m_streams.erase(found);
    }
    // Freed outside the streams lock: freeing closes sockets and takes the stream's and check list's locks.
    if (RawOf(removed) != nullptr)
        RawOf(removed)->Free();
}

CQvtSmartPtr<IceComponent> Agent::CreateComponent(const CQvtSmartPtr<IceMediaStream>&, const Transport& transport,
                                                  int32_t, int32_t, int32_t)
{
    if (transport != Transport::UDP)
        throw std::runtime_error("This implementation does not currently support transport: " + transport.ToString());
    NotBuilt("Agent::CreateComponent");
}

void Agent::GatherCandidates(const CQvtSmartPtr<IceComponent>&, int32_t, int32_t, int32_t)
{
    NotBuilt("Agent::GatherCandidates");
}

void Agent::ComputeFoundations(const CQvtSmartPtr<IceComponent>& component)
{
    if (RawOf(component) == nullptr)
        return;
    for (const auto& candidate : RawOf(component)->GetLocalCandidates())
        m_foundationsRegistry.AssignFoundation(candidate);
}

void Agent::AddCandidateHarvester(const CQvtSmartPtr<CandidateHarvester>& harvester)
{
    m_harvesterSet.Add(harvester);
}

int32_t Agent::CountHostCandidates() const
{
    SectionGuard hold(m_streamsLock);
    int32_t count = 0;
    for (const auto& [name, stream] : m_streams)
        if (RawOf(stream) != nullptr)
            count += RawOf(stream)->CountHostCandidates();
    return count;
}

CQvtSmartPtr<LocalCandidate> Agent::FindLocalCandidate(const CQvtSmartPtr<TransportAddress>& address) const
{
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<LocalCandidate> found = RawOf(stream)->FindLocalCandidate(address);
        if (RawOf(found) != nullptr)
            return found;
    }
    return CQvtSmartPtr<LocalCandidate>();
}

CQvtSmartPtr<RemoteCandidate> Agent::FindRemoteCandidate(const CQvtSmartPtr<TransportAddress>& address) const
{
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<RemoteCandidate> found = RawOf(stream)->FindRemoteCandidate(address);
        if (RawOf(found) != nullptr)
            return found;
    }
    return CQvtSmartPtr<RemoteCandidate>();
}

CQvtSmartPtr<CandidatePair> Agent::FindCandidatePair(const CQvtSmartPtr<TransportAddress>& local,
                                                     const CQvtSmartPtr<TransportAddress>& remote) const
{
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<CandidatePair> found = RawOf(stream)->FindCandidatePair(local, remote);
        if (RawOf(found) != nullptr)
            return found;
    }
    return CQvtSmartPtr<CandidatePair>();
}

int32_t Agent::GetActiveCheckListCount() const
{
    SectionGuard hold(m_streamsLock);
    int32_t count = 0;
    for (const auto& [name, stream] : m_streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<CheckList> checkList = RawOf(stream)->GetCheckList();
        if (RawOf(checkList) != nullptr && RawOf(checkList)->IsActive())
            ++count;
    }
    return count;
}

CQvtSmartPtr<StunStack> Agent::GetStunStack()
{
    SectionGuard hold(m_nominationLock);
    if (RawOf(m_stunStack) == nullptr)
        m_stunStack = Own(new StunStack());
    return m_stunStack;
}

int32_t Agent::CalculateTa() const
{
    const int32_t ta = m_ta.load();
    return ta == -1 ? 20 : ta;
}

int32_t Agent::CalculateStunHarvestRTO() const
{
    const int32_t ta = m_ta.load();
    int32_t rto = CountHostCandidates() * 40;
    if (ta != -1)
        rto *= 2 * ta;
    return rto < 100 ? 100 : rto;
}

bool Agent::IsStarted() const
{
    const int32_t state = m_state.load();
    return state == IceProcessingState::RUNNING || state == IceProcessingState::COMPLETED;
}

void Agent::AddStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener)
{
    if (RawOf(listener) == nullptr)
        return;
    SectionGuard hold(m_stateListenersLock);
    for (const auto& present : m_stateListeners)
        if (RawOf(present) == RawOf(listener))
            return;
    m_stateListeners.push_back(listener);
}

void Agent::RemoveStateChangeListener(const CQvtSmartPtr<PropertyChangeListener>& listener)
{
    SectionGuard hold(m_stateListenersLock);
    std::erase_if(m_stateListeners, [&](const auto& present) { return RawOf(present) == RawOf(listener); });
}

std::vector<CQvtSmartPtr<PropertyChangeListener>> Agent::CopyStateListeners() const
{
    SectionGuard hold(m_stateListenersLock);
    return m_stateListeners;
}

void Agent::FireStateChange(const IceProcessingState& oldState, const IceProcessingState& newState)
{
    IceLog::Instance().I(s_logger, "State changed from " + oldState.ToString() + " to " + newState.ToString());
    std::vector<CQvtSmartPtr<PropertyChangeListener>> listeners = CopyStateListeners();
    if (listeners.empty())
        return;
    CQvtSmartPtr<PropertyChangeEvent> event =
        Own(new PropertyChangeEvent(ThisPtr<Agent>(true), PROPERTY_ICE_PROCESSING_STATE, oldState, newState));
    for (const auto& listener : listeners)
        if (RawOf(listener) != nullptr)
            RawOf(listener)->PropertyChange(event);
}

void Agent::SetState(const IceProcessingState& state)
{
    const IceProcessingState oldState(m_state.exchange(state.ToInt()));
    FireStateChange(oldState, state);
}

void Agent::StartConnectivityEstablishment()
{
    NotBuilt("Agent::StartConnectivityEstablishment");
}

void Agent::IncomingCheckReceived(const CQvtSmartPtr<TransportAddress>&, const CQvtSmartPtr<TransportAddress>&,
                                  int64_t, const std::string&, bool)
{
    NotBuilt("Agent::IncomingCheckReceived");
}

void Agent::TriggerCheck(const CQvtSmartPtr<CandidatePair>&)
{
    NotBuilt("Agent::TriggerCheck");
}

void Agent::ValidatePair(const CQvtSmartPtr<CandidatePair>& pair)
{
    if (RawOf(pair) == nullptr)
        return;
    CQvtSmartPtr<IceComponent> component = RawOf(pair)->GetParentComponent();
    if (RawOf(component) == nullptr)
        return;
    CQvtSmartPtr<IceMediaStream> stream = RawOf(component)->GetParentStream();
    if (RawOf(stream) != nullptr)
        RawOf(stream)->AddToValidList(pair);
}

void Agent::Nominate(const CQvtSmartPtr<CandidatePair>& pair)
{
    SectionGuard hold(m_nominationLock);
    if (!IsControlling())
        throw std::runtime_error("Only controlling agents can nominate pairs");
    CandidatePair* object = RawOf(pair);
    CQvtSmartPtr<IceComponent> component =
        object != nullptr ? object->GetParentComponent() : CQvtSmartPtr<IceComponent>();
    if (RawOf(component) == nullptr)
        throw std::runtime_error("Can't find parent component");
    CQvtSmartPtr<IceMediaStream> stream = RawOf(component)->GetParentStream();
    CQvtSmartPtr<CheckList> checkList =
        RawOf(stream) != nullptr ? RawOf(stream)->GetCheckList() : CQvtSmartPtr<CheckList>();
    if (RawOf(checkList) == nullptr)
        return;
    if (object->IsNominated() || RawOf(checkList)->ContainsNomineeForComponent(component))
        return;
    object->Nominate();
    // The pair's next check carries USE-CANDIDATE because the pair is nominated now.
    RawOf(checkList)->ScheduleTriggeredCheck(pair);
}

void Agent::NominationConfirmed(const CQvtSmartPtr<CandidatePair>&)
{
    NotBuilt("Agent::NominationConfirmed");
}

void Agent::CheckListStatesUpdated()
{
    NotBuilt("Agent::CheckListStatesUpdated");
}

void Agent::Terminate(const IceProcessingState& state)
{
    if (state != IceProcessingState::FAILED && state != IceProcessingState::TERMINATED)
        throw std::runtime_error("terminationState");
    // Completion point: the check client is stopped here under the start lock, then the check server.
    SetState(state);
}

void Agent::GetStreamsWithPendingConnectivityEstablishment(std::list<CQvtSmartPtr<IceMediaStream>>& out) const
{
    out.clear();
    SectionGuard hold(m_streamsLock);
    for (const auto& [name, stream] : m_streams) {
        if (RawOf(stream) == nullptr)
            continue;
        CQvtSmartPtr<CheckList> checkList = RawOf(stream)->GetCheckList();
        if (RawOf(checkList) == nullptr)
            continue;
        const CheckListState state = RawOf(checkList)->GetState();
        if (!(state == CheckListState::COMPLETED) && !(state == CheckListState::FAILED))
            out.push_back(stream);
    }
}

void Agent::Free()
{
    IceLog::Instance().I(s_logger, "Free ICE agent");
    const IceProcessingState state = GetState();
    if (state != IceProcessingState::FAILED && state != IceProcessingState::TERMINATED)
        Terminate(IceProcessingState::TERMINATED);
    CQvtSmartPtr<StunStack> stack;
    {
        SectionGuard hold(m_nominationLock);
        stack = m_stunStack;
    }
    if (RawOf(stack) != nullptr)
        RawOf(stack)->ShutDown();
    ReleaseStreams();

    // The nominator and the queued early checks point back at the agent; without this a freed agent
    // would never be reclaimed.
    CandidatePairList early;
    {
        SectionGuard hold(m_startLock);
        early.swap(m_earlyCheckQueue);
    }
    if (RawOf(m_nominator) != nullptr)
        RawOf(m_nominator)->DropAgent();
}

void Agent::ReleaseStreams()
{
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    for (const auto& stream : streams)
        RemoveStream(stream);
}

std::string Agent::ToString() const
{
    std::list<CQvtSmartPtr<IceMediaStream>> streams;
    GetStreams(streams);
    std::string text = "ICE Agent (stream-count=" + std::to_string(streams.size()) + " ice-pwd:" + m_localPassword +
                       " ice-ufrag:" + m_localUfrag + " tie-breaker:" + std::to_string(m_tieBreaker) + "):\n";
    for (const auto& stream : streams)
        if (RawOf(stream) != nullptr)
            text += RawOf(stream)->ToString() + "\n";
    return text;
}
