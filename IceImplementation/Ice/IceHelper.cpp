/*
 * Builds agents whose streams have two components each and gather candidates through one STUN
 * server. Creating an agent adds the harvester before the components, since gathering needs it,
 * then creates all components in one call and puts the agent in the controlled role. Harvesters
 * made by one helper share m_unanswered, so what one agent's gathering learnt serves the next.
 */
#include "IceHelper.h"

#include "Agent.h"
#include "IceMediaStream.h"
#include "StunCandidateHarvester.h"

IceHelper::IceHelper(const char* host, int32_t port)
    : m_stunServer(NewOwned<TransportAddress>(std::string(host), static_cast<uint16_t>(port),
                                              Transport(Transport::UDP))),
      m_unanswered(std::make_shared<StunUnanswered>()) {}

bool IceHelper::SameServer(const IceHelper& other) const {
    return m_stunServer->Equals(*other.m_stunServer);
}

CQvtSmartPtr<Agent> IceHelper::CreateAgent(int32_t count, const char* const* names, const int32_t* ports) {
    CQvtSmartPtr<Agent> agent = NewOwned<Agent>();
    try {
        agent->AddCandidateHarvester(NewOwned<StunCandidateHarvester>(m_stunServer, m_unanswered));
        std::vector<Agent::ComponentPorts> components;
        for (int32_t i = 0; i < count; ++i) {
            CQvtSmartPtr<IceMediaStream> stream = agent->CreateMediaStream(names[i]);
            // Port 5000 gives the first component 5000, 5000 and 5100, and the second 5001, 5001
            // and 5101.
            components.push_back({stream, ports[i], ports[i], ports[i] + 100});
            components.push_back({stream, ports[i] + 1, ports[i] + 1, ports[i] + 101});
        }
        agent->CreateComponents(components, Transport(Transport::UDP));
        agent->SetControlling(false);
        agent->SetNominationStrategy(NominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO));
    } catch (...) {
        // A half-built agent would keep its bound sockets and stack threads for the life of the process.
        agent->Free();
        throw;
    }
    return agent;
}

CQvtSmartPtr<Agent> IceHelper::CreateAgent(const char* name, int32_t port) {
    return CreateAgent(1, &name, &port);
}

// Adds a stream to an existing agent with the port scheme of CreateAgent, creating its two
// components one after the other instead of in one batch.
CQvtSmartPtr<IceMediaStream> IceHelper::CreateStream(const CQvtSmartPtr<Agent>& agent, const char* name,
                                                     int32_t port) {
    CQvtSmartPtr<IceMediaStream> stream = agent->CreateMediaStream(name);
    agent->CreateComponent(stream, Transport(Transport::UDP), port, port, port + 100);
    agent->CreateComponent(stream, Transport(Transport::UDP), port + 1, port + 1, port + 101);
    return stream;
}
