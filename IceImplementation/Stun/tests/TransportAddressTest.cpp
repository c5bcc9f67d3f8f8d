/*
 * Checks transport names, socket addresses and the network helper functions against fixed
 * expectations. The table-driven tests pair an input with its result and print the input on
 * failure, which identifies the broken row. Addresses come from one small factory as owned
 * pointers, and the ordering test uses those same pointers as map keys.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "TransportAddress.h"

namespace {

using Address = CQvtSmartPtr<TransportAddress, false>;

Address Make(const std::string& host, uint16_t port, Transport transport = Transport::UDP) {
    return NewOwned<TransportAddress>(host, port, transport);
}

// Gives the numeric form that the NetworkUtils checks take; the port plays no part in it.
uint32_t Word(const std::string& dotted) {
    return IceSocketAddress(dotted, 0).GetAddress();
}

TEST(Transport, ParsesNamesInAnyCase) {
    const std::pair<const char*, Transport::TRANSPORT> cases[] = {
        {"udp", Transport::UDP}, {"UDP", Transport::UDP},   {"Udp", Transport::UDP},  {"tcp", Transport::TCP},
        {"TLS", Transport::TLS}, {"dtls", Transport::DTLS}, {"sctp", Transport::SCTP}};
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(Transport::Parse(text).GetValue(), value) << text;
    }
    EXPECT_EQ(Transport(Transport::DTLS).ToString(), "dtls");
    // A default-constructed transport is UDP.
    EXPECT_EQ(Transport().ToString(), "udp");
}

TEST(Transport, RejectsUnknownNamesWithTheCallersText) {
    // The blank in " udp" and the capitals in "QUIC" must come back unchanged in the message, so
    // the error has to quote the caller's text and not a trimmed or lowercased copy.
    for (const char* text : {"quic", " udp", "QUIC"}) {
        try {
            Transport::Parse(text);
            FAIL() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string(text) + " is not a currently supported Transport");
        }
    }
}

TEST(TransportAddress, PrintsAndExposesItsParts) {
    Address a = Make("10.0.0.7", 5000);
    EXPECT_EQ(a->ToString(), "10.0.0.7:5000/udp");
    EXPECT_EQ(a->GetHostAddress(), "10.0.0.7");
    EXPECT_EQ(a->GetAddressBytes(), (std::vector<unsigned char>{10, 0, 0, 7}));
    // The number holds the first octet in its lowest byte: 10 is 0x0A at the bottom and 7 is 0x07
    // at the top.
    EXPECT_EQ(a->GetAddress(), 0x0700000Au);
    EXPECT_EQ(IceSocketAddress("10.0.0.7", 5000).ToString(), "10.0.0.7:5000");
    EXPECT_EQ(static_cast<IceSocketAddress>(*a).GetPort(), 5000);
    EXPECT_FALSE(a->IsIPv6());
}

TEST(TransportAddress, ResolvesNamesAndBroadcastThroughTheResolver) {
    EXPECT_EQ(Make("localhost", 9)->GetHostAddress(), "127.0.0.1");
    // All ones is a valid result here, although inet_addr uses the same value to signal failure.
    EXPECT_EQ(Make("255.255.255.255", 9)->GetAddress(), 0xFFFFFFFFu);
    try {
        Make("", 9);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown address:");
    }
}

TEST(TransportAddress, EqualityReachAndMapOrder) {
    Address udp = Make("10.0.0.7", 5000);
    Address tcp = Make("10.0.0.7", 5000, Transport::TCP);
    Address other = Make("192.168.1.1", 9);
    Address next = Make("10.0.0.7", 5001);
    EXPECT_FALSE(udp->Equals(*tcp));
    EXPECT_TRUE(udp->Equals(*Make("10.0.0.7", 5000)));
    // Reach needs the same transport, even for an identical host and port; a different host and
    // port over UDP is still reachable.
    EXPECT_FALSE(udp->CanReach(tcp));
    EXPECT_TRUE(udp->CanReach(other));
    // The order is descending by port: 5001 sorts before 5000.
    EXPECT_TRUE(*next < *udp);
    EXPECT_FALSE(*udp < *next);

    std::map<Address, int, SmartPtrLess<TransportAddress>> map;
    map[udp] = 1;
    // A new object with an equal address must find the existing entry, so the keys compare by
    // address and not by pointer. The value 1 is replaced by 2, and only the TCP address adds a
    // second entry.
    map[Make("10.0.0.7", 5000)] = 2;
    map[tcp] = 3;
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map[udp], 2);
}

TEST(NetworkUtils, AddressTests) {
    const std::pair<const char*, bool> privateCases[] = {
        {"172.15.255.255", false}, {"172.16.0.1", true},  {"172.31.255.255", true}, {"172.32.0.0", false},
        {"173.16.0.1", false},     {"192.168.0.1", true}, {"192.169.0.1", false},   {"10.255.0.1", true}};
    for (const auto& [text, expected] : privateCases) {
        EXPECT_EQ(NetworkUtils::IsPrivateNetwork(Word(text)), expected) << text;
    }
    // The accepted range is 1024 to 65535, both ends included. The table holds int so that 65536
    // and -1 are not wrapped into range before the call.
    const std::pair<int, bool> ports[] = {
        {1023, false}, {1024, true}, {65535, true}, {65536, false}, {-1, false}};
    for (const auto& [port, expected] : ports) {
        EXPECT_EQ(NetworkUtils::IsValidPortNumber(port), expected) << port;
    }
    EXPECT_TRUE(NetworkUtils::IsInterfaceFailed(0));
    EXPECT_TRUE(NetworkUtils::IsInterfaceFailed(256));
    EXPECT_FALSE(NetworkUtils::IsInterfaceFailed(10));
    EXPECT_TRUE(NetworkUtils::IsInterfaceLoopback(Word("127.0.0.1")));
    EXPECT_FALSE(NetworkUtils::IsInterfaceLoopback(Word("127.0.0.2")));
    // The map starts with an entry so that the test can see the call empty it.
    std::map<int, int> ips{{1, 2}};
    EXPECT_EQ(NetworkUtils::GetLocalIpMap(ips), 0);
    EXPECT_TRUE(ips.empty());
}

}  // namespace
