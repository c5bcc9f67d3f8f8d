#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CQvtSmartPtr.h"
#include "CredentialsManager.h"
#include "DatagramSocket.h"
#include "EventDispatcher.h"
#include "Message.h"
#include "MessageIntegrityAttribute.h"
#include "Object.h"
#include "RawMessage.h"
#include "StunListeners.h"
#include "TransactionID.h"
#include "TransportAddress.h"

class NetAccessManager;
class StunClientTransaction;
class StunServerTransaction;
class StunMessageEvent;

// The STUN engine of one group of sockets: routes every received message (responses to their
// client transactions, requests through validation to the request listeners, indications to
// their handlers) and sends requests, responses and indications.
class StunStack : public Object, public MessageEventHandler {
  public:
    static const std::string s_logger;
    // Requests remembered at once; a request with a new id beyond this is dropped unanswered,
    // so that a flood of fresh ids cannot grow the table without end.
    static constexpr size_t kMaxServerTransactions = 8192;

    StunStack();
    ~StunStack() override;

    void AddSocket(const CQvtSmartPtr<DatagramSocket>& socket);
    void RemoveSocket(const CQvtSmartPtr<TransportAddress>& localAddress);
    void SetThreadPoolSize(int n);
    CQvtSmartPtr<NetAccessManager> GetNetAccessManager() { return m_netAccessManager; }
    CredentialsManager* GetCredentialsManager() { return &m_credentialsManager; }

    CQvtSmartPtr<TransactionID> SendRequest(const CQvtSmartPtr<Request>& request,
                                            const CQvtSmartPtr<TransportAddress>& sendTo,
                                            const CQvtSmartPtr<TransportAddress>& sendThrough,
                                            const CQvtSmartPtr<ResponseCollector>& collector,
                                            const CQvtSmartPtr<TransactionID>& id);
    CQvtSmartPtr<TransactionID> SendRequest(const CQvtSmartPtr<Request>& request,
                                            const CQvtSmartPtr<TransportAddress>& sendTo,
                                            const CQvtSmartPtr<TransportAddress>& sendThrough,
                                            const CQvtSmartPtr<ResponseCollector>& collector);
    void SendResponse(const std::vector<unsigned char>& transactionId, const CQvtSmartPtr<Response>& response,
                      const CQvtSmartPtr<TransportAddress>& sendThrough,
                      const CQvtSmartPtr<TransportAddress>& sendTo);
    void SendIndication(const CQvtSmartPtr<Indication>& indication,
                        const CQvtSmartPtr<TransportAddress>& sendTo,
                        const CQvtSmartPtr<TransportAddress>& sendThrough);
    void CancelTransaction(const CQvtSmartPtr<TransactionID>& id);
    void CancelTransactionsForAddress(const CQvtSmartPtr<TransportAddress>& localAddress);

    void AddRequestListener(const CQvtSmartPtr<RequestListener>& listener);
    void AddRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                            const CQvtSmartPtr<RequestListener>& listener);
    void RemoveRequestListener(const CQvtSmartPtr<RequestListener>& listener);
    void AddIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                               const CQvtSmartPtr<MessageEventHandler>& handler);
    void RemoveIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                  const CQvtSmartPtr<MessageEventHandler>& handler);

    void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event) override;
    bool Equals(const CQvtSmartPtr<MessageEventHandler>& other) override;

    void ValidateRequestAttributes(const CQvtSmartPtr<StunMessageEvent>& event);
    bool ValidateUsername(const std::string& username);
    bool ValidateMessageIntegrity(const MessageIntegrityAttribute& attribute, std::string username,
                                  bool shortTermCredentials, const CQvtSmartPtr<RawMessage>& raw);

    CQvtSmartPtr<StunClientTransaction> GetClientTransaction(const std::vector<unsigned char>& transactionId);
    CQvtSmartPtr<StunServerTransaction> GetServerTransaction(const std::vector<unsigned char>& transactionId);
    void RemoveClientTransaction(StunClientTransaction* t);
    void RemoveServerTransaction(StunServerTransaction* t);
    void CheckServerTransactions();

    // Cancels every transaction and waits (a bounded time) until their threads have ended, so that
    // nothing of the stack runs or logs after the owner has shut it down.
    void ShutDown();
    // Waits (a bounded time) until the receive threads of the sockets removed so far have ended. A
    // removed socket's reader ends once the socket's owner has closed it; an owner that is about to
    // go (and with it, maybe, the log those threads write to) calls this after closing its sockets.
    void AwaitRemovedSockets();
    // Each client transaction counts itself from construction to destruction; its thread holds it
    // until the thread's last word, so a count of zero means no transaction thread is left.
    void TransactionBegun();
    void TransactionEnded();
    // The client transaction whose thread is the caller's, if any (a collector may shut the stack
    // down from there).
    static thread_local const StunStack* t_transactionThreadOf;
    static std::string ToHexString(const std::vector<unsigned char>& bytes);
    // The id object of the stack's client or server transaction with these bytes, when there is
    // one, so that events and tables share it (with its candidate pair); else a new id.
    static CQvtSmartPtr<TransactionID> FindTransactionID(StunStack* stack,
                                                         const std::vector<unsigned char>& bytes);

    // Table sizes, for tests and benchmarks.
    size_t GetClientTransactionCount();
    size_t GetServerTransactionCount();

  private:
    using ClientTable = std::map<CQvtSmartPtr<TransactionID>, CQvtSmartPtr<StunClientTransaction>,
                                 SmartPtrLess<TransactionID>>;
    using ServerTable = std::map<CQvtSmartPtr<TransactionID>, CQvtSmartPtr<StunServerTransaction>,
                                 SmartPtrLess<TransactionID>>;

    void RespondAndThrow(const CQvtSmartPtr<StunMessageEvent>& event, const CQvtSmartPtr<Response>& answer,
                         const std::string& error);
    void HandleRequest(const CQvtSmartPtr<StunMessageEvent>& event);
    void HandleResponse(const CQvtSmartPtr<StunMessageEvent>& event);

    CQvtSmartPtr<NetAccessManager> m_netAccessManager;
    CredentialsManager m_credentialsManager;
    ClientTable m_clientTransactions;
    std::mutex m_clientTableGuard;
    ServerTable m_serverTransactions;
    // Server transactions in the order they expire (all live equally long), so the expiry pass
    // looks only at those that are due instead of walking the whole table on every message.
    std::deque<std::pair<int64_t, CQvtSmartPtr<StunServerTransaction>>> m_serverExpiry;
    std::mutex m_serverTableGuard;
    CQvtSmartPtr<EventDispatcher> m_eventDispatcher;
    std::mutex m_liveLock;
    std::condition_variable m_liveChanged;
    size_t m_liveTransactions = 0;
};
