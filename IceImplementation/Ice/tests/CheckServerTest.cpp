// The check server as a peer sees it: raw datagrams to a real agent's host candidate.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "AttributeFactory.h"
#include "CandidateHarvester.h"
#include "CredentialsLookup.h"
#include "IceTestSupport.h"
#include "Message.h"
#include "MessageFactory.h"
#include "System.h"
#include "TransactionID.h"

using namespace icetest;
using Bytes = std::vector<unsigned char>;

namespace {

const std::string kSampleUfrag = "evtj";
const std::string kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

Bytes LoadHex(const std::string& name) {
    std::ifstream file(std::string(KV_ICE_TEST_DATA) + "/" + name);
    std::stringstream all;
    all << file.rdbuf();
    Bytes out;
    std::string text = all.str();
    for (size_t i = 0; i + 1 < text.size();) {
        if (!isxdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Signs a peer's check with one password, whichever side's key the encoder asks for.
struct Keys : CredentialsLookup {
    std::string password;
    Bytes GetLocalKey(const std::string&) override { return Bytes(password.begin(), password.end()); }
    Bytes GetRemoteKey(const std::string&, const std::string&) override {
        return Bytes(password.begin(), password.end());
    }
};

// An agent whose local credentials are those of the RFC 5769 sample, on one loopback address.
class CheckServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        System::SetProperty(Agent::LOCAL_UFRAG_PROPERTY, kSampleUfrag);
        System::SetProperty(Agent::LOCAL_PASSWORD_PROPERTY, kSamplePassword);
        System::SetProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, "127.0.0.7");
        agent = NewOwned<Agent>();
        System::ClearProperty(Agent::LOCAL_UFRAG_PROPERTY);
        System::ClearProperty(Agent::LOCAL_PASSWORD_PROPERTY);
        System::ClearProperty(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY);
        stream = agent->CreateMediaStream("audio");
        component = agent->CreateComponent(stream, Transport(Transport::UDP), 46600, 46600, 46700);
        local = component->GetLocalCandidates().front()->GetTransportAddress();

        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.8");
        bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    void TearDown() override {
        close(peer);
        agent->Free();
    }

    // Sends the datagram to the host candidate and answers the first datagram back, or nothing.
    Bytes Exchange(const Bytes& datagram) {
        SendToAgent(datagram);
        pollfd wait{peer, POLLIN, 0};
        if (poll(&wait, 1, 3000) <= 0) return Bytes();
        Bytes answer(1500);
        const ssize_t length = recv(peer, answer.data(), answer.size(), 0);
        answer.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return answer;
    }

    // The next datagram that reaches the peer socket, with its sender; empty after `ms` without one.
    Bytes Receive(sockaddr_in& from, int ms = 3000) {
        pollfd wait{peer, POLLIN, 0};
        Bytes datagram(1500);
        socklen_t size = sizeof from;
        if (poll(&wait, 1, ms) <= 0) return Bytes();
        const ssize_t got =
            recvfrom(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        datagram.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return datagram;
    }

    void SendToAgent(const Bytes& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = local->GetAddress();
        to.sin_port = htons(local->GetPort());
        sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The peer's own check of the pair, signed with the agent's password; returns its transaction id.
    Bytes SendPeerCheck(const std::string& peerUfrag, bool peerControlling = true) {
        CQvtSmartPtr<Request> request = MessageFactory::CreateBindingRequest();
        request->SetTransactionID(TransactionID::CreateNewTransactionID()->GetBytes());
        request->AddAttribute(AttributeFactory::CreatePriorityAttribute(1862270975));
        request->AddAttribute(peerControlling ? AttributeFactory::CreateIceControllingAttribute(12345)
                                              : AttributeFactory::CreateIceControlledAttribute(12345));
        SignAndSend(*request, kSampleUfrag + ":" + peerUfrag, kSamplePassword);
        return request->GetTransactionID();
    }

    // Adds USERNAME and MESSAGE-INTEGRITY keyed with `password` and sends the message to the agent.
    void SignAndSend(Message& message, const std::string& userName, const std::string& password) {
        message.AddAttribute(AttributeFactory::CreateUsernameAttribute(userName));
        message.AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(userName));
        Keys keys;
        keys.password = password;
        SendToAgent(message.Encode(&keys));
    }

    // Reads what reaches the peer socket until a message satisfies `wanted` and returns it; empty after 5 s
    // without one.
    template <class Wanted>
    CQvtSmartPtr<Message> ReceiveWhere(Wanted wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            sockaddr_in from{};
            const Bytes next = Receive(from, 500);
            if (next.size() < 20) continue;
            CQvtSmartPtr<Message> message = Message::Decode(next, 0, static_cast<uint16_t>(next.size()));
            if (message.get() != nullptr && wanted(*message)) return message;
        }
        return CQvtSmartPtr<Message>();
    }

    template <class Wanted>
    bool ReceiveUntil(Wanted wanted) {
        return ReceiveWhere(wanted).get() != nullptr;
    }

    // Makes the peer socket the agent's one remote candidate, as a peer with the given credentials.
    uint16_t AddPeerAsRemote(const std::string& ufrag, const std::string& password) {
        stream->SetRemoteUfrag(ufrag);
        stream->SetRemotePassword(password);
        sockaddr_in self{};
        socklen_t length = sizeof self;
        getsockname(peer, reinterpret_cast<sockaddr*>(&self), &length);
        component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.8",
                                                 ntohs(self.sin_port), "1", 2130706431));
        return ntohs(self.sin_port);
    }

    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
    CQvtSmartPtr<IceComponent> component;
    CQvtSmartPtr<TransportAddress> local;
    int peer = -1;
};

TEST_F(CheckServerTest, SignedSampleRequestIsAnsweredWithASignedSuccess) {
    const Bytes request = LoadHex("rfc5769-request.hex");
    ASSERT_EQ(request.size(), 108u);
    const Bytes answer = Exchange(request);
    ASSERT_GE(answer.size(), 20u) << "no answer to the sample request";
    CQvtSmartPtr<Message> response = Message::Decode(answer, 0, static_cast<uint16_t>(answer.size()));
    EXPECT_EQ(response->GetMessageType(), Message::BINDING_SUCCESS_RESPONSE);
    EXPECT_EQ(response->GetTransactionID(), Bytes(request.begin() + 8, request.begin() + 20));
    auto* integrity =
        dynamic_cast<MessageIntegrityAttribute*>(response->GetAttribute(Attribute::MESSAGE_INTEGRITY).get());
    ASSERT_NE(integrity, nullptr);
    EXPECT_TRUE(MessageIntegrityAttribute::Verify(answer, 0, *integrity,
                                                  Bytes(kSamplePassword.begin(), kSamplePassword.end())));
}

TEST_F(CheckServerTest, UnsignedOrMissignedChecksAreRefused) {
    struct Case {
        const char* name;
        bool sign;
        std::string password;
    };
    for (const Case& c : {Case{"unsigned", false, ""}, Case{"wrong key", true, "not-the-password-at-all"}}) {
        CQvtSmartPtr<Request> request = MessageFactory::CreateBindingRequest();
        request->SetTransactionID(TransactionID::CreateNewTransactionID()->GetBytes());
        request->AddAttribute(AttributeFactory::CreatePriorityAttribute(1862270975));
        request->AddAttribute(AttributeFactory::CreateUsernameAttribute(kSampleUfrag + ":h6vY"));
        if (c.sign)
            request->AddAttribute(AttributeFactory::CreateMessageIntegrityAttribute(kSampleUfrag + ":h6vY"));
        Keys keys;
        keys.password = c.password;
        const Bytes answer = Exchange(request->Encode(&keys));
        ASSERT_GE(answer.size(), 20u) << c.name;
        CQvtSmartPtr<Message> response = Message::Decode(answer, 0, static_cast<uint16_t>(answer.size()));
        EXPECT_EQ(response->GetMessageType(), Message::BINDING_ERROR_RESPONSE) << c.name;
    }
    // Neither reached the agent as a check.
    CQvtSmartPtr<CheckList> list = stream->GetCheckList();
    EXPECT_TRUE(list->empty());
}

}  // namespace

namespace {

// Our agent checks a raw socket; a forged (unsigned) success to its check must not validate the pair, and
// the check goes on under the same transaction id.
TEST_F(CheckServerTest, UnsignedResponseToOurCheckIsIgnored) {
    const uint16_t peerPort = AddPeerAsRemote("peer", "peerpasswordpeerpassword");
    agent->SetControlling(true);
    agent->StartConnectivityEstablishment();

    sockaddr_in from{};
    const Bytes check = Receive(from);
    ASSERT_GE(check.size(), 20u) << "no check arrived";
    CQvtSmartPtr<Message> request = Message::Decode(check, 0, static_cast<uint16_t>(check.size()));
    CQvtSmartPtr<Response> forged =
        MessageFactory::CreateBindingResponse(request->ThisPtr<Request>(false), Addr("127.0.0.8", peerPort),
                                              Addr("127.0.0.8", peerPort), Addr("127.0.0.8", peerPort));
    forged->SetTransactionID(request->GetTransactionID());
    const Bytes bytes = forged->Encode(nullptr);
    sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);

    // The same check comes again, and the pair is still being checked, not succeeded.
    bool again = false;
    for (int i = 0; i < 10 && !again; ++i) {
        const Bytes next = Receive(from);
        if (next.size() < 20) break;
        again = Bytes(next.begin() + 8, next.begin() + 20) == request->GetTransactionID();
    }
    EXPECT_TRUE(again);
    CQvtSmartPtr<CheckList> list = stream->GetCheckList();
    Object::Synchronized hold(*list);
    for (const auto& pair : *list) EXPECT_FALSE(pair->GetState().Equals(CandidatePairState::SUCCEEDED));
}

}  // namespace

namespace {

// At its first idle tick, on the pacer's own thread and so before it reckons its next interval, makes
// that interval far longer than a test may last.
class SlowDownWhenIdle : public Object, public PropertyChangeListener {
  public:
    explicit SlowDownWhenIdle(Agent* agent) : m_agent(agent) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetPropertyName() != CheckList::PROPERTY_CHECK_LIST_CHECKS || idled.exchange(true)) return;
        m_agent->SetTa(600000);
    }
    std::atomic<bool> idled{false};

  private:
    Agent* m_agent;  // borrowed: the fixture's agent outlives the checks
};

// A pacer that found nothing to send at its last tick has kept the pace already: a check that the peer's
// request triggers then leaves at once instead of waiting for the next tick, which is ten minutes off.
TEST_F(CheckServerTest, CheckTriggeredAfterAnIdleTickIsNotHeldForTheNextTick) {
    const std::string peerUfrag = "peer";
    AddPeerAsRemote(peerUfrag, "peerpasswordpeerpassword");
    CQvtSmartPtr<SlowDownWhenIdle> idle = NewOwned<SlowDownWhenIdle>(agent.get());
    stream->GetCheckList()->AddChecksListener(idle);
    agent->SetControlling(false);
    agent->SetTa(10);
    agent->StartConnectivityEstablishment();

    sockaddr_in from{};
    const Bytes first = Receive(from);
    ASSERT_GE(first.size(), 20u) << "no ordinary check arrived";
    const Bytes firstId(first.begin() + 8, first.begin() + 20);
    // The one pair is In-Progress and unanswered: the tick after the first check finds nothing to send.
    const auto idleBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!idle->idled && std::chrono::steady_clock::now() < idleBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(idle->idled) << "the pacer never idled";

    SendPeerCheck(peerUfrag);

    // Our answer, retransmissions of the first check, then the triggered check under a new id.
    const bool triggered = ReceiveUntil([&](const Message& message) {
        return message.GetMessageType() == Message::BINDING_REQUEST && message.GetTransactionID() != firstId;
    });
    EXPECT_TRUE(triggered) << "the triggered check waited for the next tick";
}

}  // namespace

namespace {

// Holds the pacer on its own thread at its idle ticks until the test lets them pass, and counts the idle
// ticks: the pacer's next tick runs only after the test has arranged what it is to find. Release lets every
// tick pass; PassUpTo lets the pacer go on until it reaches the idle tick after the given one.
class HoldAtIdleTicks : public Object, public PropertyChangeListener {
  public:
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetPropertyName() != CheckList::PROPERTY_CHECK_LIST_CHECKS) return;
        std::unique_lock<std::mutex> hold(m_lock);
        const int tick = ++m_idleTicks;
        m_changed.notify_all();
        m_changed.wait(hold, [this, tick] { return tick <= m_passing; });
    }
    bool WaitForIdleTicks(int count) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(5), [&] { return m_idleTicks >= count; });
    }
    void PassUpTo(int tick) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_passing = std::max(m_passing, tick);
        }
        m_changed.notify_all();
    }
    void Release() { PassUpTo(std::numeric_limits<int>::max()); }

  private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_idleTicks = 0;
    int m_passing = 0;
};

CandidatePairState StateOfOnlyPair(CheckList& list) {
    Object::Synchronized hold(list);
    return list.size() == 1 ? list.front()->GetState() : CandidatePairState(CandidatePairState::FROZEN);
}

// Both agents check the same pair at once: the peer's check reaches the agent while the agent's own check of
// the pair is in flight, so that one is cancelled and the pair queued for a triggered check; then the answer
// to the cancelled check comes, and only then the pair's turn in the queue. Returns the requests the agent
// sent at that turn (and up to its next idle tick), other than its first check.
class CancelledCheckAnsweredTest : public CheckServerTest {
  protected:
    const std::string peerUfrag = "peer";
    const std::string peerPassword = "peerpasswordpeerpassword";
    CQvtSmartPtr<HoldAtIdleTicks> gate = NewOwned<HoldAtIdleTicks>();
    CQvtSmartPtr<CheckList> list;
    uint16_t peerPort = 0;

    // The peer's signed success response to one of the agent's checks.
    void Answer(Message& check) {
        CQvtSmartPtr<Response> answer = MessageFactory::CreateBindingResponse(
            check.ThisPtr<Request>(false), local, Addr("127.0.0.8", peerPort), local);
        answer->SetTransactionID(check.GetTransactionID());
        SignAndSend(*answer, peerUfrag + ":" + kSampleUfrag, peerPassword);
    }

    // Polls `done` until it holds; false when it still does not after 5 s.
    template <class Done>
    static bool WaitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    }

    // The peer's own check of the pair, sent while the agent's check of it is in flight; true once the agent
    // has answered it and then, acting on it, queued the pair again.
    bool PeerChecksToo(bool peerControlling) {
        const Bytes theirId = SendPeerCheck(peerUfrag, peerControlling);
        return ReceiveUntil([&](const Message& message) {
                   return message.GetTransactionID() == theirId &&
                          message.GetMessageType() == Message::BINDING_SUCCESS_RESPONSE;
               }) &&
               WaitFor([&] { return StateOfOnlyPair(*list).Equals(CandidatePairState::WAITING); });
    }

    // The next check the agent sends, other than a retransmission of one already seen; empty after 5 s.
    CQvtSmartPtr<Message> NextCheck(const std::vector<Bytes>& seen) {
        return ReceiveWhere([&](const Message& message) {
            return message.GetMessageType() == Message::BINDING_REQUEST &&
                   std::find(seen.begin(), seen.end(), message.GetTransactionID()) == seen.end();
        });
    }

    // The peer as the agent's one remote candidate, and the checks started with the pacer held at its idle
    // ticks; the end of the test lets it go before the agent is freed.
    void StartHeld(bool controlling) {
        peerPort = AddPeerAsRemote(peerUfrag, peerPassword);
        list = stream->GetCheckList();
        list->AddChecksListener(gate);
        agent->SetControlling(controlling);
        agent->SetTa(10);
        agent->StartConnectivityEstablishment();
    }

    void TearDown() override {
        gate->Release();
        CheckServerTest::TearDown();
    }

    std::vector<CQvtSmartPtr<Message>> ChecksAfterTheAnswer(bool controlling) {
        StartHeld(controlling);
        sockaddr_in from{};
        const Bytes first = Receive(from);
        EXPECT_GE(first.size(), 20u) << "no ordinary check arrived";
        if (first.size() < 20) return {};
        CQvtSmartPtr<Message> ours = Message::Decode(first, 0, static_cast<uint16_t>(first.size()));
        // The one pair is In-Progress: the next tick idles and the pacer waits there.
        EXPECT_TRUE(gate->WaitForIdleTicks(1)) << "the pacer never idled";

        EXPECT_TRUE(PeerChecksToo(!controlling)) << "the peer's check got no success response";
        EXPECT_TRUE(StateOfOnlyPair(*list).Equals(CandidatePairState::WAITING));

        // The signed answer to the agent's first, now cancelled, check.
        Answer(*ours);
        // Taken in full: on the controlling side the nominator has nominated the pair as well.
        auto taken = [&] {
            Object::Synchronized hold(*list);
            return list->size() == 1 && list->front()->GetState().Equals(CandidatePairState::SUCCEEDED) &&
                   (!controlling || list->front()->IsNominated());
        };
        EXPECT_TRUE(WaitFor(taken)) << "the answer to the cancelled check was not taken";

        // The pacer takes its turn at the queue and goes on until it idles again; a check it sends on the
        // way is on the wire by then.
        gate->Release();
        EXPECT_TRUE(gate->WaitForIdleTicks(2)) << "the pacer never idled again";
        return ChecksOnTheWire({ours->GetTransactionID()});
    }

    // The checks already on the wire, without waiting, one per transaction and none of the transactions in
    // `seen`. A check nobody answers is sent again from 100 ms on, and a loaded machine may come to read the
    // socket only after that: its retransmission is the same check, not another one.
    std::vector<CQvtSmartPtr<Message>> ChecksOnTheWire(std::vector<Bytes> seen) {
        std::vector<CQvtSmartPtr<Message>> checks;
        sockaddr_in from{};
        for (Bytes next = Receive(from, 0); next.size() >= 20; next = Receive(from, 0)) {
            CQvtSmartPtr<Message> message = Message::Decode(next, 0, static_cast<uint16_t>(next.size()));
            if (message.get() == nullptr || message->GetMessageType() != Message::BINDING_REQUEST ||
                std::find(seen.begin(), seen.end(), message->GetTransactionID()) != seen.end())
                continue;
            seen.push_back(message->GetTransactionID());
            checks.push_back(message);
        }
        return checks;
    }
};

// The answer counts: the pair has succeeded, and the queued check would only test it again (and, reaching
// the peer while the peer's own check of the pair is in flight, have the peer test it again too).
TEST_F(CancelledCheckAnsweredTest, ThePairSucceedsWithoutAnotherCheck) {
    EXPECT_TRUE(ChecksAfterTheAnswer(false).empty());
    EXPECT_TRUE(StateOfOnlyPair(*stream->GetCheckList()).Equals(CandidatePairState::SUCCEEDED));
}

// On the controlling side the answer validates the pair and the nominator nominates it at once: the queued
// check is then the one that tells the peer, and goes out with USE-CANDIDATE.
TEST_F(CancelledCheckAnsweredTest, ANominatedPairStillGetsItsCheck) {
    const std::vector<CQvtSmartPtr<Message>> checks = ChecksAfterTheAnswer(true);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_TRUE(checks.front()->ContainsAttribute(Attribute::USE_CANDIDATE));
}

// Lets the held pacer take its turn at the queue while the agent is nominating the pair, between the pair's
// nominated flag and the nomination's own triggered check: when the pacer reaches its next idle tick, the
// check it sent on the way carried USE-CANDIDATE. Records when the nomination has ended (the nominator is the
// earlier listener of the validation that starts it).
class NominationMeetsThePacer : public Object, public PropertyChangeListener {
  public:
    explicit NominationMeetsThePacer(HoldAtIdleTicks* gate) : m_gate(gate) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        const std::string name = event->GetPropertyName();
        if (name == IceMediaStream::PROPERTY_PAIR_NOMINATED) {
            m_gate->PassUpTo(1);
            pacerPassed = m_gate->WaitForIdleTicks(2);
        } else if (name == IceMediaStream::PROPERTY_PAIR_VALIDATED) {
            nominationEnded = true;
        }
    }
    std::atomic<bool> pacerPassed{false};
    std::atomic<bool> nominationEnded{false};

  private:
    HoldAtIdleTicks* m_gate;  // borrowed: the test's gate outlives the checks
};

// The pacer sends the nominating check of a pair queued by the peer's check while the nomination that made
// it nominated has still to queue its own: that check is the one the nomination asked for, and no second
// one follows under a new transaction (RFC 8445 8.1.1: the pair is checked once more, with USE-CANDIDATE).
TEST_F(CancelledCheckAnsweredTest, ANominationThatMeetsThePacerGetsOneCheck) {
    StartHeld(true);
    CQvtSmartPtr<NominationMeetsThePacer> meeting = NewOwned<NominationMeetsThePacer>(gate.get());
    stream->AddPairChangeListener(meeting);
    std::vector<Bytes> seen;
    CQvtSmartPtr<Message> first = NextCheck(seen);
    ASSERT_NE(first.get(), nullptr) << "no ordinary check arrived";
    seen.push_back(first->GetTransactionID());
    ASSERT_TRUE(gate->WaitForIdleTicks(1)) << "the pacer never idled";
    ASSERT_TRUE(PeerChecksToo(false)) << "the peer's check got no success response";

    Answer(*first);
    ASSERT_TRUE(WaitFor([&] { return meeting->nominationEnded.load(); })) << "the pair was not nominated";
    ASSERT_TRUE(meeting->pacerPassed) << "the pacer did not take its turn during the nomination";

    // Whatever the nomination queued is taken at the pacer's next turn, before it idles once more.
    gate->Release();
    ASSERT_TRUE(gate->WaitForIdleTicks(3)) << "the pacer never idled again";
    const std::vector<CQvtSmartPtr<Message>> checks = ChecksOnTheWire(seen);
    ASSERT_EQ(checks.size(), 1u) << "the nominated pair was checked more than once";
    EXPECT_TRUE(checks.front()->ContainsAttribute(Attribute::USE_CANDIDATE));
}

// The controlling agent's check that nominates the pair is in flight when the peer's own check of the pair
// arrives, which cancels it and queues the pair again; then the peer answers the nominating check, and only
// then comes the pair's turn in the queue. The answer has confirmed the nomination: checking the pair once
// more tells the peer nothing and takes a tick from another component's nomination.
TEST_F(CancelledCheckAnsweredTest, AConfirmedNominationIsNotCheckedAgain) {
    StartHeld(true);
    std::vector<Bytes> seen;
    CQvtSmartPtr<Message> first = NextCheck(seen);
    ASSERT_NE(first.get(), nullptr) << "no ordinary check arrived";
    seen.push_back(first->GetTransactionID());
    ASSERT_TRUE(gate->WaitForIdleTicks(1)) << "the pacer never idled";
    Answer(*first);
    // The nominated pair queued before the pacer goes on: an answer still on its way would leave the next
    // tick idle, and the pacer held there before its nominating check.
    ASSERT_TRUE(WaitFor([&] {
        Object::Synchronized hold(*list);
        return list->size() == 1 && list->front()->IsNominated() &&
               list->front()->GetState().Equals(CandidatePairState::WAITING);
    })) << "the answer to the first check did not nominate the pair";

    // The nominator nominates the validated pair; its check leaves at the next tick and the pacer then
    // idles again and waits, the nominating check unanswered.
    gate->PassUpTo(1);
    CQvtSmartPtr<Message> nominating = NextCheck(seen);
    ASSERT_NE(nominating.get(), nullptr) << "no nominating check arrived";
    ASSERT_TRUE(nominating->ContainsAttribute(Attribute::USE_CANDIDATE));
    seen.push_back(nominating->GetTransactionID());
    ASSERT_TRUE(gate->WaitForIdleTicks(2)) << "the pacer never idled after the nominating check";

    ASSERT_TRUE(PeerChecksToo(false)) << "the peer's check got no success response";
    EXPECT_TRUE(StateOfOnlyPair(*list).Equals(CandidatePairState::WAITING));

    Answer(*nominating);
    ASSERT_TRUE(WaitFor([&] { return agent->GetState() == IceProcessingState::COMPLETED; }))
        << "the nomination was not confirmed";

    // The pacer takes its turn at the queue and goes on until it idles again; a check it sends on the way
    // is on the wire by then.
    gate->Release();
    ASSERT_TRUE(gate->WaitForIdleTicks(3)) << "the pacer never idled again";
    EXPECT_TRUE(ChecksOnTheWire(seen).empty())
        << "the pair was checked again after its nomination was confirmed";
}

}  // namespace
