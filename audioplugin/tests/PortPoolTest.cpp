/*
 * Checks how a port pool hands out, takes back and keeps reservations, and how a remote address
 * accepts packets and learns ports. The pool tests take a new pool, give it a range with setPorts,
 * then reserve and release and compare port numbers. The latching tests pass rows of packets
 * through deliver and compare the remote's two ports after them. The restriction on UDP ports is
 * static state in RTPInetAddr, so the Latching fixture sets it back to true after its tests.
 */
#include "RTPInetAddr.h"
#include "VProtocolPort.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Pools are reference-counted objects: made on the heap, released at the end of the scope.
struct Pool {
    VProtocolPort* p = new VProtocolPort("protocolPort", 60000);
    ~Pool() { p->release(); }
};

// A refusal is recorded as 0, which cannot be mistaken for a port because setPorts turns down a
// range that starts at 0. Nothing is released here, so what was reserved stays held for the
// caller's next steps.
std::vector<unsigned> reserveAll(VProtocolPort& pool, bool pair, int times) {
    std::vector<unsigned> out;
    for (int i = 0; i < times; ++i) {
        unsigned short port = 0;
        ZTString const* error = pool.reservePorts(port, pair);
        out.push_back(error ? 0u : port);
    }
    return out;
}

TEST(PortPool, PairsWithoutRotationReuseTheLowestFreePair) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50000, 50099, false));
    EXPECT_EQ(reserveAll(pool, true, 3), (std::vector<unsigned>{50000, 50002, 50004}));
    pool.releasePorts(50000, true);
    // The freed 50000 is again the lowest free pair; 50002 and 50004 are still held, so the second
    // answer is 50006.
    EXPECT_EQ(reserveAll(pool, true, 2), (std::vector<unsigned>{50000, 50006}));
}

TEST(PortPool, RotationDoesNotHandOutAReleasedPairAtOnce) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50000, 50099, true));
    EXPECT_EQ(reserveAll(pool, true, 1), (std::vector<unsigned>{50000}));
    pool.releasePorts(50000, true);
    // The search goes on after the last pair handed out, so 50002 comes next although 50000 is
    // free again.
    EXPECT_EQ(reserveAll(pool, true, 1), (std::vector<unsigned>{50002}));
}

TEST(PortPool, RotationWrapsAroundTheRange) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    // Six ports make three pairs, so the fourth reservation has to wrap to 50000. It succeeds only
    // because the loop releases a pair before asking for the next.
    ASSERT_TRUE(pool.setPorts(50000, 50005, true));
    std::vector<unsigned> got;
    for (int i = 0; i < 5; ++i) {
        unsigned short port = 0;
        ASSERT_EQ(pool.reservePorts(port, true), nullptr);
        got.push_back(port);
        pool.releasePorts(port, true);
    }
    EXPECT_EQ(got, (std::vector<unsigned>{50000, 50002, 50004, 50000, 50002}));
}

TEST(PortPool, OddFirstPortGivesEvenPairs) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50001, 50010, false));
    // A pair starts on an even port, so 50001 is skipped; 50010 is even, but its partner 50011
    // lies outside the range. That leaves four pairs, and the fifth request is refused.
    EXPECT_EQ(reserveAll(pool, true, 5), (std::vector<unsigned>{50002, 50004, 50006, 50008, 0}));
}

TEST(PortPool, SinglePortsAndExhaustion) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50000, 50002, false));
    EXPECT_EQ(reserveAll(pool, false, 4), (std::vector<unsigned>{50000, 50001, 50002, 0}));
    pool.releasePorts(50001, false);
    EXPECT_EQ(reserveAll(pool, false, 1), (std::vector<unsigned>{50001}));
}

TEST(PortPool, FullRangeAnswersAllPortsBusy) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50000, 50001, false));
    unsigned short port = 0;
    ASSERT_EQ(pool.reservePorts(port, true), nullptr);
    ZTString const* error = pool.reservePorts(port, true);
    // Compared by pointer: a refusal returns the shared error object itself, while nullptr means
    // success.
    ASSERT_EQ(error, VProtocolPort::AllPortsBusyError.get());
    EXPECT_STREQ(error->getText(), "All Proxy Ports are busy");
    // A pool that was never given a range has nothing to hand out.
    Pool emptyHolder;
    VProtocolPort& empty = *emptyHolder.p;
    EXPECT_EQ(empty.reservePorts(port, false), VProtocolPort::AllPortsBusyError.get());
    // The number passed to the constructor does not count as a range; only setPorts gives the pool
    // ports.
    EXPECT_FALSE(empty.isIncluded(60000));
}

TEST(PortPool, RangeChangesKeepReservationsInBothRanges) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    // The bounds at their edges: first must be at least 1, last at most 65534, and a range of one
    // port is valid. A new pool for each case keeps one accepted range from influencing the next.
    struct Case {
        unsigned first, last;
        bool accepted;
    } const cases[] = {
        {1, 65535, false}, {0, 100, false}, {200, 100, false}, {1, 65534, true}, {50000, 50000, true}};
    for (auto const& c : cases) {
        Pool pHolder;
        VProtocolPort& p = *pHolder.p;
        EXPECT_EQ(
            p.setPorts(static_cast<unsigned short>(c.first), static_cast<unsigned short>(c.last), false),
            c.accepted)
            << c.first << "-" << c.last;
    }
    ASSERT_TRUE(pool.setPorts(50000, 50099, false));
    EXPECT_EQ(reserveAll(pool, true, 2), (std::vector<unsigned>{50000, 50002}));
    // A refused range must leave the old one in force, as getPorts then shows.
    EXPECT_FALSE(pool.setPorts(1, 65535, false));
    unsigned short first, last;
    bool rotate;
    pool.getPorts(first, last, rotate);
    EXPECT_EQ(first, 50000);
    EXPECT_EQ(last, 50099);
    // Ports 50000 to 50003 are held at this point. The new range cuts the first pair in half:
    // 50000 drops out, while 50001 to 50003 must stay reserved.
    ASSERT_TRUE(pool.setPorts(50001, 50200, true));
    pool.getPorts(first, last, rotate);
    EXPECT_EQ(first, 50001);
    EXPECT_EQ(last, 50200);
    EXPECT_TRUE(rotate);
    EXPECT_FALSE(pool.setAsReserved(50001));  // kept from the old range
    EXPECT_FALSE(pool.setAsReserved(50003));
    // True means the port was free and is now marked, so the same call repeated answers false.
    EXPECT_TRUE(pool.setAsReserved(50004));
    EXPECT_FALSE(pool.setAsReserved(50004));
    EXPECT_TRUE(pool.setAsReserved(40000));  // outside: nothing to mark
    EXPECT_TRUE(pool.isIncluded(50200));
    EXPECT_FALSE(pool.isIncluded(50201));
    EXPECT_FALSE(pool.isIncluded(50000));
}

// Channels reserve and release from several threads at once: a pair must never be held twice.
TEST(PortPool, ConcurrentReservationsNeverOverlap) {
    Pool poolHolder;
    VProtocolPort& pool = *poolHolder.p;
    ASSERT_TRUE(pool.setPorts(50000, 50019, true));
    // One counter per port, indexed by distance from 50000; a pair is counted at its first port
    // only.
    std::vector<std::atomic<int>> holders(20);
    std::atomic<int> overlaps{0}, busy{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                unsigned short port = 0;
                if (pool.reservePorts(port, true)) {
                    ++busy;
                    continue;
                }
                if (holders[port - 50000].fetch_add(1) != 0) ++overlaps;
                // The count must drop before the release. The other way round, another thread
                // could be given the pair in between and report an overlap that never happened.
                holders[port - 50000].fetch_sub(1);
                pool.releasePorts(port, true);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(busy.load(), 0);  // at most four of the ten pairs are ever held
}

// --- remote addresses and latching ---

ZBInetAddr v4(char const* text) {
    ZBInetAddr a;
    EXPECT_TRUE(a.readFromString(text)) << text;
    return a;
}

struct Packet {
    char const* from;
    unsigned port;
    bool rtcp;
    bool accepted;
    unsigned rtpAfter, rtcpAfter;
};

// What the channel does with each packet: an exact match first, then a match that may learn ports.
bool deliver(RTPInetAddr& remote, Packet const& p) {
    ZBInetPair from;
    from.address = v4(p.from);
    from.port = static_cast<uint16_t>(p.port);
    // With a null third argument only an exact match passes and no port is learnt. Acceptance by
    // the second call therefore means that a port was learnt, and changed must be true.
    if (remote.acceptRemote(from, p.rtcp, nullptr)) return true;
    bool changed = false;
    bool ok = remote.acceptRemote(from, p.rtcp, &changed);
    if (ok) {
        EXPECT_TRUE(changed);
    }
    return ok;
}

struct LatchCase {
    char const* name;
    bool restricted;
    bool latch;
    unsigned port;
    std::vector<Packet> packets;
};

class Latching : public ::testing::Test {
  protected:
    void TearDown() override { RTPInetAddr::setUDPPortRestricted(true); }
};

TEST_F(Latching, Table) {
    // In the third case RTCP may move from 40001 to 40003 while the RTP port is still 0; once RTP
    // latches 40000, RTCP from 40005 is refused. In the second case RTP latches first, yet one
    // RTCP port can still be learnt. The last case shows that lifting the restriction frees the
    // ports but not the address.
    LatchCase const cases[] = {
        {"plain address accepts only its own ports",
         true,
         false,
         4000,
         {{"10.0.0.1", 4000, false, true, 4000, 4001},
          {"10.0.0.1", 4002, false, false, 4000, 4001},
          {"10.0.0.1", 4001, true, true, 4000, 4001},
          {"10.0.0.1", 4005, true, false, 4000, 4001},
          {"10.0.0.2", 4000, false, false, 4000, 4001}}},
        {"gateway latches the first RTP port and holds to it",
         true,
         true,
         0,
         {{"10.0.0.1", 40000, false, true, 40000, 0},
          {"10.0.0.1", 40002, false, false, 40000, 0},
          {"10.0.0.1", 40001, true, true, 40000, 40001},
          {"10.0.0.1", 40007, true, false, 40000, 40001}}},
        {"gateway RTCP follows until RTP has latched",
         true,
         true,
         0,
         {{"10.0.0.1", 40001, true, true, 0, 40001},
          {"10.0.0.1", 40003, true, true, 0, 40003},
          {"10.0.0.1", 40000, false, true, 40000, 40003},
          {"10.0.0.1", 40005, true, false, 40000, 40003}}},
        {"unrestricted plain address follows the sender",
         false,
         false,
         4000,
         {{"10.0.0.1", 4100, false, true, 4100, 4001},
          {"10.0.0.1", 4200, true, true, 4100, 4200},
          {"10.0.0.9", 4100, false, false, 4100, 4200}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RTPInetAddr::setUDPPortRestricted(c.restricted);
        RTPInetAddr remote;
        remote.set(v4("10.0.0.1"), static_cast<unsigned short>(c.port), c.latch);
        // With latching on, port 0 still counts as known, since the port can be learnt.
        EXPECT_TRUE(remote.isKnown());
        int step = 0;
        for (auto const& p : c.packets) {
            SCOPED_TRACE(step++);
            EXPECT_EQ(deliver(remote, p), p.accepted);
            EXPECT_EQ(remote.rtpPort, p.rtpAfter);
            EXPECT_EQ(remote.rtcpPort, p.rtcpAfter);
        }
    }
}

TEST_F(Latching, SetKeepsLearntPortsOnlyForTheSameGateway) {
    RTPInetAddr remote;
    remote.set(v4("10.0.0.1"), 0, true);
    ASSERT_TRUE(deliver(remote, {"10.0.0.1", 40000, false, true, 0, 0}));
    // Setting the same gateway again keeps 40000 but reopens the latch.
    remote.set(v4("10.0.0.1"), 0, true);
    EXPECT_EQ(remote.rtpPort, 40000);
    EXPECT_TRUE(remote.firstLatchPending);
    // A pending first latch lets the same gateway move the RTP port once more.
    EXPECT_TRUE(deliver(remote, {"10.0.0.1", 40010, false, true, 0, 0}));
    EXPECT_EQ(remote.rtpPort, 40010);
    remote.set(v4("10.0.0.2"), 0, true);
    EXPECT_EQ(remote.rtpPort, 0);
    EXPECT_EQ(remote.rtcpPort, 0);
    remote.clean();
    EXPECT_FALSE(remote.isKnown());
    remote.set(v4("10.0.0.3"), 0, false);
    EXPECT_FALSE(remote.isKnown());  // no port and nothing to learn
}

}  // namespace
