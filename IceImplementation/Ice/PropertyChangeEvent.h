#pragma once

#include <string>

#include "CheckListState.h"
#include "IceDeps.h"
#include "IceProcessingState.h"

class Agent;
class CandidatePair;
class CheckList;

// One change of a property of the agent, a check list or a candidate pair. The event holds its source
// strongly for as long as a listener keeps it.
class PropertyChangeEvent : public Object {
  public:
    PropertyChangeEvent(const CQvtSmartPtr<Agent>& source, const char* propertyName,
                        IceProcessingState oldValue, IceProcessingState newValue);
    PropertyChangeEvent(const CQvtSmartPtr<CheckList>& source, const char* propertyName,
                        CheckListState oldValue, CheckListState newValue);
    PropertyChangeEvent(const CQvtSmartPtr<CandidatePair>& source, const char* propertyName,
                        IceProcessingState oldValue, IceProcessingState newValue);
    ~PropertyChangeEvent() override;

    std::string GetPropertyName() const { return m_propertyName; }
    IceProcessingState GetNewValue() const { return m_newValue; }
    CQvtSmartPtr<Agent> GetAgent() const;
    CQvtSmartPtr<CandidatePair> GetCandidatePair() const;

  private:
    std::string m_propertyName;
    IceProcessingState m_newValue;
    IceProcessingState m_oldValue;
    CQvtSmartPtr<Agent> m_agent;
    CQvtSmartPtr<CandidatePair> m_pair;
    CQvtSmartPtr<CheckList> m_checkList;
};

// Receives property events synchronously, on the thread that made the change, while the announcing
// object holds none of its listener locks. The event stays valid as long as the listener keeps the
// pointer. An exception thrown here passes to the operation that made the change.
class PropertyChangeListener {
  public:
    virtual ~PropertyChangeListener() = default;
    virtual void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) = 0;
};
