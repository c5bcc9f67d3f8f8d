#pragma once

#include <string>

#include "CQvtSmartPtr.h"
#include "CQvtThread.h"
#include "ErrorHandler.h"
#include "MessageQueue.h"
#include "Object.h"
#include "StunListeners.h"

class NetAccessManager;

// One worker of the processor pool: takes raw messages from the queue, decodes them and hands
// each as a StunMessageEvent to the stack.
class MessageProcessor : public Object, public CQvtThread {
  public:
    static const std::string s_logger;

    explicit MessageProcessor(const CQvtSmartPtr<NetAccessManager>& manager);
    ~MessageProcessor() override;

    void Start();
    void Stop();
    void ExecutingFunc() override;

  private:
    CQvtSmartPtr<ErrorHandler> m_errorHandler;
    CQvtSmartPtr<MessageQueue> m_messageQueue;
    CQvtSmartPtr<MessageEventHandler> m_messageHandler;
    CQvtSmartPtr<NetAccessManager> m_netAccessManager;
};
