#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "IceDeps.h"

class IceComponent;
class LocalCandidate;

// Gathers one kind of local candidate for a component and adds them to it.
class CandidateHarvester {
public:
    virtual ~CandidateHarvester() = default;
    // The candidates added to the component; an empty answer disables the harvester in its set.
    virtual std::list<CQvtSmartPtr<LocalCandidate>> Harvest(const CQvtSmartPtr<IceComponent>& component) = 0;
};

// Binds one multiplexed UDP socket per local IPv4 address for a component.
// To be completed with host harvesting.
class HostCandidateHarvester {
public:
    void Harvest(const CQvtSmartPtr<IceComponent>& component, int32_t preferredPort, int32_t minPort,
                 int32_t maxPort);
};

// The further harvesters of an agent, run in parallel tasks.
// To be completed with host harvesting.
class CandidateHarvesterSet {
public:
    // False for a harvester already held.
    bool Add(const CQvtSmartPtr<CandidateHarvester>& harvester);
    int32_t Size() const;
    void Harvest(const CQvtSmartPtr<IceComponent>& component);

private:
    std::vector<CQvtSmartPtr<CandidateHarvester>> m_harvesters;
    mutable CQvtCriticalSection m_lock;
};
