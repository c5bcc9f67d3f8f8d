#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IceDeps.h"

class Agent;
class IceMediaStream;
class StunUnanswered;

// Makes ready agents for the call legs: streams with an RTP and an RTCP component whose candidates are
// gathered. CreateAgent blocks while the candidates are gathered: every stream's and component's at
// once, so at most for one STUN transaction, and not again for a local address from which the server
// has just not answered.
class IceHelper {
  public:
    IceHelper(const char* host, int32_t port);

    CQvtSmartPtr<Agent> CreateAgent(int32_t count, const char* const* names, const int32_t* ports);
    CQvtSmartPtr<Agent> CreateAgent(const char* name, int32_t port);
    // Whether both ask the same server: the settings given again name the server this helper has
    // learnt about, and it goes on rather than a new one that would start knowing nothing.
    bool SameServer(const IceHelper& other) const;

    CQvtSmartPtr<IceMediaStream> CreateStream(const CQvtSmartPtr<Agent>& agent, const char* name,
                                              int32_t port);

  private:
    CQvtSmartPtr<TransportAddress> m_stunServer;
    std::shared_ptr<StunUnanswered> m_unanswered;  // shared by the harvesters of every agent made here
};
