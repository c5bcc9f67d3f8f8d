// The agent's steps that other threads run into: a check that succeeds while the peer's check triggers one
// for the same pair, and the check list's listeners, which must be free to take the list's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "IceTestSupport.h"
#include "TransactionID.h"

using namespace icetest;

namespace {

// A controlled agent with one component and one pair in its check list.
class AgentRaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world.agent->SetControlling(false);
        component = world.AddComponent();
        local = MakeLocal(component, CandidateType::HOST_CANDIDATE, "192.168.1.20", 5000);
        remote = MakeRemote(component, CandidateType::HOST_CANDIDATE, "198.51.100.9", 6000, "1", 100);
        pair = MakePair(local, remote);
        world.stream->AddToCheckList(pair);
        checkList = world.stream->GetCheckList();
    }

    // What the check server makes of the peer's check of our pair, carrying USE-CANDIDATE.
    CQvtSmartPtr<CandidatePair> PeersNominatingCheck() const {
        CQvtSmartPtr<CandidatePair> incoming = MakePair(
            local,
            MakeRemote(component, CandidateType::PEER_REFLEXIVE_CANDIDATE, "198.51.100.9", 6000, "2", 100));
        incoming->SetUseCandidateReceived();
        return incoming;
    }

    AgentWorld world;
    CQvtSmartPtr<IceComponent> component;
    CQvtSmartPtr<LocalCandidate> local;
    CQvtSmartPtr<RemoteCandidate> remote;
    CQvtSmartPtr<CandidatePair> pair;
    CQvtSmartPtr<CheckList> checkList;
};

// Our check of the pair succeeds on a response thread while the peer's nominating check of the same pair
// triggers one on a receive thread. Whichever comes first, the pair ends Succeeded: a trigger that read the
// pair as In-Progress must not set it back to Waiting after it succeeded, or the pair is checked again and
// the nomination waits for an answer that a peer which has completed may no longer give. The two steps are
// let go together many times, since nothing outside the agent can stop a thread between its own steps.
TEST_F(AgentRaceTest, TriggeredCheckNeverSetsASucceededPairBackToWaiting) {
    constexpr int kRounds = 2000;
    int setBack = 0;
    for (int round = 0; round < kRounds; ++round) {
        pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
        while (checkList->PopTriggeredCheck().get() != nullptr) {
        }
        std::atomic<int> ready{0};
        auto together = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
        };
        CQvtSmartPtr<CandidatePair> incoming = PeersNominatingCheck();
        std::thread trigger([&] {
            together();
            world.agent->TriggerCheck(incoming);
        });
        together();
        pair->SetStateSucceeded();
        trigger.join();
        if (!pair->GetState().Equals(CandidatePairState::SUCCEEDED)) ++setBack;
    }
    EXPECT_EQ(setBack, 0) << "of " << kRounds << " rounds";
}

// When the pair has succeeded before the peer's nominating check arrives, that check confirms the
// nomination and queues nothing.
TEST_F(AgentRaceTest, NominatingCheckOfASucceededPairConfirmsWithoutANewCheck) {
    pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
    pair->SetStateSucceeded();
    world.agent->TriggerCheck(PeersNominatingCheck());
    EXPECT_TRUE(pair->GetState().Equals(CandidatePairState::SUCCEEDED));
    EXPECT_EQ(checkList->PopTriggeredCheck().get(), nullptr);
    EXPECT_EQ(component->GetSelectedPair().get(), pair.get());
    EXPECT_EQ(checkList->GetState(), CheckListState::COMPLETED);
}

// On the list's Completed announcement, asks another thread to take the list's lock and waits for it: the
// caller of a listener holds none of the list's locks.
class LockingStateListener : public Object, public PropertyChangeListener {
  public:
    explicit LockingStateListener(const CQvtSmartPtr<CheckList>& list) : m_list(list) {}
    ~LockingStateListener() override {
        if (m_locker.joinable()) m_locker.join();
    }

    void PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) override {
        if (event->GetNewValue() != IceProcessingState::COMPLETED || m_locker.joinable()) return;
        m_heard.store(true);
        // The other thread is joined by the test, not here: under the old fault it gets the lock only after
        // this listener has returned.
        m_locker = std::thread([this] {
            m_list->IsFrozen();
            std::lock_guard<std::mutex> hold(m_mutex);
            m_locked = true;
            m_wake.notify_all();
        });
        std::unique_lock<std::mutex> hold(m_mutex);
        m_lockedWhileListening = m_wake.wait_for(hold, std::chrono::seconds(10), [this] { return m_locked; });
    }

    void Join() {
        if (m_locker.joinable()) m_locker.join();
    }
    bool Heard() const { return m_heard.load(); }
    bool LockedWhileListening() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_lockedWhileListening;
    }

  private:
    CQvtSmartPtr<CheckList> m_list;
    std::thread m_locker;
    std::atomic<bool> m_heard{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_locked = false;
    bool m_lockedWhileListening = false;
};

TEST_F(AgentRaceTest, ConfirmedNominationAnnouncesTheCompletedListOutsideItsLock) {
    CQvtSmartPtr<LockingStateListener> listener = NewOwned<LockingStateListener>(checkList);
    checkList->AddStateChangeListener(listener);
    pair->SetStateInProgress(TransactionID::CreateNewTransactionID());
    pair->SetStateSucceeded();
    world.agent->NominationConfirmed(pair);
    listener->Join();
    EXPECT_TRUE(listener->Heard());
    EXPECT_TRUE(listener->LockedWhileListening());
    EXPECT_EQ(checkList->GetState(), CheckListState::COMPLETED);
    checkList->RemoveStateChangeListener(listener);
}

}  // namespace
