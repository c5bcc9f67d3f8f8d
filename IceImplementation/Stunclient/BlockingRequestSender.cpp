#include "BlockingRequestSender.h"

#include "StunStack.h"

BlockingRequestSender::BlockingRequestSender(const CQvtSmartPtr<StunStack, false>& stack,
                                             const CQvtSmartPtr<TransportAddress, false>& localAddress)
    : m_stack(stack), m_localAddress(localAddress) {}

CQvtSmartPtr<StunMessageEvent, false> BlockingRequestSender::SendRequestAndWaitForResponse(
    const CQvtSmartPtr<Request, false>& request, const CQvtSmartPtr<TransportAddress, false>& destination) {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_cancelled) return CQvtSmartPtr<StunMessageEvent, false>();
    m_ended = false;
    m_responseEvent = CQvtSmartPtr<StunMessageEvent, false>();
    // Sent with the lock held and the flag already cleared: a response that races the send
    // waits for the lock, sets the flag, and the wait below sees it.
    m_stack->SendRequest(request, destination, m_localAddress,
                         CQvtSmartPtr<ResponseCollector>(ThisPtr<BlockingRequestSender>(true)));
    // Every client transaction ends in a response or a time-out, so this wait is bounded by the
    // retransmission schedule.
    m_done.wait(g, [this] { return m_ended || m_cancelled; });
    CQvtSmartPtr<StunMessageEvent, false> result = m_responseEvent;
    m_responseEvent = CQvtSmartPtr<StunMessageEvent, false>();
    return result;
}

void BlockingRequestSender::Cancel() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_cancelled = true;
    }
    m_done.notify_all();
}

void BlockingRequestSender::ProcessResponse(const CQvtSmartPtr<StunResponseEvent, false>& event) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_responseEvent = CQvtSmartPtr<StunMessageEvent, false>(event);
        m_ended = true;
    }
    m_done.notify_all();
}

void BlockingRequestSender::ProcessFailure(const CQvtSmartPtr<BaseStunMessageEvent, false>& event) {
    (void)event;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_ended = true;
    }
    m_done.notify_all();
}
