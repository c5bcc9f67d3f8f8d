#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CQvtSmartPtr.h"
#include "Object.h"

namespace {

std::atomic<int> g_deletions{0};

class Listener {
  public:
    virtual ~Listener() = default;
    virtual int Id() const = 0;
};

class Tracked : public Object, public Listener {
  public:
    ~Tracked() override { g_deletions.fetch_add(1); }
    int Id() const override { return 7; }
};

class Other : public Object {};

// Holds a pointer to a type that is still incomplete where the holder is destroyed; the block knows
// how to delete the object all the same.
class Later;
struct LaterHolder {
    CQvtSmartPtr<Later> pointer;
};
void DropHolder(LaterHolder* holder) {
    delete holder;
}

class SmartPtrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_deletions = 0;
        m_blocksBefore = qvt_detail::CCounter::LiveBlocks();
    }
    void TearDown() override { EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore); }

    static CQvtSmartPtr<Tracked> MakeTracked() { return NewOwned<Tracked>(); }
    static CQvtSmartPtr<Tracked> MakeTrackedTogether() { return MakeQvtSmartPtr<Tracked>(); }

    using Maker = CQvtSmartPtr<Tracked> (*)();
    // Both ways of making a first owner: a block of its own, or one allocation with the object.
    static constexpr Maker kMakers[] = {&SmartPtrTest::MakeTracked, &SmartPtrTest::MakeTrackedTogether};

    int64_t m_blocksBefore = 0;
};

// Empty pointers hold a block of their kind that is shared and never freed, so they allocate nothing; the
// fixture still checks that every block that was allocated is freed.
TEST_F(SmartPtrTest, EmptyPointersHoldABlockOfTheirKind) {
    CQvtSmartPtr<Tracked> strong;
    CQvtSmartPtr<Tracked, true> weak;
    EXPECT_EQ(strong.get(), nullptr);
    EXPECT_EQ(strong.GetCounter()->StrongCount(), 1);
    EXPECT_EQ(strong.GetCounter()->WeakCount(), 0);
    EXPECT_EQ(weak.GetCounter()->StrongCount(), 0);
    EXPECT_EQ(weak.GetCounter()->WeakCount(), 1);
    CQvtSmartPtr<Tracked> copy = strong;
    CQvtSmartPtr<Tracked> promoted = weak;
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(promoted.get(), nullptr);
    EXPECT_FALSE(promoted.GetCounter()->IsDead());
    Object unowned;
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore);
    CQvtSmartPtr<Tracked> owner = MakeTracked();
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore + 1);
}

// A move hands the reference over without counting; the source reads null and holds an empty block.
TEST_F(SmartPtrTest, MoveHandsTheReferenceOver) {
    CQvtSmartPtr<Tracked> first = MakeTracked();
    auto* block = first.GetCounter();
    CQvtSmartPtr<Tracked> second(std::move(first));
    EXPECT_EQ(block->StrongCount(), 1);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(first.GetCounter()->StrongCount(), 1);
    EXPECT_EQ(first.GetCounter()->WeakCount(), 0);

    CQvtSmartPtr<Tracked> third = second;
    second = std::move(third);  // same block: the moved reference goes back
    EXPECT_EQ(block->StrongCount(), 1);
    EXPECT_EQ(third.get(), nullptr);

    CQvtSmartPtr<Tracked> other = MakeTracked();
    other = std::move(second);  // the old object of `other` is released, ours moves in
    EXPECT_EQ(g_deletions, 1);
    EXPECT_EQ(other.GetCounter(), block);
    EXPECT_EQ(block->StrongCount(), 1);
    other.Empty();
    EXPECT_EQ(g_deletions, 2);
}

TEST_F(SmartPtrTest, LastStrongReleaseDeletesAndWeakKeepsTheDeadBlock) {
    CQvtSmartPtr<Tracked> first = MakeTracked();
    auto* block = first.GetCounter();
    CQvtSmartPtr<Tracked> second = first;
    CQvtSmartPtr<Tracked, true> weak = first;
    EXPECT_EQ(block->StrongCount(), 2);
    EXPECT_EQ(block->WeakCount(), 2);  // the object's self pointer and ours

    first = second;  // same block: nothing changes
    EXPECT_EQ(block->StrongCount(), 2);

    first.Empty();
    EXPECT_EQ(g_deletions, 0);
    EXPECT_TRUE(weak == second);
    EXPECT_FALSE(weak == nullptr);
    second.Empty();
    EXPECT_EQ(g_deletions, 1);
    EXPECT_TRUE(weak == nullptr);
    EXPECT_TRUE(block->IsDead());
    EXPECT_EQ(block->WeakCount(), 1);

    CQvtSmartPtr<Tracked> promoted = weak;
    EXPECT_EQ(promoted.get(), nullptr);
    promoted.Empty();
    EXPECT_EQ(g_deletions, 1);
}

TEST_F(SmartPtrTest, ThisPtrSharesTheOwnersBlock) {
    auto* raw = new Tracked();
    CQvtSmartPtr<Tracked> owner = raw->ThisPtr<Tracked>(true);
    EXPECT_EQ(owner.GetCounter()->StrongCount(), 1);
    EXPECT_EQ(owner.GetCounter()->WeakCount(), 1);
    for (bool create : {true, false}) {
        CQvtSmartPtr<Object> again = raw->ThisPtr<Object>(create);
        EXPECT_EQ(again.GetCounter(), owner.GetCounter());
        EXPECT_EQ(owner.GetCounter()->StrongCount(), 2);
    }
}

TEST_F(SmartPtrTest, ThisPtrWithoutOwnerThrowsBadPointer) {
    Object plain;
    const std::string expected =
        "Bad pointer to [Object:" + std::to_string(reinterpret_cast<intptr_t>(&plain)) + "]";
    try {
        plain.ThisPtr<Object>(false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

TEST_F(SmartPtrTest, UpCastKeepsTheWholeObjectAlive) {
    CQvtSmartPtr<Listener> listener;
    {
        CQvtSmartPtr<Tracked> tracked = MakeTracked();
        listener = tracked;
        EXPECT_EQ(listener.GetCounter(), tracked.GetCounter());
    }
    EXPECT_EQ(g_deletions, 0);
    EXPECT_EQ(listener->Id(), 7);
    listener.Empty();
    EXPECT_EQ(g_deletions, 1);
}

TEST_F(SmartPtrTest, PlainAddressOwnerDeletesThroughTheRightType) {
    { CQvtSmartPtr<Listener> listener(static_cast<Listener*>(new Tracked())); }
    EXPECT_EQ(g_deletions, 1);
}

class Later : public Object {
  public:
    ~Later() override { g_deletions.fetch_add(1); }
};

TEST_F(SmartPtrTest, ReleaseThroughAnIncompleteTypeDeletesTheObject) {
    auto* holder = new LaterHolder{NewOwned<Later>()};
    DropHolder(holder);
    EXPECT_EQ(g_deletions, 1);
}

TEST_F(SmartPtrTest, InstanceOf) {
    CQvtSmartPtr<Object> empty;
    CQvtSmartPtr<Object> tracked = MakeTracked();
    CQvtSmartPtr<Object, true> dead = MakeTracked();
    EXPECT_FALSE(empty.InstanceOf<Object>());
    EXPECT_FALSE(dead.InstanceOf<Tracked>());
    EXPECT_FALSE(tracked.InstanceOf<Other>());
    EXPECT_TRUE(tracked.InstanceOf<Tracked>());
    EXPECT_TRUE(tracked.InstanceOf<Object>());
    EXPECT_TRUE(tracked.InstanceOf<Listener>());
}

TEST_F(SmartPtrTest, EmptyOnWeakPointerLowersTheOldBlockByOne) {
    CQvtSmartPtr<Tracked> owner = MakeTracked();
    CQvtSmartPtr<Tracked, true> weak = owner;
    auto* old = owner.GetCounter();
    EXPECT_EQ(old->WeakCount(), 2);
    weak.Empty();
    EXPECT_EQ(old->WeakCount(), 1);
    EXPECT_EQ(weak.get(), nullptr);
    EXPECT_EQ(weak.GetCounter()->StrongCount(), 0);
    EXPECT_EQ(weak.GetCounter()->WeakCount(), 1);
}

// Many rounds, because a lost update in the counts shows only now and then.
TEST_F(SmartPtrTest, ConcurrentReleaseOfTheLastTwoDeletesOnce) {
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round) {
        CQvtSmartPtr<Tracked> a = kMakers[round % 2]();
        CQvtSmartPtr<Tracked> b = a;
        std::barrier start(2);
        std::thread other([&] {
            start.arrive_and_wait();
            b.Empty();
        });
        start.arrive_and_wait();
        a.Empty();
        other.join();
    }
    EXPECT_EQ(g_deletions, kRounds);
}

TEST_F(SmartPtrTest, PromotionRacingTheLastRelease) {
    constexpr int kRounds = 2000;
    int promotedAlive = 0;
    for (int round = 0; round < kRounds; ++round) {
        CQvtSmartPtr<Tracked> owner = kMakers[round % 2]();
        CQvtSmartPtr<Tracked, true> weak = owner;
        std::barrier start(2);
        std::thread releaser([&] {
            start.arrive_and_wait();
            owner.Empty();
        });
        start.arrive_and_wait();
        CQvtSmartPtr<Tracked> promoted = weak;
        if (promoted) {
            // A successful promotion must keep the object alive until it is released.
            EXPECT_EQ(promoted->Id(), 7);
            ++promotedAlive;
        }
        releaser.join();
        if (promoted) {
            EXPECT_EQ(g_deletions, round);
        }
        promoted.Empty();
        EXPECT_EQ(g_deletions, round + 1);
    }
    RecordProperty("promotedAlive", promotedAlive);
}

// Made together with its block, a library object counts as owned at once: the block is its self
// pointer's, the counts are those of a first owner, and the object goes with the last strong reference
// while a weak one still holds the (shared) memory.
TEST_F(SmartPtrTest, MadeTogetherSharesOneBlockWithThisPtr) {
    CQvtSmartPtr<Tracked> owner = MakeQvtSmartPtr<Tracked>();
    auto* block = owner.GetCounter();
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore + 1);
    EXPECT_EQ(block->StrongCount(), 1);
    EXPECT_EQ(block->WeakCount(), 1);
    EXPECT_EQ(owner->Id(), 7);
    {
        CQvtSmartPtr<Listener> again = owner->ThisPtr<Tracked>(false);
        EXPECT_EQ(again.GetCounter(), block);
        EXPECT_EQ(block->StrongCount(), 2);
    }
    CQvtSmartPtr<Tracked, true> weak = owner;
    owner.Empty();
    EXPECT_EQ(g_deletions, 1);
    EXPECT_TRUE(block->IsDead());
    EXPECT_EQ(block->WeakCount(), 1);
    CQvtSmartPtr<Tracked> promoted = weak;
    EXPECT_EQ(promoted.get(), nullptr);
    promoted.Empty();
    weak.Empty();
    EXPECT_EQ(g_deletions, 1);
}

// Hands a pointer to itself to a keeper while it is being built, as the STUN stack does with its network
// manager.
class SelfHanding : public Object {
  public:
    explicit SelfHanding(CQvtSmartPtr<Object>& keeper) { keeper = ThisPtr<Object>(true); }
    ~SelfHanding() override { g_deletions.fetch_add(1); }
};

// The constructor's pointer started the owners' block; the new owner must join it, not start a second
// one that would delete the object again.
TEST_F(SmartPtrTest, NewOwnedJoinsTheBlockItsConstructorStarted) {
    CQvtSmartPtr<Object> keeper;
    CQvtSmartPtr<SelfHanding> owner = NewOwned<SelfHanding>(keeper);
    EXPECT_EQ(owner.GetCounter(), keeper.GetCounter());
    EXPECT_EQ(owner.GetCounter()->StrongCount(), 2);
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore + 1);
    owner.Empty();
    EXPECT_EQ(g_deletions, 0);
    keeper.Empty();
    EXPECT_EQ(g_deletions, 1);
}

struct Plain {
    explicit Plain(int initial) : value(initial) {}
    ~Plain() { g_deletions.fetch_add(1); }
    int value;
};

struct Refuses : Object {
    Refuses() { throw std::invalid_argument("refused"); }
};

// Objects of any type can be made together with their block, released through a base class or an
// interface, and a constructor that throws leaves neither block nor memory behind.
TEST_F(SmartPtrTest, MadeTogetherForPlainTypesInterfacesAndFailures) {
    {
        CQvtSmartPtr<Plain> plain = MakeQvtSmartPtr<Plain>(41);
        EXPECT_EQ(plain->value, 41);
        EXPECT_EQ(plain.GetCounter()->WeakCount(), 1);  // the object's own, as with a library object
        CQvtSmartPtr<Plain, true> weak = plain;
        plain.Empty();
        EXPECT_EQ(weak.get(), nullptr);
    }
    EXPECT_EQ(g_deletions, 1);
    {
        CQvtSmartPtr<Listener> listener = MakeQvtSmartPtr<Tracked>();
        CQvtSmartPtr<Object> object = MakeQvtSmartPtr<Tracked>();
        EXPECT_EQ(listener->Id(), 7);
        EXPECT_TRUE(object.InstanceOf<Listener>());
    }
    EXPECT_EQ(g_deletions, 3);
    EXPECT_THROW(MakeQvtSmartPtr<Refuses>(), std::invalid_argument);
}

// Blocks are counted per thread: one made on a thread and freed on another, or freed by a thread's own
// thread-local objects as it ends, must still cancel out.
TEST_F(SmartPtrTest, LiveBlocksAddUpAcrossThreads) {
    CQvtSmartPtr<Tracked> madeThere;
    std::thread([&] {
        // Built before the thread counts its first block, so destroyed after its slot went back.
        thread_local CQvtSmartPtr<Tracked> keptUntilTheEnd;
        madeThere = MakeTracked();
        CQvtSmartPtr<Tracked> gone = MakeQvtSmartPtr<Tracked>();
        keptUntilTheEnd = MakeQvtSmartPtr<Tracked>();
    }).join();
    EXPECT_EQ(g_deletions, 2);
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore + 1);

    CQvtSmartPtr<Tracked> madeHere = MakeQvtSmartPtr<Tracked>();
    std::thread([&] { madeHere.Empty(); }).join();
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore + 1);
    madeThere.Empty();
    EXPECT_EQ(qvt_detail::CCounter::LiveBlocks(), m_blocksBefore);
    EXPECT_EQ(g_deletions, 4);
}

}  // namespace
