/*
 * Declares the record kept for one received request: who sent it, where it arrived, the response
 * once there is one, and the time at which it stops being of use.
 */
#pragma once

#include <cstdint>
#include <mutex>

#include "CQvtSmartPtr.h"
#include "Message.h"
#include "Object.h"
#include "TransactionID.h"
#include "TransportAddress.h"

class StunStack;

// Remembers the answer to one received request for its lifetime, so that a retransmitted request
// gets the same response and is not handled twice.
class StunServerTransaction : public Object {
  public:
    StunServerTransaction(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<TransactionID>& id,
                          const CQvtSmartPtr<TransportAddress>& localListeningAddress,
                          const CQvtSmartPtr<TransportAddress>& requestSource);

    void Start();
    void Schedule(int ms);
    void Expire();
    void CheckExpire();
    void SendResponse(const CQvtSmartPtr<Response>& response,
                      const CQvtSmartPtr<TransportAddress>& sendThrough,
                      const CQvtSmartPtr<TransportAddress>& sendTo);
    // Sends nothing, and reports nothing, when the transaction has expired or has no response yet.
    void RetransmitResponse();
    bool IsReransmitting();

    CQvtSmartPtr<Response> GetResponse();
    CQvtSmartPtr<TransactionID> GetTransactionID() const { return m_transactionId; }
    CQvtSmartPtr<TransportAddress> GetRequestSourceAddress() const { return m_requestSource; }
    CQvtSmartPtr<TransportAddress> GetLocalListeningAddress() const { return m_localListeningAddress; }
    CQvtSmartPtr<TransportAddress> GetResponseDestinationAddress();
    CQvtSmartPtr<TransportAddress> GetSendingAddress();
    int64_t GetExpirationTime();
    bool IsExpired();

  private:
    // In milliseconds: a Start at 1000 sets the deadline to 17000.
    int m_lifetime = 16000;
    CQvtSmartPtr<StunStack> m_stack;
    CQvtSmartPtr<TransportAddress> m_responseDestination;
    CQvtSmartPtr<TransportAddress> m_requestSource;
    CQvtSmartPtr<Response> m_response;
    // Guards m_response, m_responseDestination, m_sendingAddress and m_retransmitting. The expiry
    // fields are under the object's own lock instead.
    std::mutex m_responseGuard;
    CQvtSmartPtr<TransportAddress> m_localListeningAddress;
    CQvtSmartPtr<TransportAddress> m_sendingAddress;
    CQvtSmartPtr<TransactionID> m_transactionId;
    int64_t m_expirationTime = -1;
    // True until Start runs, so an unstarted transaction does not send.
    bool m_expired = true;
    bool m_retransmitting = false;  // guarded by m_responseGuard
};
