#pragma once
// Home networks behind NATs, every part in a network namespace of the test's own and with no route
// out of them:
//
//   host 10.1.0.2, 10.1.0.3 .. -- 10.1.0.1 router 198.51.100.1 --+-- 198.51.100.3/.4 (STUN server)
//   host 10.2.0.2, 10.2.0.3 .. -- 10.2.0.1 router 198.51.100.2 --+
//
// Each home names its LAN's first three octets and its hosts' last one, so that two homes may hand
// out the same range, even the same address, as every home router does (192.168.1.0/24, its router
// at .1). Each router masquerades its home toward the public side and drops unsolicited datagrams to
// itself, as home routers do (the NAT of a port-restricted cone). Each home is a LAN: its router
// bridges the links of its hosts. The STUN server's addresses are those of the wire's
// (WireSupport.h), so that UseStun points a side at it.
#include <string>
#include <vector>

#include "WireSupport.h"

namespace wiretest {

// A home: its LAN's first three octets ("192.168.1") and the last octet of each of its hosts.
struct Home {
    std::string lan;
    std::vector<int> hosts;
};

class Homes {
  public:
    explicit Homes(std::vector<Home> homes) : m_tag(std::to_string(::getpid())), m_homes(std::move(homes)) {
        run("ip netns add " + pub());
        run(in(pub()) + "ip link set lo up");
        run(in(pub()) + "ip link add kvhub type bridge");
        run(in(pub()) + "ip link set kvhub up");
        for (const char* a : {"198.51.100.3/24", "198.51.100.4/24"})
            run(in(pub()) + "ip addr add " + a + " dev kvhub");
        for (std::size_t h = 0; h < m_homes.size(); ++h) {
            buildRouter(int(h));
            for (std::size_t k = 0; k < m_homes[h].hosts.size(); ++k) buildHost(int(h), int(k));
        }
    }
    ~Homes() {
        for (const std::string& ns : m_namespaces) Sh("ip netns delete " + ns);
    }
    Homes(const Homes&) = delete;
    Homes& operator=(const Homes&) = delete;

    // The first step that failed; empty when all went well.
    const std::string& failed() const { return m_failed; }
    // Host k of home h: its address and the launcher of a program inside it.
    std::string address(int home, int k) const {
        return m_homes[home].lan + "." + std::to_string(m_homes[home].hosts[k]);
    }
    std::vector<std::string> exec(int home, int k) const { return {"ip", "netns", "exec", host(home, k)}; }
    // The prefix of a shell command that runs inside host k of home h.
    std::string inHost(int home, int k) const { return in(host(home, k)); }
    // The STUN server on the public side, for the ICE agents of every host.
    std::vector<std::string> stunServer() const {
        return {"ip", "netns", "exec", pub(), "stund", "-h", "198.51.100.3", "-a", "198.51.100.4"};
    }

    // True once the STUN server listens on its first address (bounded): a leg gathers its candidates
    // when it is made, and without the server's it would have none that leads out of its home.
    bool stunListening() const {
        const std::string probe = in(pub()) + "ss -Hlun src 198.51.100.3:3478 | grep -q .";
        for (int i = 0; i < 100; ++i) {
            if (Sh(probe) == 0) return true;
            ::usleep(50000);
        }
        return false;
    }

  private:
    std::string pub() const { return "kvhp-" + m_tag; }
    std::string router(int home) const { return "kvhr" + std::to_string(home) + "-" + m_tag; }
    std::string host(int home, int k) const {
        return "kvhh" + std::to_string(home) + std::to_string(k) + "-" + m_tag;
    }
    static std::string in(const std::string& ns) { return "ip netns exec " + ns + " "; }
    void run(const std::string& step) {
        if (step.rfind("ip netns add ", 0) == 0) m_namespaces.push_back(step.substr(13));
        if (m_failed.empty() && Sh(step) != 0) m_failed = step;
    }

    void buildRouter(int h) {
        const std::string r = in(router(h)), home = std::to_string(h + 1);
        const std::string out = "kvho" + std::to_string(h) + "-" + m_tag;
        run("ip netns add " + router(h));
        run("ip link add " + out + " netns " + router(h) + " type veth peer name kvhp" + std::to_string(h) +
            " netns " + pub());
        run(in(pub()) + "ip link set kvhp" + std::to_string(h) + " master kvhub up");
        run(r + "ip link set lo up");
        run(r + "ip addr add 198.51.100." + home + "/24 dev " + out);
        run(r + "ip link set " + out + " up");
        run(r + "ip link add kvlan type bridge");
        run(r + "ip addr add " + m_homes[h].lan + ".1/24 dev kvlan");
        run(r + "ip link set kvlan up");
        run(r + "sysctl -w net.ipv4.ip_forward=1");
        const std::string file = std::filesystem::temp_directory_path() / (router(h) + ".nft");
        {
            std::ofstream rules(file);
            rules << "table ip kvnat {\n"
                     " chain post { type nat hook postrouting priority 100; oifname \""
                  << out
                  << "\" masquerade; }\n"
                     " chain in { type filter hook input priority 0; iifname \""
                  << out << "\" udp dport 1024-65535 drop; }\n}\n";
        }
        run(r + "nft -f " + file);
        std::filesystem::remove(file);
    }

    void buildHost(int h, int k) {
        const std::string ns = host(h, k), link = "kvhl" + std::to_string(h) + std::to_string(k);
        run("ip netns add " + ns);
        run("ip link add " + link + " netns " + ns + " type veth peer name " + link + " netns " + router(h));
        run(in(router(h)) + "ip link set " + link + " master kvlan up");
        run(in(ns) + "ip link set lo up");
        run(in(ns) + "ip addr add " + address(h, k) + "/24 dev " + link);
        run(in(ns) + "ip link set " + link + " up");
        run(in(ns) + "ip route add default via " + m_homes[h].lan + ".1");
    }

    std::string m_tag;
    std::vector<Home> m_homes;
    std::vector<std::string> m_namespaces;
    std::string m_failed;
};

}  // namespace wiretest
