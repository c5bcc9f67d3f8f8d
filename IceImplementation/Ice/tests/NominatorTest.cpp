/*
 * Drives the nomination of candidate pairs by hand, without any network: pairs are built from
 * candidates that own no socket, put in the stream's check list, and moved through their states as
 * if checks had run. Success also passes through the agent's ValidatePair, and the nominations
 * that follow are read back from the recorded events and the queue of triggered checks. Most cases
 * set the strategy first, build the pairs, set the agent running and only then let checks end,
 * because nominations depend on that order. The later tests turn to the agent itself: its
 * credentials and user names, its listeners, and its release.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "IceTestSupport.h"
#include "System.h"
#include "TransactionID.h"

using namespace icetest;

namespace {

// An agent with one stream of two components and pairs in its check list; a recording listener sees the
// stream's pair events, so nominations show up as "PairNominated".
class NominatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtp = world.AddComponent();
        rtcp = world.AddComponent();
        checkList = world.stream->GetCheckList();
        recorder = RecordingListener::Create();
        world.stream->AddPairChangeListener(recorder);
    }

    // Each pair gets ports of its own from the counter, 5000 to 6000 for the first and 5001 to
    // 6001 for the second, so no two share an address. The rank is the priority of both
    // candidates, so a greater rank means a greater pair priority.
    CQvtSmartPtr<CandidatePair> Pair(const CQvtSmartPtr<IceComponent>& component, int64_t rank) {
        CQvtSmartPtr<LocalCandidate> local = MakeLocal(component, CandidateType::HOST_CANDIDATE,
                                                       "192.168.1.20", static_cast<uint16_t>(5000 + next));
        local->SetFoundation("1");
        local->SetPriority(rank);
        CQvtSmartPtr<RemoteCandidate> remote =
            MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9",
                       static_cast<uint16_t>(6000 + next), "2", rank);
        ++next;
        CQvtSmartPtr<CandidatePair> pair = MakePair(local, remote);
        world.stream->AddToCheckList(pair);
        return pair;
    }

    // Only the state is set; connectivity establishment is not started, so the outcome of each
    // check is left to the tests.
    void Run() { world.agent->SetState(IceProcessingState::RUNNING); }

    // A check that ran and succeeded, then the validation the check client makes of it.
    void Succeed(const CQvtSmartPtr<CandidatePair>& pair) {
        // The order matters: the state change is announced before the pair is validated, so on a
        // first success the pair is not yet valid when listeners hear of it.
        pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
        pair->SetStateSucceeded();
        world.agent->ValidatePair(pair);
    }

    void Fail(const CQvtSmartPtr<CandidatePair>& pair) {
        pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
        pair->SetStateFailed();
    }

    // Pairs come in the order of their announcements, and comparing pointers checks that it is the
    // very same pair, not an equal one.
    std::vector<const CandidatePair*> Nominated() const {
        std::vector<const CandidatePair*> pairs;
        for (const auto& event : recorder->Named("PairNominated")) pairs.push_back(event.pair);
        return pairs;
    }

    // Declared first and so destroyed last: the pointers below are let go before the world frees
    // its agent.
    AgentWorld world;
    CQvtSmartPtr<IceComponent> rtp;
    CQvtSmartPtr<IceComponent> rtcp;
    CQvtSmartPtr<CheckList> checkList;
    CQvtSmartPtr<RecordingListener> recorder;
    int next = 0;
};

// No strategy is set, so the agent's default applies. The later RTP pair has rank 90 against 10
// and still is not nominated: the order of validation decides, not the priority, and each
// component is judged by itself.
TEST_F(NominatorTest, FirstValidNominatesTheFirstValidatedPairOfEachComponent) {
    CQvtSmartPtr<CandidatePair> rtpFirst = Pair(rtp, 10);
    CQvtSmartPtr<CandidatePair> rtpLater = Pair(rtp, 90);
    CQvtSmartPtr<CandidatePair> rtcpFirst = Pair(rtcp, 10);
    Run();
    Succeed(rtpFirst);
    Succeed(rtpLater);
    Succeed(rtcpFirst);

    EXPECT_EQ(Nominated(), (std::vector<const CandidatePair*>{rtpFirst.get(), rtcpFirst.get()}));
    EXPECT_TRUE(rtpFirst->IsNominated());
    EXPECT_FALSE(rtpLater->IsNominated());
    // The nomination goes out as a triggered check, which will carry USE-CANDIDATE.
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), rtpFirst.get());
    // Nomination has taken the pair from succeeded back to waiting, because it is to be checked
    // once more.
    EXPECT_TRUE(rtpFirst->GetState().Equals(CandidatePairState::WAITING));
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), rtcpFirst.get());
}

// Three successes, each held back by a different condition: the first comes before the agent runs,
// the second while it is controlled, the third under the strategy NONE.
TEST_F(NominatorTest, NothingBeforeRunningNothingWhenControlledNothingWithNone) {
    CQvtSmartPtr<CandidatePair> a = Pair(rtp, 10);
    Succeed(a);  // not registered with the stream yet
    world.agent->SetControlling(false);
    Run();
    CQvtSmartPtr<CandidatePair> b = Pair(rtp, 20);
    Succeed(b);
    // Back in the controlling role, so that the strategy alone can be what keeps the next pair
    // from being nominated.
    world.agent->SetControlling(true);
    world.agent->SetNominationStrategy(NominationStrategy::NONE);
    CQvtSmartPtr<CandidatePair> c = Pair(rtcp, 20);
    Succeed(c);
    // Announces the ends of a run by hand; none of these changes may set off a nomination for the
    // pairs that are valid by now.
    for (int state :
         {IceProcessingState::COMPLETED, IceProcessingState::FAILED, IceProcessingState::TERMINATED})
        world.agent->FireStateChange(IceProcessingState::RUNNING, state);
    EXPECT_TRUE(Nominated().empty());
}

TEST_F(NominatorTest, ControlledAgentRefusesToNominate) {
    CQvtSmartPtr<CandidatePair> pair = Pair(rtp, 10);
    world.agent->SetControlling(false);
    try {
        // The role is checked on a direct call too, not just when the strategy picks a pair.
        // ADD_FAILURE is reached only if the call returns.
        world.agent->Nominate(pair);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Only controlling agents can nominate pairs");
    }
}

// The wait spans the whole check list, not one component: both RTP checks have ended, yet the
// unfinished RTCP pair of rank 60 holds RTP back as well. Once it fails, each component gets its
// first validated pair, so for RTP rank 10 wins over rank 90.
TEST_F(NominatorTest, HighestPriorityWaitsForTheLastCheckThenNominatesEarliestValid) {
    world.agent->SetNominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO);
    CQvtSmartPtr<CandidatePair> rtpEarly = Pair(rtp, 10);
    CQvtSmartPtr<CandidatePair> rtpLate = Pair(rtp, 90);
    CQvtSmartPtr<CandidatePair> rtcpOnly = Pair(rtcp, 50);
    CQvtSmartPtr<CandidatePair> rtcpFails = Pair(rtcp, 60);
    Run();
    Succeed(rtpEarly);
    Succeed(rtcpOnly);
    rtpLate->SetStateWaiting();
    Succeed(rtpLate);
    EXPECT_TRUE(Nominated().empty()) << "a check is still pending";

    Fail(rtcpFails);  // the last check ends in failure
    EXPECT_EQ(Nominated(), (std::vector<const CandidatePair*>{rtpEarly.get(), rtcpOnly.get()}));
}

TEST_F(NominatorTest, HighestPriorityIgnoresOtherEvents) {
    world.agent->SetNominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO);
    CQvtSmartPtr<CandidatePair> pair = Pair(rtp, 10);
    // Put in the valid list directly, before the agent runs, so there is a pair to nominate but no
    // success or failure to react to.
    world.stream->AddToValidList(pair);
    Run();
    pair->SetStateWaiting();
    pair->SetStateFrozen();
    pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
    // Nominating on the pair itself marks and announces it but queues no check, unlike nominating
    // through the agent; hence the empty queue below.
    pair->Nominate();
    EXPECT_EQ(Nominated().size(), 1u) << "only the direct Nominate";
    EXPECT_FALSE(checkList->PopTriggeredCheck().get() != nullptr);
}

// Follows a pair that is valid but being checked again. When the other check fails, the re-check
// is still waiting, so that failure is not the end of the list.
TEST_F(NominatorTest, HighestPriorityNominatesWhenTheLastCheckIsARecheckOfAValidPair) {
    world.agent->SetNominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO);
    CQvtSmartPtr<CandidatePair> valid = Pair(rtp, 10);
    CQvtSmartPtr<CandidatePair> other = Pair(rtp, 20);
    Run();
    Succeed(valid);
    other->SetStateWaiting();
    valid->SetStateWaiting();  // a triggered re-check of the valid pair
    Fail(other);
    EXPECT_TRUE(Nominated().empty());
    // The re-check succeeds; the pair is valid already, so no new validation is announced.
    Succeed(valid);
    // Two successes but one validation: the nomination therefore has to follow from the state
    // change of the re-check, as no second PairValidated arrives to trigger it.
    EXPECT_EQ(recorder->Named("PairValidated").size(), 1u);
    EXPECT_EQ(Nominated(), (std::vector<const CandidatePair*>{valid.get()}));
}

TEST_F(NominatorTest, FailedRecheckOfAValidPairNominatesItWithoutDeadlock) {
    world.agent->SetNominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO);
    CQvtSmartPtr<CandidatePair> pair = Pair(rtp, 10);
    Run();
    Succeed(pair);
    // The only pair in the list is also the last check, so its success nominates it at once.
    ASSERT_EQ(Nominated().size(), 1u);
    // Its check with USE-CANDIDATE goes out and succeeds.
    ASSERT_EQ(checkList->PopTriggeredCheck().get(), pair.get());
    Succeed(pair);
    // A second valid pair of the other component whose re-check fails last: the nominator reacts to the
    // failure by nominating that very pair, which queues it and so changes its state again.
    CQvtSmartPtr<CandidatePair> rtcpPair = Pair(rtcp, 10);
    // Added to the valid list without a success, so the failure below is the first end of a check
    // that the nominator hears of for this component.
    world.stream->AddToValidList(rtcpPair);
    // Runs on a thread of its own so that a deadlock shows as a timeout after 20 seconds instead
    // of hanging the whole test program.
    std::packaged_task<void()> task([&] { Fail(rtcpPair); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!finished) {
        // A stuck thread can never be joined, and destroying a joinable std::thread ends the
        // process, so it is detached before FAIL returns from the test.
        worker.detach();
        FAIL() << "announcing the failure deadlocked";
    }
    worker.join();
    // Rethrows here whatever exception the task ended with; the wait alone would not show it.
    done.get();
    EXPECT_TRUE(rtcpPair->IsNominated());
    // Waiting, not failed: the nomination made during the announcement of the failure queued the
    // pair anew, and that later state is the one that stays.
    EXPECT_TRUE(rtcpPair->GetState().Equals(CandidatePairState::WAITING));
}

TEST_F(NominatorTest, ConcurrentEventsAndNominations) {
    world.agent->SetNominationStrategy(NominationStrategy::NOMINATE_HIGHEST_PRIO);
    std::vector<CQvtSmartPtr<CandidatePair>> pairs;
    // Even indexes go to RTP and odd ones to RTCP, 20 pairs each, with ranks from 10 to 49.
    for (int i = 0; i < 40; ++i) pairs.push_back(Pair(i % 2 == 0 ? rtp : rtcp, 10 + i));
    Run();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Thread t ends the checks of pairs t, t + 4, t + 8 and so on, ten each, so no two
            // threads end the same pair's check here. The triggered check is for the next index,
            // which belongs to another thread: thread 0 at index 0 queues pair 1 while thread 1
            // may be working on it. Index 39 wraps round to 0.
            for (size_t i = static_cast<size_t>(t); i < pairs.size(); i += 4) {
                // Indexes divisible by 3 fail, 14 of the 40, so both components see successes and
                // failures mixed.
                if (i % 3 == 0)
                    Fail(pairs[i]);
                else
                    Succeed(pairs[i]);
                checkList->IsActive();
                checkList->ScheduleTriggeredCheck(pairs[(i + 1) % pairs.size()]);
                checkList->PopTriggeredCheck();
            }
        });
    threads.emplace_back([&] {
        // Holds the list lock while it takes pair locks, as the failures above are announced and acted on.
        for (int i = 0; i < 40; ++i) {
            world.agent->SetControlling(true);
            checkList->ComputeInitialCheckListPairStates();
            checkList->ToString();
        }
    });
    for (auto& thread : threads) thread.join();
    // Whatever the interleaving, each component has at most one nominee.
    int rtpNominated = 0;
    int rtcpNominated = 0;
    // The conditional yields the counter itself, not a copy, so the increment lands in the one for
    // the pair's component.
    for (const auto& pair : pairs)
        if (pair->IsNominated())
            ++(pair->GetParentComponent().get() == rtp.get() ? rtpNominated : rtcpNominated);
    EXPECT_LE(rtpNominated, 1);
    EXPECT_LE(rtcpNominated, 1);
}

// The numbers are written out instead of the enumerators, so a change in numbering shows up here.
// A strategy built without an argument is the first-valid one.
TEST(NominationStrategyText, Names) {
    EXPECT_EQ(NominationStrategy(2).ToString(), "NominateHighestPriority");
    EXPECT_EQ(NominationStrategy().ToString(), "NominateFirstValid");
    EXPECT_EQ(IceProcessingState(4).ToString(), "Terminated");
}

TEST(AgentBasics, NewAgentAndItsCredentials) {
    // Set before the agent is built, since building it has to put in the value read back below.
    System::SetProperty("Pellorin.SOFTWARE", "");
    AgentWorld world;
    EXPECT_TRUE(world.agent->IsControlling());
    EXPECT_EQ(world.agent->GetState(), IceProcessingState::WAITING);
    EXPECT_FALSE(world.agent->IsStarted());
    EXPECT_EQ(System::GetProperty("Pellorin.SOFTWARE"), "KVP video plugin");
    EXPECT_EQ(System::GetProperty("Pellorin.ALWAYS_SIGN"), "true");
    const std::string ufrag = world.agent->GetLocalUfrag();
    const std::string password = world.agent->GetLocalPassword();
    EXPECT_FALSE(ufrag.empty());
    EXPECT_LE(ufrag.size(), 7u);
    EXPECT_LE(password.size(), 26u);
    // The 32 allowed characters are the digits of base 32, worth five bits each: 7 of them hold at
    // most 35 bits and 26 at most 130.
    EXPECT_EQ((ufrag + password).find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
    EXPECT_GE(world.agent->GetTieBreaker(), 0);

    // Without a remote ufrag there is no user name, and the result is empty. Once it is set, the
    // local name puts the peer's ufrag first and the remote name is its mirror: "P:" plus ours
    // against ours plus ":P". An unknown stream gives an empty name, not an error.
    EXPECT_EQ(world.agent->GenerateLocalUserName("audio"), "");
    world.stream->SetRemoteUfrag("P");
    EXPECT_EQ(world.agent->GenerateLocalUserName("audio"), "P:" + ufrag);
    EXPECT_EQ(world.agent->GenerateRemoteUserName("audio"), ufrag + ":P");
    EXPECT_EQ(world.agent->GenerateLocalUserName("video"), "");
    EXPECT_EQ(world.agent->GetStream("video").get(), nullptr);
    EXPECT_EQ(world.agent->CalculateTa(), 20);
    EXPECT_EQ(world.agent->CalculateStunHarvestRTO(), 100);

    // A second stream of the same name takes the place of the first, so the count stays at 1 and
    // the look-up finds the new one.
    CQvtSmartPtr<IceMediaStream> replacement = world.agent->CreateMediaStream("audio");
    EXPECT_EQ(world.agent->GetStreamCount(), 1);
    EXPECT_EQ(world.agent->GetStream("audio").get(), replacement.get());
    try {
        // TCP is refused with an exception, and the count of 0 below shows that no half-made
        // component stays in the stream.
        world.agent->CreateComponent(replacement, Transport(Transport::TCP), 5000, 5000, 5100);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "This implementation does not currently support transport: tcp");
    }
    EXPECT_EQ(replacement->GetComponentCount(), 0);
}

TEST(AgentBasics, FreeAnnouncesTerminatedOnce) {
    AgentWorld world;
    CQvtSmartPtr<RecordingListener> listener = RecordingListener::Create();
    world.agent->AddStateChangeListener(listener);
    // Adding the same listener twice has no effect: two changes give two events, not four. The
    // second Free likewise announces nothing.
    world.agent->AddStateChangeListener(listener);
    world.agent->SetState(IceProcessingState::RUNNING);
    world.agent->Free();
    world.agent->Free();
    std::vector<RecordedEvent> events = listener->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].newValue, IceProcessingState::RUNNING);
    EXPECT_EQ(events[1].name, "IceProcessingState");
    EXPECT_EQ(events[1].newValue, IceProcessingState::TERMINATED);
    EXPECT_EQ(events[1].agent, world.agent.get());
    EXPECT_EQ(world.agent->GetStreamCount(), 0);
    EXPECT_THROW(world.agent->Terminate(IceProcessingState::COMPLETED), std::runtime_error);
}

// Builds a whole call's worth of ICE objects, with the nominator registered everywhere, and lets go.
void BuildAndFreeAnAgent() {
    AgentWorld world;
    CQvtSmartPtr<IceComponent> rtp = world.AddComponent();
    CQvtSmartPtr<LocalCandidate> host = MakeLocal(rtp, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
    CQvtSmartPtr<LocalCandidate> srflx =
        MakeLocal(rtp, CandidateType::SERVER_REFLEXIVE_CANDIDATE, "203.0.113.7", 6000, host);
    rtp->AddLocalCandidate(host);
    rtp->AddLocalCandidate(srflx);
    rtp->AddRemoteCandidate(MakeRemote(rtp, CandidateType::HOST_CANDIDATE, "198.51.100.9", 7000, "1", 100));
    // Priorities are set before the check list is built from the candidates. At least one pair
    // must come out of it, because front() is taken right after.
    rtp->PrioritizeCandidates();
    rtp->SelectDefaultCandidate();
    world.stream->InitCheckList();
    world.agent->SetState(IceProcessingState::RUNNING);
    CQvtSmartPtr<CandidatePair> pair = world.stream->GetCheckList()->front();
    world.stream->AddToValidList(pair);
    world.stream->GetCheckList()->HandleNominationConfirmed(pair);
    // ASSERT_TRUE returns from this helper only, not from the calling test, and it needs the
    // function to return void.
    ASSERT_TRUE(pair->IsNominated());
    // A stream replaced by one of the same name is let go as well.
    world.agent->CreateMediaStream("video")->CreateComponent(Transport(Transport::UDP));
    world.agent->CreateMediaStream("video");
}

TEST(AgentBasics, FreedAgentIsReclaimed) {
    BuildAndFreeAnAgent();  // lets process-wide singletons settle first
    const int64_t before = qvt_detail::CCounter::LiveBlocks();
    BuildAndFreeAnAgent();
    // Objects that still held each other, such as a stream and a listener registered with it,
    // would keep their blocks alive after the world is gone, and the count would rise.
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), before);
}

}  // namespace
