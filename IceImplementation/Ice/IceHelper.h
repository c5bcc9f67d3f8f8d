#pragma once

#include <cstdint>
#include <string>

#include "IceDeps.h"

class Agent;
class IceMediaStream;

// Makes ready agents for the call legs: streams with an RTP and an RTCP component whose candidates are
// gathered. CreateAgent blocks while the candidates are gathered.
class IceHelper {
  public:
    IceHelper(const char* host, int32_t port);

    CQvtSmartPtr<Agent> CreateAgent(int32_t count, const char* const* names, const int32_t* ports);
    CQvtSmartPtr<Agent> CreateAgent(const char* name, int32_t port);
    CQvtSmartPtr<IceMediaStream> CreateStream(const CQvtSmartPtr<Agent>& agent, const char* name,
                                              int32_t port);

  private:
    CQvtSmartPtr<TransportAddress> m_stunServer;
};
