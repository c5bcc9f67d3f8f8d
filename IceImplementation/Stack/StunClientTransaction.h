#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "CQvtSmartPtr.h"
#include "Message.h"
#include "StunListeners.h"
#include "Thread.h"
#include "TransactionID.h"
#include "TransportAddress.h"

class StunStack;
class StunMessageEvent;

// One outgoing request: sent at once, retransmitted on a doubling schedule on its own thread,
// and reported to its collector as a response or a time-out.
class StunClientTransaction : public Thread {
  public:
    static const std::string s_logger;

    StunClientTransaction(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<Request>& request,
                          const CQvtSmartPtr<TransportAddress>& destination,
                          const CQvtSmartPtr<TransportAddress>& localAddress,
                          const CQvtSmartPtr<ResponseCollector>& collector,
                          const CQvtSmartPtr<TransactionID>& id);
    StunClientTransaction(const CQvtSmartPtr<StunStack>& stack, const CQvtSmartPtr<Request>& request,
                          const CQvtSmartPtr<TransportAddress>& destination,
                          const CQvtSmartPtr<TransportAddress>& localAddress,
                          const CQvtSmartPtr<ResponseCollector>& collector);
    ~StunClientTransaction() override;

    void InitTransactionConfiguration();
    void SendRequest();
    void SendRequest0();  // the object's lock is held by Run, not by SendRequest
    void Run() override;
    void Cancel(bool waitForResponse);
    void HandleResponse(const CQvtSmartPtr<StunMessageEvent>& event);
    int WaitFor(int ms) { return Wait(ms); }

    CQvtSmartPtr<TransportAddress> GetRemoteAddress() const { return m_destination; }
    CQvtSmartPtr<TransportAddress> GetLocalAddress() const { return m_localAddress; }
    CQvtSmartPtr<TransactionID> GetTransactionID() const { return m_transactionId; }
    CQvtSmartPtr<Request> GetRequest() { return m_request; }

  private:
    bool IsCancelled();
    // Sleeps until `ms` passed or the transaction was cancelled.
    void Sleep(int ms);

    int m_retransmissionCounter = 0;
    int m_nextWaitInterval = 100;
    CQvtSmartPtr<StunStack> m_stack;
    CQvtSmartPtr<Request> m_request;
    CQvtSmartPtr<TransportAddress> m_destination;
    CQvtSmartPtr<TransactionID> m_transactionId;
    CQvtSmartPtr<TransportAddress> m_localAddress;
    CQvtSmartPtr<ResponseCollector> m_collector;
    std::atomic<bool> m_cancelled{false};
    // A predicate wait: a cancel that came before the thread started waiting (a response on
    // loopback often does) would otherwise be lost and keep the thread for a whole interval.
    std::mutex m_sleepLock;
    std::condition_variable m_wake;
    int m_maxWaitInterval = 1600;
    int m_firstWaitInterval = 100;
    int m_maxRetransmissions = 6;
};
