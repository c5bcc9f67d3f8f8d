// Operations of the harvesters and the connectivity checks that are not built yet. Each one fails loudly
// rather than pretend to have done its work.

#include <stdexcept>

#include "CandidateHarvester.h"
#include "ConnectivityCheck.h"

namespace {

[[noreturn]] void NotBuilt(const char* operation)
{
    throw std::logic_error(std::string(operation) + " is not available in this build");
}

}  // namespace

void HostCandidateHarvester::Harvest(const CQvtSmartPtr<IceComponent>&, int32_t, int32_t, int32_t)
{
    NotBuilt("HostCandidateHarvester::Harvest");
}

void CandidateHarvesterSet::Add(const CQvtSmartPtr<CandidateHarvester>&)
{
    NotBuilt("CandidateHarvesterSet::Add");
}

void CandidateHarvesterSet::Harvest(const CQvtSmartPtr<IceComponent>&)
{
    NotBuilt("CandidateHarvesterSet::Harvest");
}

ConnectivityCheckClient::ConnectivityCheckClient(const CQvtSmartPtr<Agent>&)
{
    NotBuilt("ConnectivityCheckClient");
}

ConnectivityCheckClient::~ConnectivityCheckClient() = default;

void ConnectivityCheckClient::StartChecks()
{
    NotBuilt("ConnectivityCheckClient::StartChecks");
}

void ConnectivityCheckClient::StartChecks(const CQvtSmartPtr<CheckList>&)
{
    NotBuilt("ConnectivityCheckClient::StartChecks");
}

void ConnectivityCheckClient::Stop()
{
    NotBuilt("ConnectivityCheckClient::Stop");
}

ConnectivityCheckServer::ConnectivityCheckServer(const CQvtSmartPtr<Agent>&)
{
    NotBuilt("ConnectivityCheckServer");
}

ConnectivityCheckServer::~ConnectivityCheckServer() = default;

void ConnectivityCheckServer::Start()
{
    NotBuilt("ConnectivityCheckServer::Start");
}

void ConnectivityCheckServer::Stop()
{
    NotBuilt("ConnectivityCheckServer::Stop");
}
