/*
 * Tests which listeners an EventDispatcher calls for a message, depending on the message's class
 * and the local address it arrived at. Event builds a message of the wanted type, the dispatcher
 * fires it, and every Listener called appends its name to a shared log, so comparing the log
 * checks both who was called and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventDispatcher.h"
#include "MessageFactory.h"
#include "RawMessage.h"
#include "StunMessageEvent.h"
#include "TestSupport.h"

using namespace stacktest;

namespace {

// SetUp points this at the running fixture's own vector, so a Listener may be called only while
// that fixture lives.
std::vector<std::string>* g_log;

// Plays both roles, request listener and indication handler; the "/ind" suffix in the log tells
// which of the two was called.
class Listener : public Object, public RequestListener, public MessageEventHandler {
  public:
    explicit Listener(std::string name) : m_name(std::move(name)) {}
    void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>&) override { g_log->push_back(m_name); }
    bool Equals(const CQvtSmartPtr<RequestListener>& o) override {
        return o.get() == static_cast<RequestListener*>(this);
    }
    void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>&) override {
        g_log->push_back(m_name + "/ind");
    }
    bool Equals(const CQvtSmartPtr<MessageEventHandler>& o) override {
        // The two bases lie at different addresses within one object, so each Equals converts this
        // to the base its argument points to.
        return o.get() == static_cast<MessageEventHandler*>(this);
    }

  private:
    std::string m_name;
};

// Knows request (0x0001), indication (0x0011) and success response (0x0101); any other type, such
// as 0x0111, becomes a 400 error response. The event has no stack, so its listeners must not use
// one.
CQvtSmartPtr<StunMessageEvent> Event(uint16_t type, const CQvtSmartPtr<TransportAddress>& local) {
    CQvtSmartPtr<Message> m;
    if (type == 0x0001)
        m = MessageFactory::CreateBindingRequest();
    else if (type == 0x0011) {
        auto i = NewOwned<Indication>();
        i->SetMessageType(0x0011);
        m = i;
    } else if (type == 0x0101) {
        m = MessageFactory::CreateBindingResponse(MessageFactory::CreateBindingRequest(),
                                                  Addr("127.0.0.9", 1), CQvtSmartPtr<TransportAddress>(),
                                                  CQvtSmartPtr<TransportAddress>());
    } else {
        m = MessageFactory::CreateBindingErrorResponse(400);
    }
    // These zeros do not encode the message, which the event receives ready-made beside them; the
    // raw message is there to bring in the remote and local address.
    std::vector<unsigned char> bytes(20, 0);
    auto raw = NewOwned<RawMessage>(bytes, 20, Addr("127.0.0.9", 6000), local);
    return NewOwned<StunMessageEvent>(CQvtSmartPtr<StunStack>(), raw, m);
}

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override { g_log = &log; }
    CQvtSmartPtr<Listener> Make(const char* name) { return NewOwned<Listener>(name); }
    std::vector<std::string> log;
    EventDispatcher d;
    CQvtSmartPtr<TransportAddress> x = Addr("10.0.0.2", 5000);
    CQvtSmartPtr<TransportAddress> y = Addr("10.0.0.3", 5000);
};

}  // namespace

TEST_F(DispatcherTest, SameListenerTwiceIsOneMemberAndRemovingItLeavesNone) {
    auto a = Make("A");
    d.AddRequestListener(CQvtSmartPtr<RequestListener>(a));
    d.AddRequestListener(CQvtSmartPtr<RequestListener>(a));
    d.FireMessageEvent(Event(0x0001, x));
    EXPECT_EQ(std::vector<std::string>{"A"}, log);
    // Removing a listener that was never added must do no harm. The single removal of A after it
    // then suffices, although A was added twice: the log stays at one entry.
    d.RemoveRequestListener(CQvtSmartPtr<RequestListener>(Make("never added")));
    d.RemoveRequestListener(CQvtSmartPtr<RequestListener>(a));
    d.FireMessageEvent(Event(0x0001, x));
    EXPECT_EQ(std::vector<std::string>{"A"}, log);
}

TEST_F(DispatcherTest, EachClassReachesOnlyItsKindAndAddressListenersComeAfterTheGlobalOnes) {
    auto a = Make("A"), b = Make("B"), c = Make("C"), h = Make("H");
    d.AddRequestListener(CQvtSmartPtr<RequestListener>(a));
    d.AddRequestListener(x, CQvtSmartPtr<RequestListener>(b));
    d.AddRequestListener(x, CQvtSmartPtr<RequestListener>(c));
    d.AddIndicationListener(x, CQvtSmartPtr<MessageEventHandler>(h));
    d.FireMessageEvent(Event(0x0001, x));
    d.FireMessageEvent(Event(0x0001, y));
    d.FireMessageEvent(Event(0x0011, x));
    d.FireMessageEvent(Event(0x0101, x));
    d.FireMessageEvent(Event(0x0111, x));
    // The request at x calls A, then B and C in the order they were added; the request at y
    // reaches A alone, the indication H alone, and the two responses nobody.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "A", "H/ind"}), log);
    // No listener was added for y itself: the global A counts for every address.
    EXPECT_TRUE(d.HasRequestListeners(y));
    d.RemoveAllListeners();
    EXPECT_FALSE(d.HasRequestListeners(x));
    d.FireMessageEvent(Event(0x0001, x));
    // The five entries from before, with nothing added once the listeners are gone.
    EXPECT_EQ(5u, log.size());
}

TEST(DispatcherMemberTest, MemberWithoutHandlerNeverMatches) {
    EventDispatcher::MessageListenersMember m;
    // A default-made member has no handler and reports 0xFFFF as its type; it does not even equal
    // itself, so a search by equality cannot find it.
    EXPECT_EQ(0xFFFF, m.GetMessageType());
    EXPECT_FALSE(m.Equlas(m));
}
