/*
 * Carries what happened to a STUN message to its listeners: a received message, a response matched
 * to its request, or a time-out. The shared base holds the message, the stack and the local
 * address, and finds the transaction id on demand. Response and time-out events are given their id
 * when constructed. The raw message supplies the addresses of received messages.
 */
#include "StunMessageEvent.h"

#include "StunListeners.h"
#include "StunStack.h"

namespace {
// Lets the ToString methods print events with missing parts; a null object becomes empty text.
std::string Text(const Object* o) {
    return o ? o->ToString() : std::string();
}
}  // namespace

BaseStunMessageEvent::BaseStunMessageEvent(const CQvtSmartPtr<StunStack>& stack,
                                           const CQvtSmartPtr<TransportAddress>& address,
                                           const CQvtSmartPtr<Message>& message)
    : m_message(message), m_stack(stack), m_address(address) {}

CQvtSmartPtr<TransactionID> BaseStunMessageEvent::GetTransactionID() {
    // Looked up on the first call and then kept. An id set by a derived constructor skips the
    // lookup, and an event without a message searches with an empty id.
    if (m_transactionId.get() == nullptr) {
        Message* m = m_message.get();
        std::vector<unsigned char> bytes = m ? m->GetTransactionID() : std::vector<unsigned char>();
        m_transactionId = StunStack::FindTransactionID(m_stack.get(), bytes);
    }
    return m_transactionId;
}

StunMessageEvent::StunMessageEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<RawMessage>& raw,
                                   const CQvtSmartPtr<Message>& message)
    : BaseStunMessageEvent(stack, raw.get() ? raw->GetLocalAddress() : CQvtSmartPtr<TransportAddress>(),
                           message),
      m_raw(raw) {}

CQvtSmartPtr<TransportAddress> StunMessageEvent::GetRemoteAddress() const {
    RawMessage* r = m_raw.get();
    return r ? r->GetRemoteAddress() : CQvtSmartPtr<TransportAddress>();
}

std::string StunMessageEvent::ToString() const {
    return "StunMessageEvent:\n\tMessage=" + Text(GetMessage().get()) +
           " remoteAddr=" + Text(GetRemoteAddress().get()) + " localAddr=" + Text(GetLocalAddress().get());
}

StunResponseEvent::StunResponseEvent(const CQvtSmartPtr<StunStack>& stack,
                                     const CQvtSmartPtr<RawMessage>& raw,
                                     const CQvtSmartPtr<Message>& response,
                                     const CQvtSmartPtr<Request>& request,
                                     const CQvtSmartPtr<TransactionID>& id)
    : StunMessageEvent(stack, raw, response), m_request(request) {
    SetTransactionID(id);
}

CQvtSmartPtr<Response> StunResponseEvent::GetResponse() const {
    Message* m = GetMessage().get();
    // The event accepts any Message, so the type is checked here; callers get a null pointer if
    // the message is missing or is not a Response.
    if (m == nullptr || dynamic_cast<Response*>(m) == nullptr) return CQvtSmartPtr<Response>();
    return m->ThisPtr<Response>(true);
}

StunTimeoutEvent::StunTimeoutEvent(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<Message>& request,
                                   const CQvtSmartPtr<TransportAddress>& localAddress,
                                   const CQvtSmartPtr<TransactionID>& id)
    : BaseStunMessageEvent(stack, localAddress, request) {
    SetTransactionID(id);
}

std::string StunTimeoutEvent::ToString() const {
    return "StunTimeoutEvent:\n\tMessage=" + Text(GetMessage().get()) +
           " localAddr=" + Text(GetLocalAddress().get());
}

void AbstractResponseCollector::ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& event) {
    // Subclasses can treat time-outs like other failures in one place; the event is passed on as
    // its base type.
    ProcessFailure(CQvtSmartPtr<BaseStunMessageEvent>(event));
}
