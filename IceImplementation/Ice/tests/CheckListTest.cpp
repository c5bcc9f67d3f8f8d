/*
 * Tests how a stream's check list orders, queues and prunes candidate pairs and how it announces
 * its state. Each test builds pairs through the fixture's helper, which adds them to the list of a
 * stream with two components, then calls the list directly instead of starting the agent's checks.
 * Results are read from pair states, list contents, the components' selected pairs and the events
 * kept by recording listeners.
 */
#include <gtest/gtest.h>

#include "IceTestSupport.h"
#include "TransactionID.h"

using namespace icetest;

namespace {

class CheckListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtp = world.AddComponent();
        rtcp = world.AddComponent();
        checkList = world.stream->GetCheckList();
        listener = RecordingListener::Create();
        // Registered before any pair exists, so the recorder may already hold events from a test's
        // setup; tests filter by name or count from a baseline.
        world.stream->AddPairChangeListener(listener);
    }

    // A pair whose priority grows with `rank` and whose pair foundation is `foundation`.
    CQvtSmartPtr<CandidatePair> Pair(
        const CQvtSmartPtr<IceComponent>& component, const std::string& foundation, int64_t rank,
        CandidatePairState::CANDIDATE_PAIR_STATE state = CandidatePairState::FROZEN) {
        // The counter gives each pair its own ports, 5000 and 6000 for the first, 5001 and 6001
        // for the second. Without that, pairs would share candidates and count as equal, which the
        // triggered queue refuses as duplicates.
        CQvtSmartPtr<LocalCandidate> local = MakeLocal(component, CandidateType::HOST_CANDIDATE,
                                                       "192.168.1.20", static_cast<uint16_t>(5000 + next));
        local->SetFoundation(foundation);
        // Both candidates get the same priority, so the order of pairs follows the rank whichever
        // side is controlling, and equal ranks give a real tie.
        local->SetPriority(rank);
        CQvtSmartPtr<RemoteCandidate> remote =
            MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9",
                       static_cast<uint16_t>(6000 + next), "", rank);
        ++next;
        CQvtSmartPtr<CandidatePair> pair = MakePair(local, remote);
        // An in-progress pair needs a transaction id, so it has its own setter; the other states
        // are set with a null one. A pair left at the default is not touched at all.
        if (state == CandidatePairState::IN_PROGRESS)
            pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
        else if (state != CandidatePairState::FROZEN)
            pair->SetState(state, CQvtSmartPtr<TransactionID>());
        // Added last, so the pair enters the list already in the requested state.
        world.stream->AddToCheckList(pair);
        return pair;
    }

    // Compares pointers, so an equal pair made from the same candidates does not count as
    // contained. The list stays locked for the whole walk.
    bool Contains(const CQvtSmartPtr<CandidatePair>& pair) {
        Object::Synchronized hold(*checkList);
        for (const auto& each : *checkList)
            if (each.get() == pair.get()) return true;
        return false;
    }

    AgentWorld world;
    CQvtSmartPtr<IceComponent> rtp;
    CQvtSmartPtr<IceComponent> rtcp;
    CQvtSmartPtr<CheckList> checkList;
    CQvtSmartPtr<RecordingListener> listener;
    int next = 0;
};

TEST_F(CheckListTest, InitialStatesPickOnePairPerFoundation) {
    // For foundation A the component decides before the priority: the rtp pair of rank 5 is chosen
    // over the rtcp pair of rank 9.
    CQvtSmartPtr<CandidatePair> a1 = Pair(rtp, "A", 5);
    CQvtSmartPtr<CandidatePair> a2 = Pair(rtcp, "A", 9);
    // Within one component the higher rank wins, 7 over 3, although the lower pair was added
    // first.
    CQvtSmartPtr<CandidatePair> b3 = Pair(rtp, "B", 3);
    CQvtSmartPtr<CandidatePair> b7 = Pair(rtp, "B", 7);
    // On equal rank the pair added first is chosen.
    CQvtSmartPtr<CandidatePair> c1 = Pair(rtp, "C", 4);
    CQvtSmartPtr<CandidatePair> c2 = Pair(rtp, "C", 4);

    checkList->ComputeInitialCheckListPairStates();

    EXPECT_TRUE(a1->GetState().Equals(CandidatePairState::WAITING));
    EXPECT_TRUE(a2->IsFrozen());
    EXPECT_TRUE(b3->IsFrozen());
    EXPECT_TRUE(b7->GetState().Equals(CandidatePairState::WAITING));
    EXPECT_TRUE(c1->GetState().Equals(CandidatePairState::WAITING));
    EXPECT_TRUE(c2->IsFrozen());
    std::vector<RecordedEvent> events = listener->Named("PairStateChanged");
    // One event for each pair that became waiting and none for those left frozen. They come
    // foundation by foundation, not by rank: b7 outranks a1 but is announced after it.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].pair, a1.get());
    EXPECT_EQ(events[1].pair, b7.get());
    EXPECT_EQ(events[2].pair, c1.get());
}

TEST_F(CheckListTest, NextOrdinaryPairPrefersWaitingThenFrozen) {
    EXPECT_EQ(checkList->GetNextOrdinaryPairToCheck().get(), nullptr);
    CQvtSmartPtr<CandidatePair> waiting = Pair(rtp, "A", 10, CandidatePairState::WAITING);
    // Rank 20 beats the waiting pair's 10, yet the waiting pair must come first: state goes before
    // priority.
    Pair(rtp, "A", 20);
    EXPECT_EQ(checkList->GetNextOrdinaryPairToCheck().get(), waiting.get());

    // With no waiting pair left, the choice falls to the frozen ones of rank 20, 30 and 30; the
    // first one added with 30 wins the tie.
    waiting->SetStateSucceeded();
    CQvtSmartPtr<CandidatePair> bestFrozen = Pair(rtp, "A", 30);
    Pair(rtp, "A", 30);
    EXPECT_EQ(checkList->GetNextOrdinaryPairToCheck().get(), bestFrozen.get());
}

TEST_F(CheckListTest, NoOrdinaryPairWhenAllAreBusyOrDone) {
    Pair(rtp, "A", 10, CandidatePairState::SUCCEEDED);
    Pair(rtp, "A", 20, CandidatePairState::FAILED);
    Pair(rtp, "A", 30, CandidatePairState::IN_PROGRESS);
    EXPECT_EQ(checkList->GetNextOrdinaryPairToCheck().get(), nullptr);
    // The in-progress pair alone keeps the checks from being complete, but it does not make the
    // list active.
    EXPECT_TRUE(checkList->AllChecksCompleted() == false);
    EXPECT_FALSE(checkList->IsActive());
}

TEST_F(CheckListTest, EmptyListPredicates) {
    // With no pairs, frozen and completed both hold at once, so neither predicate by itself shows
    // that any check ever ran.
    EXPECT_TRUE(checkList->IsFrozen());
    EXPECT_TRUE(checkList->AllChecksCompleted());
    EXPECT_FALSE(checkList->IsActive());
    EXPECT_FALSE(checkList->ContainsNomineeForComponent(rtp));
    // A null component is accepted and simply has no nominee.
    EXPECT_FALSE(checkList->ContainsNomineeForComponent(CQvtSmartPtr<IceComponent>()));
}

TEST_F(CheckListTest, TriggeredChecksAreQueuedOnceInOrder) {
    CQvtSmartPtr<CandidatePair> first = Pair(rtp, "A", 10, CandidatePairState::FAILED);
    CQvtSmartPtr<CandidatePair> second = Pair(rtp, "A", 20);
    // Baseline for the counts below, as setup may have recorded events already.
    const size_t before = listener->Events().size();

    // Queueing moves even a failed pair back to waiting; the two calls give one event each.
    checkList->ScheduleTriggeredCheck(first);
    checkList->ScheduleTriggeredCheck(second);
    EXPECT_TRUE(first->GetState().Equals(CandidatePairState::WAITING));
    EXPECT_EQ(listener->Events().size(), before + 2);

    // The pair fails while still queued, which adds the third event. Had either repeated call
    // below changed a state, the count would pass three or the pair would be waiting again.
    first->SetStateFailed();
    // An equal pair (same candidates) is not queued again, and its state stays.
    CQvtSmartPtr<CandidatePair> twin = MakePair(first->GetLocalCandidate(), first->GetRemoteCandidate());
    checkList->ScheduleTriggeredCheck(first);
    checkList->ScheduleTriggeredCheck(twin);
    EXPECT_TRUE(first->GetState().Equals(CandidatePairState::FAILED));
    EXPECT_TRUE(twin->IsFrozen());
    EXPECT_EQ(listener->Events().size(), before + 3);

    // Pairs leave in the order they were queued, the first one even though it has failed since.
    // The null after two pops shows that neither repeat got in.
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), first.get());
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), second.get());
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), nullptr);
}

TEST_F(CheckListTest, ConfirmedNominationPrunesItsComponent) {
    CQvtSmartPtr<CandidatePair> nominated = Pair(rtp, "A", 50, CandidatePairState::SUCCEEDED);
    CQvtSmartPtr<CandidatePair> otherComponent = Pair(rtcp, "A", 10, CandidatePairState::WAITING);
    CQvtSmartPtr<CandidatePair> higherInProgress = Pair(rtp, "A", 60, CandidatePairState::IN_PROGRESS);
    CQvtSmartPtr<CandidatePair> lowerInProgress = Pair(rtp, "A", 40, CandidatePairState::IN_PROGRESS);
    CQvtSmartPtr<CandidatePair> waiting = Pair(rtp, "A", 70, CandidatePairState::WAITING);
    CQvtSmartPtr<CandidatePair> frozen = Pair(rtp, "A", 80);
    CQvtSmartPtr<CandidatePair> failed = Pair(rtp, "A", 20, CandidatePairState::FAILED);
    // Both are queued so that the test can see the queue pruned as well as the list.
    checkList->ScheduleTriggeredCheck(frozen);
    checkList->ScheduleTriggeredCheck(otherComponent);

    nominated->Nominate();
    // Only the nominee's component is pruned, measured against its rank of 50. The in-progress
    // pair of 60 stays and that of 40 goes; the pairs of 70 and 80, not yet being checked, go
    // despite their higher rank; the failed one stays.
    checkList->HandleNominationConfirmed(nominated);

    EXPECT_EQ(rtp->GetSelectedPair().get(), nominated.get());
    EXPECT_EQ(rtcp->GetSelectedPair().get(), nullptr);
    EXPECT_TRUE(Contains(nominated));
    EXPECT_TRUE(Contains(otherComponent));
    EXPECT_TRUE(Contains(higherInProgress));
    EXPECT_TRUE(Contains(failed));
    EXPECT_FALSE(Contains(lowerInProgress));
    EXPECT_FALSE(Contains(waiting));
    EXPECT_FALSE(Contains(frozen));
    // The pruned rtp pair was queued first, so getting the rtcp pair here proves it left the queue
    // too.
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), otherComponent.get());
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), nullptr);
    EXPECT_TRUE(checkList->ContainsNomineeForComponent(rtp));
    EXPECT_FALSE(checkList->ContainsNomineeForComponent(rtcp));
}

// A controlling peer that nominates aggressively nominates every pair it checks and uses the highest
// of them; a confirmation of a lower pair, before or after, must not make this side send from another
// address than the one the peer sends to.
TEST_F(CheckListTest, ConfirmedNominationsSelectTheHighestNominatedPair) {
    // Each order runs on its own component, so the pair selected in the first round cannot affect
    // the second.
    const struct {
        CQvtSmartPtr<IceComponent> component;
        bool higherFirst;
    } orders[] = {{rtp, false}, {rtcp, true}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.higherFirst ? "the higher pair confirmed first"
                                       : "the lower pair confirmed first");
        CQvtSmartPtr<CandidatePair> lower = Pair(order.component, "A", 40, CandidatePairState::SUCCEEDED);
        CQvtSmartPtr<CandidatePair> higher = Pair(order.component, "B", 50, CandidatePairState::SUCCEEDED);
        for (const auto& pair : order.higherFirst ? std::vector{higher, lower} : std::vector{lower, higher}) {
            pair->Nominate();
            checkList->HandleNominationConfirmed(pair);
        }
        // Confirming 40 and then 50 must replace the selection; confirming 50 and then 40 must
        // leave it alone.
        EXPECT_EQ(order.component->GetSelectedPair().get(), higher.get());
    }
}

TEST_F(CheckListTest, StateChangesAreAnnouncedAsAgentStates) {
    CQvtSmartPtr<RecordingListener> states = RecordingListener::Create();
    checkList->AddStateChangeListener(states);
    // The second registration must have no effect: three state changes give three events, not six.
    checkList->AddStateChangeListener(states);
    checkList->SetState(CheckListState::COMPLETED);
    // Setting the same state again is still announced, so listeners must cope with repeats.
    checkList->SetState(CheckListState::COMPLETED);
    checkList->SetState(CheckListState::FAILED);
    std::vector<RecordedEvent> events = states->Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "CheckListState");
    EXPECT_EQ(events[0].newValue, IceProcessingState::COMPLETED);
    EXPECT_EQ(events[1].newValue, IceProcessingState::COMPLETED);
    EXPECT_EQ(events[2].newValue, IceProcessingState::FAILED);

    CQvtSmartPtr<RecordingListener> checks = RecordingListener::Create();
    checkList->AddChecksListener(checks);
    // Reaches the checks listener alone, and reports completed although the list's own state is
    // failed at this point.
    checkList->FireEndOfOrdinaryChecks();
    // One removal is enough after the double registration, so the change to running goes
    // unrecorded.
    checkList->RemoveStateChangeListener(states);
    checkList->SetState(CheckListState::RUNNING);
    EXPECT_EQ(states->Events().size(), 3u);
    ASSERT_EQ(checks->Events().size(), 1u);
    EXPECT_EQ(checks->Events()[0].name, "CheckListChecks");
    EXPECT_EQ(checks->Events()[0].newValue, IceProcessingState::COMPLETED);
}

TEST(CheckListStateText, Names) {
    EXPECT_EQ(CheckListState(CheckListState::FAILED).ToString(), "Failed");
    EXPECT_EQ(CheckListState(CheckListState::RUNNING).ToIceProcessingState(), IceProcessingState::RUNNING);
    // Built from the bare number, which ties the value 3 to the failed state; renumbering the
    // states would break this.
    EXPECT_EQ(IceProcessingState(3).ToString(), "Failed");
    EXPECT_EQ(CandidatePairState(CandidatePairState::IN_PROGRESS).ToString(), "In-Progress");
}

}  // namespace
