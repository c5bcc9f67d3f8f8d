/*
 * Checks who owns a socket, using real multiplexing sockets bound on loopback. A host candidate
 * and a server-reflexive candidate built on it share one socket; freeing the reflexive one must
 * leave it open, while freeing the component that holds the host closes it. Two probes make this
 * visible: whether the port can be bound again and how many connectors the agent's STUN stack has.
 */
#include <gtest/gtest.h>

#include "IceTestSupport.h"
#include "MultiplexingDatagramSocket.h"
#include "NetAccessManager.h"
#include "StunStack.h"

using namespace icetest;

namespace {

// A multiplexing socket bound on loopback; ports are tried upwards until one is free.
CQvtSmartPtr<MultiplexingDatagramSocket> BindLoopback() {
    // A taken port shows up either as an exception or as an unbound socket, and both lead to the
    // next port. After 500 failures the result is null, which the caller has to check.
    for (uint16_t port = 42100; port < 42600; ++port) {
        try {
            CQvtSmartPtr<MultiplexingDatagramSocket> socket =
                NewOwned<MultiplexingDatagramSocket>(IceSocketAddress("127.0.0.1", port));
            if (socket->IsBound()) return socket;
        } catch (const std::exception&) {
        }
    }
    return CQvtSmartPtr<MultiplexingDatagramSocket>();
}

// Whether the port can be bound again, that is whether the socket that held it has really been closed.
bool PortIsFree(uint16_t port) {
    try {
        CQvtSmartPtr<MultiplexingDatagramSocket> probe =
            NewOwned<MultiplexingDatagramSocket>(IceSocketAddress("127.0.0.1", port));
        const bool bound = probe->IsBound();
        // Closed before returning, so that the probe does not itself keep the port occupied.
        probe->Close();
        return bound;
    } catch (const std::exception&) {
        return false;
    }
}

size_t Connectors(const CQvtSmartPtr<Agent>& agent) {
    return agent->GetStunStack()->GetNetAccessManager()->GetConnectorCount();
}

TEST(HostCandidateTest, OwnsItsSocketWhileReflexiveCandidatesShareIt) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component = world.AddComponent();
    CQvtSmartPtr<MultiplexingDatagramSocket> socket = BindLoopback();
    ASSERT_NE(socket.get(), nullptr) << "no free loopback port";

    CQvtSmartPtr<HostCandidate> host = NewOwned<HostCandidate>(socket, component);
    EXPECT_EQ(host->GetTransportAddress()->GetHostAddress(), "127.0.0.1");
    EXPECT_EQ(host->GetTransportAddress()->GetPort(), socket->GetLocalPort());
    EXPECT_EQ(host->GetBase().get(), static_cast<LocalCandidate*>(host.get()));
    EXPECT_EQ(host->GetSocket().get(), socket.get());
    world.agent->GetStunStack()->AddSocket(host->GetStunSocket(CQvtSmartPtr<TransportAddress>()));
    EXPECT_EQ(Connectors(world.agent), 1u);

    CQvtSmartPtr<ServerReflexiveCandidate> srflx =
        NewOwned<ServerReflexiveCandidate>(Addr("203.0.113.7", 61234), host, Addr("198.51.100.1", 3478));
    // The component was not passed in; it comes from the host, as does the socket.
    EXPECT_EQ(srflx->GetParentComponent().get(), component.get());
    EXPECT_EQ(srflx->GetSocket().get(), socket.get());
    srflx->Free();
    EXPECT_FALSE(PortIsFree(socket->GetLocalPort()));
    EXPECT_EQ(Connectors(world.agent), 1u);

    component->AddLocalCandidate(host);
    // This candidate was already freed above, so the component's Free meets it a second time and
    // must cope with that.
    component->AddLocalCandidate(srflx);
    component->Free();
    // The test still holds a reference to the socket, so the port is free only because the socket
    // was closed explicitly, not because its last owner went away.
    EXPECT_TRUE(PortIsFree(socket->GetLocalPort()));
    EXPECT_EQ(Connectors(world.agent), 0u);
}

TEST(HostCandidateTest, NoSocketMeansNoStunSocket) {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component = world.AddComponent();
    CQvtSmartPtr<LocalCandidate> socketless =
        MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 1);
    try {
        socketless->GetStunSocket(CQvtSmartPtr<TransportAddress>());
        // Reached only if GetStunSocket returned normally. The handler compares the exact text, so
        // a reworded message has to be changed here too.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The socket of must be a MultiplexingDatagramSocket instance");
    }
}

}  // namespace
