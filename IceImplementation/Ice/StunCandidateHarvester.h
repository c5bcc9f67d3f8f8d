#pragma once

#include <list>
#include <string>

#include "CandidateHarvester.h"
#include "IceDeps.h"

// Learns server-reflexive candidates from a STUN server's Binding responses, one request per host
// candidate. To be completed with server-reflexive harvesting.
class StunCandidateHarvester : public Object, public CandidateHarvester {
public:
    explicit StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer);
    StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>& stunServer,
                           const std::string& shortTermCredentialUsername);
    ~StunCandidateHarvester() override;

    std::list<CQvtSmartPtr<LocalCandidate>> Harvest(const CQvtSmartPtr<IceComponent>& component) override;
};
