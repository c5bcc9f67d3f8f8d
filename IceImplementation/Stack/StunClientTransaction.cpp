/*
 * Runs one STUN request from first send to outcome. SendRequest transmits on the caller's thread
 * and then starts Run, which resends at growing intervals until the maximum is reached, waits once
 * more and reports a time-out to the collector. HandleResponse normally cancels that schedule
 * before it passes the response on. The object's lock orders cancelling against resending, while
 * m_sleepLock and m_wake serve to cut a sleep short.
 */
#include "StunClientTransaction.h"

#include <chrono>

#include "IceLog.h"
#include "Integer.h"
#include "NetAccessManager.h"
#include "QvtBoolean.h"
#include "StackProperties.h"
#include "StunMessageEvent.h"
#include "StunStack.h"

const std::string StunClientTransaction::s_logger = "StunClientTransaction";

StunClientTransaction::StunClientTransaction(const CQvtSmartPtr<StunStack>& stack,
                                             const CQvtSmartPtr<Request>& request,
                                             const CQvtSmartPtr<TransportAddress>& destination,
                                             const CQvtSmartPtr<TransportAddress>& localAddress,
                                             const CQvtSmartPtr<ResponseCollector>& collector,
                                             const CQvtSmartPtr<TransactionID>& id)
    : Thread("StunClientTransaction"),
      m_stack(stack),
      m_request(request),
      m_destination(destination),
      m_transactionId(id),
      m_localAddress(localAddress),
      m_collector(collector) {
    // Paired with TransactionEnded in the destructor, so the stack is told of both ends of the
    // transaction's life.
    if (StunStack* s = m_stack.get()) s->TransactionBegun();
    InitTransactionConfiguration();
    if (Request* r = m_request.get(); r != nullptr && m_transactionId.get() != nullptr)
        r->SetTransactionID(m_transactionId->GetBytes());
}

StunClientTransaction::StunClientTransaction(const CQvtSmartPtr<StunStack>& stack,
                                             const CQvtSmartPtr<Request>& request,
                                             const CQvtSmartPtr<TransportAddress>& destination,
                                             const CQvtSmartPtr<TransportAddress>& localAddress,
                                             const CQvtSmartPtr<ResponseCollector>& collector)
    : StunClientTransaction(stack, request, destination, localAddress, collector,
                            TransactionID::CreateNewTransactionID()) {}

StunClientTransaction::~StunClientTransaction() {
    if (StunStack* s = m_stack.get()) s->TransactionEnded();
}

void StunClientTransaction::InitTransactionConfiguration() {
    auto read = [](const std::string& key, int fallback) {
        std::string text = StackProperties::GetString(key);
        if (text.empty()) return fallback;
        int value = Integer::ParseInt(text);
        // Zero counts as not set, so a property of 0 cannot switch retransmission off; it selects
        // the default.
        return value == 0 ? fallback : value;
    };
    m_maxRetransmissions = read(StackProperties::MAX_CTRAN_RETRANSMISSIONS, 6);
    m_firstWaitInterval = read(StackProperties::FIRST_CTRAN_RETRANS_AFTER, 100);
    m_maxWaitInterval = read(StackProperties::MAX_CTRAN_RETRANS_TIMER, 1600);
    m_nextWaitInterval = m_firstWaitInterval;
}

void StunClientTransaction::SendRequest() {
    // An exception from this first send reaches the caller and the thread is never started;
    // failures of later sends are logged in Run instead.
    SendRequest0();
    Start();
}

void StunClientTransaction::SendRequest0() {
    if (m_cancelled) {
        IceLog::Instance().V(s_logger, "Trying to resend a cancelled transaction.");
        return;
    }
    StunStack* stack = m_stack.get();
    if (stack == nullptr) return;
    CQvtSmartPtr<NetAccessManager> nam = stack->GetNetAccessManager();
    if (nam.get() == nullptr) return;
    nam->SendMessage(CQvtSmartPtr<Message>(m_request), m_localAddress, m_destination);
}

bool StunClientTransaction::IsCancelled() {
    Object::Synchronized hold(*this);
    return m_cancelled;
}

void StunClientTransaction::Run() {
    StunStack::t_transactionThreadOf = m_stack.get();
    {
        Object::Synchronized hold(*this);
        m_nextWaitInterval = m_firstWaitInterval;
        m_retransmissionCounter = 0;
    }
    // With the defaults the waits are 100, 200, 400, 800, 1600 and 1600 ms, so resends go out
    // about 100, 300, 700, 1500, 3100 and 4700 ms after the start. The final wait of 1600 ms puts
    // the time-out at about 6300 ms.
    for (;;) {
        int wait;
        {
            Object::Synchronized hold(*this);
            if (m_retransmissionCounter >= m_maxRetransmissions) break;
            wait = m_nextWaitInterval;
        }
        // Sleeps without the object's lock, which Cancel needs.
        Sleep(wait);
        Object::Synchronized hold(*this);
        // Test and resend share one hold of the lock, so once Cancel has set the flag no further
        // resend begins.
        if (m_cancelled) return;
        // The limit is tested before doubling, so the interval can pass it: with a maximum of
        // 1000, 800 still becomes 1600.
        if (m_nextWaitInterval < m_maxWaitInterval) m_nextWaitInterval *= 2;
        try {
            SendRequest0();
        } catch (const std::exception& e) {
            // A failed resend still counts as an attempt, and the schedule goes on.
            IceLog::Instance().I(s_logger, "A client tran retransmission failed", e);
        }
        ++m_retransmissionCounter;
    }
    int wait;
    {
        Object::Synchronized hold(*this);
        if (m_nextWaitInterval < m_maxWaitInterval) m_nextWaitInterval *= 2;
        wait = m_nextWaitInterval;
    }
    Sleep(wait);
    if (IsCancelled()) return;
    CQvtSmartPtr<StunStack> stack = m_stack;
    if (stack.get() != nullptr) stack->RemoveClientTransaction(this);
    IceLog::Instance().D(s_logger, "RemoveClientTransaction by StunTimeoutEvent");
    CQvtSmartPtr<StunTimeoutEvent> event =
        NewOwned<StunTimeoutEvent>(stack, CQvtSmartPtr<Message>(m_request), m_localAddress, m_transactionId);
    if (ResponseCollector* c = m_collector.get()) c->ProcessTimeout(event);
}

void StunClientTransaction::Sleep(int ms) {
    std::unique_lock<std::mutex> g(m_sleepLock);
    // The predicate is tested before waiting, so a transaction that is already cancelled does not
    // sleep at all.
    m_wake.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_cancelled.load(); });
}

void StunClientTransaction::Cancel(bool waitForResponse) {
    {
        Object::Synchronized hold(*this);
        m_cancelled = true;
    }
    // Taking and dropping m_sleepLock makes sure the sleeper has either not yet tested the flag or
    // is already waiting; otherwise the notification could fall between the two and be lost. With
    // waitForResponse set, the thread is not woken and ends after its current interval, without
    // reporting a time-out.
    if (!waitForResponse) {
        { std::lock_guard<std::mutex> g(m_sleepLock); }
        m_wake.notify_all();
        NotifyAll();
    }
}

void StunClientTransaction::HandleResponse(const CQvtSmartPtr<StunMessageEvent>& event) {
    // Cancels before the collector is called, so resending stops even if the collector takes long.
    // The property is read for each response, whereas the intervals are fixed at construction.
    if (!QvtBoolean::GetBoolean(StackProperties::KEEP_CRANS_AFTER_A_RESPONSE)) Cancel(false);
    StunMessageEvent* ev = event.get();
    if (ev == nullptr) return;
    CQvtSmartPtr<StunResponseEvent> response = NewOwned<StunResponseEvent>(
        m_stack, ev->GetRawMessage(), ev->GetMessage(), m_request, m_transactionId);
    if (ResponseCollector* c = m_collector.get()) c->ProcessResponse(response);
}
