// The NAT-type query through the bridge, inside a network namespace of the test's own: stund
// listens on two documentation addresses, the bridge asks it from an address of the same network
// (no translation: an open Internet), from a private address (the server sees a private address:
// "Server is local"), and with a list where one server does not answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BridgeLink.h"

extern char** environ;

using kvdriver::BridgeLink;
using namespace std::chrono_literals;

namespace {

int Sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A namespace with one link (a veth pair with both ends inside) carrying the given addresses; removed with everything in it.
class Namespace {
  public:
    explicit Namespace(const std::vector<std::string>& addresses) : m_name("kvnat" + std::to_string(::getpid())) {
        const std::string in = "ip netns exec " + m_name + " ";
        m_ok = Sh("ip netns add " + m_name) == 0 && Sh(in + "ip link set lo up") == 0 &&
               Sh(in + "ip link add kvd0 type veth peer name kvd1") == 0 && Sh(in + "ip link set kvd0 up") == 0 &&
               Sh(in + "ip link set kvd1 up") == 0;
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

// A program run in the namespace for the test's length.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~Daemon() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

  private:
    pid_t m_pid = -1;
};

TEST(BridgeNatType, OpenInternetServerIsLocalAndAFoldedList) {
    if (::geteuid() != 0 || Sh("command -v stund") != 0) GTEST_SKIP() << "needs root and stund";
    Namespace ns({"198.51.100.2/24", "198.51.100.3/24", "198.51.100.10/24", "10.20.0.10/24"});
    ASSERT_TRUE(ns.ok()) << "could not build the namespace";
    std::vector<std::string> stund = ns.exec();
    for (const char* a : {"stund", "-h", "198.51.100.2", "-a", "198.51.100.3", "-p", "3478", "-o", "3479"})
        stund.push_back(a);
    Daemon server(stund);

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
    ASSERT_EQ(Sh("ip netns exec " + ns.name() + " ip route add 198.51.100.0/24 dev kvd0 src 10.20.0.10 metric 5"),
              0);
    EXPECT_EQ(bridge.request("GetNATType", {"198.51.100.2", "true"}).text, "|198.51.100.2:Server is local;");
    EXPECT_EQ(bridge.finish(10s), 0);
}

}  // namespace
