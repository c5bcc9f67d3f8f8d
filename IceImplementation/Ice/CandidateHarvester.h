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
    // The candidates added to the component; an empty answer disables the harvester in its set. Runs for
    // several components of an agent at once, each on a task of its own.
    virtual std::list<CQvtSmartPtr<LocalCandidate>> Harvest(const CQvtSmartPtr<IceComponent>& component) = 0;
};

class HostCandidate;
class MultiplexingDatagramSocket;

// Binds one multiplexed UDP socket per local IPv4 address for a component.
class HostCandidateHarvester {
  public:
    static const char* const s_logger;
    // Names the local addresses (dotted IPv4, separated by commas or blanks) instead of the interfaces':
    // tests point it at 127.0.0.x or at addresses of a namespace they made.
    static const char* const LOCAL_ADDRESSES_PROPERTY;

    void Harvest(const CQvtSmartPtr<IceComponent>& component, int32_t preferredPort, int32_t minPort,
                 int32_t maxPort);
    // `address` in network byte order.
    CQvtSmartPtr<MultiplexingDatagramSocket> CreateDatagramSocket(uint32_t address, int32_t preferredPort,
                                                                  int32_t minPort, int32_t maxPort);
    void CreateAndRegisterStunSocket(const CQvtSmartPtr<HostCandidate>& candidate);
    // The addresses to bind, in network byte order: the property's when set, else those of the interfaces
    // that are up, without 127.0.0.0/8 and 0.x.
    static std::vector<uint32_t> LocalAddresses();
};

// The further harvesters of an agent, run in parallel tasks that are always joined.
class CandidateHarvesterSet {
  public:
    // False for a harvester already held.
    bool Add(const CQvtSmartPtr<CandidateHarvester>& harvester);
    int32_t Size() const;
    // One task per harvester and component, all at once: the components wait together for the
    // slowest, not one after another.
    void Harvest(const std::vector<CQvtSmartPtr<IceComponent>>& components);

  private:
    struct Element {
        CQvtSmartPtr<CandidateHarvester> harvester;
        bool enabled = true;
    };
    std::vector<Element> m_elements;
    mutable CQvtCriticalSection m_lock;
};
