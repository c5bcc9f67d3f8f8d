/*
 * Builds the event that tells listeners about a changed property. Each constructor fills one of
 * the three source pointers and leaves the others at their default, so a getter for another kind
 * of source has nothing to give.
 */
#include "PropertyChangeEvent.h"

#include "Agent.h"
#include "CandidatePair.h"
#include "CheckList.h"

PropertyChangeEvent::PropertyChangeEvent(const CQvtSmartPtr<Agent>& source, const char* propertyName,
                                         IceProcessingState oldValue, IceProcessingState newValue)
    : m_propertyName(propertyName), m_newValue(newValue), m_oldValue(oldValue), m_agent(source) {}

// Check list states are converted here, so listeners read one value type whatever the source. A
// list going from running to completed arrives as RUNNING (1) and COMPLETED (2).
PropertyChangeEvent::PropertyChangeEvent(const CQvtSmartPtr<CheckList>& source, const char* propertyName,
                                         CheckListState oldValue, CheckListState newValue)
    : m_propertyName(propertyName),
      m_newValue(newValue.ToIceProcessingState()),
      m_oldValue(oldValue.ToIceProcessingState()),
      m_checkList(source) {}

PropertyChangeEvent::PropertyChangeEvent(const CQvtSmartPtr<CandidatePair>& source, const char* propertyName,
                                         IceProcessingState oldValue, IceProcessingState newValue)
    : m_propertyName(propertyName), m_newValue(newValue), m_oldValue(oldValue), m_pair(source) {}

PropertyChangeEvent::~PropertyChangeEvent() = default;

CQvtSmartPtr<Agent> PropertyChangeEvent::GetAgent() const {
    return m_agent;
}

CQvtSmartPtr<CandidatePair> PropertyChangeEvent::GetCandidatePair() const {
    return m_pair;
}
