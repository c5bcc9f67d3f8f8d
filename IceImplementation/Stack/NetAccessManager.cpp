/*
 * Connects sockets to message handling for one STUN stack. AddSocket gives each local UDP address
 * its own Connector, and these connectors share one message queue; the pooled MessageProcessor
 * threads get a pointer to this manager, through which the queue and the event handler can be
 * fetched. SendMessage encodes a message and passes it to the connector registered for its source
 * address. Failures come back through HandleError and HandleFatalError, which log, drop a
 * connector or replace a processor. Separate mutexes guard the connectors, the processors and the
 * stack pointers, and no method here takes one while it holds another.
 */
#include "NetAccessManager.h"

#include <stdexcept>

#include "IceLog.h"
#include "StunStack.h"

const std::string NetAccessManager::s_logger = "NetAccessManager";

// The stack is its own message event handler, so two members point back to it; ReleaseStack has to
// clear both to break the ownership cycle.
NetAccessManager::NetAccessManager(const CQvtSmartPtr<StunStack>& stack)
    : m_messageQueue(NewOwned<MessageQueue>()),
      m_messageEventHandler(CQvtSmartPtr<MessageEventHandler>(stack)),
      m_stack(stack) {}

NetAccessManager::~NetAccessManager() {
    // Takes over the processors' references outside the locked scope, so a processor whose last
    // reference is here is destroyed after m_processorsLock is released.
    std::list<CQvtSmartPtr<MessageProcessor>> stopped;
    {
        std::lock_guard<std::mutex> g(m_processorsLock);
        while (!m_processors.empty()) {
            if (auto* p = m_processors.front().get()) p->Stop();
            stopped.push_back(m_processors.front());
            m_processors.pop_front();
        }
    }
}

CQvtSmartPtr<StunStack> NetAccessManager::GetStunStack() {
    // Copies the pointer under the lock because ReleaseStack may clear it on another thread;
    // callers get a null pointer from then on and must test for it.
    std::lock_guard<std::mutex> g(m_stackLock);
    return m_stack;
}

CQvtSmartPtr<MessageEventHandler> NetAccessManager::GetMessageEventHandler() {
    std::lock_guard<std::mutex> g(m_stackLock);
    return m_messageEventHandler;
}

void NetAccessManager::ReleaseStack() {
    // Locals are destroyed in reverse order, so these two outlive the guard: if they hold the last
    // references, the stack's destructor runs with m_stackLock already released.
    CQvtSmartPtr<StunStack> stack;
    CQvtSmartPtr<MessageEventHandler> handler;
    std::lock_guard<std::mutex> g(m_stackLock);
    stack = m_stack;
    handler = m_messageEventHandler;
    m_stack = CQvtSmartPtr<StunStack>();
    m_messageEventHandler = CQvtSmartPtr<MessageEventHandler>();
}

void NetAccessManager::InitThreadPool() {
    std::lock_guard<std::mutex> g(m_processorsLock);
    // Tops the pool up to m_threadPoolSize, 3 by default; a pool that already has that many
    // processors stays as it is.
    FillUpThreadPool(m_threadPoolSize);
}

void NetAccessManager::SetThreadPoolSize(int n) {
    std::lock_guard<std::mutex> g(m_processorsLock);
    if (static_cast<int>(m_processors.size()) < n)
        FillUpThreadPool(n);
    else
        ShrinkThreadPool(n);
}

void NetAccessManager::FillUpThreadPool(int n) {
    while (static_cast<int>(m_processors.size()) < n) {
        CQvtSmartPtr<MessageProcessor> p = NewOwned<MessageProcessor>(ThisPtr<NetAccessManager>(true));
        m_processors.push_back(p);
        p->Start();
    }
}

void NetAccessManager::ShrinkThreadPool(int n) {
    while (static_cast<int>(m_processors.size()) > n) {
        // Takes processors from the front, where the longest-standing entries are: shrinking from
        // 5 to 3 stops the first two and leaves the rest running.
        if (auto* p = m_processors.front().get()) p->Stop();
        m_processors.pop_front();
    }
}

void NetAccessManager::AddSocket(const CQvtSmartPtr<DatagramSocket>& socket) {
    DatagramSocket* s = socket.get();
    if (s == nullptr) return;
    CQvtSmartPtr<TransportAddress> key =
        NewOwned<TransportAddress>(s->GetLocalAddress(), s->GetLocalPort(), Transport(Transport::UDP));
    std::lock_guard<std::mutex> g(m_connectorsLock);
    // A second socket with the same local address and port is ignored without an error, and the
    // first connector stays in use.
    if (m_connectors.find(key) != m_connectors.end()) return;
    CQvtSmartPtr<Connector> c =
        NewOwned<Connector>(socket, m_messageQueue,
                            CQvtSmartPtr<ErrorHandler>(ThisPtr<NetAccessManager>(true)), m_connectorTally);
    // Registered before Start and under the same lock, so a fatal error reported at once by the
    // new thread waits in RemoveSocket and then finds its entry.
    m_connectors[key] = c;
    c->Start();
}

void NetAccessManager::RemoveSocket(const CQvtSmartPtr<TransportAddress>& localAddress) {
    if (localAddress.get() == nullptr) return;
    CQvtSmartPtr<Connector> removed;  // its last release may run its destructor: not under the lock
    std::lock_guard<std::mutex> g(m_connectorsLock);
    auto it = m_connectors.find(localAddress);
    if (it == m_connectors.end()) return;
    removed = it->second;
    if (auto* c = removed.get()) c->Stop();
    m_connectors.erase(it);
}

bool NetAccessManager::AwaitRemovedConnectors(std::chrono::milliseconds limit) {
    size_t inUse;
    {
        std::lock_guard<std::mutex> g(m_connectorsLock);
        // The registered connectors are the ones allowed to remain: with three added and one
        // removed, the wait below ends once the tally is down to 2. The lock is released first, so
        // sockets can still be added, removed and used during the wait.
        inUse = m_connectors.size();
    }
    return m_connectorTally->WaitUntilAtMost(inUse, limit);
}

void NetAccessManager::SendMessage(const CQvtSmartPtr<Message>& message,
                                   const CQvtSmartPtr<TransportAddress>& sendThrough,
                                   const CQvtSmartPtr<TransportAddress>& sendTo) {
    Message* m = message.get();
    if (m == nullptr) throw std::runtime_error("message is null");
    CQvtSmartPtr<StunStack> stack = GetStunStack();
    // Encoding happens before the connectors lock is taken. After ReleaseStack there is no
    // credentials manager, and Encode gets null.
    std::vector<unsigned char> bytes = m->Encode(stack.get() ? stack->GetCredentialsManager() : nullptr);
    CQvtSmartPtr<Connector> connector;
    {
        std::lock_guard<std::mutex> g(m_connectorsLock);
        // A null source address is treated like an unregistered one and ends in the same
        // exception, with no address in its text.
        auto it = sendThrough.get() ? m_connectors.find(sendThrough) : m_connectors.end();
        if (it == m_connectors.end()) {
            TransportAddress* a = sendThrough.get();
            throw std::runtime_error("No socket has been added for source address: " +
                                     (a ? a->ToString() : std::string()));
        }
        // This reference keeps the connector alive if RemoveSocket runs meanwhile, which lets the
        // send itself happen without the lock.
        connector = it->second;
    }
    connector->SendMessage(bytes, sendTo);
}

void NetAccessManager::HandleError(const std::string& message, const std::exception& e) {
    (void)message;
    IceLog::Instance().D(s_logger, "The following error occurred with an incoming message:", e);
}

void NetAccessManager::HandleFatalError(const CQvtSmartPtr<Object>& source, const std::string& message,
                                        const std::exception& e) {
    (void)message;
    if (source.InstanceOf<Connector>()) {
        Connector* c = dynamic_cast<Connector*>(source.get());
        IceLog::Instance().W(s_logger, "Removing connector:" + c->ToString(), e);
        RemoveSocket(c->GetListenAddress());
    } else if (source.InstanceOf<MessageProcessor>()) {
        MessageProcessor* failed = dynamic_cast<MessageProcessor*>(source.get());
        {
            std::lock_guard<std::mutex> g(m_processorsLock);
            IceLog::Instance().W(s_logger,
                                 "A message processor has unexpectedly stopped. AP:" + failed->ToString(), e);
            failed->setStop();  // on its own thread: it returns right after this report
            // The replacement takes the failed processor's place in the list, so the pool keeps
            // its size. A processor that has already been taken out of the pool is not found, and
            // nothing is started for it.
            for (auto it = m_processors.begin(); it != m_processors.end(); ++it) {
                if (it->get() == failed) {
                    CQvtSmartPtr<MessageProcessor> p =
                        NewOwned<MessageProcessor>(ThisPtr<NetAccessManager>(true));
                    *it = p;
                    p->Start();
                    break;
                }
            }
        }
        IceLog::Instance().W(s_logger, "A message processor has been relaunched because of an error.");
    }
}

size_t NetAccessManager::GetProcessorCount() {
    std::lock_guard<std::mutex> g(m_processorsLock);
    return m_processors.size();
}

size_t NetAccessManager::GetConnectorCount() {
    std::lock_guard<std::mutex> g(m_connectorsLock);
    return m_connectors.size();
}
