// The NAT-type query through the bridge, inside network namespaces of the test's own: stund
// listens on two documentation addresses, the bridge asks it from an address of the same network
// (no translation: an open Internet), from a private address (the server sees a private address:
// "Server is local"), and with a list where one server does not answer; then from behind routers
// that translate as the four kinds of NAT do, alone and with a list of servers behind two kinds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BridgeLink.h"
#include "ChildProcess.h"

using kvdriver::BridgeLink;
using namespace std::chrono_literals;

namespace {

int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A namespace with one link (a veth pair with both ends inside) carrying the given addresses; removed with
// everything in it.
class Namespace {
  public:
    explicit Namespace(const std::vector<std::string>& addresses)
        : m_name("kvnat" + std::to_string(::getpid())) {
        const std::string in = "ip netns exec " + m_name + " ";
        m_ok = Sh("ip netns add " + m_name) == 0 && Sh(in + "ip link set lo up") == 0 &&
               Sh(in + "ip link add kvd0 type veth peer name kvd1") == 0 &&
               Sh(in + "ip link set kvd0 up") == 0 && Sh(in + "ip link set kvd1 up") == 0;
        for (const std::string& a : addresses) m_ok = m_ok && Sh(in + "ip addr add " + a + " dev kvd0") == 0;
    }
    ~Namespace() { Sh("ip netns delete " + m_name); }
    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }
    std::vector<std::string> exec() const { return {"ip", "netns", "exec", m_name}; }

  private:
    std::string m_name;
    bool m_ok = false;
};

TEST(BridgeNatType, OpenInternetServerIsLocalAndAFoldedList) {
    if (::geteuid() != 0 || Sh("command -v stund") != 0) GTEST_SKIP() << "needs root and stund";
    Namespace ns({"198.51.100.2/24", "198.51.100.3/24", "198.51.100.10/24", "10.20.0.10/24"});
    ASSERT_TRUE(ns.ok()) << "could not build the namespace";
    std::vector<std::string> stund = ns.exec();
    for (const char* a : {"stund", "-h", "198.51.100.2", "-a", "198.51.100.3", "-p", "3478", "-o", "3479"})
        stund.push_back(a);
    kvsupport::ChildProcess server(stund, kvsupport::ChildProcess::Quiet());

    std::map<std::string, std::string> env;
    BridgeLink bridge("bridge", KV_BRIDGE_BINARY, env, ns.exec());
    bridge.start(20s);
    ASSERT_TRUE(bridge.request("SetLocalIP", {"198.51.100.10"}).ok());
    // stund needs a moment to bind: ask until it answers, within a bound.
    std::string open;
    for (int i = 0; i < 20 && open != "Open Internet Configuration"; ++i) {
        open = bridge.request("GetNATType", {"198.51.100.2", "true"}).text;
        if (open != "Open Internet Configuration") ::usleep(200000);
    }
    EXPECT_EQ(open, "Open Internet Configuration");

    // Nobody listens on .4: that server counts as a firewall beside the type of the others.
    EXPECT_EQ(bridge.request("GetNATType", {"198.51.100.2:3478;198.51.100.4", "true"}).text,
              "Open Internet Configuration|198.51.100.4:Firewall;");

    // From a private address the server reports a private address back.
    ASSERT_TRUE(bridge.request("SetLocalIP", {"10.20.0.10"}).ok());
    ASSERT_EQ(
        Sh("ip netns exec " + ns.name() + " ip route add 198.51.100.0/24 dev kvd0 src 10.20.0.10 metric 5"),
        0);
    EXPECT_EQ(bridge.request("GetNATType", {"198.51.100.2", "true"}).text, "|198.51.100.2:Server is local;");
    EXPECT_EQ(bridge.finish(10s), 0);
}

// A query during calls: with the README's fixed range (no rotation) the legs hold the first ports
// of the range, from which a query takes its own when the pool of ports given back is empty; it
// answers the type all the same.
TEST(BridgeNatType, AnswersWhileLegsHoldTheFirstPorts) {
    if (::geteuid() != 0 || Sh("command -v stund") != 0) GTEST_SKIP() << "needs root and stund";
    Namespace ns({"198.51.100.2/24", "198.51.100.3/24", "198.51.100.10/24"});
    ASSERT_TRUE(ns.ok()) << "could not build the namespace";
    std::vector<std::string> stund = ns.exec();
    for (const char* a : {"stund", "-h", "198.51.100.2", "-a", "198.51.100.3", "-p", "3478", "-o", "3479"})
        stund.push_back(a);
    kvsupport::ChildProcess server(stund, kvsupport::ChildProcess::Quiet());
    const std::string probe = "ip netns exec " + ns.name() + " ss -Hlun src 198.51.100.2:3478 | grep -q .";
    for (int i = 0; i < 100 && Sh(probe) != 0; ++i) ::usleep(50000);
    ASSERT_EQ(Sh(probe), 0) << "stund did not bind";

    BridgeLink bridge("bridge", KV_BRIDGE_BINARY, {}, ns.exec());
    bridge.start(20s);
    ASSERT_TRUE(bridge.request("SetLocalIP", {"198.51.100.10"}).ok());
    ASSERT_TRUE(bridge.request("SetLocalPorts", {"47100", "47199", "false"}).ok());
    for (const char* leg : {"call1", "call2"}) {
        ASSERT_TRUE(bridge.request("CreateLeg", {leg}).ok()) << leg;
        // The description binds the leg's ports.
        ASSERT_TRUE(bridge.request("GetLocalSDP", {leg}).ok()) << leg;
        kvdriver::Reply answer = bridge.request("GetNATType", {"198.51.100.2", "true"});
        EXPECT_EQ(answer.code, 200) << leg << ": " << answer.text;
        EXPECT_EQ(answer.text, "Open Internet Configuration") << leg;
    }
    // A leg ended gives its ports back to the pool, from which the next query takes one.
    ASSERT_TRUE(bridge.request("DestroyLeg", {"call1"}).ok());
    EXPECT_EQ(bridge.request("GetNATType", {"198.51.100.2", "true"}).text, "Open Internet Configuration");
    EXPECT_EQ(bridge.finish(10s), 0);
}

// Deferred queries of servers that never answer wait for them off the bridge's main thread: the
// requests after them are answered as ever (three such queries of four silent servers once held
// every later request for the whole of their discoveries, over a minute). A port beyond 16 bits
// names no server of its own.
TEST(BridgeNatType, DeferredQueriesOfSilentServersHoldNoOtherRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    Namespace ns({"198.51.100.10/24"});
    ASSERT_TRUE(ns.ok()) << "could not build the namespace";
    std::map<std::string, std::string> env;
    BridgeLink bridge("bridge", KV_BRIDGE_BINARY, env, ns.exec());
    bridge.start(20s);
    ASSERT_TRUE(bridge.request("SetLocalIP", {"198.51.100.10"}).ok());
    const std::string silent = "198.51.100.4;198.51.100.5;198.51.100.6;198.51.100.7";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bridge.request("GetNATType", {silent, "false"}).ok()) << i;
    // Each within a bound far below one silent server's discovery.
    for (int i = 0; i < 5; ++i) {
        kvdriver::Reply version;
        EXPECT_NO_THROW(version = bridge.request("GetVersion", {}, std::nullopt, 3s)) << i;
        EXPECT_TRUE(version.ok()) << i;
    }
    EXPECT_EQ(bridge.request("GetNATType", {"198.51.100.4:69536", "true"}, std::nullopt, 3s).text,
              "|198.51.100.4:69536:Port out of range;");
    EXPECT_EQ(bridge.finish(20s), 0);
}

// A bridge behind a router that translates with the given nftables rules, and two STUN servers of
// two addresses each on the router's other side:
//   bridge 10.0.0.2 -- 10.0.0.1 router 198.51.100.1 -- 198.51.100.2/.3 and .4/.5 stund
// In the rules "$OUT" names the router's outside link. Every namespace goes with the object.
class NatRouter {
  public:
    explicit NatRouter(const std::string& rules) {
        const std::string id = std::to_string(::getpid());
        m_inside = "kvbi" + id;
        m_router = "kvbr" + id;
        m_outside = "kvbo" + id;
        const std::string out = "kvro" + id;
        const std::string r = "ip netns exec " + m_router + " ";
        const std::string i = "ip netns exec " + m_inside + " ";
        const std::string o = "ip netns exec " + m_outside + " ";
        const std::vector<std::string> steps = {"ip netns add " + m_inside,
                                                "ip netns add " + m_router,
                                                "ip netns add " + m_outside,
                                                "ip link add kvbi" + id + " netns " + m_inside +
                                                    " type veth peer name kvri" + id + " netns " + m_router,
                                                "ip link add kvbo" + id + " netns " + m_outside +
                                                    " type veth peer name " + out + " netns " + m_router,
                                                i + "ip addr add 10.0.0.2/24 dev kvbi" + id,
                                                i + "ip link set kvbi" + id + " up",
                                                i + "ip link set lo up",
                                                i + "ip route add default via 10.0.0.1",
                                                r + "ip addr add 10.0.0.1/24 dev kvri" + id,
                                                r + "ip addr add 198.51.100.1/24 dev " + out,
                                                r + "ip link set kvri" + id + " up",
                                                r + "ip link set " + out + " up",
                                                r + "sysctl -w net.ipv4.ip_forward=1",
                                                o + "ip addr add 198.51.100.2/24 dev kvbo" + id,
                                                o + "ip addr add 198.51.100.3/24 dev kvbo" + id,
                                                o + "ip addr add 198.51.100.4/24 dev kvbo" + id,
                                                o + "ip addr add 198.51.100.5/24 dev kvbo" + id,
                                                o + "ip link set kvbo" + id + " up",
                                                o + "ip link set lo up"};
        for (const std::string& step : steps) {
            if (m_failed.empty() && Sh(step) != 0) m_failed = step;
        }
        std::string text = rules;
        for (std::size_t at; (at = text.find("$OUT")) != std::string::npos;) text.replace(at, 4, out);
        const std::string file = "/tmp/" + m_router + ".nft";
        if (FILE* f = std::fopen(file.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        if (m_failed.empty() && Sh(r + "nft -f " + file) != 0) m_failed = "nft -f " + file;
        std::remove(file.c_str());
    }
    ~NatRouter() {
        for (const std::string& ns : {m_inside, m_router, m_outside}) Sh("ip netns delete " + ns);
    }
    const std::string& failed() const { return m_failed; }
    std::vector<std::string> inside() const { return {"ip", "netns", "exec", m_inside}; }
    std::vector<std::string> outside() const { return {"ip", "netns", "exec", m_outside}; }
    // True once something listens on UDP `address`:`port` outside (bounded).
    bool listening(const std::string& address, int port) const {
        const std::string probe = "ip netns exec " + m_outside + " ss -Hlun src " + address + ":" +
                                  std::to_string(port) + " | grep -q .";
        for (int i = 0; i < 100; ++i) {
            if (Sh(probe) == 0) return true;
            ::usleep(50000);
        }
        return false;
    }

  private:
    std::string m_inside, m_router, m_outside, m_failed;
};

// Like a home router, these drop unsolicited datagrams to themselves: left to the input path they
// would be confirmed in conntrack, and a later outgoing flow to the same peer would clash with that
// entry and be given another port, which would make any masquerade look symmetric.
#define KV_DROP_UNSOLICITED \
    " chain in { type filter hook input priority 0; iifname \"$OUT\" udp dport 1024-65535 drop; }\n"

// One address both ways: anyone may send to the mapped port.
const char* kFullCone =
    "table ip kvnat {\n"
    " chain pre { type nat hook prerouting priority -100; ip daddr 198.51.100.1 dnat to 10.0.0.2; }\n"
    " chain post { type nat hook postrouting priority 100; ip saddr 10.0.0.2 oifname \"$OUT\" snat to "
    "198.51.100.1; }\n"
    "}\n";
// The mapping keeps its port for every peer; a host the bridge has sent to may answer from any port.
const char* kRestrictedCone =
    "table ip kvnat {\n"
    " set seen { type ipv4_addr . inet_service; flags dynamic, timeout; timeout 2m; }\n"
    " chain remember { type filter hook forward priority 0; oifname \"$OUT\" update @seen { ip daddr . udp "
    "sport }; }\n"
    " chain pre { type nat hook prerouting priority -100; iifname \"$OUT\" ip daddr 198.51.100.1 "
    "ip saddr . udp dport @seen dnat to 10.0.0.2; }\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" masquerade; "
    "}\n" KV_DROP_UNSOLICITED "}\n";
// Only the very address and port sent to may answer.
const char* kPortRestrictedCone =
    "table ip kvnat {\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" masquerade; "
    "}\n" KV_DROP_UNSOLICITED "}\n";
// A new port for every peer.
const char* kSymmetric =
    "table ip kvnat {\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" masquerade random; "
    "}\n" KV_DROP_UNSOLICITED "}\n";
// Symmetric toward the second server, port-restricted toward the first.
const char* kSymmetricTowardTheSecond =
    "table ip kvnat {\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" ip daddr { 198.51.100.4, "
    "198.51.100.5 } "
    "masquerade random; oifname \"$OUT\" masquerade; }\n" KV_DROP_UNSOLICITED "}\n";

struct RouterCase {
    const char* name;
    const char* rules;
    const char* servers;
    const char* expected;
};

class BridgeBehindNat : public ::testing::TestWithParam<RouterCase> {};

TEST_P(BridgeBehindNat, AnswersTheRoutersKind) {
    if (::geteuid() != 0 || Sh("command -v stund") != 0 || Sh("command -v nft") != 0)
        GTEST_SKIP() << "needs root, stund and nft";
    const RouterCase& param = GetParam();
    NatRouter lab(param.rules);
    ASSERT_EQ(lab.failed(), "") << "could not build the router";
    std::vector<std::unique_ptr<kvsupport::ChildProcess>> servers;
    for (const auto& [primary, other] :
         {std::pair{"198.51.100.2", "198.51.100.3"}, {"198.51.100.4", "198.51.100.5"}}) {
        std::vector<std::string> stund = lab.outside();
        for (const char* a : {"stund", "-h", primary, "-a", other, "-p", "3478", "-o", "3479"})
            stund.push_back(a);
        servers.push_back(std::make_unique<kvsupport::ChildProcess>(stund, kvsupport::ChildProcess::Quiet()));
    }
    for (const char* address : {"198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"}) {
        ASSERT_TRUE(lab.listening(address, 3478)) << "stund did not bind " << address;
        ASSERT_TRUE(lab.listening(address, 3479)) << "stund did not bind " << address;
    }

    BridgeLink bridge("bridge", KV_BRIDGE_BINARY, {}, lab.inside());
    bridge.start(20s);
    ASSERT_TRUE(bridge.request("SetLocalIP", {"10.0.0.2"}).ok());
    EXPECT_EQ(bridge.request("GetNATType", {param.servers, "true"}).text, param.expected);
    EXPECT_EQ(bridge.finish(10s), 0);
}

// Each server folds in by the weights: the worse kind wins whichever server answered first.
INSTANTIATE_TEST_SUITE_P(
    Routers, BridgeBehindNat,
    ::testing::Values(
        RouterCase{"FullCone", kFullCone, "198.51.100.2", "Full Cone NAT"},
        RouterCase{"RestrictedCone", kRestrictedCone, "198.51.100.2", "Restricted Cone NAT"},
        RouterCase{"PortRestrictedCone", kPortRestrictedCone, "198.51.100.2", "Port Restricted Cone NAT"},
        RouterCase{"Symmetric", kSymmetric, "198.51.100.2", "Symmetric NAT"},
        RouterCase{"FoldedList", kSymmetricTowardTheSecond, "198.51.100.4;198.51.100.2", "Symmetric NAT"},
        RouterCase{"FoldedListCone", kSymmetricTowardTheSecond, "198.51.100.2:3478",
                   "Port Restricted Cone NAT"}),
    [](const ::testing::TestParamInfo<RouterCase>& row) { return std::string(row.param.name); });

}  // namespace
