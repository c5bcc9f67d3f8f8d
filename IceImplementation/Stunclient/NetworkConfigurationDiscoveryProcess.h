#pragma once

#include "BlockingRequestSender.h"
#include "CQvtSmartPtr.h"
#include "Object.h"
#include "SafeCloseDatagramSocket.h"
#include "StunDiscoveryReport.h"
#include "StunStack.h"
#include "TransportAddress.h"

// RFC 3489 (section 10.1) NAT-type discovery against one STUN server.
class NetworkConfigurationDiscoveryProcess : public Object {
  public:
    NetworkConfigurationDiscoveryProcess(const CQvtSmartPtr<StunStack, false>& stack,
                                         const CQvtSmartPtr<TransportAddress, false>& localAddress,
                                         const CQvtSmartPtr<TransportAddress, false>& serverAddress);
    ~NetworkConfigurationDiscoveryProcess() override;

    void Start();
    // An empty pointer when the server's first answer carries no mapped address.
    CQvtSmartPtr<StunDiscoveryReport, false> DetermineAddress();
    void ShutDown();
    // Any thread: a running DetermineAddress stops waiting and answers what it has.
    void Cancel();

  private:
    void CheckStarted();
    // Each answers the success response, or an empty pointer when the test got none that counts.
    CQvtSmartPtr<StunMessageEvent, false> DoTestI(const CQvtSmartPtr<TransportAddress, false>& to);
    CQvtSmartPtr<StunMessageEvent, false> DoTestII(const CQvtSmartPtr<TransportAddress, false>& to);
    CQvtSmartPtr<StunMessageEvent, false> DoTestIII(const CQvtSmartPtr<TransportAddress, false>& to);
    CQvtSmartPtr<StunMessageEvent, false> DoTest(const CQvtSmartPtr<TransportAddress, false>& to,
                                                 bool changeIp, bool changePort);

    bool m_started = false;
    CQvtSmartPtr<TransportAddress, false> m_localAddress;
    CQvtSmartPtr<TransportAddress, false> m_serverAddress;
    CQvtSmartPtr<BlockingRequestSender, false> m_requestSender;
    CQvtSmartPtr<SafeCloseDatagramSocket, false> m_socket;
    CQvtSmartPtr<StunStack, false> m_stack;
};
