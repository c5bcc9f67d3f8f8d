#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CQvtSmartPtr.h"
#include "Connector.h"
#include "DatagramSocket.h"
#include "ErrorHandler.h"
#include "Message.h"
#include "MessageProcessor.h"
#include "MessageQueue.h"
#include "Object.h"
#include "StunListeners.h"
#include "TransportAddress.h"

class StunStack;

// The network access of one stack: a receive thread per socket, one bounded queue, a pool of
// message processors, and sending through the socket of a local address.
class NetAccessManager : public Object, public ErrorHandler {
  public:
    static const std::string s_logger;

    explicit NetAccessManager(const CQvtSmartPtr<StunStack>& stack);
    ~NetAccessManager() override;

    void AddSocket(const CQvtSmartPtr<DatagramSocket>& socket);
    // Stops the socket's receive thread; it ends once the socket's owner has closed the socket.
    void RemoveSocket(const CQvtSmartPtr<TransportAddress>& localAddress);
    // Waits at most `limit` until the receive threads of every removed socket have ended; false
    // when one still runs.
    bool AwaitRemovedConnectors(std::chrono::milliseconds limit);
    void SendMessage(const CQvtSmartPtr<Message>& message, const CQvtSmartPtr<TransportAddress>& sendThrough,
                     const CQvtSmartPtr<TransportAddress>& sendTo);
    void SetThreadPoolSize(int n);
    void InitThreadPool();

    CQvtSmartPtr<StunStack> GetStunStack();
    CQvtSmartPtr<MessageQueue> GetMessageQueue() { return m_messageQueue; }
    CQvtSmartPtr<MessageEventHandler> GetMessageEventHandler();
    // Called by the stack's ShutDown: the stack owns this manager, so the pointer back to it
    // would otherwise keep both alive for ever.
    void ReleaseStack();

    void HandleError(const std::string& message, const std::exception& e) override;
    void HandleFatalError(const CQvtSmartPtr<Object>& source, const std::string& message,
                          const std::exception& e) override;

    // Diagnostics for tests and benchmarks.
    size_t GetProcessorCount();
    size_t GetConnectorCount();

  private:
    void FillUpThreadPool(int n);  // processors lock held
    void ShrinkThreadPool(int n);  // processors lock held

    std::map<CQvtSmartPtr<TransportAddress>, CQvtSmartPtr<Connector>, SmartPtrLess<TransportAddress>>
        m_connectors;
    std::mutex m_connectorsLock;
    std::shared_ptr<ConnectorTally> m_connectorTally = std::make_shared<ConnectorTally>();
    CQvtSmartPtr<MessageQueue> m_messageQueue;
    std::list<CQvtSmartPtr<MessageProcessor>> m_processors;
    std::mutex m_processorsLock;
    CQvtSmartPtr<MessageEventHandler> m_messageEventHandler;
    int m_threadPoolSize = 3;
    CQvtSmartPtr<StunStack> m_stack;
    std::mutex m_stackLock;  // guards m_stack and m_messageEventHandler
};
