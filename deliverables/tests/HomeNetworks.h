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
//
// A home's router may translate otherwise: as a full cone (its one host reachable at its public
// address by anyone) or symmetric (a new port for every peer); or not at all, its LAN's addresses
// routed as they are (hosts with public addresses of their own, as offices and universities have).
// And homes may sit behind a carrier NAT (RFC 6598) instead of on the public side:
//
//   router 100.64.0.2, 100.64.0.3 .. -- 100.64.0.1 carrier NAT 198.51.100.100 --+ (public side)
//
// which, as RFC 6888 asks of it, maps each inside address and port to one public port whatever the
// peer (endpoint-independent mapping) and passes a datagram from one of its homes to the public
// address of another back inside (hairpinning), as from that public address.
#include <string>
#include <vector>

#include "WireSupport.h"

namespace wiretest {

enum class Nat { PortRestricted, FullCone, Symmetric, None };

// RTP packets counted at a host, by medium; -1 where the count could not be read.
struct Arrived {
    long audio = -1, video = -1;
};

// A home: its LAN's first three octets ("192.168.1"), the last octet of each of its hosts, how its
// router translates and whether it sits behind the carrier NAT.
struct Home {
    std::string lan;
    std::vector<int> hosts;
    Nat nat = Nat::PortRestricted;
    bool carrier = false;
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
        for (const Home& home : m_homes) {
            if (home.carrier && !m_carrier) buildCarrier();
        }
        for (std::size_t h = 0; h < m_homes.size(); ++h) {
            buildRouter(int(h));
            for (std::size_t k = 0; k < m_homes[h].hosts.size(); ++k) buildHost(int(h), int(k));
        }
        for (std::size_t h = 0; h < m_homes.size(); ++h) {
            if (m_homes[h].nat == Nat::None) routeLan(int(h));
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

    // Counts, in host k of home h, the RTP packets that reach it (version 2: STUN's first bits are 0),
    // those of audio and those of video each told by its nft match of the datagram ("udp dport ..",
    // a payload type after it).
    bool countArrivals(int home, int k, const std::string& audio, const std::string& video) const {
        const std::string file = std::filesystem::temp_directory_path() / (host(home, k) + "-count.nft");
        {
            std::ofstream rules(file);
            rules << "table inet kvcount {\n counter audio {}\n counter video {}\n"
                     " chain in { type filter hook input priority 0;\n"
                  << "  " << audio << " @th,64,2 2 counter name audio\n"
                  << "  " << video << " @th,64,2 2 counter name video\n }\n}\n";
        }
        const bool loaded = Sh(inHost(home, k) + "nft -f " + file) == 0;
        std::filesystem::remove(file);
        return loaded;
    }
    Arrived arrived(int home, int k) const {
        Arrived got;
        for (auto [name, into] : {std::pair{"audio", &got.audio}, std::pair{"video", &got.video}}) {
            const std::string text = ShOut(inHost(home, k) + "nft list counter inet kvcount " + name);
            const auto at = text.find("packets ");
            *into = at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
        }
        return got;
    }

  private:
    std::string pub() const { return "kvhp-" + m_tag; }
    std::string router(int home) const { return "kvhr" + std::to_string(home) + "-" + m_tag; }
    std::string host(int home, int k) const {
        return "kvhh" + std::to_string(home) + std::to_string(k) + "-" + m_tag;
    }
    std::string carrier() const { return "kvhc-" + m_tag; }
    static std::string in(const std::string& ns) { return "ip netns exec " + ns + " "; }
    void run(const std::string& step) {
        if (step.rfind("ip netns add ", 0) == 0) m_namespaces.push_back(step.substr(13));
        if (m_failed.empty() && Sh(step) != 0) m_failed = step;
    }

    // Loads nft rules into a namespace.
    void nft(const std::string& ns, const std::string& rules) {
        const std::string file = std::filesystem::temp_directory_path() / (ns + ".nft");
        {
            std::ofstream out(file);
            out << rules;
        }
        run(in(ns) + "nft -f " + file);
        std::filesystem::remove(file);
    }

    void buildCarrier() {
        m_carrier = true;
        const std::string c = in(carrier()), out = "kvco-" + m_tag;
        run("ip netns add " + carrier());
        run("ip link add " + out + " netns " + carrier() + " type veth peer name kvhpc netns " + pub());
        run(in(pub()) + "ip link set kvhpc master kvhub up");
        run(c + "ip link set lo up");
        run(c + "ip addr add " + kCarrierPublic + "/24 dev " + out);
        run(c + "ip link set " + out + " up");
        run(c + "ip link add kvcin type bridge");
        run(c + "ip addr add 100.64.0.1/10 dev kvcin");
        run(c + "ip link set kvcin up");
        run(c + "sysctl -w net.ipv4.ip_forward=1");
        run(c + "sysctl -w net.ipv4.conf.all.send_redirects=0");
        run(c + "sysctl -w net.ipv4.conf.kvcin.send_redirects=0");
        // Each mapping is learnt as a datagram leaves for the public side, its port already
        // translated; a datagram from inside to the public address finds the mapping's owner there,
        // and leaves again from its sender's own mapping.
        nft(carrier(),
            std::string("table ip kvcgn {\n"
                        " map mapped { type inet_service : ipv4_addr . inet_service; flags dynamic, "
                        "timeout; timeout 2m; }\n"
                        " chain pre { type nat hook prerouting priority -100; iifname \"kvcin\" ip "
                        "daddr ") +
                kCarrierPublic +
                " dnat ip to udp dport map @mapped; }\n"
                " chain post { type nat hook postrouting priority 100;\n"
                "  oifname \"" +
                out +
                "\" masquerade\n"
                "  oifname \"kvcin\" ip saddr 100.64.0.0/10 ct status dnat snat ip to " +
                kCarrierPublic +
                "\n }\n"
                " chain learn { type filter hook postrouting priority 200; oifname \"" +
                out +
                "\" update @mapped { udp sport : ct original ip saddr . ct original proto-src }; }\n"
                " chain in { type filter hook input priority 0; iifname \"" +
                out + "\" udp dport 1024-65535 drop; }\n}\n");
    }

    void buildRouter(int h) {
        const Home& home = m_homes[h];
        const std::string r = in(router(h)), index = std::to_string(h);
        const std::string out = "kvho" + index + "-" + m_tag;
        const std::string outside =
            home.carrier ? "100.64.0." + std::to_string(h + 2) : "198.51.100." + std::to_string(h + 1);
        run("ip netns add " + router(h));
        if (home.carrier) {
            run("ip link add " + out + " netns " + router(h) + " type veth peer name kvhp" + index +
                " netns " + carrier());
            run(in(carrier()) + "ip link set kvhp" + index + " master kvcin up");
        } else {
            run("ip link add " + out + " netns " + router(h) + " type veth peer name kvhp" + index +
                " netns " + pub());
            run(in(pub()) + "ip link set kvhp" + index + " master kvhub up");
        }
        run(r + "ip link set lo up");
        run(r + "ip addr add " + outside + (home.carrier ? "/10" : "/24") + " dev " + out);
        run(r + "ip link set " + out + " up");
        if (home.carrier) run(r + "ip route add default via 100.64.0.1");
        run(r + "ip link add kvlan type bridge");
        run(r + "ip addr add " + home.lan + ".1/24 dev kvlan");
        run(r + "ip link set kvlan up");
        run(r + "sysctl -w net.ipv4.ip_forward=1");
        // Unsolicited datagrams to the router itself are dropped, as home routers do: left to the
        // input path they would be confirmed in conntrack, and a later outgoing flow to the same peer
        // would clash with that entry and be given another port.
        const std::string drop = " chain in { type filter hook input priority 0; iifname \"" + out +
                                 "\" udp dport 1024-65535 drop; }\n";
        if (home.nat == Nat::None) return;
        std::string rules = "table ip kvnat {\n";
        if (home.nat == Nat::FullCone)
            rules += " chain pre { type nat hook prerouting priority -100; iifname \"" + out +
                     "\" ip daddr " + outside + " dnat to " + address(h, 0) +
                     "; }\n chain post { type nat hook postrouting priority 100; "
                     "oifname \"" +
                     out + "\" snat to " + outside + "; }\n";
        else
            rules += " chain post { type nat hook postrouting priority 100; oifname \"" + out +
                     "\" masquerade" + (home.nat == Nat::Symmetric ? " random" : "") + "; }\n" + drop;
        nft(router(h), rules + "}\n");
    }

    // A LAN without NAT reached through its router from everywhere on the public side.
    void routeLan(int h) {
        const std::string route =
            "ip route add " + m_homes[h].lan + ".0/24 via 198.51.100." + std::to_string(h + 1);
        run(in(pub()) + route);
        if (m_carrier) run(in(carrier()) + route);
        for (std::size_t other = 0; other < m_homes.size(); ++other) {
            if (int(other) != h && !m_homes[other].carrier) run(in(router(int(other))) + route);
        }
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

    static constexpr const char* kCarrierPublic = "198.51.100.100";

    std::string m_tag;
    std::vector<Home> m_homes;
    bool m_carrier = false;
    std::vector<std::string> m_namespaces;
    std::string m_failed;
};

}  // namespace wiretest
