/*
 * Exercises candidate pairs built by hand: how the priority follows from the two candidates and
 * the agent's role, which states may hold a transaction, which changes are announced, and how
 * pairs compare, sort and print. The fixture gives every test a new agent with one component and a
 * recording listener on its stream. Pairs are made from two priorities and a remote address and
 * stay off the check list unless a test adds them; their changes reach the stream's listener all
 * the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "IceTestSupport.h"
#include "TransactionID.h"

using namespace icetest;

namespace {

class CandidatePairTest : public ::testing::Test {
  protected:
    // The listener is in place before a test makes its first pair, so a test can also show that
    // making one announces nothing.
    void SetUp() override {
        component = world.AddComponent();
        listener = RecordingListener::Create();
        world.stream->AddPairChangeListener(listener);
    }

    // Every call makes new candidates, so two calls with the same arguments give distinct objects
    // with equal content, which the equality test relies on. The foundations are fixed at "1" and
    // "10000".
    CQvtSmartPtr<CandidatePair> Pair(int64_t localPriority, int64_t remotePriority,
                                     const std::string& remoteHost = "198.51.100.9") {
        CQvtSmartPtr<LocalCandidate> local =
            MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
        local->SetPriority(localPriority);
        local->SetFoundation("1");
        return MakePair(local, MakeRemote(component, CandidateType::HOST_CANDIDATE, remoteHost, 6000, "10000",
                                          remotePriority));
    }

    // Declared first and therefore destroyed last, after the handles to the component and the
    // listener have been let go.
    AgentWorld world;
    CQvtSmartPtr<IceComponent> component;
    CQvtSmartPtr<RecordingListener> listener;
};

TEST_F(CandidatePairTest, NewPairIsFrozenWithoutFlags) {
    CQvtSmartPtr<CandidatePair> pair = Pair(2130706431, 1694498815);
    EXPECT_TRUE(pair->IsFrozen());
    EXPECT_FALSE(pair->IsValid());
    EXPECT_FALSE(pair->IsNominated());
    EXPECT_FALSE(pair->UseCandidateReceived());
    EXPECT_EQ(pair->GetConnectivityCheckTransaction().get(), nullptr);
    // The pair's foundation is the local one followed by the remote one: "1" and "10000" give
    // "110000".
    EXPECT_EQ(pair->GetFoundation(), "110000");
    EXPECT_TRUE(listener->Events().empty());
}

struct PairPriorityCase {
    int64_t local;
    int64_t remote;
    bool controlling;
    int64_t expected;
};

// RFC 5245 gives 2^32 x min(G, D) + 2 x max(G, D), plus 1 if G > D, where G is the controlling
// side's priority and D the controlled side's. Swapping the roles thus changes only the last unit:
// with 2130706431 and 1694498815 the result ends in 103 when the controlling side has the larger
// one, otherwise in 102. Equal priorities give the same value in both roles.
TEST_F(CandidatePairTest, PriorityFollowsTheRole) {
    const PairPriorityCase cases[] = {
        {2130706431, 1694498815, true, 7277816997797167103},
        {2130706431, 1694498815, false, 7277816997797167102},
        {1694498815, 2130706431, false, 7277816997797167103},
        {2130706431, 2130706431, true, 9151314442783293438},
        {2130706431, 2130706431, false, 9151314442783293438},
    };
    for (const auto& c : cases) {
        world.agent->SetControlling(c.controlling);
        EXPECT_EQ(Pair(c.local, c.remote)->GetPriority(), c.expected)
            << c.local << " " << c.remote << " " << c.controlling;
    }
}

// The agent starts out controlling, so the larger local priority is G and the extra 1 counts.
// After the switch it is D, and the priority of the listed pair drops by one.
TEST_F(CandidatePairTest, RoleSwitchRecomputesCheckListPriorities) {
    CQvtSmartPtr<CandidatePair> pair = Pair(2130706431, 1694498815);
    world.stream->AddToCheckList(pair);
    EXPECT_EQ(pair->GetPriority(), 7277816997797167103);
    world.agent->SetControlling(false);
    EXPECT_EQ(pair->GetPriority(), 7277816997797167102);
    // The getter returns the base type, so the remote candidate is cast to it and the same object
    // is compared on both sides.
    EXPECT_EQ(pair->GetControllingAgentCandidate().get(),
              static_cast<Candidate*>(pair->GetRemoteCandidate().get()));
    EXPECT_EQ(pair->GetControlledAgentCandidate().get(),
              static_cast<Candidate*>(pair->GetLocalCandidate().get()));
}

TEST_F(CandidatePairTest, StateChangesAreAnnouncedWithOldAndNewValues) {
    CQvtSmartPtr<CandidatePair> pair = Pair(10, 20);
    CQvtSmartPtr<TransactionID> id = TransactionID::CreateNewTransactionID();
    pair->SetStateInProgress(id);
    // The pair holds the very transaction it was given, and only for as long as the check runs:
    // success lets go of it.
    EXPECT_EQ(pair->GetConnectivityCheckTransaction().get(), id.get());
    pair->SetStateSucceeded();
    EXPECT_EQ(pair->GetConnectivityCheckTransaction().get(), nullptr);
    pair->SetStateWaiting();
    // Setting Waiting again is announced again, which makes four events for four calls. A listener
    // can't take an event as proof that the state differs from before.
    pair->SetStateWaiting();

    std::vector<RecordedEvent> events = listener->Named(IceMediaStream::PROPERTY_PAIR_STATE_CHANGED);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].newValue, CandidatePairState::IN_PROGRESS);
    EXPECT_EQ(events[1].newValue, CandidatePairState::SUCCEEDED);
    EXPECT_EQ(events[3].newValue, CandidatePairState::WAITING);
    for (const auto& event : events) EXPECT_EQ(event.pair, pair.get());
}

// In-Progress needs a transaction and Succeeded must come without one. Either mismatch throws
// before anything is stored or announced, so the pair is left as it was.
TEST_F(CandidatePairTest, InconsistentTransactionIsRefusedWithoutAnnouncement) {
    CQvtSmartPtr<CandidatePair> pair = Pair(10, 20);
    EXPECT_THROW(pair->SetState(CandidatePairState::IN_PROGRESS, CQvtSmartPtr<TransactionID>()),
                 std::runtime_error);
    EXPECT_THROW(pair->SetState(CandidatePairState::SUCCEEDED, TransactionID::CreateNewTransactionID()),
                 std::runtime_error);
    EXPECT_TRUE(listener->Events().empty());
    EXPECT_EQ(pair->GetConnectivityCheckTransaction().get(), nullptr);
}

TEST_F(CandidatePairTest, ValidationAndNominationAreAnnounced) {
    CQvtSmartPtr<CandidatePair> pair = Pair(10, 20);
    pair->Validate();
    pair->Nominate();
    // This flag is set silently: three calls, but only two events.
    pair->SetUseCandidateReceived();
    EXPECT_TRUE(pair->IsValid());
    EXPECT_TRUE(pair->IsNominated());
    EXPECT_TRUE(pair->UseCandidateReceived());
    std::vector<RecordedEvent> events = listener->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "PairValidated");
    EXPECT_EQ(events[0].newValue, 1);
    EXPECT_EQ(events[1].name, "PairNominated");
    EXPECT_EQ(events[1].newValue, 1);
}

// A failed, nominated pair still equals a new one with the same candidates, while another remote
// address makes them differ. A null pair compares unequal and doesn't throw.
TEST_F(CandidatePairTest, EqualityIgnoresStateAndFlags) {
    CQvtSmartPtr<CandidatePair> a = Pair(10, 20);
    CQvtSmartPtr<CandidatePair> b = Pair(10, 20);
    b->SetStateFailed();
    b->Nominate();
    EXPECT_TRUE(a->Equals(b));
    EXPECT_FALSE(a->Equals(Pair(10, 20, "198.51.100.10")));
    EXPECT_FALSE(a->Equals(CQvtSmartPtr<CandidatePair>()));
}

TEST_F(CandidatePairTest, OrderingIsDescendingAndStable) {
    CQvtSmartPtr<CandidatePair> low = Pair(10, 10);
    CQvtSmartPtr<CandidatePair> highA = Pair(30, 30);
    CQvtSmartPtr<CandidatePair> mid = Pair(20, 20);
    CQvtSmartPtr<CandidatePair> highB = Pair(30, 30, "198.51.100.10");
    // The sign is turned round for descending order: the pair with the lower priority answers 1
    // and so sorts later. Zero means equal priority only, since highA and highB have different
    // remote addresses.
    EXPECT_EQ(low->CompareTo(*mid), 1);
    EXPECT_EQ(mid->CompareTo(*low), -1);
    EXPECT_EQ(highA->CompareTo(*highB), 0);

    // list::sort keeps equal pairs in the order they came.
    std::list<CQvtSmartPtr<CandidatePair>> sorted = {low, highA, mid, highB};
    // The predicate has to answer false for two pairs of equal priority, or it is no valid
    // ordering for sort. Here highA and highB move to the front without changing places.
    sorted.sort(CheckList_SortPredicate);
    std::vector<CQvtSmartPtr<CandidatePair>> pairs(sorted.begin(), sorted.end());
    EXPECT_EQ(pairs[0].get(), highA.get());
    EXPECT_EQ(pairs[1].get(), highB.get());
    EXPECT_EQ(pairs[2].get(), mid.get());
    EXPECT_EQ(pairs[3].get(), low.get());
}

TEST_F(CandidatePairTest, Texts) {
    CQvtSmartPtr<CandidatePair> pair = Pair(2130706431, 1694498815);
    EXPECT_EQ(pair->ToShortString(), "192.168.1.20:5000/udp -> 198.51.100.9:6000/udp (audio.1)");
    EXPECT_EQ(
        pair->ToString(),
        "CandidatePair (State=Frozen Priority=7277816997797167103):\n\tLocalCandidate=candidate: 1 1 udp "
        "2130706431 192.168.1.20 5000 typ host\n\tRemoteCandidate=candidate: 10000 1 udp 1694498815 "
        "198.51.100.9 6000 typ host");
}

}  // namespace
