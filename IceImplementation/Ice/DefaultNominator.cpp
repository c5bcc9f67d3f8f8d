/*
 * Turns pair events into nominations. PropertyChange is the single entry point: it takes a strong
 * reference to the agent, widens the subscription when processing starts running, and then hands
 * the event to the routine of the current strategy. One routine nominates a pair as soon as it is
 * validated, the other waits until the stream's check list is complete and then takes the valid
 * pair of each component. Both end in the agent's Nominate. The agent reference is the state
 * shared between threads under a lock here, and once it is dropped events are ignored.
 */
#include "DefaultNominator.h"

#include <list>

#include "Agent.h"
#include "CandidatePair.h"
#include "CheckList.h"
#include "IceComponent.h"
#include "IceMediaStream.h"

// Indexed by the enumerator values, so the order here must follow NOMINATION_STRATEGY_TYPE.
const char* const NominationStrategy::NOMINATION_STRATEGY_TYPE_STRING[4] = {
    "None", "NominateFirstValid", "NominateHighestPriority", "NominateBestRTT"};

// Any integer can be wrapped, so the range is tested before indexing: 2 gives
// "NominateHighestPriority", 7 gives "7".
std::string NominationStrategy::ToString() const {
    if (m_value < NONE || m_value > NOMINATE_BEST_RTT) return std::to_string(m_value);
    return NOMINATION_STRATEGY_TYPE_STRING[m_value];
}

DefaultNominator::DefaultNominator(const CQvtSmartPtr<Agent>& agent) : m_agent(agent) {
    if (agent.get() != nullptr) agent->AddStateChangeListener(ThisPtr<DefaultNominator>(true));
}

DefaultNominator::~DefaultNominator() = default;

void DefaultNominator::DropAgent() {
    // Declared before the lock guard, so it is destroyed after it: if this was the last reference,
    // the agent is destroyed with m_agentLock already released.
    CQvtSmartPtr<Agent> agent;
    std::lock_guard<CQvtCriticalSection> hold(m_agentLock);
    agent = m_agent;
    m_agent = CQvtSmartPtr<Agent>();
}

CQvtSmartPtr<Agent> DefaultNominator::GetAgent() const {
    std::lock_guard<CQvtCriticalSection> hold(m_agentLock);
    return m_agent;
}

void DefaultNominator::PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) {
    const PropertyChangeEvent* change = event.get();
    // The local reference keeps the agent alive for the whole call, even if DropAgent runs
    // meanwhile on another thread.
    CQvtSmartPtr<Agent> agent = GetAgent();
    if (change == nullptr || agent.get() == nullptr) return;

    if (change->GetPropertyName() == Agent::PROPERTY_ICE_PROCESSING_STATE) {
        // Subscribing comes before the role test below, so an agent that becomes controlling later
        // already has its listeners in place.
        if (change->GetNewValue() != IceProcessingState::RUNNING) return;
        std::list<CQvtSmartPtr<IceMediaStream>> streams;
        agent->GetStreams(streams);
        CQvtSmartPtr<PropertyChangeListener> self = ThisPtr<DefaultNominator>(true);
        for (const auto& stream : streams) {
            if (stream.get() == nullptr) continue;
            stream->AddPairChangeListener(self);
            CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
            if (checkList.get() != nullptr) checkList->AddStateChangeListener(self);
        }
    }

    // The controlled side never nominates.
    if (!agent->IsControlling()) return;

    // The strategy is read anew for each event, so a change applies from the next one. NONE and
    // unknown values nominate nothing.
    switch (GetStrategy().ToInt()) {
        case NominationStrategy::NOMINATE_FIRST_VALID:
        case NominationStrategy::NOMINATE_BEST_RTT:
            NominateFirstValid(event, agent);
            break;
        case NominationStrategy::NOMINATE_HIGHEST_PRIO:
            NominateHighestPriority(event, agent);
            break;
        default:
            break;
    }
}

void DefaultNominator::NominateFirstValid(const CQvtSmartPtr<PropertyChangeEvent>& event,
                                          const CQvtSmartPtr<Agent>& agent) {
    if (event->GetPropertyName() != IceMediaStream::PROPERTY_PAIR_VALIDATED) return;
    CQvtSmartPtr<CandidatePair> pair = event->GetCandidatePair();
    if (pair.get() != nullptr) agent->Nominate(pair);
}

void DefaultNominator::NominateHighestPriority(const CQvtSmartPtr<PropertyChangeEvent>& event,
                                               const CQvtSmartPtr<Agent>& agent) {
    const PropertyChangeEvent* change = event.get();
    const std::string name = change->GetPropertyName();
    // A check ends in validation, success or failure. Success counts too: a triggered re-check of a pair
    // that is already valid ends without a new validation, and may be the last check of the list.
    const bool checkEnded = name == IceMediaStream::PROPERTY_PAIR_VALIDATED ||
                            (name == IceMediaStream::PROPERTY_PAIR_STATE_CHANGED &&
                             (change->GetNewValue() == CandidatePairState::FAILED ||
                              change->GetNewValue() == CandidatePairState::SUCCEEDED));
    if (!checkEnded) return;

    CQvtSmartPtr<CandidatePair> pair = change->GetCandidatePair();
    if (pair.get() == nullptr) return;
    CQvtSmartPtr<IceComponent> component = pair->GetParentComponent();
    if (component.get() == nullptr) return;
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    if (stream.get() == nullptr) return;
    CQvtSmartPtr<CheckList> checkList = stream->GetCheckList();
    // Only the list of this pair's own stream counts. With two of three checks ended nothing
    // happens; the event that ends the third nominates for the whole stream.
    if (checkList.get() == nullptr || !checkList->AllChecksCompleted()) return;

    std::list<CQvtSmartPtr<IceComponent>> components;
    stream->GetComponents(components);
    for (const auto& each : components) {
        // A component without a valid pair is passed over and does not hold back the others.
        CQvtSmartPtr<CandidatePair> valid = stream->GetValidPair(each);
        if (valid.get() != nullptr) agent->Nominate(valid);
    }
}
