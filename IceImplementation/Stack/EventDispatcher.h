/*
 * Declares a two-level listener registry for STUN messages. A typed handler pairs a listener with
 * the message class it wants, and a MessageListenersMember holds one such handler, so that a
 * single vector can store both kinds. The dispatcher compares the member's type with that of the
 * event and lets the member forward it. The same class serves both levels: the outer object keeps
 * the general listeners and a map of further dispatchers, one for each local address.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"
#include "StunListeners.h"
#include "TransportAddress.h"

class StunMessageEvent;

// Delivers received requests and indications to the listeners registered for every local
// address, then to those of the address the message arrived on.
class EventDispatcher : public Object {
  public:
    // Common part of both handlers; T is the smart pointer type of the listener. The type is fixed
    // at construction and is the value FireMessageEvent matches against.
    template <class T>
    class MessageTypeEventHandler : public Object {
      public:
        MessageTypeEventHandler(uint16_t type, const T& listener)
            : m_listener(listener), m_messageType(type) {}
        // Compares listeners only, by asking the other side's listener; the message type takes no
        // part. With no listener on the other side the answer is false.
        bool Equals(const MessageTypeEventHandler& other) const {
            auto* theirs = other.m_listener.get();
            return theirs != nullptr && theirs->Equals(m_listener);
        }
        uint16_t GetMessageType() const { return m_messageType; }

      protected:
        T m_listener;
        uint16_t m_messageType;
    };

    // Matches 0x0000, what is left of a request's type after the 0x0110 mask, and forwards to
    // ProcessRequest.
    class RequestListenerMessageEventHandler : public MessageTypeEventHandler<CQvtSmartPtr<RequestListener>> {
      public:
        explicit RequestListenerMessageEventHandler(const CQvtSmartPtr<RequestListener>& listener)
            : MessageTypeEventHandler(0x0000, listener) {}
        void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event);
    };

    // Matches 0x0010, what is left of an indication's type after the same mask.
    class IndicationEventHandler : public MessageTypeEventHandler<CQvtSmartPtr<MessageEventHandler>> {
      public:
        explicit IndicationEventHandler(const CQvtSmartPtr<MessageEventHandler>& handler)
            : MessageTypeEventHandler(0x0010, handler) {}
        void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event);
    };

    // Each constructor sets one of the two handlers and leaves the other null; the methods find
    // out the kind by testing which one is set, the request handler first.
    class MessageListenersMember : public Object {
      public:
        MessageListenersMember() = default;
        explicit MessageListenersMember(const CQvtSmartPtr<RequestListenerMessageEventHandler>& h)
            : m_requestHandler(h) {}
        explicit MessageListenersMember(const CQvtSmartPtr<IndicationEventHandler>& h)
            : m_indicationHandler(h) {}
        uint16_t GetMessageType() const;
        bool Equlas(const MessageListenersMember& other) const;
        bool operator==(const MessageListenersMember& other) const { return Equlas(other); }
        void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event);

      private:
        CQvtSmartPtr<RequestListenerMessageEventHandler> m_requestHandler;
        CQvtSmartPtr<IndicationEventHandler> m_indicationHandler;
    };

    EventDispatcher() = default;

    void AddRequestListener(const CQvtSmartPtr<RequestListener>& listener);
    void RemoveRequestListener(const CQvtSmartPtr<RequestListener>& listener);
    void AddMessageListener(const CQvtSmartPtr<MessageListenersMember>& member);
    void RemoveMessageListener(const CQvtSmartPtr<MessageListenersMember>& member);

    // The overloads with a localAddress do nothing when it is null; they do not fall back to the
    // general list.
    void AddRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                            const CQvtSmartPtr<RequestListener>& listener);
    void AddIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                               const CQvtSmartPtr<MessageEventHandler>& handler);
    void RemoveRequestListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                               const CQvtSmartPtr<RequestListener>& listener);
    void RemoveIndicationListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                                  const CQvtSmartPtr<MessageEventHandler>& handler);
    void AddMessageListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                            const CQvtSmartPtr<MessageListenersMember>& member);
    void RemoveMessageListener(const CQvtSmartPtr<TransportAddress>& localAddress,
                               const CQvtSmartPtr<MessageListenersMember>& member);

    bool HasRequestListeners(const CQvtSmartPtr<TransportAddress>& localAddress);
    void RemoveAllListeners();
    // Runs the matching listeners on the calling thread, in the order they were added, general
    // ones first. An event without a message is ignored.
    void FireMessageEvent(const CQvtSmartPtr<StunMessageEvent>& event);

  private:
    static CQvtSmartPtr<MessageListenersMember> Wrap(const CQvtSmartPtr<RequestListener>& l);
    static CQvtSmartPtr<MessageListenersMember> Wrap(const CQvtSmartPtr<MessageEventHandler>& h);

    // Holds no two equal members, which AddMessageListener ensures; guarded by m_listenersLock.
    std::vector<CQvtSmartPtr<MessageListenersMember>> m_listeners;
    std::mutex m_listenersLock;
    // Guarded by m_childrenLock. Where a child's list is changed under it, the child's
    // m_listenersLock is taken second; keep that order.
    std::map<CQvtSmartPtr<TransportAddress>, CQvtSmartPtr<EventDispatcher>, SmartPtrLess<TransportAddress>>
        m_children;
    std::mutex m_childrenLock;
};
