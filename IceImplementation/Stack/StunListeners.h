#pragma once

#include "CQvtSmartPtr.h"
#include "Object.h"

class BaseStunMessageEvent;
class StunMessageEvent;
class StunResponseEvent;
class StunTimeoutEvent;

// Receives indications (and, for the stack itself, every decoded message). Called on a
// message-processor thread, several at a time; the event lives as long as the caller holds it.
class MessageEventHandler {
  public:
    virtual ~MessageEventHandler() {}
    virtual void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event) = 0;
    virtual bool Equals(const CQvtSmartPtr<MessageEventHandler>& other) = 0;
};

// Receives requests. Called on a message-processor thread; a std::exception that escapes is
// answered to the peer with a 400 carrying its text.
class RequestListener {
  public:
    virtual ~RequestListener() {}
    virtual void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& event) = 0;
    virtual bool Equals(const CQvtSmartPtr<RequestListener>& other) = 0;
};

// Receives the outcome of one request: ProcessResponse on the message-processor thread that
// received the first matching response, or ProcessTimeout on the transaction's own thread.
// Neither may throw.
class ResponseCollector {
  public:
    virtual ~ResponseCollector() {}
    virtual void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& event) = 0;
    virtual void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) = 0;
};

// A collector that handles every time-out in ProcessFailure.
class AbstractResponseCollector : public Object, public ResponseCollector {
  public:
    virtual void ProcessFailure(const CQvtSmartPtr<BaseStunMessageEvent>& event) = 0;
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) override;
};
