#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "IceDeps.h"
#include "PropertyChangeEvent.h"

class Agent;

class NominationStrategy {
  public:
    enum NOMINATION_STRATEGY_TYPE : int32_t {
        NONE = 0,
        NOMINATE_FIRST_VALID = 1,
        NOMINATE_HIGHEST_PRIO = 2,
        NOMINATE_BEST_RTT = 3,
    };

    static const char* const NOMINATION_STRATEGY_TYPE_STRING[4];

    NominationStrategy(int32_t value = NOMINATE_FIRST_VALID)
        : m_value(value) {}  // NOLINT: implicit by design
    virtual ~NominationStrategy() = default;
    NominationStrategy(const NominationStrategy&) = default;
    NominationStrategy& operator=(const NominationStrategy&) = default;

    bool operator==(const NominationStrategy& other) const { return m_value == other.m_value; }
    int32_t ToInt() const { return m_value; }
    virtual std::string ToString() const;

  private:
    int32_t m_value;
};

// The agent's own listener that nominates pairs when the agent is controlling. It registers with the
// agent at construction and with every stream and check list once the agent is Running. It has no lock:
// everything it reads and changes goes through operations that lock for themselves.
class DefaultNominator : public Object, public PropertyChangeListener {
  public:
    explicit DefaultNominator(const CQvtSmartPtr<Agent>& agent);
    ~DefaultNominator() override;

    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override;

    // The agent lets go of its nominator's reference when it is freed; both hold each other until then.
    void DropAgent();
    CQvtSmartPtr<Agent> GetAgent() const;

    NominationStrategy GetStrategy() const { return NominationStrategy(m_strategy.load()); }
    void SetStrategy(const NominationStrategy& strategy) { m_strategy.store(strategy.ToInt()); }

  private:
    void NominateFirstValid(const CQvtSmartPtr<PropertyChangeEvent>& event, const CQvtSmartPtr<Agent>& agent);
    void NominateHighestPriority(const CQvtSmartPtr<PropertyChangeEvent>& event,
                                 const CQvtSmartPtr<Agent>& agent);

    CQvtSmartPtr<Agent> m_agent;
    mutable CQvtCriticalSection m_agentLock;
    std::atomic<int32_t> m_strategy{NominationStrategy::NOMINATE_FIRST_VALID};
};
