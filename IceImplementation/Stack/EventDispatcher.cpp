/*
 * Keeps the registered listeners and passes an event to those whose type matches its message. A
 * listener is wrapped in a MessageListenersMember, so one list and one comparison serve both
 * requests and indications; removal wraps the listener afresh and finds the stored entry by
 * Equlas. Listeners for a single local address live in a child EventDispatcher held in m_children,
 * so the address overloads pick the child and then use the plain ones. The list and the map each
 * have their own lock.
 */
#include "EventDispatcher.h"

#include "StunMessageEvent.h"

void EventDispatcher::RequestListenerMessageEventHandler::HandleMessageEvent(
    const CQvtSmartPtr<StunMessageEvent>& event) {
    if (auto* l = m_listener.get()) l->ProcessRequest(event);
}

void EventDispatcher::IndicationEventHandler::HandleMessageEvent(
    const CQvtSmartPtr<StunMessageEvent>& event) {
    if (auto* h = m_listener.get()) h->HandleMessageEvent(event);
}

// An empty member answers 0xFFFF. FireMessageEvent compares against a type masked with 0x0110,
// which can never reach that value, so such a member is passed over.
uint16_t EventDispatcher::MessageListenersMember::GetMessageType() const {
    if (auto* r = m_requestHandler.get()) return r->GetMessageType();
    if (auto* i = m_indicationHandler.get()) return i->GetMessageType();
    return 0xFFFF;
}

// Equal means the same kind of handler around equal listeners. A request member compared with an
// indication member falls through to false, and so do two empty members.
bool EventDispatcher::MessageListenersMember::Equlas(const MessageListenersMember& other) const {
    auto* r1 = m_requestHandler.get();
    auto* r2 = other.m_requestHandler.get();
    if (r1 != nullptr && r2 != nullptr) return r1->Equals(*r2);
    auto* i1 = m_indicationHandler.get();
    auto* i2 = other.m_indicationHandler.get();
    if (i1 != nullptr && i2 != nullptr) return i1->Equals(*i2);
    return false;
}

void EventDispatcher::MessageListenersMember::HandleMessageEvent(
    const CQvtSmartPtr<StunMessageEvent>& event) {
    if (auto* r = m_requestHandler.get())
        r->HandleMessageEvent(event);
    else if (auto* i = m_indicationHandler.get())
        i->HandleMessageEvent(event);
}

CQvtSmartPtr<EventDispatcher::MessageListenersMember> EventDispatcher::Wrap(
    const CQvtSmartPtr<RequestListener>& l) {
    auto h = NewOwned<RequestListenerMessageEventHandler>(l);
    return NewOwned<MessageListenersMember>(h);
}

CQvtSmartPtr<EventDispatcher::MessageListenersMember> EventDispatcher::Wrap(
    const CQvtSmartPtr<MessageEventHandler>& handler) {
    auto h = NewOwned<IndicationEventHandler>(handler);
    return NewOwned<MessageListenersMember>(h);
}

void EventDispatcher::AddRequestListener(const CQvtSmartPtr<RequestListener>& listener) {
    AddMessageListener(Wrap(listener));
}

void EventDispatcher::RemoveRequestListener(const CQvtSmartPtr<RequestListener>& listener) {
    // The fresh wrapper is another object than the one stored, so the match rests on the
    // listener's own Equals, not on the wrapper's identity.
    RemoveMessageListener(Wrap(listener));
}

// Adding an equal member again changes nothing: the listener is still called once per event, and
// one removal is enough to take it out.
void EventDispatcher::AddMessageListener(const CQvtSmartPtr<MessageListenersMember>& member) {
    MessageListenersMember* m = member.get();
    if (m == nullptr) return;
    std::lock_guard<std::mutex> g(m_listenersLock);
    for (auto& existing : m_listeners) {
        auto* e = existing.get();
        if (e == m || (e != nullptr && e->Equlas(*m))) return;
    }
    m_listeners.push_back(member);
}

void EventDispatcher::RemoveMessageListener(const CQvtSmartPtr<MessageListenersMember>& member) {
    MessageListenersMember* m = member.get();
    if (m == nullptr) return;
    CQvtSmartPtr<MessageListenersMember> removed;  // released after the lock
    std::lock_guard<std::mutex> g(m_listenersLock);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        auto* e = it->get();
        if (e == m || (e != nullptr && e->Equlas(*m))) {
            removed = *it;
            m_listeners.erase(it);
            return;
        }
    }
}

void EventDispatcher::AddRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                         const CQvtSmartPtr<RequestListener>& listener) {
    AddMessageListener(localAddress, Wrap(listener));
}

void EventDispatcher::AddIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                            const CQvtSmartPtr<MessageEventHandler>& handler) {
    AddMessageListener(localAddress, Wrap(handler));
}

void EventDispatcher::RemoveRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                            const CQvtSmartPtr<RequestListener>& listener) {
    RemoveMessageListener(localAddress, Wrap(listener));
}

void EventDispatcher::RemoveIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                               const CQvtSmartPtr<MessageEventHandler>& handler) {
    RemoveMessageListener(localAddress, Wrap(handler));
}

// The child for an address is made on first use. m_childrenLock stays held until the member is in
// the child, so RemoveAllListeners cannot detach the child between lookup and insertion.
void EventDispatcher::AddMessageListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                         const CQvtSmartPtr<MessageListenersMember>& member) {
    if (localAddress.get() == nullptr) return;
    std::lock_guard<std::mutex> g(m_childrenLock);
    // operator[] puts an empty pointer in the map for a new address; the next line fills it
    // through the reference.
    CQvtSmartPtr<EventDispatcher>& child = m_children[localAddress];
    if (child.get() == nullptr) child = NewOwned<EventDispatcher>();
    child->AddMessageListener(member);
}

// A child that loses its last listener stays in the map, empty, and is used again if the address
// gets a listener later. An unknown address is ignored.
void EventDispatcher::RemoveMessageListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                            const CQvtSmartPtr<MessageListenersMember>& member) {
    if (localAddress.get() == nullptr) return;
    std::lock_guard<std::mutex> g(m_childrenLock);
    auto it = m_children.find(localAddress);
    if (it != m_children.end() && it->second.get() != nullptr) it->second->RemoveMessageListener(member);
}

// True when this dispatcher's own list or the child's list for localAddress has an entry. The
// locks are taken one after another, never nested, so the answer is a snapshot that may be out of
// date on return.
bool EventDispatcher::HasRequestListeners(const CQvtSmartPtr<TransportAddress>& localAddress) {
    {
        std::lock_guard<std::mutex> g(m_listenersLock);
        if (!m_listeners.empty()) return true;
    }
    if (localAddress.get() == nullptr) return false;
    CQvtSmartPtr<EventDispatcher> child;
    {
        std::lock_guard<std::mutex> g(m_childrenLock);
        auto it = m_children.find(localAddress);
        if (it == m_children.end()) return false;
        // Holding a pointer of its own keeps the child alive after the lock is left, even if
        // RemoveAllListeners empties the map meanwhile.
        child = it->second;
    }
    if (child.get() == nullptr) return false;
    std::lock_guard<std::mutex> g(child->m_listenersLock);
    return !child->m_listeners.empty();
}

// Both containers are swapped into locals, which are destroyed at the end of the function with no
// lock held. A listener's destructor may therefore call back into this dispatcher.
void EventDispatcher::RemoveAllListeners() {
    std::vector<CQvtSmartPtr<MessageListenersMember>> listeners;
    std::map<CQvtSmartPtr<TransportAddress>, CQvtSmartPtr<EventDispatcher>, SmartPtrLess<TransportAddress>>
        children;
    {
        std::lock_guard<std::mutex> g(m_listenersLock);
        listeners.swap(m_listeners);
    }
    {
        std::lock_guard<std::mutex> g(m_childrenLock);
        children.swap(m_children);
    }
}

void EventDispatcher::FireMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event) {
    StunMessageEvent* ev = event.get();
    if (ev == nullptr) return;
    CQvtSmartPtr<TransportAddress> local = ev->GetLocalAddress();
    std::vector<CQvtSmartPtr<MessageListenersMember>> copy;
    {
        std::lock_guard<std::mutex> g(m_listenersLock);
        // Calling from a copy lets a listener add or remove entries in this list while it is being
        // notified. A listener removed after the copy was made can still get this event.
        copy = m_listeners;
    }
    Message* m = ev->GetMessage().get();
    if (m == nullptr) return;
    // Only the two class bits of the STUN type are kept: 0x0001 gives 0x0000 (request), 0x0011
    // gives 0x0010 (indication), and 0x0101 gives 0x0100, which matches neither handler, so
    // responses reach no listener here.
    uint16_t type = m->GetMessageType() & 0x0110;
    for (auto& member : copy) {
        auto* mm = member.get();
        if (mm != nullptr && mm->GetMessageType() == type) mm->HandleMessageEvent(event);
    }
    if (local.get() == nullptr) return;
    std::lock_guard<std::mutex> g(m_childrenLock);
    auto it = m_children.find(local);
    // The child runs the same steps on its own list. The recursion ends there, because the address
    // overloads add only listeners to a child, never children of its own.
    if (it != m_children.end() && it->second.get() != nullptr) it->second->FireMessageEvent(event);
}
