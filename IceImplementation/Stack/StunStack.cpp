/*
 * Matches STUN messages to transactions: it sends requests, responses and indications, and passes
 * received messages to a waiting client transaction, a stored server transaction or the listeners.
 * Two tables keyed by transaction id, each under its own mutex, hold outstanding requests and
 * received ones, and m_serverExpiry queues the latter by deadline. Expired server transactions are
 * swept when a message arrives, a response is sent or a server transaction is looked up.
 * Cancelling and sending happen after the table locks are released, because that work can lead
 * back to the tables. ShutDown empties the tables and waits, within a bound, for transaction
 * threads.
 */
#include "StunStack.h"

#include <chrono>
#include <stdexcept>

#include "Attribute.h"
#include "AttributeFactory.h"
#include "BytesAttributes.h"
#include "IceLog.h"
#include "Integer.h"
#include "MessageFactory.h"
#include "NetAccessManager.h"
#include "OptionalAttribute.h"
#include "QvtBoolean.h"
#include "StackProperties.h"
#include "StunClientTransaction.h"
#include "StunMessageEvent.h"
#include "StunServerTransaction.h"
#include "System.h"

const std::string StunStack::s_logger = "StunStack";

namespace {
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;

// A null object gives an empty string, so log and error texts can be built when an id or address
// is absent.
std::string Text(const Object* o) {
    return o ? o->ToString() : std::string();
}
// A cancelled transaction's thread wakes at once, as does the receive thread of a closed socket;
// this bound only matters for one stuck in a collector's callback.
constexpr int kTransactionEndWaitMs = 2000;
}  // namespace

// Both members are set before InitThreadPool is called, because HandleMessageEvent uses
// m_eventDispatcher without a null check.
StunStack::StunStack() {
    m_netAccessManager = NewOwned<NetAccessManager>(ThisPtr<StunStack>(true));
    m_eventDispatcher = NewOwned<EventDispatcher>();
    m_netAccessManager->InitThreadPool();
}

StunStack::~StunStack() = default;

void StunStack::AddSocket(const CQvtSmartPtr<DatagramSocket>& socket) {
    m_netAccessManager->AddSocket(socket);
}

// Cancelling comes first, so that the transactions of this address are stopped before their socket
// is taken away.
void StunStack::RemoveSocket(const CQvtSmartPtr<TransportAddress>& localAddress) {
    CancelTransactionsForAddress(localAddress);
    m_netAccessManager->RemoveSocket(localAddress);
}

void StunStack::SetThreadPoolSize(int n) {
    m_netAccessManager->SetThreadPoolSize(n);
}

// sendTo comes before sendThrough here, while SendResponse takes them the other way round. Both
// have the same type, so the compiler will not notice a swap.
CQvtSmartPtr<TransactionID> StunStack::SendRequest(const CQvtSmartPtr<Request>& request,
                                                   const CQvtSmartPtr<TransportAddress>& sendTo,
                                                   const CQvtSmartPtr<TransportAddress>& sendThrough,
                                                   const CQvtSmartPtr<ResponseCollector>& collector,
                                                   const CQvtSmartPtr<TransactionID>& id) {
    CQvtSmartPtr<StunClientTransaction> t = NewOwned<StunClientTransaction>(
        ThisPtr<StunStack>(true), request, sendTo, sendThrough, collector, id);
    {
        // The entry must be in the table before the request goes out: a quick answer handled on
        // another thread would otherwise find no transaction and be dropped by HandleResponse.
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        m_clientTransactions[t->GetTransactionID()] = t;
    }
    t->SendRequest();
    return t->GetTransactionID();
}

CQvtSmartPtr<TransactionID> StunStack::SendRequest(const CQvtSmartPtr<Request>& request,
                                                   const CQvtSmartPtr<TransportAddress>& sendTo,
                                                   const CQvtSmartPtr<TransportAddress>& sendThrough,
                                                   const CQvtSmartPtr<ResponseCollector>& collector) {
    // Unique among the requests still outstanding here, which is where a repeat would matter.
    auto isLive = [this](const TransactionID& candidate) {
        // A new object with the same bytes finds the entry, since the table is ordered by id
        // bytes. The lock is held for one candidate at a time and is free again before the other
        // SendRequest takes it.
        CQvtSmartPtr<TransactionID> key = TransactionID::CreateTransactionID(candidate.GetBytes());
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        return m_clientTransactions.count(key) != 0;
    };
    return SendRequest(request, sendTo, sendThrough, collector,
                       TransactionID::CreateNewTransactionID(isLive));
}

// Answers a received request once. It throws when no server transaction has this id, which
// includes one that the sweep has just removed, and when a response was already given. Repeats of
// a response are sent by HandleRequest instead.
void StunStack::SendResponse(const std::vector<unsigned char>& transactionId,
                             const CQvtSmartPtr<Response>& response,
                             const CQvtSmartPtr<TransportAddress>& sendThrough,
                             const CQvtSmartPtr<TransportAddress>& sendTo) {
    CQvtSmartPtr<TransactionID> id = FindTransactionID(this, transactionId);
    CheckServerTransactions();
    CQvtSmartPtr<StunServerTransaction> t;
    {
        std::lock_guard<std::mutex> g(m_serverTableGuard);
        auto it = m_serverTransactions.find(id);
        if (it != m_serverTransactions.end()) t = it->second;
    }
    if (t.get() == nullptr)
        throw std::runtime_error("The transaction specified in the response (tid=" + Text(id.get()) +
                                 ") object does not exist.");
    if (t->IsReransmitting())
        throw std::runtime_error("The transaction specified in the response (tid=" + Text(id.get()) +
                                 ") has already seen a previous response. ResponsePtr was:\n" +
                                 Text(t->GetResponse().get()));
    t->SendResponse(response, sendThrough, sendTo);
}

// A null indication is ignored. An id is generated when the caller set none, and no table entry is
// made, because an indication gets no answer. A send failure is rethrown with the indication's
// text in place of the original cause.
void StunStack::SendIndication(const CQvtSmartPtr<Indication>& indication,
                               const CQvtSmartPtr<TransportAddress>& sendTo,
                               const CQvtSmartPtr<TransportAddress>& sendThrough) {
    Indication* ind = indication.get();
    if (ind == nullptr) return;
    if (ind->GetTransactionID().empty())
        ind->SetTransactionID(TransactionID::CreateNewTransactionID()->GetBytes());
    try {
        m_netAccessManager->SendMessage(CQvtSmartPtr<Message>(indication), sendThrough, sendTo);
    } catch (const std::exception&) {
        throw std::runtime_error("Failed to Send STUN indication: " + ind->ToString());
    }
}

// An unknown or null id does nothing. The table entry is not erased by this method itself.
void StunStack::CancelTransaction(const CQvtSmartPtr<TransactionID>& id) {
    if (id.get() == nullptr) return;
    CQvtSmartPtr<StunClientTransaction> found;
    {
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        auto it = m_clientTransactions.find(id);
        if (it != m_clientTransactions.end()) found = it->second;
    }
    // Cancelled outside the table's lock: a transaction sends under its own lock, and sending may ask the
    // ICE agent for keys, whose locks are held by callers that then reach this table.
    if (auto* t = found.get()) t->Cancel(false);
}

// Client entries are erased under the lock but cancelled after it, with the vector keeping them
// alive in between. A server transaction matches by the address that received the request or by
// the one its response was sent through, as these can differ.
void StunStack::CancelTransactionsForAddress(const CQvtSmartPtr<TransportAddress>& localAddress) {
    TransportAddress* local = localAddress.get();
    if (local == nullptr) return;
    auto same = [local](const CQvtSmartPtr<TransportAddress>& a) {
        return a.get() != nullptr && a->Equals(*local);
    };
    // Exactly the transactions of this address: the socket is going away, the others stay.
    std::vector<CQvtSmartPtr<StunClientTransaction>> cancelled;
    {
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        for (auto it = m_clientTransactions.begin(); it != m_clientTransactions.end();) {
            StunClientTransaction* t = it->second.get();
            if (t != nullptr && same(t->GetLocalAddress())) {
                cancelled.push_back(it->second);
                it = m_clientTransactions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& t : cancelled) t->Cancel(false);
    CheckServerTransactions();
    std::vector<CQvtSmartPtr<StunServerTransaction>> expired;
    {
        std::lock_guard<std::mutex> g(m_serverTableGuard);
        for (auto it = m_serverTransactions.begin(); it != m_serverTransactions.end();) {
            StunServerTransaction* t = it->second.get();
            if (t != nullptr && (same(t->GetLocalListeningAddress()) || same(t->GetSendingAddress()))) {
                // Marking it expired also settles its entry in m_serverExpiry, which stays there:
                // CheckServerTransactions drops it when its time comes instead of queueing it
                // again.
                t->Expire();
                expired.push_back(it->second);
                it = m_serverTransactions.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void StunStack::AddRequestListener(const CQvtSmartPtr<RequestListener>& listener) {
    m_eventDispatcher->AddRequestListener(listener);
}

void StunStack::AddRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                   const CQvtSmartPtr<RequestListener>& listener) {
    m_eventDispatcher->AddRequestListener(localAddress, listener);
}

void StunStack::RemoveRequestListener(const CQvtSmartPtr<RequestListener>& listener) {
    m_eventDispatcher->RemoveRequestListener(listener);
}

void StunStack::AddIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                      const CQvtSmartPtr<MessageEventHandler>& handler) {
    m_eventDispatcher->AddIndicationListener(localAddress, handler);
}

void StunStack::RemoveIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                         const CQvtSmartPtr<MessageEventHandler>& handler) {
    m_eventDispatcher->RemoveIndicationListener(localAddress, handler);
}

bool StunStack::Equals(const CQvtSmartPtr<MessageEventHandler>& other) {
    return other.get() == static_cast<MessageEventHandler*>(this);
}

void StunStack::HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event) {
    // Runs even for an empty event, so that incoming traffic by itself keeps the server table
    // swept.
    CheckServerTransactions();
    StunMessageEvent* ev = event.get();
    if (ev == nullptr) return;
    Message* m = ev->GetMessage().get();
    if (m == nullptr) return;
    // Every received message passes here: its text is only built when it will be written.
    if (IceLog::Instance().Logs(IceLogLevel::Verbose)) {
        IceLog::Instance().V(s_logger, "Received a message on " + Text(ev->GetLocalAddress().get()) +
                                           " of type:" + Integer::ToString(int32_t(m->GetMessageType())));
    }
    // Type 0 goes through the server table and 1 through the client table, while 2 needs no
    // transaction and goes straight to the dispatcher. Any other type is dropped silently.
    switch (m->GetType()) {
        case 0:
            HandleRequest(event);
            break;
        case 1:
            HandleResponse(event);
            break;
        case 2:
            m_eventDispatcher->FireMessageEvent(event);
            break;
        default:
            break;
    }
}

// A known id means a retransmitted request: the stored response is sent again, or nothing if there
// is none yet, and by default the event goes no further. A new id is entered in the table, then
// validated, then passed to the listeners.
void StunStack::HandleRequest(const CQvtSmartPtr<StunMessageEvent>& event) {
    StunMessageEvent* ev = event.get();
    IceLog::Instance().V(s_logger, "parsing request");
    CQvtSmartPtr<TransactionID> id = ev->GetTransactionID();
    CQvtSmartPtr<StunServerTransaction> existing;
    {
        std::lock_guard<std::mutex> g(m_serverTableGuard);
        auto it = m_serverTransactions.find(id);
        if (it != m_serverTransactions.end()) existing = it->second;
    }
    if (existing.get() != nullptr) {
        IceLog::Instance().V(s_logger, "found an existing transaction");
        try {
            existing->RetransmitResponse();
            IceLog::Instance().V(s_logger, "Response retransmitted");
        } catch (const std::exception& e) {
            IceLog::Instance().W(s_logger, "Failed to retransmit a stun response", e);
        }
        // With the property on, a repeat also goes through validation and on to the listeners, so
        // they can see the same request more than once.
        if (!QvtBoolean::GetBoolean(StackProperties::PROPAGATE_RECEIVED_RETRANSMISSIONS)) return;
    } else {
        IceLog::Instance().V(s_logger, "existing transaction not found");
        CQvtSmartPtr<StunServerTransaction> t = NewOwned<StunServerTransaction>(
            ThisPtr<StunStack>(true), id, ev->GetLocalAddress(), ev->GetRemoteAddress());
        {
            std::lock_guard<std::mutex> g(m_serverTableGuard);
            // The size test and the insertion share one lock, so parallel requests cannot push the
            // table past the limit. A request over it gets no answer and leaves no entry.
            if (m_serverTransactions.size() >= kMaxServerTransactions) {
                IceLog::Instance().D(s_logger, "Too many pending requests; request dropped");
                return;
            }
            m_serverTransactions[id] = t;
            // Start must come before the deadline is read: until then it is -1, and the next sweep
            // would take the queue entry at once. Doing both under the table lock appends new
            // entries in the order they were started.
            t->Start();
            m_serverExpiry.emplace_back(t->GetExpirationTime(), t);
        }
    }
    // No answer is sent from this handler: for a failed check, RespondAndThrow has sent the error
    // response before throwing.
    try {
        ValidateRequestAttributes(event);
    } catch (const std::exception& e) {
        IceLog::Instance().D(s_logger, "Failed to validate msg: " + ev->ToString(), e);
        return;
    }
    try {
        m_eventDispatcher->FireMessageEvent(event);
    } catch (const std::exception& e) {
        IceLog::Instance().I(s_logger, "Received an invalid request.", e);
        // An exception from a listener becomes a 400 response carrying its text. If the listener
        // had already answered, SendResponse throws because the transaction has a response, and
        // that is just logged.
        std::string reason = e.what();
        CQvtSmartPtr<Response> answer = MessageFactory::CreateBindingErrorResponse(400, reason);
        try {
            SendResponse(ev->GetMessage()->GetTransactionID(), answer, ev->GetLocalAddress(),
                         ev->GetRemoteAddress());
        } catch (const std::exception& e2) {
            IceLog::Instance().D(s_logger, "Couldn't send a server error response", e2);
        }
    }
}

// The entry is found and erased under one lock, so a second copy of the response is dropped as
// unmatched. The transaction handles the event after the lock is released, since its work may lead
// back to this table.
void StunStack::HandleResponse(const CQvtSmartPtr<StunMessageEvent>& event) {
    StunMessageEvent* ev = event.get();
    CQvtSmartPtr<TransactionID> id = ev->GetTransactionID();
    CQvtSmartPtr<StunClientTransaction> t;
    bool wasEmpty;
    size_t count;
    {
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        wasEmpty = m_clientTransactions.empty();
        auto it = m_clientTransactions.find(id);
        if (it != m_clientTransactions.end()) {
            t = it->second;
            m_clientTransactions.erase(it);
        }
        count = m_clientTransactions.size();
    }
    if (wasEmpty) IceLog::Instance().D(s_logger, "ClientTransactions is empty");
    if (t.get() != nullptr) {
        t->HandleResponse(event);
        return;
    }
    IceLog::Instance().D(s_logger, "Dropped response - no matching client tran found.");
    std::string tid = Text(id.get());
    IceLog::Instance().D(s_logger, "response tid was " + (tid.empty() ? std::string("<empty>") : tid));
    IceLog::Instance().D(s_logger, "Total tids in the stock: " + Integer::ToString(int32_t(count)));
}

// Never returns normally: if SendResponse does not throw, the last line does.
// ValidateRequestAttributes relies on this to stop at the first failed check.
void StunStack::RespondAndThrow(const CQvtSmartPtr<StunMessageEvent>& event,
                                const CQvtSmartPtr<Response>& answer, const std::string& error) {
    StunMessageEvent* ev = event.get();
    SendResponse(ev->GetMessage()->GetTransactionID(), answer, ev->GetLocalAddress(), ev->GetRemoteAddress());
    throw std::runtime_error(error);
}

// The first failure ends the checks, which run in this order: username, integrity without a
// username, the HMAC, missing integrity, unknown attributes. A request with neither username nor
// integrity passes the credential checks unless REQUIRE_MESSAGE_INTEGRITY is set.
void StunStack::ValidateRequestAttributes(const CQvtSmartPtr<StunMessageEvent>& event) {
    StunMessageEvent* ev = event.get();
    if (ev == nullptr) return;
    CQvtSmartPtr<Message> message = ev->GetMessage();
    CQvtSmartPtr<Attribute> user = message->GetAttribute(kUsername);
    CQvtSmartPtr<Attribute> integrity = message->GetAttribute(kMessageIntegrity);
    std::string name;
    if (auto* u = dynamic_cast<UsernameAttribute*>(user.get())) {
        name = u->GetUsername();
        if (!ValidateUsername(name))
            RespondAndThrow(event, MessageFactory::CreateBindingErrorResponse(401, "unknown user " + name),
                            "Non-recognized username: " + name);
    }
    if (integrity.get() != nullptr && user.get() == nullptr)
        RespondAndThrow(event, MessageFactory::CreateBindingErrorResponse(400, "missing username"),
                        "Missing USERNAME in the presence of MESSAGE-INTEGRITY: ");
    if (auto* mi = dynamic_cast<MessageIntegrityAttribute*>(integrity.get())) {
        // If the attribute found for USERNAME was not a UsernameAttribute, name is still empty
        // here and the check fails.
        if (!ValidateMessageIntegrity(*mi, name, true, ev->GetRawMessage()))
            RespondAndThrow(event,
                            MessageFactory::CreateBindingErrorResponse(401, "Wrong MESSAGE-INTEGRITY value."),
                            "Wrong MESSAGE-INTEGRITY value.");
    }
    // A USERNAME names a credential: a request that carries one without proving it is not
    // taken on trust, whatever the property says.
    if (integrity.get() == nullptr &&
        (user.get() != nullptr || QvtBoolean::GetBoolean(StackProperties::REQUIRE_MESSAGE_INTEGRITY)))
        RespondAndThrow(event, MessageFactory::CreateBindingErrorResponse(401, "Missing MESSAGE-INTEGRITY."),
                        "Missing MESSAGE-INTEGRITY.");
    std::list<CQvtSmartPtr<Attribute>> attributes;
    message->GetAttributes(attributes);
    std::vector<unsigned short> unknown;
    for (auto& a : attributes) {
        // STUN types below 0x8000 are those a receiver must understand: 0x7FFF would be listed in
        // the 420 response, while 0x8000 is passed over.
        if (auto* opt = dynamic_cast<OptionalAttribute*>(a.get()))
            if (opt->GetAttributeType() < 0x8000) unknown.push_back(opt->GetAttributeType());
    }
    if (!unknown.empty()) {
        std::string reason = "unknown attribute ";
        RespondAndThrow(event, MessageFactory::CreateBindingErrorResponse(420, reason, unknown),
                        "unknown attribute ");
    }
}

// There must be a colon with something before it, and that first part is looked up as a local user
// name. "abcd:efgh" has its colon at 4 and gives "abcd", while "abcd" and ":efgh" are refused
// without a look-up.
bool StunStack::ValidateUsername(const std::string& username) {
    size_t colon = username.find(':');
    if (username.empty() || colon == std::string::npos || colon == 0) {
        IceLog::Instance().D(s_logger, "Received a message with an improperly formatted username");
        return false;
    }
    std::string fragment = username.substr(0, colon);
    return m_credentialsManager.CheckLocalUserName(fragment);
}

// Checks the raw bytes as received, not the parsed message. With short-term credentials
// "abcd:efgh" is cut to "abcd" before the key is fetched, and a name without a colon is used
// whole. An empty name, an empty key or absent raw bytes give false.
bool StunStack::ValidateMessageIntegrity(const MessageIntegrityAttribute& attribute, std::string username,
                                         bool shortTermCredentials, const CQvtSmartPtr<RawMessage>& raw) {
    if (username.empty()) {
        IceLog::Instance().D(s_logger, "Received a message with an improperly formatted username");
        return false;
    }
    if (shortTermCredentials) {
        size_t colon = username.find(':');
        if (colon == 0) {
            IceLog::Instance().D(s_logger, "Received a message with an improperly formatted username");
            return false;
        }
        if (colon != std::string::npos) username = username.substr(0, colon);
    }
    std::vector<unsigned char> key = m_credentialsManager.GetLocalKey(username);
    if (key.empty()) return false;
    RawMessage* r = raw.get();
    if (r == nullptr) return false;
    // Verify answers false, never true, when the HMAC cannot be computed.
    bool verified = MessageIntegrityAttribute::Verify(r->GetBytes(), 0, attribute, key);
    std::vector<unsigned char> received = attribute.GetHmacSha1Content();
    if (verified) {
        IceLog::Instance().V(s_logger, "Successfully verified msg integrity");
        return true;
    }
    // Only what came in is written: the expected value would hand a forger the answer.
    IceLog::Instance().D(s_logger,
                         "Received a message with a wrong MESSAGE-INTEGRITY HMAC-SHA1 signature: "
                         "received: " +
                             ToHexString(received));
    return false;
}

CQvtSmartPtr<StunClientTransaction> StunStack::GetClientTransaction(
    const std::vector<unsigned char>& transactionId) {
    // A keyed look-up: the tables are ordered by the id bytes, so no walk is needed.
    CQvtSmartPtr<TransactionID> key = TransactionID::CreateTransactionID(transactionId);
    std::lock_guard<std::mutex> g(m_clientTableGuard);
    auto it = m_clientTransactions.find(key);
    return it == m_clientTransactions.end() ? CQvtSmartPtr<StunClientTransaction>() : it->second;
}

CQvtSmartPtr<StunServerTransaction> StunStack::GetServerTransaction(
    const std::vector<unsigned char>& transactionId) {
    // Sweeping first keeps a transaction whose deadline has just passed from being handed out.
    CheckServerTransactions();
    CQvtSmartPtr<TransactionID> key = TransactionID::CreateTransactionID(transactionId);
    std::lock_guard<std::mutex> g(m_serverTableGuard);
    auto it = m_serverTransactions.find(key);
    return it == m_serverTransactions.end() ? CQvtSmartPtr<StunServerTransaction>() : it->second;
}

void StunStack::RemoveClientTransaction(StunClientTransaction* t) {
    if (t == nullptr) return;
    CQvtSmartPtr<StunClientTransaction> removed;  // may be the last owner: release after the lock
    std::lock_guard<std::mutex> g(m_clientTableGuard);
    auto it = m_clientTransactions.find(t->GetTransactionID());
    // The pointer is compared as well as the id, so a transaction that ends late cannot remove
    // another one registered under the same id. Finding no entry is normal, as HandleResponse
    // erases it beforehand.
    if (it != m_clientTransactions.end() && it->second.get() == t) {
        removed = it->second;
        m_clientTransactions.erase(it);
    }
}

void StunStack::RemoveServerTransaction(StunServerTransaction* t) {
    if (t == nullptr) return;
    CQvtSmartPtr<StunServerTransaction> removed;
    std::lock_guard<std::mutex> g(m_serverTableGuard);
    auto it = m_serverTransactions.find(t->GetTransactionID());
    if (it != m_serverTransactions.end() && it->second.get() == t) {
        removed = it->second;
        m_serverTransactions.erase(it);
    }
}

// Sweeps from the front and stops at the first entry not yet due. With deadlines 1000, 2000 and
// 3000 and a clock of 2000, just the first is taken, as the comparison is strict.
void StunStack::CheckServerTransactions() {
    int64_t now = System::CurrentTimeMillis();
    std::vector<CQvtSmartPtr<StunServerTransaction>> due;
    {
        std::lock_guard<std::mutex> g(m_serverTableGuard);
        while (!m_serverExpiry.empty() && m_serverExpiry.front().first < now) {
            due.push_back(m_serverExpiry.front().second);
            m_serverExpiry.pop_front();
        }
    }
    // CheckExpire calls RemoveServerTransaction, which locks m_serverTableGuard, so this loop must
    // start without that lock. The due list keeps the transactions alive meanwhile.
    for (auto& t : due) {
        StunServerTransaction* s = t.get();
        if (s == nullptr) continue;
        s->CheckExpire();
        // Rescheduled meanwhile: put it back in line for its new time.
        if (!s->IsExpired()) {
            std::lock_guard<std::mutex> g(m_serverTableGuard);
            // A transaction removed from the table in the meantime must not return to the queue.
            if (m_serverTransactions.count(s->GetTransactionID()) != 0) {
                int64_t when = s->GetExpirationTime();
                // The new place is after equal deadlines, so 2000 goes between 2000 and 3000. The
                // sweep depends on this order, since it looks no further than the first entry that
                // is not due.
                auto pos = m_serverExpiry.begin();
                while (pos != m_serverExpiry.end() && pos->first <= when) ++pos;
                m_serverExpiry.emplace(pos, when, t);
            }
        }
    }
}

// Listeners and pool threads are dealt with first. Both tables are then swapped into locals, so
// that cancelling and releasing transactions happens without a table lock.
void StunStack::ShutDown() {
    m_eventDispatcher->RemoveAllListeners();
    m_netAccessManager->SetThreadPoolSize(0);
    ClientTable clients;
    {
        std::lock_guard<std::mutex> g(m_clientTableGuard);
        clients.swap(m_clientTransactions);
    }
    for (auto& [id, t] : clients)
        if (auto* c = t.get()) c->Cancel(false);
    ServerTable servers;
    std::deque<std::pair<int64_t, CQvtSmartPtr<StunServerTransaction>>> expiry;
    {
        std::lock_guard<std::mutex> g(m_serverTableGuard);
        servers.swap(m_serverTransactions);
        expiry.swap(m_serverExpiry);
    }
    // The transactions' threads end promptly once cancelled; the table's references go first so
    // that the last one is their own.
    clients.clear();
    // If ShutDown runs on one of this stack's own transaction threads, that thread is in the count
    // and cannot end before this returns. With 3 live the wait is then for 1, not 0; after 2000 ms
    // the others are logged and shutdown goes on.
    const size_t own = t_transactionThreadOf == this ? 1 : 0;
    {
        std::unique_lock<std::mutex> g(m_liveLock);
        if (!m_liveChanged.wait_for(g, std::chrono::milliseconds(kTransactionEndWaitMs),
                                    [&] { return m_liveTransactions <= own; }))
            IceLog::Instance().W(s_logger, "ShutDown: " + std::to_string(m_liveTransactions - own) +
                                               " transaction thread(s) still running");
    }
    m_netAccessManager->ReleaseStack();
}

// A wait that fails is logged but not reported to the caller.
void StunStack::AwaitRemovedSockets() {
    if (!m_netAccessManager->AwaitRemovedConnectors(std::chrono::milliseconds(kTransactionEndWaitMs)))
        IceLog::Instance().W(s_logger, "A removed socket's receive thread is still running");
}

// Starts null on every thread. ShutDown compares it with this, so a transaction thread of another
// stack is not subtracted from the count.
thread_local const StunStack* StunStack::t_transactionThreadOf = nullptr;

// Must be paired with TransactionEnded, or ShutDown waits out its full bound.
void StunStack::TransactionBegun() {
    std::lock_guard<std::mutex> g(m_liveLock);
    ++m_liveTransactions;
}

void StunStack::TransactionEnded() {
    std::lock_guard<std::mutex> g(m_liveLock);
    --m_liveTransactions;
    // Notifying under the lock means ShutDown cannot wake and go on while this thread is still
    // using m_liveChanged.
    m_liveChanged.notify_all();
}

// Prefers the id object a live transaction already holds, looking at clients before servers. When
// neither knows the bytes, or stack is null, a new object is made, so a result does not prove that
// a transaction exists.
CQvtSmartPtr<TransactionID> StunStack::FindTransactionID(StunStack* stack,
                                                         const std::vector<unsigned char>& bytes) {
    if (stack != nullptr) {
        CQvtSmartPtr<StunClientTransaction> c = stack->GetClientTransaction(bytes);
        if (c.get() != nullptr) return c->GetTransactionID();
        CQvtSmartPtr<StunServerTransaction> s = stack->GetServerTransaction(bytes);
        if (s.get() != nullptr) return s->GetTransactionID();
    }
    return TransactionID::CreateTransactionID(bytes);
}

// Writes the high half of a byte first, with no separators: 0xA3 splits into 10 and 3 and gives
// "A3".
std::string StunStack::ToHexString(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

size_t StunStack::GetClientTransactionCount() {
    std::lock_guard<std::mutex> g(m_clientTableGuard);
    return m_clientTransactions.size();
}

// No sweep runs first, so the figure can include transactions whose deadline has passed.
size_t StunStack::GetServerTransactionCount() {
    std::lock_guard<std::mutex> g(m_serverTableGuard);
    return m_serverTransactions.size();
}
