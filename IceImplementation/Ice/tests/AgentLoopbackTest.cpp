// Two real agents on loopback addresses, checking each other through real sockets and STUN stacks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CandidateHarvester.h"
#include "IceLog.h"
#include "IceTestSupport.h"
#include "MultiplexingDatagramSocket.h"
#include "ReachabilityCheck.h"
#include "StackProperties.h"
#include "System.h"

using namespace icetest;

namespace {

// Sets process properties for the scope of one test and restores them afterwards.
class Properties {
  public:
    void Set(const std::string& key, const std::string& value) {
        m_saved.emplace_back(key, System::GetProperty(key));
        System::SetProperty(key, value);
    }
    ~Properties() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second.empty())
                System::ClearProperty(it->first);
            else
                System::SetProperty(it->first, it->second);
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

struct Side {
    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<IceMediaStream> stream;
    CQvtSmartPtr<RecordingListener> listener;

    std::vector<int32_t> States() const {
        std::vector<int32_t> states;
        for (const auto& event : listener->Named("IceProcessingState")) states.push_back(event.newValue);
        return states;
    }
};

Side MakeSide(const std::string& address, int32_t port) {
    Properties scope;
    scope.Set(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, address);
    Side side;
    side.agent = NewOwned<Agent>();
    side.stream = side.agent->CreateMediaStream("audio");
    side.agent->CreateComponent(side.stream, Transport(Transport::UDP), port, port, port + 100);
    side.agent->CreateComponent(side.stream, Transport(Transport::UDP), port + 1, port + 1, port + 101);
    side.listener = RecordingListener::Create();
    side.agent->AddStateChangeListener(side.listener);
    return side;
}

// What the call legs do with the peer's description: credentials per stream, candidates per component.
void Introduce(Side& to, const Side& from) {
    to.stream->SetRemoteUfrag(from.agent->GetLocalUfrag());
    to.stream->SetRemotePassword(from.agent->GetLocalPassword());
    std::list<CQvtSmartPtr<IceComponent>> theirs;
    from.stream->GetComponents(theirs);
    for (const auto& component : theirs) {
        CQvtSmartPtr<IceComponent> mine = to.stream->GetComponent(component->GetComponentID());
        for (const auto& candidate : component->GetLocalCandidates())
            mine->AddRemoteCandidate(MakeRemote(mine, candidate->GetType(),
                                                candidate->GetTransportAddress()->GetHostAddress(),
                                                candidate->GetTransportAddress()->GetPort(),
                                                candidate->GetFoundation(), candidate->GetPriority()));
    }
}

// By the announcements, not the state: the state is stored before its announcement goes out.
bool Ended(const Side& side) {
    for (int32_t state : side.States())
        if (state == IceProcessingState::TERMINATED || state == IceProcessingState::FAILED) return true;
    return false;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Outcome {
    std::vector<int32_t> controlling;
    std::vector<int32_t> controlled;
    bool selectedMatch = false;
};

const std::vector<int32_t> kSuccess = {IceProcessingState::RUNNING, IceProcessingState::COMPLETED,
                                       IceProcessingState::TERMINATED};

// Both components have selected pairs, and each side's is the other's seen from across.
bool SelectedPairsMatch(const Side& controlling, const Side& controlled) {
    bool match = true;
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<CandidatePair> mine = controlling.stream->GetComponent(id)->GetSelectedPair();
        CQvtSmartPtr<CandidatePair> theirs = controlled.stream->GetComponent(id)->GetSelectedPair();
        if (mine.get() == nullptr || theirs.get() == nullptr) {
            match = false;
            continue;
        }
        match = match &&
                mine->GetLocalCandidate()->GetTransportAddress()->Equals(
                    *theirs->GetRemoteCandidate()->GetTransportAddress()) &&
                theirs->GetLocalCandidate()->GetTransportAddress()->Equals(
                    *mine->GetRemoteCandidate()->GetTransportAddress());
    }
    return match;
}

// Two sides that know each other's candidates, `a` controlling and `b` controlling too when
// `bothControlling`, under the delays of these runs until the end of the scope.
struct TwoSides {
    Properties scope;
    Side a;
    Side b;

    TwoSides(int32_t strategy, bool bothControlling, int32_t portA, int32_t portB) {
        scope.Set(StackProperties::TERMINATION_DELAY, kTerminationDelay);
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "8000");
        a = MakeSide("127.0.0.2", portA);
        b = MakeSide("127.0.0.3", portB);
        a.agent->SetNominationStrategy(NominationStrategy(strategy));
        b.agent->SetNominationStrategy(NominationStrategy(strategy));
        a.agent->SetControlling(true);
        b.agent->SetControlling(bothControlling);
        Introduce(a, b);
        Introduce(b, a);
    }
};

// One whole run between two agents; `bothControlling` makes the roles conflict at the start.
Outcome RunPair(int32_t strategy, bool bothControlling, bool startControlledFirst = false) {
    TwoSides sides(strategy, bothControlling, 46000, 46200);
    Side& a = sides.a;
    Side& b = sides.b;
    if (startControlledFirst) {
        b.agent->StartConnectivityEstablishment();
        a.agent->StartConnectivityEstablishment();
    } else {
        a.agent->StartConnectivityEstablishment();
        b.agent->StartConnectivityEstablishment();
    }
    EXPECT_TRUE(WaitFor([&] { return Ended(a) && Ended(b); }, std::chrono::seconds(20)));

    Outcome outcome;
    Side& controlling = a.agent->IsControlling() ? a : b;
    Side& controlled = a.agent->IsControlling() ? b : a;
    outcome.controlling = controlling.States();
    outcome.controlled = controlled.States();
    outcome.selectedMatch = SelectedPairsMatch(controlling, controlled);
    EXPECT_NE(a.agent->IsControlling(), b.agent->IsControlling());
    a.agent->RemoveStateChangeListener(a.listener);
    b.agent->RemoveStateChangeListener(b.listener);
    a.agent->Free();
    b.agent->Free();
    return outcome;
}

std::string StateText(const std::vector<int32_t>& states) {
    std::string text;
    for (int32_t state : states) text += (text.empty() ? "" : " ") + std::to_string(state);
    return "[" + text + "]";
}

class AgentLoopbackTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(AgentLoopbackTest, ControllingAndControlledCompleteWithMatchingSelectedPairs) {
    Outcome outcome = RunPair(GetParam(), false);
    EXPECT_EQ(outcome.controlling, kSuccess);
    EXPECT_EQ(outcome.controlled, kSuccess);
    EXPECT_TRUE(outcome.selectedMatch);
}

TEST_P(AgentLoopbackTest, RoleConflictResolvesToOneControllingSide) {
    for (bool controlledFirst : {false, true}) {
        Outcome outcome = RunPair(GetParam(), true, controlledFirst);
        EXPECT_EQ(outcome.controlling, kSuccess);
        EXPECT_EQ(outcome.controlled, kSuccess);
        EXPECT_TRUE(outcome.selectedMatch);
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, AgentLoopbackTest,
                         ::testing::Values(NominationStrategy::NOMINATE_FIRST_VALID,
                                           NominationStrategy::NOMINATE_HIGHEST_PRIO));

TEST(AgentLoopbackLoop, FiftyRunsAllComplete) {
    int completed = 0;
    for (int run = 0; run < 50; ++run) {
        Outcome outcome = RunPair(NominationStrategy::NOMINATE_HIGHEST_PRIO, false, run % 2 == 1);
        if (outcome.controlling == kSuccess && outcome.controlled == kSuccess && outcome.selectedMatch)
            ++completed;
        else
            ADD_FAILURE() << "run " << run << ": controlling " << StateText(outcome.controlling)
                          << ", controlled " << StateText(outcome.controlled)
                          << (outcome.selectedMatch ? "" : ", selected pairs differ");
    }
    EXPECT_EQ(completed, 50);
}

std::vector<std::string> LogLinesOfOneRun(const std::string& name) {
    const std::string file = ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".log";
    IceLog::Instance().SetFileName(file);
    IceLog::Instance().SetLevel(IceLogLevel::Verbose);
    Outcome outcome = RunPair(NominationStrategy::NOMINATE_FIRST_VALID, false);
    IceLog::Instance().SetLevel(IceLogLevel::None);
    EXPECT_EQ(outcome.controlling, kSuccess);
    EXPECT_EQ(outcome.controlled, kSuccess);
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(file.c_str());
    return lines;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

// Readers of the log follow a run by these lines; the outcome is written before listeners hear of it.
TEST(AgentLog, CompletionIsLoggedBeforeItIsAnnouncedAndChecksAreTraced) {
    const std::vector<std::string> lines = LogLinesOfOneRun("agent-log");
    size_t logged = 0;
    size_t announced = 0;
    for (const auto& line : lines) {
        if (line.find(" Agent] ICE state is COMPLETED") != std::string::npos) ++logged;
        if (line.find(" Agent] State changed from Running to Completed") != std::string::npos) {
            ++announced;
            EXPECT_LE(announced, logged) << line;
        }
    }
    EXPECT_EQ(announced, 2u);
    EXPECT_EQ(logged, 2u);
    EXPECT_GT(CountContaining(lines, "] Reset allPairsDone flag by "), 0u);
    for (const char* text : {"] Pair contain USE_CANDIDATE: true", "] Pair contain USE_CANDIDATE: false",
                             "] Pair nominated state: ", "] IsControling: true", "] IsControling: false",
                             "] Use candidate received: "})
        EXPECT_GT(CountContaining(lines, text), 0u) << text;
}

// A socket on 127.0.0.5 that receives and never answers, as the peer of both components of a side.
class SilentPeer {
  public:
    SilentPeer() {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.5");
        socklen_t length = sizeof address;
        if (m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentPeer() {
        if (m_socket >= 0) close(m_socket);
    }
    bool Bound() const { return m_port != 0; }

    void IsPeerOf(Side& side) const {
        side.stream->SetRemoteUfrag("peer");
        side.stream->SetRemotePassword("peerpasswordpeerpassword");
        for (int32_t id : {1, 2}) {
            CQvtSmartPtr<IceComponent> component = side.stream->GetComponent(id);
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.5",
                                                     m_port, "1", 2130706431 - id));
        }
    }

  private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

// Throws from every end-of-checks announcement, which the pacer makes on its own thread.
class ThrowingChecksListener : public Object, public PropertyChangeListener {
  public:
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent>) override {
        ++m_calls;
        throw std::runtime_error("listener failed");
    }
    int Calls() const { return m_calls.load(); }

  private:
    std::atomic<int> m_calls{0};
};

// A peer that receives but never answers: the agent fails once, at its timeout. Also when its pacer ended
// through an exception, which leaves the client: stopping the client at the timeout and at Free must then
// neither wait for that pacer nor touch it.
TEST(AgentSilentPeer, FailsOnceAtTheTimeout) {
    for (bool pacerThrows : {false, true}) {
        Properties scope;
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "1000");
        SilentPeer silent;
        ASSERT_TRUE(silent.Bound());
        Side a = MakeSide("127.0.0.4", pacerThrows ? 47200 : 46400);
        silent.IsPeerOf(a);
        // Once both checks are out the list has nothing left to check, and its pacer says so on every tick.
        CQvtSmartPtr<ThrowingChecksListener> throwing = NewOwned<ThrowingChecksListener>();
        if (pacerThrows) a.stream->GetCheckList()->AddChecksListener(throwing);
        a.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(WaitFor([&] { return Ended(a); }, std::chrono::seconds(10)));
        EXPECT_EQ(a.States(),
                  (std::vector<int32_t>{IceProcessingState::RUNNING, IceProcessingState::FAILED}));
        a.agent->RemoveStateChangeListener(a.listener);
        a.agent->Free();
        EXPECT_EQ(a.States().size(), 2u);
        EXPECT_EQ(throwing->Calls(), pacerThrows ? 1 : 0);
    }
}

// A UDP port on `address` that nobody listens on: bound for its number, then closed.
uint16_t DeadPort(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = inet_addr(address);
    socklen_t length = sizeof bound;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        port = ntohs(bound.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// The peer behind a symmetric NAT: the candidates it offers cannot be reached, and the only way in is
// its own checks, which come once our answer has reached it, after our checks of its candidates have all
// failed. Its checks still make pairs of ours that succeed: both sides complete, in either role.
TEST(AgentLatePeer, ChecksThatComeAfterOurListFailedStillComplete) {
    for (bool lateControlling : {false, true}) {
        SCOPED_TRACE(lateControlling ? "the late peer controls" : "the late peer is controlled");
        Properties scope;
        scope.Set(StackProperties::TERMINATION_DELAY, kTerminationDelay);
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "8000");
        // The short timers a STUN harvest sets: a check that is not answered fails after 1100 ms.
        scope.Set(StackProperties::MAX_CTRAN_RETRANS_TIMER, "400");
        scope.Set(StackProperties::MAX_CTRAN_RETRANSMISSIONS, "3");
        const uint16_t dead = DeadPort("127.0.0.16");
        ASSERT_NE(dead, 0);
        const int32_t base = lateControlling ? 47400 : 47500;
        Side a = MakeSide("127.0.0.15", base);
        Side b = MakeSide("127.0.0.16", base + 50);
        a.agent->SetControlling(!lateControlling);
        b.agent->SetControlling(lateControlling);
        a.stream->SetRemoteUfrag(b.agent->GetLocalUfrag());
        a.stream->SetRemotePassword(b.agent->GetLocalPassword());
        for (int32_t id : {1, 2}) {
            CQvtSmartPtr<IceComponent> component = a.stream->GetComponent(id);
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.16",
                                                     dead, "1", 2130706431 - id));
        }
        Introduce(b, a);
        a.agent->StartConnectivityEstablishment();
        // Every check of a's list has failed before the peer's first check arrives.
        EXPECT_TRUE(WaitFor([&] { return a.stream->GetCheckList()->GetState() == CheckListState::FAILED; },
                            std::chrono::seconds(5)));
        b.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(WaitFor([&] { return Ended(a) && Ended(b); }, std::chrono::seconds(20)));
        EXPECT_EQ(a.States(), kSuccess) << StateText(a.States());
        EXPECT_EQ(b.States(), kSuccess) << StateText(b.States());
        EXPECT_TRUE(lateControlling ? SelectedPairsMatch(b, a) : SelectedPairsMatch(a, b));
        for (Side* side : {&a, &b}) {
            side->agent->RemoveStateChangeListener(side->listener);
            side->agent->Free();
        }
    }
}

// A check sent outside the check lists: an agent that has not started answers it, signed, and is left
// waiting. Both agents start controlling, so the peer answers a success or, when it keeps the role
// by the tie-breakers, a 487: either shows the way open. A check signed with a password that is not
// the agent's (we were told another peer's) is refused unsigned, and a socket that answers nothing
// gives no answer within the bound.
TEST(ReachabilityCheck, CountsOnlyThePeersSignedAnswer) {
    struct Row {
        const char* name;
        bool silent;
        bool rightPassword;
        bool answered;
    };
    const Row rows[] = {{"the peer", false, true, true},
                        {"a password not the peer's", false, false, false},
                        {"a silent socket", true, true, false}};
    int32_t port = 47600;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Side a = MakeSide("127.0.0.8", port), b = MakeSide("127.0.0.9", port + 200);
        port += 10;
        SilentPeer silent;
        ASSERT_TRUE(silent.Bound());
        b.stream->SetRemoteUfrag(a.agent->GetLocalUfrag());
        b.stream->SetRemotePassword(row.rightPassword ? a.agent->GetLocalPassword()
                                                      : "anotherpasswordanother");
        CQvtSmartPtr<TransportAddress> target =
            a.stream->GetComponent(1)->GetLocalCandidates().front()->GetTransportAddress();
        if (row.silent) {
            silent.IsPeerOf(b);
            IceComponent::RemoteCandidateList theirs;
            b.stream->GetComponent(1)->GetRemoteCandidates(theirs);
            target = theirs.front()->GetTransportAddress();
        }
        const CQvtSmartPtr<LocalCandidate> from = b.stream->GetComponent(1)->GetLocalCandidates().front();
        EXPECT_EQ(ReachabilityCheck::Answered(b.agent, from, target, std::chrono::milliseconds(1000)),
                  row.answered);
        EXPECT_TRUE(a.agent->GetState() == IceProcessingState::WAITING);
        EXPECT_TRUE(b.agent->GetState() == IceProcessingState::WAITING);
        for (Side* side : {&a, &b}) {
            side->agent->RemoveStateChangeListener(side->listener);
            side->agent->Free();
        }
    }
}

// Holds every "PairNominated" of its stream until a deadline: on the controlled side that announcement
// may run inside the agent's start lock, right before the check list and the agent complete.
class SlowNominationListener : public Object, public PropertyChangeListener {
  public:
    explicit SlowNominationListener(std::chrono::steady_clock::time_point until) : m_until(until) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetPropertyName() != IceMediaStream::PROPERTY_PAIR_NOMINATED) return;
        m_held.store(true);
        std::this_thread::sleep_until(m_until);
    }
    bool Held() const { return m_held.load(); }

  private:
    std::chrono::steady_clock::time_point m_until;
    std::atomic<bool> m_held{false};
};

// Every announced change must be one the state machine has, starting from Waiting.
bool OnlyKnownTransitions(const std::vector<int32_t>& states) {
    int32_t from = IceProcessingState::WAITING;
    for (int32_t to : states) {
        const bool known = (from == IceProcessingState::WAITING && to == IceProcessingState::RUNNING) ||
                           (from == IceProcessingState::RUNNING && to == IceProcessingState::COMPLETED) ||
                           ((from == IceProcessingState::WAITING || from == IceProcessingState::RUNNING) &&
                            to == IceProcessingState::FAILED) ||
                           (from != IceProcessingState::FAILED && from != IceProcessingState::TERMINATED &&
                            to == IceProcessingState::TERMINATED);
        if (!known) return false;
        from = to;
    }
    return true;
}

// The timeout fires while the controlled side is about to complete: it ends either Failed or
// Completed, but a completed agent is never turned into a failed one.
TEST(AgentTimeout, NeverFailsAnAgentThatCompleted) {
    constexpr auto kTimeout = std::chrono::milliseconds(1500);
    for (int round = 0; round < 3; ++round) {
        Properties scope;
        scope.Set(StackProperties::TERMINATION_DELAY, "100");
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "8000");
        Side a = MakeSide("127.0.0.2", 46800);
        Side b = MakeSide("127.0.0.3", 47000);
        a.agent->SetControlling(true);
        b.agent->SetControlling(false);
        Introduce(a, b);
        Introduce(b, a);
        // The controlled side checks first: once its own checks have succeeded, the nomination reaches it
        // as an incoming check, which confirms it inside the start lock.
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, std::to_string(kTimeout.count()));
        CQvtSmartPtr<SlowNominationListener> slow = NewOwned<SlowNominationListener>(
            std::chrono::steady_clock::now() + kTimeout + std::chrono::milliseconds(400));
        b.stream->AddPairChangeListener(slow);
        b.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(
            WaitFor([&] { return b.stream->ValidListContainsAllComponents(); }, std::chrono::seconds(5)));
        scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "8000");
        a.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(WaitFor([&] { return Ended(b); }, std::chrono::seconds(10)));
        a.agent->RemoveStateChangeListener(a.listener);
        a.agent->Free();
        // Freeing joins the timers, so whatever they were about to announce has been announced.
        b.agent->Free();
        EXPECT_TRUE(slow->Held());
        EXPECT_TRUE(OnlyKnownTransitions(b.States())) << "round " << round << ": " << StateText(b.States());
        b.agent->RemoveStateChangeListener(b.listener);
    }
}

// Holds the first announcement that `which` picks, on the thread that makes it, until released.
class HeldAnnouncement : public Object, public PropertyChangeListener {
  public:
    using Picker = std::function<bool(const PropertyChangeEvent&)>;
    explicit HeldAnnouncement(Picker which) : m_which(std::move(which)) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (!m_which(*event) || m_held.exchange(true)) return;
        WaitFor([this] { return m_released.load(); }, std::chrono::seconds(10));
    }
    bool Held() const { return m_held.load(); }
    void Release() { m_released.store(true); }

  private:
    Picker m_which;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_released{false};
};

bool Reached(const Side& side, int32_t state) {
    const std::vector<int32_t> states = side.States();
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The controlled side sends no check of its own until the controlling side has nominated and completed, so
// every nomination reaches a pair it has not checked: it confirms them by its own checks, which the
// controlling side still answers until its termination.
TEST(AgentSlowControlled, ConfirmsNominationsByChecksAnsweredAfterThePeerCompleted) {
    for (int32_t strategy :
         {NominationStrategy::NOMINATE_FIRST_VALID, NominationStrategy::NOMINATE_HIGHEST_PRIO}) {
        TwoSides sides(strategy, false, 47400, 47500);
        Side& a = sides.a;
        Side& b = sides.b;
        // The first check of the stream, as it is about to leave on the pacer's thread.
        CQvtSmartPtr<HeldAnnouncement> held =
            NewOwned<HeldAnnouncement>([](const PropertyChangeEvent& event) {
                return event.GetPropertyName() == IceMediaStream::PROPERTY_PAIR_STATE_CHANGED &&
                       event.GetNewValue() == CandidatePairState::IN_PROGRESS;
            });
        b.stream->AddPairChangeListener(held);
        b.agent->StartConnectivityEstablishment();
        a.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(WaitFor([&] { return Reached(a, IceProcessingState::COMPLETED) || Ended(a); },
                            std::chrono::seconds(10)));
        EXPECT_TRUE(held->Held());
        held->Release();
        EXPECT_TRUE(WaitFor([&] { return Ended(a) && Ended(b); }, std::chrono::seconds(20)));
        EXPECT_EQ(a.States(), kSuccess) << "strategy " << strategy;
        EXPECT_EQ(b.States(), kSuccess) << "strategy " << strategy;
        EXPECT_TRUE(SelectedPairsMatch(a, b)) << "strategy " << strategy;
        a.agent->RemoveStateChangeListener(a.listener);
        b.agent->RemoveStateChangeListener(b.listener);
        a.agent->Free();
        b.agent->Free();
    }
}

// The controlling side is terminated while its listeners are still hearing that it completed: they hear
// Completed, then Terminated, as the state machine took them, not the later change first.
TEST(AgentAnnouncements, TerminationWhileCompletionIsAnnouncedIsAnnouncedAfterIt) {
    TwoSides sides(NominationStrategy::NOMINATE_FIRST_VALID, false, 47800, 47900);
    Side& a = sides.a;
    Side& b = sides.b;
    CQvtSmartPtr<HeldAnnouncement> held = NewOwned<HeldAnnouncement>([](const PropertyChangeEvent& event) {
        return event.GetPropertyName() == Agent::PROPERTY_ICE_PROCESSING_STATE &&
               event.GetNewValue() == IceProcessingState::COMPLETED;
    });
    // Heard before the recording listener, which goes behind it.
    a.agent->RemoveStateChangeListener(a.listener);
    a.agent->AddStateChangeListener(held);
    a.agent->AddStateChangeListener(a.listener);
    a.agent->StartConnectivityEstablishment();
    b.agent->StartConnectivityEstablishment();
    EXPECT_TRUE(WaitFor([&] { return held->Held(); }, std::chrono::seconds(10)));
    a.agent->Terminate(IceProcessingState::TERMINATED);
    held->Release();
    EXPECT_TRUE(WaitFor([&] { return Ended(a); }, std::chrono::seconds(10)));
    EXPECT_EQ(a.States(), kSuccess) << StateText(a.States());
    a.agent->RemoveStateChangeListener(a.listener);
    a.agent->RemoveStateChangeListener(held);
    b.agent->RemoveStateChangeListener(b.listener);
    a.agent->Free();
    b.agent->Free();
}

// Closes the sockets of a stream's host candidates as soon as its agent announces that it completed, from
// within the announcement: what freeing the agent the moment it completes does to its sockets, without
// freeing it on a thread of its own stack.
class ClosingOnCompletion : public Object, public PropertyChangeListener {
  public:
    explicit ClosingOnCompletion(IceMediaStream* stream) : m_stream(stream) {}
    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetPropertyName() != Agent::PROPERTY_ICE_PROCESSING_STATE ||
            event->GetNewValue() != IceProcessingState::COMPLETED || m_closed.exchange(true))
            return;
        std::list<CQvtSmartPtr<IceComponent>> components;
        m_stream->GetComponents(components);
        for (const auto& component : components)
            for (const auto& candidate : component->GetLocalCandidates())
                if (candidate->GetType().Equals(CandidateType::HOST_CANDIDATE))
                    candidate->GetSocket()->Close();
    }
    bool Closed() const { return m_closed.load(); }

  private:
    IceMediaStream* m_stream;  // borrowed: the listener goes before the stream
    std::atomic<bool> m_closed{false};
};

// The controlled side goes away the moment it has completed: the nominating check that completed it has
// been answered all the same, so the controlling side completes too.
TEST(AgentGoneAtCompletion, TheNominationThatCompletedItWasAnswered) {
    for (int32_t strategy :
         {NominationStrategy::NOMINATE_FIRST_VALID, NominationStrategy::NOMINATE_HIGHEST_PRIO}) {
        SCOPED_TRACE("strategy " + std::to_string(strategy));
        TwoSides sides(strategy, false, 48400, 48600);
        Side& a = sides.a;
        Side& b = sides.b;
        CQvtSmartPtr<ClosingOnCompletion> closing = NewOwned<ClosingOnCompletion>(b.stream.get());
        b.agent->AddStateChangeListener(closing);
        a.agent->StartConnectivityEstablishment();
        b.agent->StartConnectivityEstablishment();
        EXPECT_TRUE(WaitFor([&] { return Ended(a); }, std::chrono::seconds(20)));
        EXPECT_TRUE(closing->Closed());
        EXPECT_EQ(a.States(), kSuccess) << StateText(a.States());
        a.agent->RemoveStateChangeListener(a.listener);
        b.agent->RemoveStateChangeListener(b.listener);
        b.agent->RemoveStateChangeListener(closing);
        a.agent->Free();
        b.agent->Free();
    }
}

bool AnyCheckInProgress(const Side& side) {
    CQvtSmartPtr<CheckList> list = side.stream->GetCheckList();
    Object::Synchronized hold(*list);
    for (const auto& pair : *list)
        if (pair->GetState().Equals(CandidatePairState::IN_PROGRESS)) return true;
    return false;
}

// Freed while its checks to a silent peer are still In-Progress: those pairs and their transactions are let
// go with the rest of the agent.
TEST(AgentSilentPeer, FreedWithChecksInProgressIsReclaimed) {
    SilentPeer silent;
    ASSERT_TRUE(silent.Bound());

    auto run = [&] {
        Side a = MakeSide("127.0.0.4", 46600);
        silent.IsPeerOf(a);
        a.agent->StartConnectivityEstablishment();
        const bool inProgress = WaitFor([&] { return AnyCheckInProgress(a); }, std::chrono::seconds(5));
        a.agent->RemoveStateChangeListener(a.listener);
        a.agent->Free();
        return inProgress;
    };
    ASSERT_TRUE(run());  // lets process-wide singletons settle first
    const int64_t before = qvt_detail::CCounter::LiveBlocks();
    EXPECT_TRUE(run());
    // The stack's threads may still hold the last blocks for a moment after Free returns, and blocks of
    // earlier tests' agents may be going away meanwhile.
    EXPECT_TRUE(
        WaitFor([&] { return qvt_detail::CCounter::LiveBlocks() <= before; }, std::chrono::seconds(5)))
        << qvt_detail::CCounter::LiveBlocks() - before << " blocks left";
}

}  // namespace
