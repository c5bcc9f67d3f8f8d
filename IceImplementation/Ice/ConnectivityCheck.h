#pragma once

#include "IceDeps.h"

class Agent;
class CheckList;

// Sends the agent's connectivity checks and handles their responses.
// To be completed with the connectivity checks.
class ConnectivityCheckClient : public Object {
public:
    explicit ConnectivityCheckClient(const CQvtSmartPtr<Agent>& agent);
    ~ConnectivityCheckClient() override;

    void StartChecks();
    void StartChecks(const CQvtSmartPtr<CheckList>& checkList);
    void Stop();
};

// Answers the peer's connectivity checks.
// To be completed with the connectivity checks.
class ConnectivityCheckServer : public Object {
public:
    explicit ConnectivityCheckServer(const CQvtSmartPtr<Agent>& agent);
    ~ConnectivityCheckServer() override;

    void Start();
    void Stop();
};
