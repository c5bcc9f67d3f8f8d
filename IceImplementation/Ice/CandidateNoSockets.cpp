// Candidates in a build without the socket layer: no candidate can own a socket, so there is nothing to
// release; anything that would need a socket fails loudly.

#include <stdexcept>

#include "Candidate.h"

CQvtSmartPtr<StunDatagramPacketFilter> LocalCandidate::CreateStunDatagramPacketFilter(
    const CQvtSmartPtr<TransportAddress>&) const
{
    throw std::logic_error("STUN packet filters are not available in this build");
}

CQvtSmartPtr<MultiplexedDatagramSocket> LocalCandidate::GetStunSocket(const CQvtSmartPtr<TransportAddress>&) const
{
    throw std::runtime_error("The socket of must be a MultiplexingDatagramSocket instance");
}

CQvtSmartPtr<StunStack> LocalCandidate::GetStunStack() const
{
    return CQvtSmartPtr<StunStack>();
}

void LocalCandidate::Free()
{
    if (GetSocket().get() != nullptr)
        throw std::logic_error("sockets are not available in this build");
}
