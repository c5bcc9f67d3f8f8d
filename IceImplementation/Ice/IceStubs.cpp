// Operations of the harvesters and the connectivity checks that are not built yet. Each one fails loudly
// rather than pretend to have done its work.

#include <stdexcept>

#include "CandidateHarvester.h"
#include "Agent.h"
#include "Candidate.h"
#include "ConnectivityCheck.h"
#include "IceHelper.h"
#include "IceMediaStream.h"
#include "StunCandidateHarvester.h"

namespace {

// Being noreturn, it lets the functions below that have a return type end without a return
// statement. NotBuilt("IceHelper") throws a logic_error reading "IceHelper is not available in
// this build".
[[noreturn]] void NotBuilt(const char* operation)
{
    throw std::logic_error(std::string(operation) + " is not available in this build");
}

}  // namespace

StunCandidateHarvester::StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>&)
{
    NotBuilt("StunCandidateHarvester");
}

StunCandidateHarvester::StunCandidateHarvester(const CQvtSmartPtr<TransportAddress>&, const std::string&)
{
    NotBuilt("StunCandidateHarvester");
}

StunCandidateHarvester::~StunCandidateHarvester() = default;

// Throws before the component is looked at, so the caller gets an exception and not an empty list,
// which could pass for a harvest that found nothing.
std::list<CQvtSmartPtr<LocalCandidate>> StunCandidateHarvester::Harvest(const CQvtSmartPtr<IceComponent>&)
{
    NotBuilt("StunCandidateHarvester::Harvest");
}

// As the constructor throws, no object comes into being and its destructor does not run.
IceHelper::IceHelper(const char*, int32_t)
{
    NotBuilt("IceHelper");
}

CQvtSmartPtr<Agent> IceHelper::CreateAgent(int32_t, const char* const*, const int32_t*)
{
    NotBuilt("IceHelper::CreateAgent");
}

CQvtSmartPtr<Agent> IceHelper::CreateAgent(const char*, int32_t)
{
    NotBuilt("IceHelper::CreateAgent");
}

CQvtSmartPtr<IceMediaStream> IceHelper::CreateStream(const CQvtSmartPtr<Agent>&, const char*, int32_t)
{
    NotBuilt("IceHelper::CreateStream");
}
