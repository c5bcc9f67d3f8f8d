#pragma once

#include <string>

#include "CQvtSmartPtr.h"
#include "Message.h"
#include "Object.h"
#include "RawMessage.h"
#include "TransactionID.h"
#include "TransportAddress.h"

class StunStack;

// A message that reached or left a stack. Filled in by one thread, then only read.
class BaseStunMessageEvent : public Object {
  public:
    BaseStunMessageEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<TransportAddress>& address,
                         const CQvtSmartPtr<Message>& message);

    CQvtSmartPtr<TransportAddress> GetSourceAddress() const { return m_address; }
    CQvtSmartPtr<StunStack> GetStunStack() { return m_stack; }
    CQvtSmartPtr<Message> GetMessage() const { return m_message; }
    void SetTransactionID(const CQvtSmartPtr<TransactionID>& id) { m_transactionId = id; }
    CQvtSmartPtr<TransactionID> GetTransactionID();

  private:
    CQvtSmartPtr<Message> m_message;
    CQvtSmartPtr<StunStack> m_stack;
    CQvtSmartPtr<TransactionID> m_transactionId;
    CQvtSmartPtr<TransportAddress> m_address;
};

// A received message with the bytes and addresses it came with.
class StunMessageEvent : public BaseStunMessageEvent {
  public:
    StunMessageEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<RawMessage>& raw,
                     const CQvtSmartPtr<Message>& message);

    CQvtSmartPtr<RawMessage> GetRawMessage() const { return m_raw; }
    CQvtSmartPtr<TransportAddress> GetLocalAddress() const { return GetSourceAddress(); }
    CQvtSmartPtr<TransportAddress> GetRemoteAddress() const;
    std::string ToString() const override;

  private:
    CQvtSmartPtr<RawMessage> m_raw;
};

// A response matched to the request it answers; carries the client transaction's own id.
class StunResponseEvent : public StunMessageEvent {
  public:
    StunResponseEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<RawMessage>& raw,
                      const CQvtSmartPtr<Message>& response, const CQvtSmartPtr<Request>& request,
                      const CQvtSmartPtr<TransactionID>& id);

    CQvtSmartPtr<Request> GetRequest() const { return m_request; }
    CQvtSmartPtr<Response> GetResponse() const;

  private:
    CQvtSmartPtr<Request> m_request;
};

// A request that got no answer in time; its message is the request.
class StunTimeoutEvent : public BaseStunMessageEvent {
  public:
    StunTimeoutEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<Message>& request,
                     const CQvtSmartPtr<TransportAddress>& localAddress,
                     const CQvtSmartPtr<TransactionID>& id);

    CQvtSmartPtr<TransportAddress> GetLocalAddress() const { return GetSourceAddress(); }
    std::string ToString() const override;
};
