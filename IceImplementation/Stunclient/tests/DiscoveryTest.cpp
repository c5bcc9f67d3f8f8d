/*
 * Runs the discovery end to end over loopback, against no server, against stund and against
 * coturn, and also sends a single request directly through the stack. Each server test picks a
 * free port, starts the server as a child process, waits until it answers a probe and only then
 * starts the discovery. The fixture shortens the retransmission timers, because several outcomes
 * are reached only by waiting for a time-out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "../../Stack/tests/TestSupport.h"
#include "AddressAttribute.h"
#include "ChildProcess.h"
#include "FingerprintAttribute.h"
#include "MessageFactory.h"
#include "NetworkConfigurationDiscoveryProcess.h"
#include "PeerPrograms.h"
#include "StunClientTransaction.h"
#include "StunMessageEvent.h"
#include "StunStack.h"

using kvsupport::ChildProcess;
using namespace stacktest;

namespace {

// True once something answers a Binding request on host:port. On a loaded machine coturn took
// more than 30 s to answer at all.
bool Answers(const char* host, uint16_t port) {
    auto request = MessageFactory::CreateBindingRequest();
    // A fixed ID of twelve equal bytes is enough, because the probe never matches answers to
    // requests.
    request->SetTransactionID(std::vector<unsigned char>(12, 7));
    auto bytes = request->Encode(nullptr);
    RawPeer probe;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kvsupport::kPeerStartMs);
    while (std::chrono::steady_clock::now() < end) {
        // Sent again in each round: a datagram sent before the server has bound its port is lost.
        probe.SendTo(bytes, host, port);
        // Any non-empty datagram counts as an answer, and the 100 ms wait also paces the loop.
        if (!probe.Receive(100).empty()) return true;
    }
    return false;
}

// Owns one discovery together with its stack. The local side gets a free loopback port, and the
// stack must exist before the process, whose constructor refuses a null one.
struct Discovery {
    Discovery(const char* serverHost, uint16_t serverPort)
        : local(Addr("127.0.0.1", FreePort())), server(Addr(serverHost, serverPort)) {
        stack = NewOwned<StunStack>();
        process = NewOwned<NetworkConfigurationDiscoveryProcess>(stack, local, server);
    }
    // Here rather than in Run, so that the stack is also shut down in tests that drive the process
    // themselves or leave early on a failed assertion.
    ~Discovery() { stack->ShutDown(); }
    CQvtSmartPtr<StunDiscoveryReport> Run() {
        process->Start();
        auto report = process->DetermineAddress();
        process->ShutDown();
        return report;
    }
    CQvtSmartPtr<TransportAddress> local, server;
    CQvtSmartPtr<StunStack> stack;
    CQvtSmartPtr<NetworkConfigurationDiscoveryProcess> process;
};

class DiscoveryTest : public ::testing::Test {
  protected:
    // Properties are process-wide, so they are reset before and after each test to keep one test's
    // timers out of the next.
    void SetUp() override {
        ResetStackProperties();
        // Silent tests then last 1.1 s instead of 6.3 s.
        System::SetProperty("Pellorin.MAX_CTRAN_RETRANS_TIMER", "400");
        System::SetProperty("Pellorin.MAX_RETRANSMISSIONS", "3");
    }
    void TearDown() override { ResetStackProperties(); }
};

}  // namespace

TEST_F(DiscoveryTest, RequiresStart) {
    Discovery d("127.0.0.1", FreePort());
    EXPECT_THROW(d.process->DetermineAddress(), std::runtime_error);
    d.process->Start();
    d.process->ShutDown();
    // ShutDown clears the started state, so the second call must fail just like the one made
    // before Start.
    try {
        d.process->DetermineAddress();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("The Discoverer must be started before launching the discovery process!", e.what());
    }
}

TEST_F(DiscoveryTest, NoServerMeansUdpBlockingFirewall) {
    // Nothing listens on the server port, so the first test ends in a time-out.
    Discovery d("127.0.0.1", FreePort());
    auto report = d.Run();
    ASSERT_NE(nullptr, report.get());
    EXPECT_EQ(StunDiscoveryReport::UDP_BLOCKING_FIREWALL, report->GetNatType());
    // The address is taken from the first answer, and here there was none.
    EXPECT_EQ(nullptr, report->GetPublicAddress().get());
}

TEST_F(DiscoveryTest, StundOnTwoLoopbackAddressesMeansOpenInternet) {
    uint16_t port = FreePort();
    ChildProcess stund({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(port), "-o",
                        std::to_string(port + 1)},
                       ChildProcess::Quiet());
    // Without this wait, a server that is slow to start would look like a blocking firewall.
    ASSERT_TRUE(Answers("127.0.0.1", port)) << "stund did not come up";
    Discovery d("127.0.0.1", port);
    auto report = d.Run();
    ASSERT_NE(nullptr, report.get());
    EXPECT_EQ(StunDiscoveryReport::OPEN_INTERNET, report->GetNatType());
    ASSERT_NE(nullptr, report->GetPublicAddress().get());
    // Loopback has no translation, so the mapped address is the socket's own.
    EXPECT_TRUE(report->GetPublicAddress()->Equals(*d.local));
}

// The first test succeeds and shows the local address unchanged, but the change request brings no
// answer that counts. The result must then be the firewall type, not open internet.
TEST_F(DiscoveryTest, ServerThatCannotChangeItsAddressIsNotOpenInternet) {
    uint16_t port = FreePort();
    ChildProcess coturn(kvsupport::CoturnStunServer(port, {"-f"}), ChildProcess::Quiet());
    ASSERT_TRUE(Answers("127.0.0.1", port)) << "turnserver did not come up";
    Discovery d("127.0.0.1", port);
    auto report = d.Run();
    ASSERT_NE(nullptr, report.get());
    EXPECT_NE(StunDiscoveryReport::OPEN_INTERNET, report->GetNatType());
    EXPECT_EQ(StunDiscoveryReport::SYMMETRIC_UDP_FIREWALL, report->GetNatType());
}

namespace {
// Keeps the outcome of one transaction for a test that polls it. The response is a smart pointer
// and needs the lock for both writing and reading; the time-out is a plain flag, so an atomic is
// enough.
class Collect : public Object, public ResponseCollector {
  public:
    void ProcessResponse(const CQvtSmartPtr<StunResponseEvent>& e) override {
        std::lock_guard<std::mutex> g(lock);
        response = e;
    }
    void ProcessTimeout(const CQvtSmartPtr<StunTimeoutEvent>&) override { timedOut = true; }
    CQvtSmartPtr<StunResponseEvent> Get() {
        std::lock_guard<std::mutex> g(lock);
        return response;
    }
    std::mutex lock;
    CQvtSmartPtr<StunResponseEvent> response;
    std::atomic<bool> timedOut{false};
};
}  // namespace

// The readiness probe reaches the socket that serves the tests' requests: coturn listens with one
// socket, so the answer to a probe from one address shows it serving every address. With a socket
// per thread, the kernel hands each client address to one of them, and on a loaded machine the
// thread behind a test's socket could still be idle after the probe had its answer.
TEST_F(DiscoveryTest, CoturnServesEveryClientAddressFromOneSocket) {
    uint16_t port = FreePort();
    ChildProcess coturn(kvsupport::CoturnStunServer(port, {"-f"}), ChildProcess::Quiet());
    ASSERT_TRUE(Answers("127.0.0.1", port)) << "turnserver did not come up";
    // Linux lists the UDP sockets of the network namespace here, one row per socket.
    std::ifstream table("/proc/net/udp");
    std::stringstream text;
    text << table.rdbuf();
    // Each matching row adds one, since the comparison converts to 1 or 0. Two sockets sharing the
    // port would give 2.
    int sockets = 0;
    for (const kvsupport::UdpTableEntry& entry : kvsupport::ParseUdpTable(text.str()))
        sockets += entry.port == port;
    EXPECT_EQ(sockets, 1);
}

TEST_F(DiscoveryTest, CoturnMapsOurSocketAddressAndSignsWithAFingerprintWeVerify) {
    System::SetProperty("Pellorin.ALWAYS_SIGN", "true");
    uint16_t port = FreePort();
    ChildProcess coturn(kvsupport::CoturnStunServer(port, {"-f"}), ChildProcess::Quiet());
    ASSERT_TRUE(Answers("127.0.0.1", port)) << "turnserver did not come up";
    auto stack = NewOwned<StunStack>();
    auto local = Addr("127.0.0.1", FreePort());
    // Bound to the exact address used as the request's source, so the mapped address can be
    // compared with it below.
    auto socket = NewOwned<DatagramSocket>(IceSocketAddress(local->GetAddress(), local->GetPort()));
    stack->AddSocket(socket);
    auto collector = NewOwned<Collect>();
    stack->SendRequest(MessageFactory::CreateBindingRequest(), Addr("127.0.0.1", port), local,
                       CQvtSmartPtr<ResponseCollector>(collector));
    // Either outcome ends the wait; the check on the event afterwards tells a response from a
    // time-out.
    EXPECT_TRUE(WaitUntil([&] { return collector->Get().get() != nullptr || collector->timedOut; }));
    auto event = collector->Get();
    ASSERT_NE(nullptr, event.get());
    auto message = event->GetMessage();
    auto* x =
        dynamic_cast<XorMappedAddressAttribute*>(message->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get());
    ASSERT_NE(nullptr, x);
    // The address is stored XORed, so it has to be decoded with the ID of this same message before
    // comparing.
    EXPECT_TRUE(x->GetAddress(message->GetTransactionID())->Equals(*local));
    // Decoding already checked it; a response that failed the check would never have arrived.
    EXPECT_NE(nullptr, message->GetAttribute(Attribute::FINGERPRINT).get());
    // The socket leaves the stack before it is closed, the same order that the discovery's
    // ShutDown keeps.
    stack->RemoveSocket(local);
    stack->ShutDown();
    socket->Close();
}
