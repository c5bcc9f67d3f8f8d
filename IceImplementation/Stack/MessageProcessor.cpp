/*
 * Runs a worker thread that drains the shared message queue, decodes each raw message and passes
 * the result to the message event handler. The queue, the handler and the error handler all come
 * from one NetAccessManager, and the constructor refuses to go on without the first two. A message
 * that cannot be decoded is skipped, while a failing handler ends the loop and is reported as a
 * fatal error.
 */
#include "MessageProcessor.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "IceLog.h"
#include "NetAccessManager.h"
#include "StunMessageEvent.h"
#include "StunStack.h"

const std::string MessageProcessor::s_logger = "MessageProcessor";

MessageProcessor::MessageProcessor(const CQvtSmartPtr<NetAccessManager>& manager)
    : CQvtThread("MessageProcessor") {
    NetAccessManager* m = manager.get();
    if (m == nullptr) throw std::runtime_error("netAccessManager is null");
    m_messageQueue = m->GetMessageQueue();
    if (m_messageQueue.get() == nullptr) throw std::runtime_error("The message queue may not be NULL");
    m_messageHandler = m->GetMessageEventHandler();
    if (m_messageHandler.get() == nullptr)
        throw std::runtime_error("The message event handler may not be NULL");
    m_netAccessManager = manager;
    // The manager is also the error handler: the same object, held through its other interface.
    m_errorHandler = CQvtSmartPtr<ErrorHandler>(manager);
}

MessageProcessor::~MessageProcessor() {
    CQvtThread::Stop(5000);
}

void MessageProcessor::Start() {
    IceLog::Instance().I(s_logger, "Start MessageProcessor");
    CQvtThread::Run();
}

void MessageProcessor::Stop() {
    IceLog::Instance().I(s_logger, "Stop MessageProcessor");
    // The stop is requested before the wake-up, so that the woken worker finds it when it tests
    // IsRunning. WakeAll also wakes other processors on the same queue; they get an empty batch
    // and wait again.
    setStop();
    if (auto* q = m_messageQueue.get()) q->WakeAll();
    CQvtThread::Stop(300);
}

void MessageProcessor::ExecutingFunc() {
    NetAccessManager* manager = m_netAccessManager.get();
    CQvtSmartPtr<StunStack> stack = manager ? manager->GetStunStack() : CQvtSmartPtr<StunStack>();
    // Kept across rounds, since RemoveAll trades its buffer with the queue's.
    std::vector<CQvtSmartPtr<RawMessage>> batch;
    try {
        while (IsRunning()) {
            try {
                m_messageQueue->RemoveAll(batch);
            } catch (const std::exception&) {
            }
            // A handler's failure ends this processor, but only after the rest of what it took
            // from the queue: nobody else would handle those.
            std::exception_ptr failure;
            for (CQvtSmartPtr<RawMessage>& raw : batch) {
                // Tested for each message, so a stop takes effect in the middle of a batch; what
                // is left of the batch is released unhandled.
                if (!IsRunning()) return;
                RawMessage* r = raw.get();
                if (r == nullptr) continue;
                CQvtSmartPtr<Message> message;
                try {
                    message = Message::Decode(r->GetBytes(), 0, r->GetMessageLength());
                } catch (const std::exception&) {
                    continue;  // not STUN, or damaged: dropped without a word
                }
                try {
                    IceLog::Instance().V(s_logger, "Dispatching a StunMessageEvent.");
                    // The event and its counter block in one allocation.
                    CQvtSmartPtr<StunMessageEvent> event =
                        MakeQvtSmartPtr<StunMessageEvent>(stack, raw, message);
                    if (MessageEventHandler* h = m_messageHandler.get()) h->HandleMessageEvent(event);
                } catch (const std::exception&) {
                    // Only the first failure is kept. If the second and fourth of five messages
                    // fail, all five are still tried and the second's exception is the one
                    // reported.
                    if (!failure) failure = std::current_exception();
                }
            }
            // Releases the messages now, not after the next wait.
            batch.clear();
            if (failure) std::rethrow_exception(failure);
        }
    } catch (const std::exception& e) {
        // Reached once the loop has ended; the processor names itself as the source, so that the
        // receiver can tell which worker is gone.
        if (ErrorHandler* h = m_errorHandler.get())
            h->HandleFatalError(ThisPtr<MessageProcessor>(true), "Unexpected Error!", e);
    }
}
