#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IceDeps.h"

class IceComponent;

// Gathers one kind of local candidate for a component and adds them to it.
class CandidateHarvester {
public:
    virtual ~CandidateHarvester() = default;
    virtual void Harvest(const CQvtSmartPtr<IceComponent>& component) = 0;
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
    // A harvester already held is ignored.
    void Add(const CQvtSmartPtr<CandidateHarvester>& harvester);
    void Harvest(const CQvtSmartPtr<IceComponent>& component);

private:
    std::vector<CQvtSmartPtr<CandidateHarvester>> m_harvesters;
    CQvtCriticalSection m_lock;
};
