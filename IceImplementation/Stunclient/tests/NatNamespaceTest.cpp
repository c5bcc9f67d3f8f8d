/*
 * The test builds a small routed network from three Linux network namespaces, lets nftables rules
 * play the router, and checks what STUN discovery reports from the client side. Each case supplies
 * a rule text; NatLab turns it into a running router, a stund process answers in the server
 * namespace, and the discovery runs on a thread moved into the client namespace. The lab must
 * outlive the server process and the client thread, because its destructor deletes the namespaces
 * they run in.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../../Stack/tests/TestSupport.h"
#include "ChildProcess.h"
#include "MessageFactory.h"
#include "NetworkConfigurationDiscoveryProcess.h"
#include "StunStack.h"

using kvsupport::ChildProcess;
using namespace stacktest;

namespace {

// Zero means the command exited successfully; the shell's output is thrown away, so the command
// text is the only clue left for a failure.
int Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A client behind a router that translates with the given nftables rules, and a STUN server
// with two addresses on the router's other side:
//   client 10.0.0.2 -- 10.0.0.1 router 198.51.100.1 -- 198.51.100.2/.3 server
// Every namespace and link is made here and removed again, whatever happens.
class NatLab {
  public:
    // The process id keeps the names apart between test processes, but two labs alive in one
    // process would collide. The longest interface name, four letters plus the id, stays below the
    // kernel's limit of 15 characters.
    explicit NatLab(const std::string& natRules) {
        std::string id = std::to_string(::getpid());
        m_client = "kvnc" + id;
        m_router = "kvnr" + id;
        m_server = "kvns" + id;
        const std::string r = "ip netns exec " + m_router + " ";
        const std::string c = "ip netns exec " + m_client + " ";
        const std::string s = "ip netns exec " + m_server + " ";
        std::string failed;
        // Only the first failing command is kept and all later ones are skipped, so Error() names
        // the cause and not a consequence.
        auto run = [&](const std::string& cmd) {
            if (failed.empty() && Sh(cmd) != 0) failed = cmd;
        };
        for (auto& ns : {m_client, m_router, m_server}) run("ip netns add " + ns);
        run("ip link add kvc" + id + " netns " + m_client + " type veth peer name kvrc" + id + " netns " +
            m_router);
        run("ip link add kvs" + id + " netns " + m_server + " type veth peer name kvrs" + id + " netns " +
            m_router);
        run(c + "ip addr add 10.0.0.2/24 dev kvc" + id);
        run(c + "ip link set kvc" + id + " up");
        run(c + "ip link set lo up");
        // The gateway is reachable only once the interface has its address and is up, so the route
        // comes last.
        run(c + "ip route add default via 10.0.0.1");
        run(r + "ip addr add 10.0.0.1/24 dev kvrc" + id);
        run(r + "ip addr add 198.51.100.1/24 dev kvrs" + id);
        run(r + "ip link set kvrc" + id + " up");
        run(r + "ip link set kvrs" + id + " up");
        // Forwarding is a per-namespace setting, so the host's own value is untouched.
        run(r + "sysctl -w net.ipv4.ip_forward=1");
        run(s + "ip addr add 198.51.100.2/24 dev kvs" + id);
        run(s + "ip addr add 198.51.100.3/24 dev kvs" + id);
        run(s + "ip link set kvs" + id + " up");
        run(s + "ip link set lo up");
        std::string rules = "/tmp/" + m_router + ".nft";
        FILE* f = std::fopen(rules.c_str(), "w");
        if (f != nullptr) {
            std::string text = natRules;
            // With process id 4711, oifname "$OUT" becomes oifname "kvrs4711". The inserted name
            // holds no "$OUT", so the search ends.
            for (size_t p; (p = text.find("$OUT")) != std::string::npos;) text.replace(p, 4, "kvrs" + id);
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        run(r + "nft -f " + rules);
        std::remove(rules.c_str());
        m_error = failed;
    }
    // Failures are ignored, since a half-built lab may lack some namespaces. Deleting a namespace
    // takes its veth ends and their peers along.
    ~NatLab() {
        for (auto& ns : {m_client, m_router, m_server}) Sh("ip netns del " + ns);
    }
    const std::string& Error() const { return m_error; }
    const std::string& Server() const { return m_server; }

    // Runs `work` on a thread that has entered the client's namespace: every socket it makes
    // lives there, while the stack's other threads merely use them.
    template <class F>
    void InClient(F work) {
        // setns moves the calling thread alone, so the test's main thread stays in the host's
        // namespace. The join below keeps the captured references valid.
        std::thread t([&] {
            int fd = ::open(("/var/run/netns/" + m_client).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0) ::close(fd);
                ADD_FAILURE() << "cannot enter the client namespace";
                return;
            }
            ::close(fd);
            work();
        });
        t.join();
    }

  private:
    std::string m_client, m_router, m_server, m_error;
};

// Like a home router, ours drops unsolicited datagrams to itself. Left to the input path they
// would be confirmed in conntrack, and a later outgoing flow to the same peer would clash with
// that entry and get a new port, making any masquerade look symmetric.
#define KV_DROP_UNSOLICITED \
    " chain in { type filter hook input priority 0; iifname \"$OUT\" udp dport 1024-65535 drop\n }\n"

// Masquerade keeps source port 40000 while it is free, so both server addresses see one mapping,
// yet conntrack admits only replies from the exact address and port contacted.
const char* kMasquerade =
    "table ip kvnat {\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" masquerade\n "
    "}\n" KV_DROP_UNSOLICITED "}\n";
// Here each new flow draws its own port, so the mapping changes with the destination.
const char* kMasqueradeRandom =
    "table ip kvnat {\n"
    " chain post { type nat hook postrouting priority 100; oifname \"$OUT\" masquerade random\n "
    "}\n" KV_DROP_UNSOLICITED "}\n";
const char* kStaticNat =
    "table ip kvnat {\n"
    " chain pre { type nat hook prerouting priority -100; ip daddr 198.51.100.1 dnat to 10.0.0.2; }\n"
    " chain post { type nat hook postrouting priority 100; ip saddr 10.0.0.2 oifname \"$OUT\" "
    "snat to 198.51.100.1; }\n"
    "}\n";

struct Case {
    const char* name;
    const char* rules;
    std::string expected;
};

class NatNamespaceTest : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and nftables";
        ResetStackProperties();
        System::SetProperty("Pellorin.MAX_CTRAN_RETRANS_TIMER", "400");
        System::SetProperty("Pellorin.MAX_RETRANSMISSIONS", "3");
    }
    void TearDown() override { ResetStackProperties(); }
};

}  // namespace

TEST_P(NatNamespaceTest, DiscoverySeesTheTranslationTheRouterApplies) {
    NatLab lab(GetParam().rules);
    ASSERT_EQ("", lab.Error()) << "could not build the namespaces";
    // Two addresses and two ports let the server answer from somewhere the client never contacted,
    // which is how the cone types are told apart.
    ChildProcess stund({"ip", "netns", "exec", lab.Server(), "stund", "-h", "198.51.100.2", "-a",
                        "198.51.100.3", "-p", "3478", "-o", "3479"},
                       ChildProcess::Quiet());
    std::string natType, publicHost;
    lab.InClient([&] {
        // The probe's own port differs from the discovery's, so it leaves those mappings alone.
        bool up = false;
        // Datagrams sent before stund has bound its socket are lost, so the request is repeated,
        // up to 50 times.
        for (int i = 0; i < 50 && !up; ++i) {
            RawPeer probe("10.0.0.2");
            auto request = MessageFactory::CreateBindingRequest();
            request->SetTransactionID(std::vector<unsigned char>(12, 9));
            probe.SendTo(request->Encode(nullptr), "198.51.100.2", 3478);
            up = !probe.Receive(100).empty();
        }
        // This return leaves the lambda only; the expectations after InClient still run and fail
        // too.
        if (!up) {
            ADD_FAILURE() << "stund did not answer in the server namespace";
            return;
        }
        auto stack = NewOwned<StunStack>();
        auto local = Addr("10.0.0.2", 40000);
        auto server = Addr("198.51.100.2", 3478);
        auto process = NewOwned<NetworkConfigurationDiscoveryProcess>(stack, local, server);
        process->Start();
        auto report = process->DetermineAddress();
        process->ShutDown();
        stack->ShutDown();
        // Without a report both strings stay empty, and the expectation on the public address
        // fails.
        if (report.get() == nullptr) return;
        natType = report->GetNatType();
        if (report->GetPublicAddress().get() != nullptr)
            publicHost = report->GetPublicAddress()->GetHostAddress();
    });
    EXPECT_EQ(GetParam().expected, natType);
    EXPECT_EQ("198.51.100.1", publicHost);
}

INSTANTIATE_TEST_SUITE_P(
    Routers, NatNamespaceTest,
    ::testing::Values(Case{"Masquerade", kMasquerade, StunDiscoveryReport::PORT_RESTRICTED_CONE_NAT},
                      Case{"MasqueradeRandom", kMasqueradeRandom, StunDiscoveryReport::SYMMETRIC_NAT},
                      Case{"StaticSnatDnat", kStaticNat, StunDiscoveryReport::FULL_CONE_NAT}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
