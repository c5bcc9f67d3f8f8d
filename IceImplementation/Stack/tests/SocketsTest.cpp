/*
 * Tests the UDP sockets with real traffic on loopback: the plain socket, the one whose Close waits
 * for its reader, and the shared socket whose children receive what their filters accept. A raw
 * peer sends, the socket under test receives, and bytes, order, sender and error code are
 * compared. The burst tests run the same checks over all three kinds of reader, while the
 * multiplexing tests use a fixture that closes the children and then the shared socket. Most reads
 * here have no time limit, so a datagram is sent before the read that expects it, and a lost one
 * shows as a hang unless a watchdog closes the socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "DatagramPacket.h"
#include "DatagramSocket.h"
#include "MultiplexingDatagramSocket.h"
#include "StunDatagramPacketFilter.h"
#include "TestSupport.h"

using namespace stacktest;

namespace {

// The size must be at least 2, since the first two bytes are written unchecked. The rest of the
// header, length field and magic cookie included, stays zero; the filter is expected to accept
// such datagrams all the same.
std::vector<unsigned char> StunHeader(unsigned char b0, unsigned char b1, size_t size = 20) {
    std::vector<unsigned char> d(size, 0);
    d[0] = b0;
    d[1] = b1;
    return d;
}

CQvtSmartPtr<DatagramPacket> Packet(const std::vector<unsigned char>& bytes,
                                    const CQvtSmartPtr<TransportAddress>& from) {
    return NewOwned<DatagramPacket>(bytes, from);
}

CQvtSmartPtr<MultiplexingDatagramSocket> Shared(uint16_t port) {
    return NewOwned<MultiplexingDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
}

// Each call makes a new filter object, so asking for a child twice with it tests that filters are
// compared by content and not by address.
CQvtSmartPtr<DatagramPacketFilter> StunFilter() {
    return CQvtSmartPtr<DatagramPacketFilter>(NewOwned<StunDatagramPacketFilter>());
}

}  // namespace

TEST(DatagramSocketTest, BindRefusedPortThrowsAndStaysUnbound) {
    uint16_t port = FreePort();
    DatagramSocket holder(IceSocketAddress(Ip("127.0.0.1"), port));
    DatagramSocket second;
    try {
        second.Bind(IceSocketAddress(Ip("127.0.0.1"), port));
        FAIL() << "second bind succeeded";
    } catch (const DatagramSocket::CNetworkException& e) {
        // The code must be the system's own reason for refusing the bind, so that a caller can
        // tell a port in use from other failures.
        EXPECT_EQ(EADDRINUSE, e.GetErrorCode());
    }
    EXPECT_FALSE(second.IsBound());
    EXPECT_TRUE(holder.Bind(IceSocketAddress(Ip("127.0.0.1"), 1)));  // already bound: no-op
    // Port 1 from the ignored second Bind must not replace the recorded one.
    EXPECT_EQ(port, holder.GetLocalPort());
}

TEST(DatagramSocketTest, StateFlagsAndTextThroughItsLife) {
    DatagramSocket s(IceSocketAddress(Ip("127.0.0.1"), 0));
    EXPECT_EQ(0, s.GetLocalPort());  // what Bind was asked for
    EXPECT_TRUE(s.IsBound());
    // IsBound and IsClosed are both true here: a bound socket counts as closed until Connect.
    // IsClosed alone therefore does not tell that Close has been called.
    EXPECT_TRUE(s.IsClosed());
    EXPECT_FALSE(s.IsConnected());
    s.Connect(IceSocketAddress(Ip("127.0.0.1"), 9));
    EXPECT_FALSE(s.IsClosed());
    EXPECT_TRUE(s.IsConnected());
    // The text, too, shows the port that was asked for, here 0, and not the one the system picked.
    EXPECT_EQ("DatagramSocket@127.0.0.1:0", s.ToString());
    s.Close();
    EXPECT_TRUE(s.IsClosed());
    EXPECT_FALSE(s.IsConnected());
    EXPECT_FALSE(s.IsBound());
    EXPECT_EQ("DatagramSocket@closed", s.ToString());
}

TEST(DatagramSocketTest, ClosedSocketFailsWithEbadfInsteadOfUsingAnotherDescriptor) {
    DatagramSocket s(IceSocketAddress(Ip("127.0.0.1"), FreePort()));
    s.Close();
    DatagramPacket p(StunHeader(0, 1), 0, 20, Ip("127.0.0.1"), 9);
    // The first pass sends and the second receives. After a close the system may give the same
    // descriptor number to another file, so both calls must fail by themselves instead of trying
    // the old number.
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                s.Send(&p);
            else
                s.Receive(&p);
            FAIL() << "closed socket did not fail";
        } catch (const DatagramSocket::CNetworkException& e) {
            EXPECT_EQ(EBADF, e.GetErrorCode());
        }
    }
}

TEST(DatagramSocketTest, SendAndReceiveOnLoopbackCarryBytesAndSender) {
    uint16_t port = FreePort();
    DatagramSocket rx(IceSocketAddress(Ip("127.0.0.1"), port));
    RawPeer peer;
    peer.SendTo({1, 2, 3}, "127.0.0.1", port);
    // The packet is made with 10 but three bytes arrive: GetData must then return just those
    // three, without padding.
    DatagramPacket p(uint16_t(10));
    rx.Receive(&p);
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), p.GetData());
    EXPECT_EQ(peer.Port(), p.GetPort());
    EXPECT_EQ(Ip("127.0.0.1"), p.GetAddress());
    // The arguments after the bytes are offset and length, here the whole array; Send returns the
    // number of bytes sent.
    DatagramPacket back(std::vector<unsigned char>{9, 8}, 0, 2, Ip("127.0.0.1"), peer.Port());
    EXPECT_EQ(2, rx.Send(&back));
    EXPECT_EQ((std::vector<unsigned char>{9, 8}), peer.Receive(2000));
}

TEST(DatagramSocketTest, CloseWakesABlockedReceiveWhichReportsClosedNotAnEmptyDatagram) {
    auto s = NewOwned<SafeCloseDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), FreePort()));
    // Stays -1 until the reader is done; 0 means that Receive returned normally, which would pass
    // a close off as an empty datagram.
    std::atomic<int> error{-1};
    std::thread reader([&] {
        DatagramPacket p(uint16_t(0));
        try {
            s->Receive(&p);
            error = 0;
        } catch (const DatagramSocket::CNetworkException& e) {
            error = e.GetErrorCode();
        }
    });
    // This makes it likely, not certain, that the reader is already blocked. The expected result
    // is the same in either order: a Receive that starts after the close reports EBADF too.
    std::this_thread::yield();
    s->Close();  // returns only once the reader has left Receive
    reader.join();
    EXPECT_EQ(EBADF, error.load());
}

namespace {

// A reader as the stack's receive thread sees it, with what closes the system socket under it.
struct BurstReader {
    const char* name;
    // Whether an empty datagram reaches the reader. The multiplexed child is not expected to
    // deliver it, so the test leaves it out of that child's list.
    bool keepsEmptyDatagrams;
    // Binds a new socket to the given port and returns the reader together with a function that
    // closes it.
    std::function<std::pair<CQvtSmartPtr<DatagramSocket>, std::function<void()>>(uint16_t)> make;
};

std::vector<BurstReader> BurstReaders() {
    return {
        {"plain", true,
         [](uint16_t port) {
             auto s = NewOwned<DatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
             // The closing function holds the smart pointer itself, so the socket lives at least
             // as long as that function.
             return std::make_pair(s, std::function<void()>([s] { s->Close(); }));
         }},
        {"safe close", true,
         [](uint16_t port) {
             auto s = NewOwned<SafeCloseDatagramSocket>(IceSocketAddress(Ip("127.0.0.1"), port));
             return std::make_pair(CQvtSmartPtr<DatagramSocket>(s),
                                   std::function<void()>([s] { s->Close(); }));
         }},
        {"multiplexed child", false,
         [](uint16_t port) {
             auto shared = Shared(port);
             auto child = shared->GetSocket(StunFilter());
             return std::make_pair(CQvtSmartPtr<DatagramSocket>(child),
                                   std::function<void()>([shared, child] {
                                       // Child and shared socket hold each other until each is
                                       // closed, so closing only one of them would not release the
                                       // pair.
                                       child->Close();
                                       shared->Close();
                                   }));
         }},
    };
}

// Reads until `count` datagrams came, each read at most `most`; a watchdog closes the socket
// (and so ends the wait) should any go missing.
std::vector<std::vector<ReceivedDatagram>> ReadBursts(DatagramSocket& reader,
                                                      const std::function<void()>& close, size_t count,
                                                      size_t most) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> g(lock);
        // wait_for returns false only when 10 seconds have passed and the reads are still not
        // finished. Closing the socket then makes the blocked ReceiveMany throw, which ends the
        // loop below.
        if (!done.wait_for(g, std::chrono::seconds(10), [&] { return finished; })) close();
    });
    std::vector<std::vector<ReceivedDatagram>> bursts;
    size_t got = 0;
    try {
        while (got < count) {
            // Each read gets a vector of its own, so that the caller can check the size of every
            // burst against the limit.
            bursts.emplace_back();
            reader.ReceiveMany(bursts.back(), most);
            got += bursts.back().size();
        }
    } catch (const DatagramSocket::CNetworkException&) {
        // The failure is recorded without leaving the function: returning here would destroy a
        // watchdog thread that has not been joined, which ends the whole process.
        ADD_FAILURE() << "only " << got << " of " << count << " datagrams came";
    }
    {
        std::lock_guard<std::mutex> g(lock);
        // Set under the lock, so that the change cannot fall between the watchdog's look at the
        // flag and its going to sleep, where the notification would be lost.
        finished = true;
    }
    done.notify_all();
    // The watchdog uses this function's local variables by reference, so it must have ended before
    // they go.
    watchdog.join();
    return bursts;
}

}  // namespace

// Datagrams waiting on the socket come out in one read, in their order, whole (up to the largest
// UDP payload), each with its own sender, and never more than asked for.
TEST(DatagramSocketTest, ReceiveManyTakesWhatWaitsInOrderWholeAndWithItsSender) {
    for (const BurstReader& kind : BurstReaders()) {
        SCOPED_TRACE(kind.name);
        const uint16_t port = FreePort();
        auto [reader, close] = kind.make(port);
        RawPeer first, second;
        std::vector<std::pair<std::vector<unsigned char>, uint16_t>> sent;
        for (unsigned char i = 0; i < 12; ++i) {
            // 65507 is 65535 less 20 bytes of IPv4 header and 8 of UDP header. The other sizes run
            // from 20 to 31, so the large datagram sits among small ones and may share a burst
            // with them.
            size_t size = i == 5 ? 65507 : 20 + i;  // one of the largest a datagram can be
            auto bytes = StunHeader(0x00, 0x01, size);
            bytes[19] = i;
            // Byte 19 and the last byte mark each datagram, so one that is swapped or cut short is
            // noticed. For i = 0 the size is 20 and both marks are the same byte, which ends up as
            // 0xA0.
            bytes.back() = static_cast<unsigned char>(0xA0 + i);
            // Datagrams 2, 5, 8 and 11 come from the second peer. The sender thus changes within a
            // burst, and one address used for the whole burst would be caught.
            RawPeer& from = i % 3 == 2 ? second : first;
            from.SendTo(bytes, "127.0.0.1", port);
            sent.emplace_back(bytes, from.Port());
        }
        first.SendTo({}, "127.0.0.1", port);  // no bytes: a datagram all the same, not a close
        if (kind.keepsEmptyDatagrams) sent.emplace_back(std::vector<unsigned char>{}, first.Port());
        // Follows the empty datagram, so a reader that took that one for the end would miss it. 14
        // datagrams are expected, or 13 where empty ones are dropped; at 5 per read that takes
        // three reads or more.
        first.SendTo(StunHeader(0x00, 0x11), "127.0.0.1", port);
        sent.emplace_back(StunHeader(0x00, 0x11), first.Port());

        const size_t most = 5;
        auto bursts = ReadBursts(*reader, close, sent.size(), most);
        size_t n = 0;
        for (const auto& burst : bursts) {
            EXPECT_LE(burst.size(), most);
            for (const ReceivedDatagram& d : burst) {
                // Has to stop the test: with more datagrams than were sent, the next line would
                // read past the end of the list.
                ASSERT_LT(n, sent.size());
                EXPECT_EQ(sent[n].first, d.bytes) << "datagram " << n << " of size " << sent[n].first.size();
                ASSERT_NE(nullptr, d.from.get());
                EXPECT_EQ(sent[n].second, d.from->GetPort()) << "datagram " << n;
                EXPECT_EQ(Ip("127.0.0.1"), d.from->GetAddress());
                ++n;
            }
        }
        EXPECT_EQ(sent.size(), n);
        close();
    }
}

TEST(DatagramSocketTest, CloseWakesABlockedReceiveManyWhichReportsClosed) {
    for (const BurstReader& kind : BurstReaders()) {
        SCOPED_TRACE(kind.name);
        auto [reader, close] = kind.make(FreePort());
        std::atomic<int> error{-1};
        // reader is a structured binding, which a C++17 lambda cannot capture by name, so r takes
        // a copy of the pointer; the copy also keeps the socket alive while the thread uses it.
        std::thread t([&, r = reader] {
            std::vector<ReceivedDatagram> into;
            try {
                r->ReceiveMany(into, DatagramSocket::kBurst);
                error = 0;
            } catch (const DatagramSocket::CNetworkException& e) {
                error = e.GetErrorCode();
            }
        });
        std::this_thread::yield();
        close();
        t.join();
        EXPECT_EQ(EBADF, error.load());
    }
}

TEST(DatagramPacketTest, SetLengthRefillsWithZeros) {
    DatagramPacket p(std::vector<unsigned char>{1, 2, 3}, Addr("127.0.0.1", 1));
    p.SetLength(10);
    // The new length discards the old contents: ten zeros, not 1, 2, 3 followed by seven.
    EXPECT_EQ(std::vector<unsigned char>(10, 0), p.GetData());
    // From offset 2 the source has one byte left of the five asked for, the 3; the other four are
    // filled with zeros.
    DatagramPacket clipped(std::vector<unsigned char>{1, 2, 3}, 2, 5, Ip("127.0.0.1"), 1);
    EXPECT_EQ((std::vector<unsigned char>{3, 0, 0, 0, 0}), clipped.GetData());  // never past the source
}

TEST(StunDatagramPacketFilterTest, AcceptsStunLookingDatagramsOnly) {
    // STUN keeps the message class in bit 0x01 of the first byte and bit 0x10 of the second. Bytes
    // 0x01 0x11 without those bits leave 1, the same Binding method as 0x00 0x01, so both are
    // accepted, while 0x00 0x03 leaves 3 and is refused.
    struct Case {
        std::vector<unsigned char> bytes;
        bool accepted;
    } cases[] = {
        {StunHeader(0x00, 0x01), true},       // Binding request
        {StunHeader(0x01, 0x11), true},       // Binding error response
        {StunHeader(0x02, 0x00), true},       // masked bytes OR to 2
        {StunHeader(0x00, 0x01, 19), false},  // shorter than a header
        {StunHeader(0x40, 0x01), false},      // top bits set
        {StunHeader(0x00, 0x03), false},      // another method
        {StunHeader(0x80, 0x00), false},      // RTP
    };
    StunDatagramPacketFilter any;
    for (auto& c : cases) {
        auto p = Packet(c.bytes, Addr("127.0.0.1", 5));
        EXPECT_EQ(c.accepted, any.Accept(p.get()))
            << int(c.bytes[0]) << "/" << int(c.bytes[1]) << " size " << c.bytes.size();
    }
    // Given an address, the filter also requires that sender, port included: the same bytes from
    // port 3479 are refused.
    StunDatagramPacketFilter fromServer(Addr("127.0.0.1", 3478));
    EXPECT_TRUE(fromServer.Accept(Packet(StunHeader(0, 1), Addr("127.0.0.1", 3478)).get()));
    EXPECT_FALSE(fromServer.Accept(Packet(StunHeader(0, 1), Addr("127.0.0.1", 3479)).get()));
    EXPECT_TRUE(any.Equals(StunDatagramPacketFilter()));
    // Compared from both sides, because the shared socket hands out an existing child for an equal
    // filter. Were these two taken as equal, one reader would end up with the other's child.
    EXPECT_FALSE(any.Equals(fromServer));
    EXPECT_FALSE(fromServer.Equals(any));
}

class MultiplexingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = FreePort();
        shared = Shared(port);
    }
    void TearDown() override {
        // A test may have closed a child or the shared socket already, so Close has to put up with
        // being called again.
        for (auto& c : children) c->Close();
        shared->Close();
    }
    // Remembers the child so that TearDown closes it; one taken straight from the shared socket is
    // not remembered.
    CQvtSmartPtr<MultiplexedDatagramSocket> Child(const CQvtSmartPtr<DatagramPacketFilter>& f) {
        auto c = shared->GetSocket(f);
        children.push_back(c);
        return c;
    }
    uint16_t port = 0;
    CQvtSmartPtr<MultiplexingDatagramSocket> shared;
    std::vector<CQvtSmartPtr<MultiplexedDatagramSocket>> children;
    RawPeer peer;
};

TEST_F(MultiplexingTest, RtpIsDroppedStunGoesToTheChildAndTheRestToTheReader) {
    auto stun = Child(StunFilter());
    EXPECT_EQ(stun.get(), shared->GetSocket(StunFilter()).get());  // equal filters share a child
    peer.SendTo({0x80, 0, 0, 0}, "127.0.0.1", port);               // RTP: dropped
    peer.SendTo({0xC0, 1, 2, 3}, "127.0.0.1", port);               // nobody's: the reader keeps it
    peer.SendTo(StunHeader(0x00, 0x01), "127.0.0.1", port);        // STUN
    DatagramPacket p(uint16_t(0));
    // The order of arrival is the proof: RTP was sent first, so finding 0xC0 here shows that it
    // was skipped. The reading child also gets this datagram although its filter does not accept
    // it, as no other child claims it.
    stun->Receive(&p);
    EXPECT_EQ(0xC0, p.GetData()[0]);
    stun->Receive(&p);
    EXPECT_EQ(20, p.GetLength());
    EXPECT_EQ(peer.Port(), p.GetPort());
}

TEST_F(MultiplexingTest, ServerFilterAndPlainFilterBothGetAClone) {
    auto plain = Child(StunFilter());
    // The peer's own port stands in for the server's address, so whatever the peer sends passes
    // both filters.
    auto server = Child(CQvtSmartPtr<DatagramPacketFilter>(
        NewOwned<StunDatagramPacketFilter>(Addr("127.0.0.1", peer.Port()))));
    ASSERT_NE(plain.get(), server.get());
    // One datagram for two readers: if it reached only one of them, the other's Receive below
    // would block for good.
    peer.SendTo(StunHeader(0x01, 0x01), "127.0.0.1", port);
    DatagramPacket a(uint16_t(0)), b(uint16_t(0));
    plain->Receive(&a);
    server->Receive(&b);  // already read for it by the first reader
    EXPECT_EQ(a.GetData(), b.GetData());
}

// One burst read for everybody: each child gets every datagram its filter takes, in order and
// whole, however the burst is shared out (copies for some, the datagram itself for the last).
TEST_F(MultiplexingTest, ABurstReachesEveryAcceptingChildInOrder) {
    auto plain = Child(StunFilter());
    auto server = Child(CQvtSmartPtr<DatagramPacketFilter>(
        NewOwned<StunDatagramPacketFilter>(Addr("127.0.0.1", peer.Port()))));
    RawPeer other;
    std::vector<std::vector<unsigned char>> forBoth, forPlain;
    for (unsigned char i = 0; i < 24; ++i) {
        // Sizes from 20 to 43 and the number in the last byte make each datagram unique, so a
        // lost, doubled or shortened one breaks the comparison.
        auto bytes = StunHeader(0x00, 0x01, 20 + i);
        bytes.back() = i;
        // Every fourth, that is 3, 7 and so on up to 23, comes from the other peer: six for the
        // plain child alone and 18 for both, 24 in all for the plain child.
        if (i % 4 == 3) {
            other.SendTo(bytes, "127.0.0.1", port);  // not the server's: the plain child's alone
            forPlain.push_back(bytes);
        } else {
            peer.SendTo(bytes, "127.0.0.1", port);
            forBoth.push_back(bytes);
            forPlain.push_back(bytes);
        }
        if (i % 5 == 0) peer.SendTo({0x80, 0, 0, i}, "127.0.0.1", port);  // RTP: nobody's
    }
    // The plain child does all the reading from the system socket. Should a datagram be missing,
    // the watchdog closes the shared socket, which ends the child's read as well.
    auto plainBursts = ReadBursts(
        *plain, [&] { shared->Close(); }, forPlain.size(), DatagramSocket::kBurst);
    std::vector<std::vector<unsigned char>> gotPlain;
    for (auto& burst : plainBursts)
        for (auto& d : burst) gotPlain.push_back(d.bytes);
    EXPECT_EQ(forPlain, gotPlain);
    // Everything was read for it already; the single-datagram read serves from its list.
    for (size_t i = 0; i < forBoth.size(); ++i) {
        DatagramPacket p(uint16_t(0));
        server->Receive(&p);
        EXPECT_EQ(forBoth[i], p.GetData()) << "datagram " << i;
        EXPECT_EQ(peer.Port(), p.GetPort());
    }
}

TEST_F(MultiplexingTest, ClosedChildNoLongerGetsDatagrams) {
    auto reader = Child(StunFilter());
    auto gone = Child(CQvtSmartPtr<DatagramPacketFilter>(
        NewOwned<StunDatagramPacketFilter>(Addr("127.0.0.1", peer.Port()))));
    // Closed before anything is sent, so the datagram below, which its filter would accept, must
    // go to the remaining child alone.
    gone->Close();
    peer.SendTo(StunHeader(0x00, 0x01), "127.0.0.1", port);
    DatagramPacket p(uint16_t(0));
    reader->Receive(&p);
    EXPECT_EQ(20, p.GetLength());
    auto again = Child(CQvtSmartPtr<DatagramPacketFilter>(
        NewOwned<StunDatagramPacketFilter>(Addr("127.0.0.1", peer.Port()))));
    // An equal filter must give a new child, not the closed one. The old child is still held here,
    // so its address cannot have been reused and comparing the pointers is meaningful.
    EXPECT_NE(gone.get(), again.get());
}

TEST_F(MultiplexingTest, AChildThatNobodyReadsHoldsABoundedNumberOfDatagrams) {
    auto reader = Child(StunFilter());
    auto idle = Child(CQvtSmartPtr<DatagramPacketFilter>(
        NewOwned<StunDatagramPacketFilter>(Addr("127.0.0.1", peer.Port()))));
    // Every datagram passes both filters but only one child reads, so the idle child's list fills
    // up to its limit and at least the 100 beyond it have to be dropped.
    const size_t sent = MultiplexingDatagramSocket::kMaxQueuedPackets + 100;
    for (size_t i = 0; i < sent; ++i) {
        peer.SendTo(StunHeader(0x00, 0x01), "127.0.0.1", port);
        DatagramPacket p(uint16_t(0));
        // Reading after each send keeps the system's receive buffer from filling up; datagrams
        // lost there would never reach the idle child's list, and the reader would wait for them
        // in vain.
        reader->Receive(&p);
    }
    EXPECT_GE(shared->GetDroppedCount(), sent - MultiplexingDatagramSocket::kMaxQueuedPackets);
}

TEST_F(MultiplexingTest, CloseReturnsAfterABlockedReaderHasLeft) {
    auto reader = Child(StunFilter());
    std::atomic<bool> failed{false};
    std::thread t([&] {
        DatagramPacket p(uint16_t(0));
        try {
            reader->Receive(&p);
        } catch (const DatagramSocket::CNetworkException&) {
            failed = true;
        }
    });
    // Nothing waits for the reader to start: Receive must throw whether the close comes before the
    // call or during it. Had the reader stayed blocked, the join below would hang.
    shared->Close();
    t.join();
    EXPECT_TRUE(failed.load());
}
