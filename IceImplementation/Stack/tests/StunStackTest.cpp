/*
 * Runs the STUN stack over real loopback sockets and checks transactions, error answers, socket
 * removal, shutdown and the message queue. An Endpoint bundles a stack with one bound socket,
 * while a RawPeer exchanges plain datagrams with it, so a test can repeat, malform or ignore
 * messages. Requests reach an Answerer, and results come back to a Collector. These callbacks run
 * apart from the test's own flow, so tests poll with WaitUntil before they look at results. The
 * later queue tests feed a MessageQueue directly, without a socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "AttributeFactory.h"
#include "BytesAttributes.h"
#include "CredentialsAuthority.h"
#include "CredentialsLookup.h"
#include "ErrorCodeAttribute.h"
#include "IceLog.h"
#include "Message.h"
#include "MessageFactory.h"
#include "MessageQueue.h"
#include "NetAccessManager.h"
#include "OptionalAttribute.h"
#include "StunClientTransaction.h"
#include "StunMessageEvent.h"
#include "StunStack.h"
#include "System.h"
#include "TestSupport.h"
#include "UnknownAttributesAttribute.h"

using namespace stacktest;

namespace {

using Clock = std::chrono::steady_clock;

// Records what a request's outcome was.
class Collector : public Object, public ResponseCollector {
  public:
    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& e) override {
        std::lock_guard<std::mutex> g(lock);
        responses.push_back(e);
    }
    // The time is stored under the same lock as the event, so a test that has seen the count rise
    // can read a matching timeoutAt.
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>& e) override {
        std::lock_guard<std::mutex> g(lock);
        timeouts.push_back(e);
        timeoutAt = Clock::now();
    }
    size_t Responses() {
        std::lock_guard<std::mutex> g(lock);
        return responses.size();
    }
    size_t Timeouts() {
        std::lock_guard<std::mutex> g(lock);
        return timeouts.size();
    }
    // Guards the fields below. Tests read them directly only after Responses() or Timeouts() has
    // shown the expected count.
    std::mutex lock;
    std::vector<CQvtSmartPtr<StunResponseEvent>> responses;
    std::vector<CQvtSmartPtr<StunTimeoutEvent>> timeouts;
    Clock::time_point timeoutAt;
};

// Answers every Binding request with a Binding response, or throws when told to.
class Answerer : public Object, public RequestListener {
  public:
    void ProcessRequest(const CQvtSmartPtr<StunMessageEvent>& e) override {
        // Counted before anything can throw or return, so seen covers requests that get no normal
        // answer too.
        ++seen;
        if (!throwText.empty()) throw std::invalid_argument(throwText);
        if (!answer) return;
        auto request = CQvtSmartPtr<Request>(e->GetMessage()->ThisPtr<Request>(true));
        auto response = MessageFactory::CreateBindingResponse(request, e->GetRemoteAddress(),
                                                              CQvtSmartPtr<TransportAddress>(),
                                                              CQvtSmartPtr<TransportAddress>());
        // Passing the request's own id ties the response to the server transaction, and the
        // event's local and remote addresses send it back the way the request came.
        e->GetStunStack()->SendResponse(e->GetMessage()->GetTransactionID(), response, e->GetLocalAddress(),
                                        e->GetRemoteAddress());
    }
    bool Equals(const CQvtSmartPtr<RequestListener>& other) override {
        // Identity, not content. The cast picks the RequestListener base of this object, the same
        // kind of pointer that other holds, as the class has two bases.
        return other.get() == static_cast<RequestListener*>(this);
    }
    std::atomic<int> seen{0};
    bool answer = true;
    // Not guarded by a lock, so set it before the listener is added to a stack.
    std::string throwText;
};

// Knows one local user fragment and its password.
class Authority : public Object, public CredentialsAuthority {
  public:
    // An unknown user gets an empty key, not an exception. The match is exact: a full name such as
    // "LFRAG:R" finds nothing here.
    std::vector<unsigned char> GetLocalKey(const std::string& user) override {
        return user == "LFRAG" ? std::vector<unsigned char>{'p', 'a', 's', 's'}
                               : std::vector<unsigned char>();
    }
    std::vector<unsigned char> GetRemoteKey(const std::string& user, const std::string&) override {
        return GetLocalKey(user);
    }
    bool CheckLocalUserName(const std::string& user) override { return user == "LFRAG"; }
};

// A stack with one socket, ready for use once constructed. The port is initialised before host
// because it is declared first, which is why FreePort takes the parameter h and not the member.
// Host keeps the pointer it is given, so the text must outlive the object.
struct Endpoint {
    explicit Endpoint(const char* h = "127.0.0.1") : port(FreePort(h)), host(h) {
        stack = NewOwned<StunStack>();
        socket = NewOwned<DatagramSocket>(IceSocketAddress(Ip(host), port));
        stack->AddSocket(socket);
        address = Addr(host, port);
    }
    ~Endpoint() {
        // Detach the socket, stop the stack, and only then close the socket, so that it is not
        // closed while the stack still has it registered.
        stack->RemoveSocket(address);
        stack->ShutDown();
        socket->Close();
    }
    uint16_t port;
    const char* host;
    CQvtSmartPtr<StunStack> stack;
    CQvtSmartPtr<DatagramSocket> socket;
    CQvtSmartPtr<TransportAddress> address;
};

// Signs whatever a test sends with one password.
class TestKeys : public CredentialsLookup {
  public:
    // Differs from the "pass" that Authority hands out, so a message signed with this key does not
    // carry a valid integrity for LFRAG.
    std::vector<unsigned char> GetLocalKey(const std::string&) override { return {'w', 'r', 'o', 'n', 'g'}; }
    std::vector<unsigned char> GetRemoteKey(const std::string& u, const std::string&) override {
        return GetLocalKey(u);
    }
};

std::vector<unsigned char> Encode(const CQvtSmartPtr<Message>& m) {
    // The lookup lives only for this call, so the encoded message must not rely on it afterwards.
    TestKeys keys;
    return m->Encode(&keys);
}

// A chosen id lets a test send the very same request twice, or make sure that two requests differ.
CQvtSmartPtr<Request> BindingWithId(const std::vector<unsigned char>& id) {
    auto r = MessageFactory::CreateBindingRequest();
    r->SetTransactionID(id);
    return r;
}

// Twelve consecutive values from seed, wrapping past 255: Id(10) is 10 to 21.
std::vector<unsigned char> Id(unsigned char seed) {
    std::vector<unsigned char> id(12);
    for (int i = 0; i < 12; ++i) id[i] = static_cast<unsigned char>(seed + i);
    return id;
}

// The length is narrowed to 16 bits, so the input must not exceed 65535 bytes.
CQvtSmartPtr<Message> Decode(const std::vector<unsigned char>& bytes) {
    return Message::Decode(bytes, 0, static_cast<uint16_t>(bytes.size()));
}

// Returns 0 when the message has no ERROR_CODE attribute, which matches none of the expected
// codes. The message itself must not be null.
int ErrorCode(const CQvtSmartPtr<Message>& m) {
    auto* e = dynamic_cast<ErrorCodeAttribute*>(m->GetAttribute(Attribute::ERROR_CODE).get());
    return e ? e->GetErrorCode() : 0;
}

// Some tests change retransmission settings, which would otherwise carry over into the next test.
// Resetting before as well as after also covers values left by tests outside this fixture.
class StackTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetStackProperties(); }
    void TearDown() override { ResetStackProperties(); }
};

}  // namespace

TEST_F(StackTest, TwoStacksCompleteABindingTransaction) {
    Endpoint client, server;
    auto answerer = NewOwned<Answerer>();
    server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(answerer));
    auto collector = NewOwned<Collector>();
    auto id = client.stack->SendRequest(MessageFactory::CreateBindingRequest(), server.address,
                                        client.address, CQvtSmartPtr<ResponseCollector>(collector));
    ASSERT_TRUE(WaitUntil([&] { return collector->Responses() == 1; }));
    auto event = collector->responses[0];
    // The event must carry the same id object that SendRequest returned, not merely an equal one.
    EXPECT_EQ(id.get(), event->GetTransactionID().get());
    auto* xor_ = dynamic_cast<XorMappedAddressAttribute*>(
        event->GetMessage()->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get());
    ASSERT_NE(nullptr, xor_);
    // The id is passed in to undo the XOR masking. Nothing translates addresses on loopback, so
    // the address the server saw is the client's own.
    EXPECT_TRUE(xor_->GetAddress(event->GetMessage()->GetTransactionID())->Equals(*client.address));
    // The client transaction must be gone by the time its response has been delivered.
    EXPECT_EQ(0u, client.stack->GetClientTransactionCount());
    EXPECT_EQ(0u, collector->Timeouts());
}

TEST_F(StackTest, UnansweredRequestIsRetransmittedThenTimesOut) {
    // With these values the waits double from 100 ms up to the 400 ms cap: sends at 0, 100, 300
    // and 700 ms, then a last wait of 400 instead of 800 gives the time-out at 1100.
    System::SetProperty("Pellorin.MAX_CTRAN_RETRANS_TIMER", "400");
    System::SetProperty("Pellorin.MAX_RETRANSMISSIONS", "3");
    Endpoint client;
    RawPeer silent;
    auto collector = NewOwned<Collector>();
    auto start = Clock::now();
    client.stack->SendRequest(MessageFactory::CreateBindingRequest(), Addr("127.0.0.1", silent.Port()),
                              client.address, CQvtSmartPtr<ResponseCollector>(collector));
    std::vector<double> at;
    std::vector<unsigned char> first;
    for (;;) {
        // The wait must be longer than the largest gap between sends, 400 ms here, or the loop
        // would stop early. After the last send at about 700 ms it runs to about 2200, well past
        // the time-out.
        auto d = silent.Receive(1500);
        if (d.empty()) break;
        if (first.empty()) first = d;
        EXPECT_EQ(first, d);  // the same request, same id, every time
        at.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ASSERT_TRUE(WaitUntil([&] { return collector->Timeouts() == 1; }));
    EXPECT_EQ(4u, at.size());  // the first transmission and three retransmissions
    EXPECT_EQ(0u, collector->Responses());
    EXPECT_EQ(0u, client.stack->GetClientTransactionCount());
    double timeout = std::chrono::duration<double, std::milli>(collector->timeoutAt - start).count();
    // The times are printed for a reader and not asserted, so a slow machine does not fail the
    // test; only the number of sends is checked.
    std::printf("transmissions at");
    for (double t : at) std::printf(" %.0f", t);
    std::printf(" ms, time-out at %.0f ms (expected 0 100 300 700, 1100)\n", timeout);
}

TEST_F(StackTest, RetransmittedRequestGetsTheRememberedResponseOnce) {
    Endpoint server;
    auto answerer = NewOwned<Answerer>();
    server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(answerer));
    RawPeer peer;
    auto request = Encode(CQvtSmartPtr<Message>(BindingWithId(Id(1))));
    peer.SendTo(request, "127.0.0.1", server.port);
    auto first = peer.Receive(2000);
    ASSERT_FALSE(first.empty());
    // Repeated only after the first answer has arrived, so the server already has a response to
    // send again. Equal bytes with one listener call show that it was replayed and not built anew.
    peer.SendTo(request, "127.0.0.1", server.port);
    auto second = peer.Receive(2000);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1, answerer->seen.load());
    // The answered transaction has to stay alive, as it is what recognises the repeat.
    EXPECT_EQ(1u, server.stack->GetServerTransactionCount());
}

TEST_F(StackTest, InvalidRequestsAreAnsweredWithTheRightError) {
    Endpoint server;
    server.stack->GetCredentialsManager()->RegisterAuthority(
        CQvtSmartPtr<CredentialsAuthority>(NewOwned<Authority>()));
    auto answerer = NewOwned<Answerer>();
    server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(answerer));
    RawPeer peer;
    // Each case adds one attribute to a bare Binding request and names the error code it must
    // bring. A user name without integrity gives 401, while integrity without a user name gives
    // 400.
    struct Case {
        const char* what;
        std::function<void(const CQvtSmartPtr<Request>&)> build;
        int code;
    } cases[] = {
        {"unknown user",
         [](auto& r) { r->AddAttribute(AttributeFactory::CreateUsernameAttribute(std::string("abc"))); },
         401},
        {"integrity without user",
         [](auto& r) { r->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute("LFRAG:R")); }, 400},
        {"user without integrity",
         [](auto& r) { r->AddAttribute(AttributeFactory::CreateUsernameAttribute(std::string("LFRAG:R"))); },
         401},
        {"comprehension-required unknown attribute",
         [](auto& r) {
             // STUN treats attribute types below 0x8000 as comprehension-required, so a receiver
             // that does not know 0x0030 must refuse the request with 420 instead of skipping it.
             auto unknown = NewOwned<OptionalAttribute>(0x0030);
             unknown->SetBody({1, 2, 3, 4}, 0, 4);
             r->AddAttribute(unknown);
         },
         420},
    };
    unsigned char seed = 10;
    for (auto& c : cases) {
        // The seed moves on by 12, the length of an id, giving ids that start at 22, 34, 46 and
        // 58. A reused id would look like a retransmission and could bring back the previous
        // case's answer.
        auto request = BindingWithId(Id(seed += 12));
        c.build(request);
        peer.SendTo(Encode(CQvtSmartPtr<Message>(request)), "127.0.0.1", server.port);
        // Reading each answer before the next send keeps answers paired with their cases.
        auto answer = peer.Receive(2000);
        ASSERT_FALSE(answer.empty()) << c.what;
        EXPECT_EQ(c.code, ErrorCode(Decode(answer))) << c.what;
    }
    EXPECT_EQ(0, answerer->seen.load());  // none reached the listener
}

TEST_F(StackTest, ListenerExceptionBecomesA400WithItsText) {
    Endpoint server;
    auto answerer = NewOwned<Answerer>();
    answerer->throwText = "bad";
    server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(answerer));
    RawPeer peer;
    peer.SendTo(Encode(CQvtSmartPtr<Message>(BindingWithId(Id(7)))), "127.0.0.1", server.port);
    auto answer = Decode(peer.Receive(2000));
    // Stops here on null, because ErrorCode dereferences the message.
    ASSERT_NE(nullptr, answer.get());
    EXPECT_EQ(400, ErrorCode(answer));
    auto* e = dynamic_cast<ErrorCodeAttribute*>(answer->GetAttribute(Attribute::ERROR_CODE).get());
    // The exception's text travels to the peer as the reason phrase.
    EXPECT_EQ("bad", e->GetReasonPhrase());
}

TEST_F(StackTest, RemoveSocketCancelsExactlyTheTransactionsOfThatAddress) {
    Endpoint a, b;
    RawPeer silent;
    auto ca = NewOwned<Collector>();
    auto cb = NewOwned<Collector>();
    // One stack, two sockets: b's socket is added to a's stack too.
    auto second = NewOwned<DatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), FreePort()));
    // A fresh socket with its own port, so one stack now sends from two local addresses.
    a.stack->AddSocket(second);
    auto secondAddress = Addr("127.0.0.1", second->GetLocalPort());
    // Requests from the two addresses alternate, so cancelling simply the oldest or newest ones
    // would not follow the address. The peer does not answer, which keeps all six open for the
    // count.
    for (int i = 0; i < 3; ++i) {
        a.stack->SendRequest(MessageFactory::CreateBindingRequest(), Addr("127.0.0.1", silent.Port()),
                             a.address, CQvtSmartPtr<ResponseCollector>(ca));
        a.stack->SendRequest(MessageFactory::CreateBindingRequest(), Addr("127.0.0.1", silent.Port()),
                             secondAddress, CQvtSmartPtr<ResponseCollector>(cb));
    }
    EXPECT_EQ(6u, a.stack->GetClientTransactionCount());
    // Three of the six were sent from this address, so three must remain.
    a.stack->RemoveSocket(secondAddress);
    EXPECT_EQ(3u, a.stack->GetClientTransactionCount());
    second->Close();
}

TEST_F(StackTest, ShutDownLeavesNoThreadsOrDescriptorsBehind) {
    // One full life of two stacks: 20 requests are answered, then both endpoints are torn down as
    // the lambda returns. The result is computed before their destructors run, so the counts taken
    // afterwards see the state after shutdown.
    auto exchange = [] {
        Endpoint client, server;
        auto answerer = NewOwned<Answerer>();
        server.stack->AddRequestListener(CQvtSmartPtr<RequestListener>(answerer));
        auto collector = NewOwned<Collector>();
        for (int i = 0; i < 20; ++i)
            client.stack->SendRequest(MessageFactory::CreateBindingRequest(), server.address, client.address,
                                      CQvtSmartPtr<ResponseCollector>(collector));
        return WaitUntil([&] { return collector->Responses() == 20; });
    };
    // A first round lets the process start what it keeps for good (a sanitizer's background thread,
    // lazily made singletons), so the counts below see only what a stack leaves behind.
    // A stack's receive threads end, and close their sockets, after the stack is gone: the baseline
    // is taken once the first round's threads and descriptors have stopped going away.
    ASSERT_TRUE(exchange());
    int fds = CountEntries("/proc/self/fd");
    int threads = CountEntries("/proc/self/task");
    auto lastChange = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const int nowFds = CountEntries("/proc/self/fd");
            const int nowThreads = CountEntries("/proc/self/task");
            // Every change takes a new baseline and restarts the clock; the wait succeeds once
            // both counts have held still for more than 500 ms, within a limit of 10 seconds.
            if (nowFds != fds || nowThreads != threads) {
                fds = nowFds;
                threads = nowThreads;
                lastChange = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(500);
        },
        10000));
    ASSERT_TRUE(exchange());
    // At most the baseline, not exactly it: threads end some time after their stack, and one more
    // from the first round may still go.
    EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/task") <= threads; }, 10000))
        << CountEntries("/proc/self/task") << " threads, were " << threads;
    EXPECT_TRUE(WaitUntil([&] { return CountEntries("/proc/self/fd") <= fds; }, 10000))
        << CountEntries("/proc/self/fd") << " descriptors, were " << fds;
    // The wait above also accepts fewer descriptors than before. Equality catches that side too,
    // such as a descriptor closed that the stacks did not own.
    EXPECT_EQ(fds, CountEntries("/proc/self/fd"));
}

// The owner of a socket removes it, closes it and may then unload the code and the log the stack's
// threads run with: once AwaitRemovedSockets returns, the socket's reader has said its last word.
TEST_F(StackTest, AwaitRemovedSocketsOutlastsTheirReaders) {
    // The process id keeps test processes running side by side from sharing a log.
    const std::string log = "/tmp/kv-stack-readers-" + std::to_string(::getpid()) + ".log";
    IceLog::Instance().SetFileName(log);
    IceLog::Instance().SetLevel(IceLogLevel::Info);
    // Reads the whole file afresh on each call and counts a line once however often it holds the
    // text. A file that cannot be opened counts as 0.
    auto count = [&](const std::string& line) {
        std::ifstream in(log);
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(line) != std::string::npos;
        return n;
    };
    // The log is not emptied between rounds, so round n must find at least n begins.
    for (int round = 1; round <= 5; ++round) {
        auto stack = NewOwned<StunStack>();
        const uint16_t port = FreePort("127.0.0.1");
        auto socket = NewOwned<DatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
        stack->AddSocket(socket);
        stack->RemoveSocket(Addr("127.0.0.1", port));
        socket->Close();
        // The counts may be read straight after this call without polling, because returning only
        // once the reader has ended is the very promise under test.
        stack->AwaitRemovedSockets();
        // An earlier test's reader may still end into this log: more ends than begins are fine.
        const int begun = count("Begin: Connector"), ended = count("End: Connector");
        EXPECT_GE(begun, round);
        EXPECT_GE(ended, begun) << "round " << round;
        stack->ShutDown();
    }
    // IceLog is one shared instance, so it is silenced before its file is deleted and does not
    // keep logging for later tests.
    IceLog::Instance().SetLevel(IceLogLevel::None);
    std::remove(log.c_str());
}

TEST(MessageQueueTest, BoundedAndWakesAWaitingReaderAtOnce) {
    MessageQueue q(2);
    auto raw = [] {
        // Twenty zero bytes are enough, since the queue is only asked to hold messages, not to
        // decode them.
        std::vector<unsigned char> b(20, 0);
        return NewOwned<RawMessage>(b, 20, Addr("127.0.0.1", 1), Addr("127.0.0.1", 2));
    };
    EXPECT_TRUE(q.Add(raw()));
    EXPECT_TRUE(q.Add(raw()));
    // The bound of 2 is reached: a further message is refused and counted, and the two already
    // queued stay.
    EXPECT_FALSE(q.Add(raw()));
    EXPECT_EQ(1u, q.GetDroppedCount());
    EXPECT_NE(nullptr, q.Remove().get());
    EXPECT_NE(nullptr, q.Remove().get());
    EXPECT_EQ(nullptr, q.Remove().get());  // empty: gives up after its bounded wait
    std::thread adder([&] { q.Add(raw()); });
    // Works whichever thread is first: the message is either there already or must wake this
    // reader within its wait.
    EXPECT_NE(nullptr, q.Remove().get());
    // Join before the queue and the lambda leave scope, as the thread uses both by reference;
    // destroying a joinable std::thread would also end the process.
    adder.join();
}

namespace {

// A 20-byte Binding indication whose id begins with `n`, queued as if from port 7000 + n.
CQvtSmartPtr<RawMessage> QueuedIndication(unsigned char n, const CQvtSmartPtr<TransportAddress>& local) {
    // Type 0x0011, length 0 and the magic cookie fill the first eight bytes, so n at offset 8 is
    // the first byte of the transaction id. The handler test further down identifies messages by
    // it.
    std::vector<unsigned char> b{0x00, 0x11, 0, 0, 0x21, 0x12, 0xA4, 0x42, n,  1,
                                 2,    3,    4, 5, 6,    7,    8,    9,    10, 11};
    return MakeQvtSmartPtr<RawMessage>(b, 20, Addr("127.0.0.1", static_cast<uint16_t>(7000 + n)), local);
}

}  // namespace

TEST(MessageQueueTest, ABurstIsQueuedInOrderUpToTheBoundAndTakenWhole) {
    MessageQueue q(5);
    auto local = Addr("127.0.0.1", 2);
    std::vector<CQvtSmartPtr<RawMessage>> burst;
    for (unsigned char n = 0; n < 3; ++n) burst.push_back(QueuedIndication(n, local));
    // The batch form returns how many messages were refused, and it empties the vector, which is
    // why burst can be refilled below.
    EXPECT_EQ(0u, q.Add(burst));
    EXPECT_TRUE(burst.empty());
    // Three are queued and four more offered to a queue of five: 3 and 4 fit, 5 and 6 are dropped.
    for (unsigned char n = 3; n < 7; ++n) burst.push_back(QueuedIndication(n, local));
    EXPECT_EQ(2u, q.Add(burst));  // the last two find no room
    EXPECT_EQ(2u, q.GetDroppedCount());
    std::vector<CQvtSmartPtr<RawMessage>> taken{QueuedIndication(99, local)};  // replaced, not kept
    q.RemoveAll(taken);
    ASSERT_EQ(5u, taken.size());
    // The ports tell the messages apart and show that both batches came out first in, first out.
    for (unsigned char n = 0; n < 5; ++n) EXPECT_EQ(7000 + n, taken[n]->GetRemoteAddress()->GetPort());
    EXPECT_TRUE(q.IsEmpty());
    q.RemoveAll(taken);  // empty: gives up after its bounded wait
    EXPECT_TRUE(taken.empty());
    std::thread adder([&] {
        std::vector<CQvtSmartPtr<RawMessage>> one{QueuedIndication(1, local)};
        q.Add(one);
    });
    // Waits until the adder's message is there, a bounded number of rounds.
    for (int round = 0; round < 40 && taken.empty(); ++round) q.RemoveAll(taken);
    adder.join();
    EXPECT_EQ(1u, taken.size());
}

// A processor takes the queue whole: when a handler fails on one message, the others it took
// are still handled, and a fresh processor takes over.
TEST_F(StackTest, AFailingHandlerLosesNoneOfTheMessagesTakenWithIt) {
    // Notes each message before it may throw, so the failing ones appear in seen as well. Messages
    // 0 and 4 fail, which covers a failure at the head of a batch and another among those left
    // over from it.
    class Failing : public Object, public MessageEventHandler {
      public:
        void HandleMessageEvent(const CQvtSmartPtr<StunMessageEvent>& e) override {
            const unsigned char n = e->GetMessage()->GetTransactionID()[0];
            {
                std::lock_guard<std::mutex> g(lock);
                seen.push_back(n);
            }
            if (n == 0 || n == 4) throw std::runtime_error("handler failed");
        }
        bool Equals(const CQvtSmartPtr<MessageEventHandler>& o) override {
            return o.get() == static_cast<MessageEventHandler*>(this);
        }
        size_t Seen() {
            std::lock_guard<std::mutex> g(lock);
            return seen.size();
        }
        std::mutex lock;
        std::vector<unsigned char> seen;
    };
    auto stack = NewOwned<StunStack>();
    auto local = Addr("127.0.0.1", 5);
    auto handler = NewOwned<Failing>();
    // Registered for the local address the queued messages carry, which is how they find this
    // handler.
    stack->AddIndicationListener(local, CQvtSmartPtr<MessageEventHandler>(handler));
    // With no processors running, the burst can gather in the queue, so that the first one started
    // faces all ten together and not a few at a time.
    stack->SetThreadPoolSize(0);
    auto queue = stack->GetNetAccessManager()->GetMessageQueue();
    std::vector<CQvtSmartPtr<RawMessage>> burst;
    for (unsigned char n = 0; n < 10; ++n) burst.push_back(QueuedIndication(n, local));
    ASSERT_EQ(0u, queue->Add(burst));
    stack->SetThreadPoolSize(1);  // its first take is all ten
    EXPECT_TRUE(WaitUntil([&] { return handler->Seen() == 10; })) << handler->Seen() << " of 10 handled";
    {
        std::lock_guard<std::mutex> g(handler->lock);
        // Order matters as well as number: messages left over from a failed batch must be handled
        // in their original sequence, without repeats.
        EXPECT_EQ((std::vector<unsigned char>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), handler->seen);
    }
    // Sent after both failures, so only a processor that is still working, or a replacement, can
    // handle it. The count of 1 below shows that replacements do not pile up beyond the pool size.
    queue->Add(QueuedIndication(10, local));
    EXPECT_TRUE(WaitUntil([&] { return handler->Seen() == 11; })) << "no processor took over";
    EXPECT_EQ(1u, stack->GetNetAccessManager()->GetProcessorCount());
    stack->ShutDown();
}
