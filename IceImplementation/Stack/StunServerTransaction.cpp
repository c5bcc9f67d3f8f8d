/*
 * Keeps the first answer given to one request and sends it again on demand until the lifetime is
 * over. The object's own lock covers the expiry state, and m_responseGuard covers the response
 * with its two addresses; the two are not held together here. Start must be called first, since a
 * new transaction counts as expired and would send nothing.
 */
#include "StunServerTransaction.h"

#include "NetAccessManager.h"
#include "StunStack.h"
#include "System.h"

StunServerTransaction::StunServerTransaction(const CQvtSmartPtr<StunStack>& stack,
                                             const CQvtSmartPtr<TransactionID>& id,
                                             const CQvtSmartPtr<TransportAddress>& localListeningAddress,
                                             const CQvtSmartPtr<TransportAddress>& requestSource)
    : m_stack(stack),
      m_requestSource(requestSource),
      m_localListeningAddress(localListeningAddress),
      m_transactionId(id) {}

void StunServerTransaction::Start() {
    Object::Synchronized hold(*this);
    m_expired = false;
    m_expirationTime = System::CurrentTimeMillis() + m_lifetime;
}

// Moves the deadline but does not revive a transaction that has already expired.
void StunServerTransaction::Schedule(int ms) {
    Object::Synchronized hold(*this);
    m_expirationTime = System::CurrentTimeMillis() + ms;
}

void StunServerTransaction::Expire() {
    Object::Synchronized hold(*this);
    m_expired = true;
}

bool StunServerTransaction::IsExpired() {
    Object::Synchronized hold(*this);
    return m_expired;
}

int64_t StunServerTransaction::GetExpirationTime() {
    Object::Synchronized hold(*this);
    return m_expirationTime;
}

// The object's lock is released before the stack is called. StunStack calls into transactions
// while it holds its server table lock, so taking the two in the opposite order could deadlock.
void StunServerTransaction::CheckExpire() {
    {
        Object::Synchronized hold(*this);
        // The comparison is strict: with a deadline of 17000 the transaction is still live at
        // 17000 and expires at 17001.
        if (m_expired || !(m_expirationTime < System::CurrentTimeMillis())) return;
        m_expired = true;
    }
    if (StunStack* stack = m_stack.get()) stack->RemoveServerTransaction(this);
}

void StunServerTransaction::SendResponse(const CQvtSmartPtr<Response>& response,
                                         const CQvtSmartPtr<TransportAddress>& sendThrough,
                                         const CQvtSmartPtr<TransportAddress>& sendTo) {
    {
        std::lock_guard<std::mutex> g(m_responseGuard);
        // Only the first response is stored. A later call ignores its own arguments and sends the
        // first one again.
        if (!m_retransmitting) {
            m_response = response;
            if (Response* r = m_response.get(); r != nullptr && m_transactionId.get() != nullptr)
                r->SetTransactionID(m_transactionId->GetBytes());
            m_sendingAddress = sendThrough;
            m_responseDestination = sendTo;
        }
        m_retransmitting = true;
    }
    RetransmitResponse();
}

void StunServerTransaction::RetransmitResponse() {
    if (IsExpired()) return;
    CQvtSmartPtr<Response> response;
    CQvtSmartPtr<TransportAddress> through, to;
    {
        // Copies are taken so that the send itself runs without the lock.
        std::lock_guard<std::mutex> g(m_responseGuard);
        if (m_response.get() == nullptr) return;
        response = m_response;
        through = m_sendingAddress;
        to = m_responseDestination;
    }
    StunStack* stack = m_stack.get();
    if (stack == nullptr) return;
    CQvtSmartPtr<NetAccessManager> nam = stack->GetNetAccessManager();
    if (nam.get() != nullptr) nam->SendMessage(CQvtSmartPtr<Message>(response), through, to);
}

bool StunServerTransaction::IsReransmitting() {
    std::lock_guard<std::mutex> g(m_responseGuard);
    return m_retransmitting;
}

CQvtSmartPtr<Response> StunServerTransaction::GetResponse() {
    std::lock_guard<std::mutex> g(m_responseGuard);
    return m_response;
}

CQvtSmartPtr<TransportAddress> StunServerTransaction::GetResponseDestinationAddress() {
    std::lock_guard<std::mutex> g(m_responseGuard);
    return m_responseDestination;
}

CQvtSmartPtr<TransportAddress> StunServerTransaction::GetSendingAddress() {
    std::lock_guard<std::mutex> g(m_responseGuard);
    return m_sendingAddress;
}
