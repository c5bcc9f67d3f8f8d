#pragma once

#include <condition_variable>
#include <mutex>

#include "CQvtSmartPtr.h"
#include "Message.h"
#include "StunListeners.h"
#include "StunMessageEvent.h"
#include "TransportAddress.h"

class StunStack;

// Turns the stack's asynchronous client transactions into one blocking call per request.
class BlockingRequestSender : public AbstractResponseCollector {
  public:
    BlockingRequestSender(const CQvtSmartPtr<StunStack, false>& stack,
                          const CQvtSmartPtr<TransportAddress, false>& localAddress);
    ~BlockingRequestSender() override = default;

    // The response event, or an empty pointer after a time-out.
    CQvtSmartPtr<StunMessageEvent, false> SendRequestAndWaitForResponse(
        const CQvtSmartPtr<Request, false>& request,
        const CQvtSmartPtr<TransportAddress, false>& destination);

    // Any thread: the waiting call and every later one answer an empty pointer at once, so that a
    // discovery nobody awaits any more ends without its time-outs.
    void Cancel();

    void ProcessFailure(const CQvtSmartPtr<BaseStunMessageEvent, false>& event) override;
    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent, false>& event) override;

  private:
    CQvtSmartPtr<StunStack, false> m_stack;
    CQvtSmartPtr<TransportAddress, false> m_localAddress;
    CQvtSmartPtr<StunMessageEvent, false> m_responseEvent;
    bool m_ended = false;
    bool m_cancelled = false;
    // A predicate wait: a result delivered before the caller starts waiting must not be missed.
    std::mutex m_lock;
    std::condition_variable m_done;
};
