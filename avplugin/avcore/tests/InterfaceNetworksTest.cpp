// Whether a peer's address lies within the network of one of this host's interfaces: the prefix
// arithmetic on its own, and the answers for the interfaces of a network namespace made here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "InterfaceNetworks.h"

using quorvant::util::InterfaceNetwork;
using quorvant::util::SocketAddress;

TEST(InterfaceNetworks, WithinNetworkComparesThePrefixBits) {
    struct Case {
        const char* address;
        const char* network;
        unsigned prefix;
        bool within;
    };
    const std::vector<Case> cases = {
        {"10.1.0.77", "10.1.0.2", 24, true},
        {"10.1.1.2", "10.1.0.2", 24, false},
        {"10.2.0.2", "10.1.0.2", 24, false},
        {"10.2.0.2", "10.1.0.2", 8, true},
        {"172.31.255.1", "172.16.0.1", 12, true},
        {"172.32.0.1", "172.16.0.1", 12, false},
        {"192.168.15.200", "192.168.0.1", 20, true},
        {"192.168.16.1", "192.168.0.1", 20, false},
        {"10.1.0.2", "10.1.0.2", 32, true},
        {"10.1.0.3", "10.1.0.2", 32, false},
        {"203.0.113.5", "10.1.0.2", 0, true},
        {"2001:db8:1::99", "2001:db8:1::2", 64, true},
        {"2001:db8:1:1::2", "2001:db8:1::2", 64, false},
        {"2001:db8:1:ff::2", "2001:db8:1::2", 56, true},
        {"2001:db8:1:100::2", "2001:db8:1::2", 56, false},
        {"2001:db8:1::2", "2001:db8:1::2", 128, true},
        {"2001:db8:1::3", "2001:db8:1::2", 127, true},
        {"2001:db8:1::4", "2001:db8:1::2", 126, false},
        {"2001:db8:1::4", "2001:db8:1::2", 125, true},
        // Families never mix, not even a mapped IPv4 address.
        {"::ffff:10.1.0.7", "10.1.0.2", 24, false},
        {"10.1.0.7", "::ffff:10.1.0.2", 120, false},
    };
    for (const Case& c : cases) {
        const InterfaceNetwork network{SocketAddress::from(c.network, ""), c.prefix};
        EXPECT_EQ(WithinNetwork(*SocketAddress::from(c.address, ""), network), c.within)
            << c.address << " in " << c.network << "/" << c.prefix;
    }
}

// A namespace with a LAN of its own (IPv4 and IPv6), a point-to-point link and an interface that is
// down: only the networks of the interfaces that are up count, each as wide as its prefix. The
// answers are asked on a thread that has entered the namespace: a child forked from a sanitized
// process now and then hung in its own fork of the shell.
TEST(InterfaceNetworks, PeersOnTheNetworksOfTheInterfacesThatAreUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    const std::string ns = "kvifn" + std::to_string(::getpid());
    const std::string in = "ip netns exec " + ns + " ";
    bool made = std::system(("ip netns add " + ns).c_str()) == 0;
    for (const std::string step :
         {"ip link set lo up", "ip link add v0 type veth peer name v1", "ip link set v1 up",
          "ip link set v0 up", "ip addr add 10.1.0.2/24 dev v0", "ip addr add 2001:db8:1::2/64 dev v0 nodad",
          "ip link add p0 type veth peer name p1", "ip link set p1 up", "ip link set p0 up",
          "ip addr add 172.16.5.1 peer 172.16.9.9/32 dev p0", "ip link add d0 type veth peer name d1",
          "ip addr add 192.168.7.2/24 dev d0", "ip route add default dev v0"})
        made = made && std::system((in + step).c_str()) == 0;
    const std::vector<std::pair<const char*, bool>> cases = {
        {"10.1.0.77", true},
        {"10.1.0.2", true},
        {"10.1.1.2", false},
        {"10.2.0.2", false},
        {"2001:db8:1::99", true},
        {"2001:db8:2::2", false},
        {"172.16.5.1", true},
        {"172.16.5.2", false},
        {"192.168.7.3", false},
        {"127.0.0.1", true},
        {"::1", true},
        {"198.51.100.7", false},
        {"not an address", false},
        {"", false},
    };
    std::string answers, expected;
    bool entered = false;
    if (made) {
        std::thread inside([&] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            for (const auto& [host, within] : cases)
                if (entered)
                    answers += std::string(host) + "=" +
                               (quorvant::util::OnInterfaceNetwork(host) ? "1" : "0") + " ";
        });
        inside.join();
    }
    std::system(("ip netns delete " + ns).c_str());
    ASSERT_TRUE(made && entered) << "the namespace could not be set up";
    for (const auto& [host, within] : cases) expected += std::string(host) + "=" + (within ? "1" : "0") + " ";
    EXPECT_EQ(answers, expected);
}
