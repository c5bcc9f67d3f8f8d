/*
 * Checks parsing of numeric addresses, formatting, equality, the private IPv4 ranges and the
 * choice of a local source address for a target. The source tests hold the answer of getBestSource
 * against that of IpRouteSource or against fixed text. Where the routes must be known, the code
 * runs in a temporary network namespace with its own links, and its findings come back as one
 * string that is compared whole.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "SocketAddress.h"

using quorvant::util::IsPrivateNetwork;
using quorvant::util::SocketAddress;

namespace {

// Gives the address in network byte order, as in_addr stores it, which is the form
// IsPrivateNetwork is called with here. The text must be valid IPv4, since the parse result is not
// looked at.
uint32_t v4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Leaves no_best_source_error to the caller, which the test without a route depends on.
std::string bestSourceText(const std::string& target) {
    return SocketAddress::from(target)->getBestSource()->ip();
}

}  // namespace

TEST(SocketAddress, ParsesHostsWithAndWithoutPort) {
    struct Case {
        std::string text;
        std::string ip;
        uint16_t port;
        int family;
    };
    const std::vector<Case> cases = {
        {"192.168.1.5:5060", "192.168.1.5", 5060, AF_INET},
        {"192.168.1.5", "192.168.1.5", 0, AF_INET},
        {"[::1]:5060", "::1", 5060, AF_INET6},
        {"[10.0.0.1]:8000", "10.0.0.1", 8000, AF_INET},
        {"[2001:db8::7]", "2001:db8::7", 0, AF_INET6},
    };
    for (const auto& c : cases) {
        const auto address = SocketAddress::from(c.text);
        EXPECT_EQ(address->ip(), c.ip) << c.text;
        EXPECT_EQ(address->port(), c.port) << c.text;
        EXPECT_EQ(address->family(), c.family) << c.text;
    }
}

TEST(SocketAddress, RefusesWhatIsNotANumericAddress) {
    EXPECT_THROW(SocketAddress::from(""), SocketAddress::parsing_error);
    EXPECT_THROW(SocketAddress::from("[::1"), SocketAddress::parsing_error);
    // Without brackets the host ends at the first colon, so it is empty here.
    EXPECT_THROW(SocketAddress::from("::1"), std::runtime_error);
    // Peers must not make us resolve names.
    EXPECT_THROW(SocketAddress::from("localhost:5060"), std::runtime_error);
    EXPECT_THROW(SocketAddress::from("1.2.3.4:notaport"), std::runtime_error);
    // Names are resolved only through this separate call; from() refuses the same host above.
    EXPECT_EQ(SocketAddress::fromHostname("localhost")->port(), 0);
}

// The resolver keeps the low 16 bits of a numeric service: 99999 would become port 34463.
TEST(SocketAddress, PortsOutsideTheRangeAreParsingErrors) {
    // Several of these would pass after wrapping: 65536 becomes 0 in 16 bits, 4294967376 is 2^32 +
    // 80 and becomes 80 in 32 bits, and the last is ten times 2^64. The sign and the space are
    // forms that strtol would accept.
    for (const char* text : {"1.2.3.4:99999", "1.2.3.4:65536", "[::1]:70000", "1.2.3.4:-1", "1.2.3.4:+80",
                             "1.2.3.4: 80", "1.2.3.4:4294967376", "1.2.3.4:184467440737095516160"})
        EXPECT_THROW(SocketAddress::from(text), SocketAddress::parsing_error) << text;
    // A port passed as a separate argument meets the same range check.
    EXPECT_THROW(SocketAddress::from("1.2.3.4", "99999"), SocketAddress::parsing_error);
    EXPECT_EQ(SocketAddress::from("1.2.3.4:65535")->port(), 65535);
    // Leading zeros are allowed and the number is read as decimal.
    EXPECT_EQ(SocketAddress::from("[::1]:00080")->port(), 80);
    EXPECT_EQ(SocketAddress::from("1.2.3.4:0")->port(), 0);
}

// Even IPv4 is bracketed, and port 0 is left out. The result is a form that from() can parse
// again.
TEST(SocketAddress, FormatsInBrackets) {
    EXPECT_EQ(SocketAddress::from("10.0.0.1")->format(), "[10.0.0.1]");
    EXPECT_EQ(SocketAddress::from("10.0.0.1:8000")->format(), "[10.0.0.1]:8000");
    EXPECT_EQ(SocketAddress::from("[::1]:9")->format(), "[::1]:9");
    EXPECT_EQ(SocketAddress::IPV4_ADDR_ANY->format(), "[0.0.0.0]");
}

TEST(SocketAddress, EqualityAndPortChange) {
    const auto a = SocketAddress::from("192.0.2.1:5000");
    // setPort returns another address and leaves the original as it was, so a holder of the old
    // one sees no change.
    const auto b = a->setPort(6000);
    EXPECT_EQ(a->port(), 5000);
    EXPECT_EQ(b->port(), 6000);
    EXPECT_FALSE(*a == *b);
    EXPECT_TRUE(*a == *b->setPort(5000));
    // An IPv4-mapped IPv6 address is not equal to the plain IPv4 address it carries, even with the
    // same port.
    EXPECT_FALSE(*SocketAddress::from("[::ffff:192.0.2.1]:5000") == *a);
    EXPECT_TRUE(*SocketAddress::from("[2001:db8::1]:1") == *SocketAddress::from("[2001:db8::1]:1"));

    sockaddr_storage raw{};
    a->copyTo(reinterpret_cast<sockaddr*>(&raw));
    EXPECT_TRUE(*SocketAddress::from(reinterpret_cast<const sockaddr&>(raw)) == *a);
    // Only the family changes while the address bytes stay valid, so the family alone causes the
    // error.
    raw.ss_family = AF_UNIX;
    EXPECT_THROW(SocketAddress::from(reinterpret_cast<const sockaddr&>(raw)),
                 SocketAddress::unknown_family_error);
}

TEST(SocketAddress, PrivateRanges) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.0.0.1", true},    {"10.255.255.255", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
        {"192.168.0.1", true}, {"172.32.0.1", false},    {"0.17.0.1", false},  {"173.16.0.1", false},
        {"11.0.0.1", false},   {"192.169.0.1", false},   {"8.8.8.8", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(IsPrivateNetwork(v4(text)), expected) << text;
}

TEST(BestSource, LoopbackAnswersLoopback) {
    const auto source = SocketAddress::from("127.0.0.1:5000")->getBestSource();
    EXPECT_EQ(source->ip(), "127.0.0.1");
    // The target's port 5000 is not carried over to the source.
    EXPECT_EQ(source->port(), 0);
    EXPECT_EQ(source->ip(), avcore_test::IpRouteSource("127.0.0.1"));
}

// Skipping in SetUp keeps the test bodies from running, so no namespace is attempted without the
// rights for it.
class BestSourceInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!avcore_test::CanMakeNetNamespaces()) GTEST_SKIP() << "needs root to create a network namespace";
    }
    static constexpr const char* kLinks =
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && "
        "ip link set v0 up && ip addr add 198.51.100.2/24 dev v0 && "
        "ip link add w0 type veth peer name w1 && ip link set w1 up && ip link set w0 up && "
        "ip addr add 203.0.113.9/24 dev w0";
};

TEST_F(BestSourceInNamespace, FollowsTheRoutingTableAsIpRouteDoes) {
    const std::string setup = std::string(kLinks) +
                              " && ip route add default via 198.51.100.1 && "
                              "ip route add 192.0.2.0/24 via 203.0.113.1";
    const auto result = avcore_test::RunInNetNamespace(setup, [] {
        std::string out;
        for (const char* target : {"192.0.2.77", "8.8.8.8", "203.0.113.50", "198.51.100.3"})
            out += bestSourceText(target) + "/" + avcore_test::IpRouteSource(target) + " ";
        // For the wildcard address, the source is that of the default route.
        out += SocketAddress::IPV4_ADDR_ANY->getBestSource()->ip();
        return out;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result,
              "=203.0.113.9/203.0.113.9 198.51.100.2/198.51.100.2 "
              "203.0.113.9/203.0.113.9 198.51.100.2/198.51.100.2 198.51.100.2");
}

TEST_F(BestSourceInNamespace, NoRouteIsNoBestSource) {
    const auto result = avcore_test::RunInNetNamespace(kLinks, [] {
        std::string out;
        for (const char* target : {"8.8.8.8", "0.0.0.0"}) {
            // Catching inside the loop turns the error into text and lets the second target be
            // tried too. With only kLinks set up, neither target has a route.
            try {
                out += bestSourceText(target);
            } catch (const SocketAddress::no_best_source_error& e) {
                out += e.what();
            }
            out += ";";
        }
        return out;
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "=no best source interface found;no best source interface found;");
}
