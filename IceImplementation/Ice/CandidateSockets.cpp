// The parts of the candidates that touch sockets and the STUN stack.

#include <stdexcept>

#include "Agent.h"
#include "Candidate.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MultiplexingDatagramSocket.h"
#include "StunDatagramPacketFilter.h"
#include "StunStack.h"

CQvtSmartPtr<StunDatagramPacketFilter> LocalCandidate::CreateStunDatagramPacketFilter(
    const CQvtSmartPtr<TransportAddress>& stunServer) const {
    return NewOwned<StunDatagramPacketFilter>(stunServer);
}

// Gives the part of the candidate's socket that carries STUN traffic, picked out by a filter built
// for the given server. Free passes an empty address here, so the filter has to accept one.
CQvtSmartPtr<MultiplexedDatagramSocket> LocalCandidate::GetStunSocket(
    const CQvtSmartPtr<TransportAddress>& stunServer) const {
    CQvtSmartPtr<MultiplexingDatagramSocket> socket = GetSocket();
    MultiplexingDatagramSocket* multiplexing = socket.get();
    if (multiplexing == nullptr)
        throw std::runtime_error("The socket of must be a MultiplexingDatagramSocket instance");
    CQvtSmartPtr<DatagramPacketFilter> filter = CreateStunDatagramPacketFilter(stunServer);
    return multiplexing->GetSocket(filter);
}

// The stack belongs to the agent and is reached through component and stream. A missing link gives
// an empty pointer instead of an exception, which lets Free carry on for a candidate that is
// already detached.
CQvtSmartPtr<StunStack> LocalCandidate::GetStunStack() const {
    CQvtSmartPtr<IceComponent> component = GetParentComponent();
    if (component.get() == nullptr) return CQvtSmartPtr<StunStack>();
    CQvtSmartPtr<IceMediaStream> stream = component->GetParentStream();
    if (stream.get() == nullptr) return CQvtSmartPtr<StunStack>();
    CQvtSmartPtr<Agent> agent = stream->GetParentAgent();
    if (agent.get() == nullptr) return CQvtSmartPtr<StunStack>();
    return agent->GetStunStack();
}

void LocalCandidate::Free() {
    CQvtSmartPtr<MultiplexingDatagramSocket> socket = GetSocket();
    MultiplexingDatagramSocket* multiplexing = socket.get();
    if (multiplexing == nullptr) return;
    // With no base, or with itself as base, the candidate goes on to release the socket itself.
    const Candidate* base = BaseObject();
    if (base != nullptr && base != this) {
        // Reflexive candidates share their base's socket; the base releases it.
        const LocalCandidate* localBase = dynamic_cast<const LocalCandidate*>(base);
        // Returning here keeps the shared socket open for the base. A base that holds a different
        // socket does not stop the release.
        if (localBase != nullptr && localBase->GetSocket().get() == multiplexing) return;
    }
    // The stack is told to forget the address before the sockets below are closed, so it is not
    // left holding a closed one.
    CQvtSmartPtr<StunStack> stack = GetStunStack();
    if (stack.get() != nullptr) stack->RemoveSocket(GetTransportAddress());
    // The STUN child and its socket hold each other; unlinking the child lets both go.
    CQvtSmartPtr<MultiplexedDatagramSocket> stunChild = GetStunSocket(CQvtSmartPtr<TransportAddress>());
    if (stunChild.get() != nullptr) stunChild->Close();
    multiplexing->Close();
}

// The socket is dereferenced while the base class is being built, so it must not be null. It must
// also be bound already, because its local address and port become the candidate's transport
// address.
HostCandidate::HostCandidate(const CQvtSmartPtr<MultiplexingDatagramSocket>& socket,
                             const CQvtSmartPtr<IceComponent>& parentComponent)
    : LocalCandidate(NewOwned<TransportAddress>(socket->GetLocalAddress(), socket->GetLocalPort(),
                                                Transport(Transport::UDP)),
                     parentComponent, CandidateType::HOST_CANDIDATE),
      m_socket(socket) {
    MarkOwnBase();
}

HostCandidate::~HostCandidate() {
    // Runs here rather than in LocalCandidate's destructor, where GetSocket could no longer reach ours.
    try {
        // A destructor is noexcept by default, so an exception leaving Free would end the process;
        // hence the catch-all below.
        Free();
    } catch (...) {
    }
}

CQvtSmartPtr<MultiplexingDatagramSocket> HostCandidate::GetSocket() const {
    return m_socket;
}

CQvtSmartPtr<StunDatagramPacketFilter> HostCandidate::CreateStunDatagramPacketFilter(
    const CQvtSmartPtr<TransportAddress>& stunServer) const {
    return LocalCandidate::CreateStunDatagramPacketFilter(stunServer);
}
