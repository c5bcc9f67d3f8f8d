// Sockets on loopback: UDP with deadlines and millisecond waits, waking a blocked receiver, TCP,
// socket-address conversion, the interface list (through its seam) and the resolver file.
#include "OSFile.h"
#include "OSSocket.h"
#include "OSThread.h"
#include "TempFolder.h"
#include "ZBArray.h"
#include "ZBData.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Port 0 lets the system pick a free port, so tests do not collide with each other or with running
// services. The address is given as a number in host order: 0x7F000001 is 127.0.0.1.
ZBInetPair loopback(unsigned short port = 0) {
    ZBInetPair p;
    p.address.setIPv4(0x7F000001);
    p.port = port;
    return p;
}

// The string is built from the length that writeToText returns, so it does not depend on a closing
// zero.
std::string textOf(ZBInetPair const& p) {
    char b[80];
    return std::string(b, p.writeToText(b, sizeof b));
}

// Waits (bounded) until a thread's activity is the given text.
bool waitForActivity(std::atomic<OSThread*> const& thread, char const* activity) {
    // At most 5000 rounds of 2 ms, so about 10 seconds before the caller is told that the activity
    // never showed.
    for (int i = 0; i < 5000; ++i) {
        OSThread* t = thread.load();
        // The pointer is null until the thread has stored itself, and the activity is null while
        // the thread is not in a recorded wait; both simply mean another round.
        char const* a = t ? t->activity.load() : nullptr;
        if (a && std::strcmp(a, activity) == 0) return true;
        OSThread::delayInMilliseconds(2);
    }
    return false;
}

}  // namespace

TEST(Udp, LoopbackExchangeAndTimeouts) {
    OSDatagramSocket a, b;
    ASSERT_EQ(a.open(loopback(), false), nullptr);
    ASSERT_EQ(b.open(loopback(), true), nullptr);
    // After open, localAddress holds the port that the system picked and not the 0 that was asked
    // for; the sends below rely on it.
    ASSERT_NE(a.localAddress.port, 0);
    EXPECT_EQ(textOf(a.localAddress), "[127.0.0.1]:" + std::to_string(a.localAddress.port));

    ASSERT_EQ(a.sendPacket("ping", 4, b.localAddress), nullptr);
    char buffer[64];
    // The length works both ways: the buffer's capacity going in, the size of the packet coming
    // out. It has to be set again before a call that follows a successful receive.
    unsigned long length = sizeof buffer;
    ZBInetPair from;
    // The fourth argument is an absolute time in seconds and the fifth a wait in milliseconds;
    // each call here uses one of them and leaves the other 0.
    ASSERT_EQ(b.receivePacket(buffer, &length, &from, ZTGMTTime() + 5, 0), nullptr);
    EXPECT_EQ(std::string(buffer, length), "ping");
    EXPECT_EQ(textOf(from), textOf(a.localAddress));

    // Nothing queued: (0, 0) only tests readiness; millisecond waits end with the time-out text.
    length = sizeof buffer;
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, 0, 0), OSSocket::ReadingTimeoutError.get());
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, 0, 30), OSSocket::ReadingTimeoutError.get());
    // 1500 ms is more than one second, so the wait has both a whole second and a remainder, unlike
    // the 30 ms above.
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, 0, 1500), OSSocket::ReadingTimeoutError.get());
    // A deadline that has already passed is reported as a time-out as well, not as an error of its
    // own.
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, ZTGMTTime() - 10, 0),
              OSSocket::ReadingTimeoutError.get());

    // A non-blocking socket waits only when the system says it would block.
    ASSERT_EQ(b.setBlocking(false), nullptr);
    EXPECT_FALSE(b.blocking);
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, 0, 20), OSSocket::ReadingTimeoutError.get());
    ASSERT_EQ(a.sendPacket("x", 1, b.localAddress), nullptr);
    // Restores the capacity; the one-byte packet then brings the value down to 1.
    length = sizeof buffer;
    EXPECT_EQ(b.receivePacket(buffer, &length, nullptr, ZTGMTTime() + 5, 0), nullptr);
    EXPECT_EQ(length, 1u);

    // The same port cannot be bound twice without reuse.
    OSDatagramSocket c;
    // A failed open must also leave no descriptor behind, which the -1 below shows.
    EXPECT_EQ(c.open(a.localAddress, false), OSSocket::AddressInUseError.get());
    EXPECT_EQ(c.fd.load(), -1);

    unsigned long size = 0;
    ASSERT_EQ(a.setRecvBuffer(65536), nullptr);
    ASSERT_EQ(a.getRecvBuffer(size), nullptr);
    EXPECT_GE(size, 65536u);  // the kernel reports it doubled
    EXPECT_EQ(a.setTOS(0xB8), nullptr);
    ZBInetPair self;
    // The socket is bound to a definite address, so the address for sending to itself is just the
    // bound one.
    EXPECT_EQ(a.getSelfSendAddress(self), nullptr);
    EXPECT_EQ(textOf(self), textOf(a.localAddress));
}

// The receiver blocks with a deadline 30 seconds ahead. Meanwhile this thread reads what the wait
// has recorded in the OSThread object, then sends a packet to end the wait.
TEST(Udp, WaitIsRecordedInTheThread) {
    OSDatagramSocket s;
    ASSERT_EQ(s.open(loopback(), false), nullptr);
    std::atomic<OSThread*> receiver{nullptr};
    std::atomic<OSSocket*> seenSocket{nullptr};
    ZTString const* result = nullptr;
    std::thread t([&] {
        // Stored before the blocking call, as the main thread has no other way to find this
        // thread's record.
        receiver = OSThread::currentThread();
        char b[16];
        unsigned long n = sizeof b;
        result = s.receivePacket(b, &n, nullptr, ZTGMTTime() + 30, 0);
    });
    // The result is kept and asserted only after the join. An ASSERT that failed here would leave
    // the function with the thread still joinable, and the std::thread destructor would then end
    // the program.
    bool waiting = waitForActivity(receiver, "waiting for UDP data");
    unsigned deadline = 0;
    if (waiting) {
        seenSocket = receiver.load()->socketWaited.load();
        deadline = receiver.load()->waitDeadline.load();
    }
    OSDatagramSocket sender;
    EXPECT_EQ(sender.open(loopback(), false), nullptr);
    // This packet ends the wait, so the join below does not have to sit out the 30 seconds.
    EXPECT_EQ(sender.sendPacket("go", 2, s.localAddress), nullptr);
    t.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(seenSocket.load(), &s);
    // The recorded deadline should be about 30 seconds ahead, so it cannot lie before the present;
    // the one second allows for rounding.
    EXPECT_GE(deadline, ZTGMTTime() - 1);
    // Once receivePacket has returned, both the socket and the activity must be gone from the
    // record, or a later scan would take the thread for a waiting one.
    EXPECT_EQ(receiver.load()->socketWaited.load(), nullptr);
    EXPECT_EQ(receiver.load()->activity.load(), nullptr);
}

// Thread scans read a thread's activity and then the socket it waits on: once the activity shows a
// socket wait, the socket must be there too, from the wait's first moment. A watcher reads them in
// that order as soon as the activity shows, wait after wait.
TEST(Udp, AWaitShowsItsSocketOnceItShowsItsActivity) {
    // The gap between two stores is tiny, so one wait would hardly ever hit it; many repetitions
    // give the watcher a real chance.
    constexpr int kWaits = 20000;
    OSDatagramSocket s, sender;
    ASSERT_EQ(s.open(loopback(), false), nullptr);
    ASSERT_EQ(sender.open(loopback(), false), nullptr);
    std::atomic<OSThread*> receiver{nullptr};
    std::atomic<int> received{0};
    std::thread t([&] {
        receiver = OSThread::currentThread();
        char b[16];
        for (int i = 0; i < kWaits; ++i) {
            unsigned long n = sizeof b;
            // A non-null result is an error or a time-out and ends the loop, so the thread does
            // not keep waiting for packets that will not come.
            if (s.receivePacket(b, &n, nullptr, ZTGMTTime() + 30, 0)) break;
            ++received;
        }
    });
    int seen = 0, withoutSocket = 0;
    // Watcher and receiver move in step: see one wait, sample its socket, send one packet, then
    // hold until that packet has been counted.
    for (int i = 0; i < kWaits; ++i) {
        while (!receiver.load()) std::this_thread::yield();
        OSThread* r = receiver.load();
        // Looks as fast as it can, so as to catch the wait's first moment; bounded all the same.
        char const* activity = nullptr;
        for (long k = 0; k < 2000000000L; ++k) {
            activity = r->activity.load();
            if (activity && std::strcmp(activity, "waiting for UDP data") == 0) break;
        }
        // This must be read after the activity, because that order is the one being tested.
        OSSocket* socket = r->socketWaited.load();
        ASSERT_TRUE(activity && std::strcmp(activity, "waiting for UDP data") == 0) << "wait " << i;
        ++seen;
        // Missing sockets are counted rather than asserted, so that the receiver still gets its
        // packets and the final message can tell how often it happened.
        if (!socket) ++withoutSocket;
        ASSERT_EQ(sender.sendPacket("go", 2, s.localAddress), nullptr);
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received.load() <= i && std::chrono::steady_clock::now() < by) std::this_thread::yield();
        // The receiver counts a packet only after receivePacket has returned and cleared the
        // activity. The text seen in the next round therefore belongs to the next wait and is not
        // left over from this one.
        ASSERT_EQ(received.load(), i + 1);
    }
    t.join();
    EXPECT_EQ(seen, kWaits);
    EXPECT_EQ(withoutSocket, 0) << "of " << seen << " waits";
}

// A receiver blocked without a deadline on a socket bound to the any address is woken by the
// four-byte datagram from its own address.
TEST(Udp, AbortPendingWakesBlockedReceiver) {
    OSDatagramSocket s;
    ASSERT_EQ(s.open(ZBInetPair::empty, false), nullptr);
    std::atomic<OSThread*> receiver{nullptr};
    // Preset to a value that no call returns. A null afterwards proves that receivePacket really
    // came back with success.
    ZTString const* result = reinterpret_cast<ZTString const*>(1);
    unsigned char got[16];
    unsigned long length = sizeof got;
    ZBInetPair from;
    std::thread t([&] {
        receiver = OSThread::currentThread();
        // 0xFFFFFFFF stands for no deadline. Such a call goes straight into the system read, so
        // the activity to look for is "reading" and not "waiting for" UDP data.
        result = s.receivePacket(got, &length, &from, 0xFFFFFFFF, 0);
    });
    bool reading = waitForActivity(receiver, "reading UDP data");
    s.abortPending();
    t.join();
    ASSERT_TRUE(reading);
    // The receiver sees the wake-up as an ordinary packet with no error, so it has to recognise it
    // by its four bytes and its sender.
    ASSERT_EQ(result, nullptr);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(got[0], 0xDE);
    EXPECT_EQ(got[3], 0xEF);
    // The socket is bound to the any address, yet the packet comes from loopback. Its port differs
    // from the socket's own, so it was sent through another socket.
    EXPECT_EQ(from.address.words[3], 0x7F000001u);
    EXPECT_NE(from.port, s.localAddress.port);
}

TEST(Udp, DualStackSocketSeesMappedIPv4Peers) {
    // The setting is read while the socket opens: with 1, the empty address gives an IPv6 socket.
    // It is shared by the whole process, so each path below puts it back to 0, including the one
    // that skips.
    ZTUseIPv6 = 1;
    OSDatagramSocket v6;
    ZTString const* error = v6.open(ZBInetPair::empty, false);
    if (error) {
        ZTUseIPv6 = 0;
        GTEST_SKIP() << "no IPv6 socket here: " << error->getText();
    }
    ZTUseIPv6 = 0;
    OSDatagramSocket v4;
    ASSERT_EQ(v4.open(loopback(), false), nullptr);
    ASSERT_EQ(v4.sendPacket("m", 1, loopback(v6.localAddress.port)), nullptr);
    char b[8];
    unsigned long n = sizeof b;
    ZBInetPair from;
    ASSERT_EQ(v6.receivePacket(b, &n, &from, ZTGMTTime() + 5, 0), nullptr);
    EXPECT_TRUE(from.address.isIPv4());
    EXPECT_EQ(textOf(from), textOf(v4.localAddress));
}

TEST(SocketAddresses, BuildAndParse) {
    unsigned char buffer[64];
    unsigned long length = sizeof buffer;
    ZBInetPair v6;
    ASSERT_TRUE(v6.readFromString("[2001:db8::1]:5060"));
    // With IPv6 off, an IPv6 address cannot be turned into a socket address and is refused with an
    // error of its own.
    ZTUseIPv6 = 0;
    EXPECT_EQ(ZTBuildSockAddr(buffer, length, v6), OSSocket::NoIPv6Error.get());
    ZBInetPair v4;
    ASSERT_TRUE(v4.readFromString("192.0.2.1:80"));
    // The length is the room in the buffer going in and the size of the built address coming out.
    // 8 bytes are too few even for the IPv4 form, so the call must refuse.
    length = 8;
    EXPECT_EQ(ZTBuildSockAddr(buffer, length, v4), OSSocket::AbortedError.get());
    length = sizeof buffer;
    ASSERT_EQ(ZTBuildSockAddr(buffer, length, v4), nullptr);
    EXPECT_EQ(length, sizeof(sockaddr_in));
    ZBInetPair back;
    ZTParseSockAddr(reinterpret_cast<sockaddr*>(buffer), back);
    EXPECT_EQ(textOf(back), "[192.0.2.1]:80");

    ZTUseIPv6 = 1;
    // With IPv6 on, an IPv4 address is built in the IPv6 form too. 20 bytes would hold a
    // sockaddr_in but not the 28 bytes now needed, so this has to fail.
    length = 20;
    EXPECT_EQ(ZTBuildSockAddr(buffer, length, v4), OSSocket::AbortedError.get());
    length = sizeof buffer;
    ASSERT_EQ(ZTBuildSockAddr(buffer, length, v4), nullptr);
    EXPECT_EQ(length, 28u);
    sockaddr_in6 in6;
    // Copied into a proper structure, since a plain byte buffer promises no alignment for one.
    std::memcpy(&in6, buffer, sizeof in6);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 80);
    // The mapped form: ten zero bytes, two bytes 0xFF, then the four IPv4 bytes.
    unsigned char const mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
    EXPECT_EQ(std::memcmp(in6.sin6_addr.s6_addr, mapped, 16), 0);
    ZTParseSockAddr(reinterpret_cast<sockaddr*>(buffer), back);
    EXPECT_EQ(textOf(back), "[192.0.2.1]:80");
    // The length is still 28 from the call before, exactly what this address needs.
    ASSERT_EQ(ZTBuildSockAddr(buffer, length, v6), nullptr);
    ZTParseSockAddr(reinterpret_cast<sockaddr*>(buffer), back);
    EXPECT_EQ(textOf(back), "[2001:db8::1]:5060");
    ZTUseIPv6 = 0;

    sockaddr other;
    std::memset(&other, 0, sizeof other);
    other.sa_family = AF_UNIX;
    // Filled with a real address first, so that the zeros below prove that an unsupported family
    // clears both address and port.
    back = v4;
    ZTParseSockAddr(&other, back);
    EXPECT_TRUE(back.address.isZero());
    EXPECT_EQ(back.port, 0);
}

namespace {
// Stands in for the system's interface list and returns how many entries it filled, never more
// than max. It holds one example of each kind that the filter has to deal with.
int fakeInterfaces(ZBInetV6* addresses, ZBInetV6* masks, int max) {
    char const* texts[] = {"127.0.0.1", "fe80::1", "192.0.2.7", "192.0.2.7", "2001:db8::7", "::1"};
    int n = 0;
    for (char const* t : texts) {
        if (n == max) break;
        addresses[n].readFromString(t);
        masks[n] = ZBInetV6();
        if (addresses[n].isIPv4()) masks[n].readFromString("255.255.255.0");
        ++n;
    }
    return n;
}
}  // namespace

TEST(LocalAddresses, ListSkipsLoopbackLinkLocalAndDuplicates) {
    OSSocket::interfaceLister = fakeInterfaces;
    ZTUseIPv6 = 0;
    ZBArray addresses, masks;
    OSSocket::getAllIPAddresses(addresses, &masks);
    ASSERT_EQ(addresses.count(), 2u);
    EXPECT_STREQ(addresses.cStringAtIndex(0), "192.0.2.7");
    EXPECT_STREQ(addresses.cStringAtIndex(1), "2001:db8::7");
    ASSERT_EQ(masks.count(), 2u);
    EXPECT_STREQ(masks.cStringAtIndex(0), "[255.255.255.0]");
    EXPECT_STREQ(masks.cStringAtIndex(1), "[0.0.0.0]");
    // Finding a usable IPv6 address has switched the setting from 0 to 1.
    EXPECT_EQ(ZTUseIPv6.load(), 1);
    EXPECT_TRUE(OSSocket::isIPV6Enabled());
    char b[64];
    EXPECT_EQ(std::string(b, ZTFirstIPAddress.writeToText(b, sizeof b, false)), "192.0.2.7");

    // -1 rules IPv6 out: the IPv6 address is left out and the setting stays as it is. The count of
    // 1 also shows that the array is filled afresh and not added to.
    ZTUseIPv6 = -1;
    OSSocket::getAllIPAddresses(addresses, nullptr);
    ASSERT_EQ(addresses.count(), 1u);
    EXPECT_STREQ(addresses.cStringAtIndex(0), "192.0.2.7");
    EXPECT_EQ(ZTUseIPv6.load(), -1);
    ZTUseIPv6 = 0;
    // A null lister brings back the real interface list, which the next call uses.
    OSSocket::interfaceLister = nullptr;

    // The real list never holds loopback.
    OSSocket::getAllIPAddresses(addresses, nullptr);
    EXPECT_FALSE(addresses.containsCString("127.0.0.1"));
    // The real list may have switched IPv6 on, depending on the machine, so the setting is reset
    // for the tests that follow.
    ZTUseIPv6 = 0;
}

TEST(NameServers, ResolverFile) {
    char const text[] =
        "# comment\n"
        "nameserver 0.0.0.0\n"
        "nameserver x\n"
        "nameserver\n"
        "nameserver\t192.0.2.53\n"
        "nameserver 2001:db8::53";
    // The closing zero is left out, so the last name server ends exactly at the end of the data
    // with no line end after it.
    ZBData contents(text, sizeof text - 1, doCopy);
    ZBInetAddr found[4];
    ASSERT_EQ(OSSocket::readResolvFile(contents, found, 4), 3);
    char b[64];
    EXPECT_EQ(std::string(b, found[0].writeToText(b, sizeof b, false)), "127.0.0.1");
    EXPECT_EQ(std::string(b, found[1].writeToText(b, sizeof b, false)), "192.0.2.53");
    EXPECT_EQ(std::string(b, found[2].writeToText(b, sizeof b, false)), "2001:db8::53");
    // The last argument is the room in the array and limits the result, although the text holds
    // three usable servers.
    EXPECT_EQ(OSSocket::readResolvFile(contents, found, 1), 1);

    kvsupport::TempFolder folder("kv-resolv");
    ASSERT_FALSE(folder.path().empty());
    std::string file = folder.file("resolv.conf");
    ASSERT_EQ(OSFile::rewrite(file.c_str(), text, sizeof text - 1, 1), nullptr);
    // Only the pointer is assigned here, so the string must live until the path is reset at the
    // end.
    OSSocket::resolverFilePath = file.c_str();
    EXPECT_EQ(OSSocket::readDNSAddresses(found, 4), 3);
    OSFile::removeFile(file.c_str());
    // With the file gone the answer is simply no servers.
    EXPECT_EQ(OSSocket::readDNSAddresses(found, 4), 0);
    OSSocket::resolverFilePath = nullptr;
}

TEST(Ports, SystemPorts) {
    EXPECT_TRUE(OSSocket::canUseSystemPort(1024));
    // Ports below 1024 normally need root, so the expected answer depends on who runs the test.
    // The global flag below allows them for anybody.
    EXPECT_EQ(OSSocket::canUseSystemPort(80), geteuid() == 0);
    ZTCanUseSystemPorts = true;
    EXPECT_TRUE(OSSocket::canUseSystemPort(80));
    ZTCanUseSystemPorts = false;
}

TEST(Tcp, ConnectExchangeAndAborts) {
    OSListenerSocket listener;
    ASSERT_EQ(listener.open(loopback()), nullptr);
    // The listener was opened on port 0; this is how the client learns the real one.
    ZBInetPair at;
    ASSERT_EQ(listener.localAddressAndPort(at), nullptr);
    ASSERT_NE(at.port, 0);

    OSConnectionSocket client;
    ASSERT_EQ(client.connect(at, ZBInetPair::empty, ZTGMTTime() + 5, false, true), nullptr);
    EXPECT_FALSE(client.blocking);
    int accepted = -1;
    ZBInetPair peer;
    // Connecting first and accepting later on the same thread works because the system completes
    // the handshake while the connection waits in the listener's queue.
    ASSERT_EQ(listener.acceptConnection(&accepted, &peer, ZTGMTTime() + 5), nullptr);
    ZBInetPair clientLocal;
    client.localAddressAndPort(clientLocal);
    EXPECT_EQ(textOf(peer), textOf(clientLocal));
    OSConnectionSocket server;
    // The accepted descriptor is handed to a socket object, so that the same read and write
    // methods can be used on this end.
    server.fd = accepted;

    // Here the time is a number of seconds to wait, not an absolute moment as in connect and
    // acceptConnection.
    EXPECT_EQ(client.write("hello", 5, 5), nullptr);
    char b[16];
    unsigned long n = 0;
    ASSERT_EQ(server.read(b, sizeof b, 5, &n), nullptr);
    EXPECT_EQ(std::string(b, n), "hello");
    // A wait of 0 seconds only tests readiness, and nothing more has been sent.
    EXPECT_EQ(server.read(b, sizeof b, 0, &n), OSSocket::ReadingTimeoutError.get());
    bool fromOther = false;
    ASSERT_EQ(server.write("back", 4, 5), nullptr);
    // The call is made on server but also watches client. The bytes written by server arrive at
    // client, so the flag reports the other socket.
    ASSERT_EQ(server.readFromEither(client, b, sizeof b, 5, &n, &fromOther), nullptr);
    EXPECT_TRUE(fromOther);
    EXPECT_EQ(std::string(b, n), "back");

    // Only the client's sending side is closed: server sees the end of the stream, while client
    // can still be used for the blocked read below.
    client.shutdownSending();
    EXPECT_EQ(server.read(b, sizeof b, 5, &n), OSSocket::ReadingEndError.get());

    // A blocked reader is released by an abort from another thread.
    ASSERT_EQ(client.setBlocking(true), nullptr);
    std::atomic<OSThread*> reader{nullptr};
    ZTString const* result = nullptr;
    std::thread t([&] {
        reader = OSThread::currentThread();
        unsigned long got = 0;
        result = client.read(b, sizeof b, 60, &got);
    });
    // The abort has to come while the read is really blocked; sent earlier, it would test
    // something else.
    bool waiting = waitForActivity(reader, "waiting for TCP data");
    client.asyncAbort();
    t.join();
    ASSERT_TRUE(waiting);
    // The abort also gives up the descriptor, and the reader gets the abort error rather than an
    // end of stream.
    EXPECT_EQ(client.fd.load(), -1);
    EXPECT_EQ(result, OSSocket::AbortedError.get());

    // An acceptor blocked without a deadline is woken by the listener's own abort.
    std::atomic<OSThread*> acceptor{nullptr};
    ZTString const* acceptResult = reinterpret_cast<ZTString const*>(1);
    int acceptedFd = -1;
    std::thread a([&] {
        acceptor = OSThread::currentThread();
        acceptResult = listener.acceptConnection(&acceptedFd, nullptr, 0xFFFFFFFF);
    });
    bool accepting = waitForActivity(acceptor, "accepting TCP connection");
    listener.asyncAbort();
    a.join();
    ASSERT_TRUE(accepting);
    // The acceptor is woken by a real connection, so it reports success and a valid descriptor,
    // which the caller then has to close.
    EXPECT_EQ(acceptResult, nullptr);
    EXPECT_GE(acceptedFd, 0);
    OSSocket::close(acceptedFd);
    EXPECT_EQ(listener.fd.load(), -1);

    OSConnectionSocket refused;
    // The listener is closed by now, so the same port refuses the connection. The failed connect
    // leaves no descriptor open.
    EXPECT_EQ(refused.connect(at, ZBInetPair::empty, ZTGMTTime() + 5, false, false),
              OSSocket::ConnectionRefusedError.get());
    EXPECT_EQ(refused.fd.load(), -1);
}

namespace {
// The detached thread runs a plain function that captures nothing, so sockets and result pass
// through these variables. The result starts at 1, which means "not finished".
OSDatagramSocket* stuckSocket = nullptr;
OSDatagramSocket* quietSocket = nullptr;
std::atomic<ZTString const*> stuckResult{reinterpret_cast<ZTString const*>(1)};
std::atomic<OSThread*> stuckThread{nullptr};

// A wait recorded as long overdue, then a wait without a deadline. The second socket keeps the
// wait from recording itself over the overdue record.
void waitLongOverdue(ZTObject*) {
    OSThread* self = OSThread::currentThread();
    // A deadline of 1 lies far in the past. It and the socket are stored before the thread is
    // published, so that whoever finds the thread finds the whole record.
    self->waitDeadline = 1;
    self->socketWaited = stuckSocket;
    stuckThread = self;
    stuckResult = stuckSocket->waitData(0xFFFFFFFF, false, "waiting for UDP data", 0, quietSocket, nullptr);
    // The socket lives on the test's stack, so the record must not keep pointing to it.
    self->socketWaited = nullptr;
}
}  // namespace

TEST(StuckSockets, OverdueWaitIsAborted) {
    OSDatagramSocket s, quiet;
    ASSERT_EQ(s.open(loopback(), false), nullptr);
    ASSERT_EQ(quiet.open(loopback(), false), nullptr);
    stuckSocket = &s;
    quietSocket = &quiet;
    ASSERT_EQ(OSThread::detachThread(waitLongOverdue, nullptr, 0, false), nullptr);
    bool blocked = waitForActivity(stuckThread, "waiting for UDP data");
    // Scans the threads for waits past their deadline and aborts the recorded socket, which must
    // end a wait that has no time limit of its own.
    OSThread::clearStuckSockets();
    for (int i = 0; i < 5000 && stuckResult.load() == reinterpret_cast<ZTString const*>(1); ++i)
        OSThread::delayInMilliseconds(2);
    // If the scan has not released the thread, a packet to the second socket does, so that a
    // failing test does not leave it blocked.
    if (stuckResult.load() == reinterpret_cast<ZTString const*>(1)) quiet.abortPending();
    // The detached thread cannot be joined. The test waits until no thread is active, because the
    // sockets that the thread uses disappear when this function returns.
    for (int i = 0; i < 5000 && OSThread::getNActiveThreads() != 0; ++i) OSThread::delayInMilliseconds(2);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(stuckResult.load(), OSSocket::AbortedError.get());
    EXPECT_EQ(s.fd.load(), -1);
}
