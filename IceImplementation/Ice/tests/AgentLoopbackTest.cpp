// Two real agents on loopback addresses, checking each other through real sockets and STUN stacks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CandidateHarvester.h"
#include "IceTestSupport.h"
#include "StackProperties.h"
#include "System.h"

using namespace icetest;

namespace {

// Sets process properties for the scope of one test and restores them afterwards.
class Properties {
public:
    void Set(const std::string& key, const std::string& value)
    {
        m_saved.emplace_back(key, System::GetProperty(key));
        System::SetProperty(key, value);
    }
    ~Properties()
    {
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

    std::vector<int32_t> States() const
    {
        std::vector<int32_t> states;
        for (const auto& event : listener->Named("IceProcessingState"))
            states.push_back(event.newValue);
        return states;
    }
};

Side MakeSide(const std::string& address, int32_t port)
{
    Properties scope;
    scope.Set(HostCandidateHarvester::LOCAL_ADDRESSES_PROPERTY, address);
    Side side;
    side.agent = (new Agent())->ThisPtr<Agent>(true);
    side.stream = side.agent->CreateMediaStream("audio");
    side.agent->CreateComponent(side.stream, Transport(Transport::UDP), port, port, port + 100);
    side.agent->CreateComponent(side.stream, Transport(Transport::UDP), port + 1, port + 1, port + 101);
    side.listener = RecordingListener::Create();
    side.agent->AddStateChangeListener(side.listener);
    return side;
}

// What the call legs do with the peer's description: credentials per stream, candidates per component.
void Introduce(Side& to, const Side& from)
{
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
bool Ended(const Side& side)
{
    for (int32_t state : side.States())
        if (state == IceProcessingState::TERMINATED || state == IceProcessingState::FAILED)
            return true;
    return false;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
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

// One whole run between two agents; `bothControlling` makes the roles conflict at the start.
Outcome RunPair(int32_t strategy, bool bothControlling, bool startControlledFirst = false)
{
    Properties scope;
    scope.Set(StackProperties::TERMINATION_DELAY, "100");
    scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "8000");
    Side a = MakeSide("127.0.0.2", 46000);
    Side b = MakeSide("127.0.0.3", 46200);
    a.agent->SetNominationStrategy(NominationStrategy(strategy));
    b.agent->SetNominationStrategy(NominationStrategy(strategy));
    a.agent->SetControlling(true);
    b.agent->SetControlling(bothControlling);
    Introduce(a, b);
    Introduce(b, a);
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
    outcome.selectedMatch = true;
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<CandidatePair> mine = controlling.stream->GetComponent(id)->GetSelectedPair();
        CQvtSmartPtr<CandidatePair> theirs = controlled.stream->GetComponent(id)->GetSelectedPair();
        if (mine.get() == nullptr || theirs.get() == nullptr) {
            outcome.selectedMatch = false;
            continue;
        }
        outcome.selectedMatch = outcome.selectedMatch &&
                                mine->GetLocalCandidate()->GetTransportAddress()->Equals(
                                    *theirs->GetRemoteCandidate()->GetTransportAddress()) &&
                                theirs->GetLocalCandidate()->GetTransportAddress()->Equals(
                                    *mine->GetRemoteCandidate()->GetTransportAddress());
    }
    EXPECT_NE(a.agent->IsControlling(), b.agent->IsControlling());
    a.agent->RemoveStateChangeListener(a.listener);
    b.agent->RemoveStateChangeListener(b.listener);
    a.agent->Free();
    b.agent->Free();
    return outcome;
}

std::string StateText(const std::vector<int32_t>& states)
{
    std::string text;
    for (int32_t state : states)
        text += (text.empty() ? "" : " ") + std::to_string(state);
    return "[" + text + "]";
}

class AgentLoopbackTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(AgentLoopbackTest, ControllingAndControlledCompleteWithMatchingSelectedPairs)
{
    Outcome outcome = RunPair(GetParam(), false);
    EXPECT_EQ(outcome.controlling, kSuccess);
    EXPECT_EQ(outcome.controlled, kSuccess);
    EXPECT_TRUE(outcome.selectedMatch);
}

TEST_P(AgentLoopbackTest, RoleConflictResolvesToOneControllingSide)
{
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

TEST(AgentLoopbackLoop, FiftyRunsAllComplete)
{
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

// A peer that receives but never answers: the agent fails once, at its timeout.
TEST(AgentSilentPeer, FailsOnceAtTheTimeout)
{
    Properties scope;
    scope.Set(Agent::TIMEOUT_DELAY_PROPERTY, "1000");
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.5");
    address.sin_port = 0;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

    Side a = MakeSide("127.0.0.4", 46400);
    a.stream->SetRemoteUfrag("peer");
    a.stream->SetRemotePassword("peerpasswordpeerpassword");
    for (int32_t id : {1, 2}) {
        CQvtSmartPtr<IceComponent> component = a.stream->GetComponent(id);
        component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.5",
                                                 ntohs(address.sin_port), "1", 2130706431 - id));
    }
    a.agent->StartConnectivityEstablishment();
    EXPECT_TRUE(WaitFor([&] { return Ended(a); }, std::chrono::seconds(10)));
    EXPECT_EQ(a.States(), (std::vector<int32_t>{IceProcessingState::RUNNING, IceProcessingState::FAILED}));
    a.agent->RemoveStateChangeListener(a.listener);
    a.agent->Free();
    close(silent);
    EXPECT_EQ(a.States().size(), 2u);
}

bool AnyCheckInProgress(const Side& side)
{
    CQvtSmartPtr<CheckList> list = side.stream->GetCheckList();
    Object::Synchronized hold(*list);
    for (const auto& pair : *list)
        if (pair->GetState().Equals(CandidatePairState::IN_PROGRESS))
            return true;
    return false;
}

// Freed while its checks to a silent peer are still In-Progress: those pairs and their transactions are let
// go with the rest of the agent.
TEST(AgentSilentPeer, FreedWithChecksInProgressIsReclaimed)
{
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr("127.0.0.5");
    address.sin_port = 0;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

    auto run = [&] {
        Side a = MakeSide("127.0.0.4", 46600);
        a.stream->SetRemoteUfrag("peer");
        a.stream->SetRemotePassword("peerpasswordpeerpassword");
        for (int32_t id : {1, 2}) {
            CQvtSmartPtr<IceComponent> component = a.stream->GetComponent(id);
            component->AddRemoteCandidate(MakeRemote(component, CandidateType::HOST_CANDIDATE, "127.0.0.5",
                                                     ntohs(address.sin_port), "1", 2130706431 - id));
        }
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
    EXPECT_TRUE(WaitFor([&] { return qvt_detail::CCounter::LiveBlocks() <= before; }, std::chrono::seconds(5)))
        << qvt_detail::CCounter::LiveBlocks() - before << " blocks left";
    close(silent);
}

}  // namespace
