// A call between our bridge behind a full-cone NAT and libnice's ICE agent behind a symmetric NAT
// (HomeNetworks.h), in which libnice restarts ICE: it offers the restart, or answers a re-offer of
// ours with it. Only ICE finds the way: the address libnice's sections name is its private one,
// and its NAT gives every peer a port of its own, so our media reach it only over a pair that its
// checks to our server-reflexive address made. Judged on both hosts' wires: our RTP leaves our host
// and reaches libnice's before, during and after the restart with no stretch lost, from the pair
// libnice selected first, then from the one its new checks selected.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "HomeNetworks.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

const char* const kLeg = "call";

// What libnice prints of its agent: its credentials and its candidate lines.
struct NiceIce {
    std::string ufrag, pwd;
    std::vector<std::string> candidates;
    // The port of its RTP component's host candidate.
    int rtpPort() const {
        for (const std::string& line : candidates) {
            std::istringstream words(line);
            std::string foundation, component, transport, priority, host;
            int port = 0;
            words >> foundation >> component >> transport >> priority >> host >> port;
            if (component == "1") return port;
        }
        return 0;
    }
};

struct RestartCase {
    const char* name;
    bool peerOffers;  // the restart comes in libnice's offer, else in its answer to ours
    bool checksFail;  // our host drops whatever reaches the ports of our new agent
};

void PrintTo(const RestartCase& c, std::ostream* out) {
    *out << c.name;
}

// libnice's agent in its host, read line by line; its "reselected" lines (which it need not print
// after a restart) are passed over, its "pair" command asked instead.
class Nice {
  public:
    explicit Nice(std::vector<std::string> argv) : m_process(std::move(argv), Options()) {}

    kvsupport::ChildProcess& process() { return m_process; }
    // The next line that is no "reselected" one; empty when none came within `ms`.
    std::string next(int ms) {
        for (;;) {
            const std::optional<std::string> line = m_process.readLine(ms);
            if (!line) return {};
            printed += *line + "\n";
            if (line->rfind("reselected ", 0) != 0) return *line;
        }
    }
    // Its credentials and candidates, as it prints them after its start and after a restart.
    NiceIce opening() {
        NiceIce ice;
        std::istringstream credentials(next(10000));
        credentials >> ice.ufrag >> ice.pwd;
        for (std::string line = next(5000); line != "end" && !line.empty(); line = next(5000))
            ice.candidates.push_back(line.substr(line.find(':') + 1));
        return ice;
    }
    // Tells libnice our credentials and every candidate of a description of ours: behind our NAT
    // only the server-reflexive one leads to us.
    bool tell(const std::string& xml) {
        const auto ufrag = Attrs(xml, "ice-ufrag"), pwd = Attrs(xml, "ice-pwd");
        if (ufrag.empty() || pwd.empty()) return false;
        std::string text = ufrag[0] + " " + pwd[0] + "\n";
        for (const std::string& line : Attrs(Section(xml, "audio"), "candidate"))
            text += "candidate:" + line + "\n";
        return m_process.send(text + "end\n");
    }
    // The remote end ("host:port") of the RTP pair libnice's agent has selected; empty without one.
    std::string selectedRtp() {
        if (!m_process.send("pair\n")) return {};
        std::string remote;
        for (std::string line = next(5000); line != "end" && !line.empty(); line = next(5000)) {
            std::istringstream words(line);
            std::string word, local, host;
            int component = 0, localPort = 0, port = 0;
            words >> word >> component >> local >> localPort >> host >> port;
            if (word == "pair" && component == 1 && !words.fail()) remote = host + ":" + std::to_string(port);
        }
        return remote;
    }

    // Every line it printed.
    std::string printed;

  private:
    static kvsupport::ChildProcess::Options Options() {
        kvsupport::ChildProcess::Options options;
        options.pipeInput = true;
        return options;
    }
    kvsupport::ChildProcess m_process;
};

// libnice's description, in our XML form from one of ours: its credentials and candidates, its
// private address as the section's (which its NAT makes unreachable) and the version given.
std::string NiceDescription(std::string xml, const NiceIce& ice, const std::string& address, int version) {
    const auto set = [&xml](const std::string& name, const std::string& value) {
        xml = std::regex_replace(xml, std::regex("<attr name=\"" + name + "\">[^<]*</attr>"),
                                 "<attr name=\"" + name + "\">" + value + "</attr>");
    };
    set("ice-ufrag", ice.ufrag);
    set("ice-pwd", ice.pwd);
    const auto at = xml.find("<attr name=\"candidate\">");
    xml = std::regex_replace(xml, std::regex("<attr name=\"candidate\">[^<]*</attr>"), "");
    std::string lines;
    for (const std::string& line : ice.candidates) lines += "<attr name=\"candidate\">" + line + "</attr>";
    if (at != std::string::npos) xml.insert(at, lines);
    xml = std::regex_replace(xml, std::regex("(origIP|ip)=\"\\[[^\\]]*\\]\""), "$1=\"[" + address + "]\"");
    xml = std::regex_replace(xml, std::regex("ip=\"\\[[^\\]]*\\]:[0-9]+\""),
                             "ip=\"[" + address + "]:" + std::to_string(ice.rtpPort()) + "\"");
    xml = std::regex_replace(xml, std::regex("sessionID=\"[0-9]*\""), "sessionID=\"5150\"");
    return std::regex_replace(xml, std::regex("sessionVersion=\"[0-9]*\""),
                              "sessionVersion=\"" + std::to_string(version) + "\"");
}

// The first ip="..." of a description's text: the session's, or a section's of its own.
std::string IpOf(const std::string& xml) {
    std::smatch ip;
    return std::regex_search(xml, ip, std::regex("ip=\"([^\"]*)\"")) ? ip[1].str() : std::string();
}

// Both wires at one moment: the RTP our host sent, and what reached libnice's RTP port from each
// source ("host:port").
struct Sample {
    long sent = 0;
    std::map<std::string, long> bySource;
    long received() const {
        long all = 0;
        for (const auto& [source, packets] : bySource) all += packets;
        return all;
    }
};

// The most of our packets sent between two samples across which libnice received none.
long LongestLoss(const std::vector<Sample>& samples) {
    long longest = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (std::size_t j = i + 1; j < samples.size() && samples[j].received() == samples[i].received(); ++j)
            longest = std::max(longest, samples[j].sent - samples[i].sent);
    }
    return longest;
}

class BridgeHomeRestart : public TwoSidesTest, public ::testing::WithParamInterface<RestartCase> {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund"))
            GTEST_SKIP() << "needs root, nft, ip and stund";
        homes = std::make_unique<Homes>(
            std::vector<Home>{{"10.1.0", {2}, Nat::FullCone}, {"10.2.0", {2}, Nat::Symmetric}});
        ASSERT_EQ(homes->failed(), "") << "could not build the homes";
        server = std::make_unique<kvsupport::ChildProcess>(homes->stunServer());
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(homes->stunListening()) << server->output();
        placeSides("kv-home-restart");
        ASSERT_NO_FATAL_FAILURE(StartSide(a, homes->exec(0, 0)));
        ASSERT_TRUE(UseStun(a));
        for (const std::vector<std::string>& r :
             std::vector<std::vector<std::string>>{{"SetLogLevel", "2"},
                                                   {"SetLocalIP", homes->address(0, 0)},
                                                   {"SetLocalPorts", "47100", "47199", "false"},
                                                   {"CreateLeg", kLeg},
                                                   {"StartLegStatistics", kLeg},
                                                   {"CreateLeg", "form"}}) {
            const kvdriver::Reply reply =
                a.bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
            ASSERT_TRUE(reply.ok()) << r[0] << ": " << reply.text;
        }
        const kvdriver::Reply shape = a.bridge->request("GetLocalSDP", {"form"}, {}, 30s);
        ASSERT_TRUE(shape.ok()) << shape.text;
        form = shape.data;
        ASSERT_TRUE(a.bridge->request("DestroyLeg", {"form"}, {}, 20s).ok());
    }
    void TearDown() override {
        TwoSidesTest::TearDown();
        server.reset();
        homes.reset();
    }

    // Counts our RTP leaving our host (RTCP and STUN aside), and, in libnice's host, the RTP that
    // reaches `port` from each source.
    bool countWires(int port) {
        const std::string rtp = "udp dport != 3478 @th,64,2 2 @th,72,8 < 192";
        const std::string ours = (dir / "ours.nft").string(), theirs = (dir / "theirs.nft").string();
        std::ofstream(ours) << "table inet kvrestart {\n counter sent {}\n"
                               " chain out { type filter hook output priority 0; "
                            << rtp << " counter name sent; }\n}\n";
        std::ofstream(theirs) << "table inet kvrestart {\n"
                                 " set sources { type ipv4_addr . inet_service; flags dynamic; counter; }\n"
                                 " chain in { type filter hook input priority 0; udp dport "
                              << port
                              << " @th,64,2 2 @th,72,8 < 192 add @sources { ip saddr . udp sport }; }\n}\n";
        return Sh(homes->inHost(0, 0) + "nft -f " + ours) == 0 &&
               Sh(homes->inHost(1, 0) + "nft -f " + theirs) == 0;
    }
    Sample sample() const {
        Sample s;
        const std::string sent = ShOut(homes->inHost(0, 0) + "nft list counter inet kvrestart sent");
        if (const auto at = sent.find("packets "); at != std::string::npos)
            s.sent = std::atol(sent.c_str() + at + 8);
        const std::string set = ShOut(homes->inHost(1, 0) + "nft list set inet kvrestart sources");
        static const std::regex element(R"(([0-9.]+) \. ([0-9]+) counter packets ([0-9]+))");
        for (auto it = std::sregex_iterator(set.begin(), set.end(), element); it != std::sregex_iterator();
             ++it)
            s.bySource[(*it)[1].str() + ":" + (*it)[2].str()] = std::atol((*it)[3].str().c_str());
        return s;
    }
    // Samples both wires, reading the bridge's events between, until `done` holds of the samples
    // (true) or `limit` passes (false).
    template <typename Done>
    bool sampleUntil(std::vector<Sample>& samples, std::chrono::milliseconds limit, Done done) {
        const auto until = Clock::now() + limit;
        for (;;) {
            samples.push_back(sample());
            if (done()) return true;
            if (Clock::now() >= until) return false;
            a.bridge->pumpEvents(100ms);
        }
    }
    // A request of the bridge's with a description, its reply's data.
    ::testing::AssertionResult describe(const std::string& request, const std::string& in, std::string* out) {
        const kvdriver::Reply reply = a.bridge->request(
            request, {kLeg}, in.empty() ? std::nullopt : std::optional<std::string>(in), 30s);
        if (!reply.ok()) return ::testing::AssertionFailure() << request << ": " << reply.text << "\n" << in;
        if (out) *out = reply.data;
        return ::testing::AssertionSuccess();
    }

    // Our host drops whatever reaches the ports of a description's candidates.
    bool dropAt(const std::string& xml) {
        std::string ports;
        for (const std::string& line : Attrs(Section(xml, "audio"), "candidate")) {
            std::istringstream words(line);
            std::string foundation, component, transport, priority, host, port;
            words >> foundation >> component >> transport >> priority >> host >> port;
            ports += (ports.empty() ? "" : ", ") + port;
        }
        const std::string file = (dir / "drop.nft").string();
        std::ofstream(file)
            << "table inet kvdrop {\n chain in { type filter hook input priority filter - 10; "
            << "udp dport { " << ports << " } drop; }\n}\n";
        return !ports.empty() && Sh(homes->inHost(0, 0) + "nft -f " + file) == 0;
    }
    // The times our plug-in's agents ended, by its log.
    std::size_t agentsEnded() const {
        std::ifstream in(a.home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        std::size_t ended = 0;
        for (std::string line; std::getline(in, line);)
            ended += line.find("CMediaLeg::IceAccept finished") != std::string::npos;
        return ended;
    }
    // A restart whose checks fail: the media stay on the pair selected before, and our next offer
    // names where they are, that pair's end of ours, as its address and its only RTP candidate.
    void judgeFailedRestart(std::vector<Sample>& samples, const Sample& atRestart,
                            const std::string& oldSource) {
        ASSERT_TRUE(sampleUntil(samples, 90s, [&] { return agentsEnded() >= 2; }))
            << "our new agent did not end";
        const Sample ended = samples.back();
        ASSERT_TRUE(sampleUntil(samples, 30s, [&] {
            return samples.back().received() > ended.received() + 50;
        })) << "our media stopped after the restart failed";
        const long loss = LongestLoss(samples);
        std::printf(
            "after the failed restart: our RTP sent %ld, libnice received %ld; the most of ours in a row "
            "it did not receive: %ld\n",
            samples.back().sent - atRestart.sent, samples.back().received() - atRestart.received(), loss);
        EXPECT_LE(loss, 12);
        EXPECT_EQ(samples.back().bySource.size(), 1u) << "our media left the pair";
        std::string offer;
        ASSERT_TRUE(describe("GetLocalSDP", {}, &offer));
        const std::string address = IpOf(Section(offer, "audio"));
        const std::string where =
            "[" + oldSource.substr(0, oldSource.find(':')) + "]:" + oldSource.substr(oldSource.find(':') + 1);
        EXPECT_EQ(address, where) << offer;
        std::vector<std::string> rtp;
        for (const std::string& line : Attrs(Section(offer, "audio"), "candidate")) {
            std::istringstream words(line);
            std::string foundation, component, transport, priority, host, port;
            words >> foundation >> component >> transport >> priority >> host >> port;
            if (component == "1") rtp.push_back("[" + host + "]:" + port);
        }
        EXPECT_EQ(rtp, std::vector<std::string>{where}) << offer;
        // The session's address is a host alone, as the sections' ports are their own.
        EXPECT_EQ(IpOf(offer), "[" + oldSource.substr(0, oldSource.find(':')) + "]") << offer;
    }

    std::unique_ptr<Homes> homes;
    std::unique_ptr<kvsupport::ChildProcess> server;
    std::string form;
};

TEST_P(BridgeHomeRestart, OurMediaReachThePeerBeforeDuringAndAfterItsIceRestart) {
    const RestartCase& c = GetParam();
    const std::string niceHost = homes->address(1, 0);
    std::vector<std::string> argv = homes->exec(1, 0);
    argv.insert(argv.end(), {KV_NICE_PEER, "controlling", niceHost, "aggressive", "stay"});
    Nice nice(argv);
    const NiceIce first = nice.opening();
    ASSERT_FALSE(first.pwd.empty()) << "libnice did not start: " << nice.process().output();
    ASSERT_TRUE(countWires(first.rtpPort())) << "could not count the wires";

    // libnice offers the call; we answer and send.
    int version = 1;
    std::string ours;
    ASSERT_TRUE(describe("SetRemoteSDP", NiceDescription(form, first, niceHost, version), nullptr));
    ASSERT_TRUE(describe("GetLocalSDP", {}, &ours));
    ASSERT_TRUE(nice.tell(ours)) << ours;
    ASSERT_TRUE(describe("Activate", {}, nullptr));
    std::string line = nice.next(20000);
    while (line.rfind("selected ", 0) == 0) line = nice.next(5000);
    ASSERT_EQ(line, "connected") << nice.printed;

    // Our audio reaches libnice, from one source.
    std::vector<Sample> samples;
    ASSERT_TRUE(sampleUntil(samples, 30s, [&] { return samples.back().received() > 50; }))
        << "libnice heard " << samples.back().received() << " of our " << samples.back().sent << " packets";
    const Sample atRestart = samples.back();
    ASSERT_EQ(atRestart.bySource.size(), 1u);
    const std::string oldSource = atRestart.bySource.begin()->first;
    samples = {atRestart};

    // The restart: libnice's new credentials and candidates in its offer, or in its answer to ours.
    std::string reoffer;
    if (!c.peerOffers) {
        ASSERT_TRUE(describe("GetLocalSDP", {}, &reoffer));
    }
    nice.process().send("restart\n");
    const NiceIce second = nice.opening();
    ASSERT_FALSE(second.pwd.empty()) << nice.printed;
    ASSERT_NE(second.ufrag, first.ufrag);
    ASSERT_TRUE(describe("SetRemoteSDP", NiceDescription(form, second, niceHost, ++version), nullptr));
    std::string restarted;
    ASSERT_TRUE(describe("GetLocalSDP", {}, &restarted));
    EXPECT_NE(Attrs(restarted, "ice-ufrag"), Attrs(ours, "ice-ufrag")) << "no new credentials:\n"
                                                                       << restarted;
    EXPECT_NE(Attrs(restarted, "ice-pwd"), Attrs(ours, "ice-pwd")) << "no new credentials:\n" << restarted;
    if (c.checksFail) {
        ASSERT_TRUE(dropAt(restarted)) << restarted;
    }
    ASSERT_TRUE(nice.tell(restarted)) << restarted;
    ASSERT_EQ(nice.next(10000), "restarted") << nice.printed;
    if (c.checksFail) {
        ASSERT_NO_FATAL_FAILURE(judgeFailedRestart(samples, atRestart, oldSource));
        // libnice offers again with the credentials of its restart, and our media stay where they are.
        ASSERT_TRUE(describe("SetRemoteSDP", NiceDescription(form, second, niceHost, ++version), nullptr));
        ASSERT_TRUE(describe("GetLocalSDP", {}, nullptr));
        const Sample reoffered = samples.back();
        EXPECT_TRUE(sampleUntil(samples, 30s, [&] {
            return samples.back().received() > reoffered.received() + 50;
        })) << "our media stopped after libnice's offer";
        EXPECT_LE(LongestLoss(samples), 12);
        EXPECT_EQ(samples.back().bySource.size(), 1u) << "our media left the pair";
        return;
    }
    // libnice answers our next offer as it answered the one before.
    if (!c.peerOffers) {
        ASSERT_TRUE(describe("SetRemoteSDP", NiceDescription(form, second, niceHost, ++version), nullptr));
    }

    // libnice's new checks select a pair (its checks answered with our new credentials), and our
    // audio reaches it from that pair's end of ours.
    std::string newSource;
    const bool moved = sampleUntil(samples, 30s, [&] {
        newSource = nice.selectedRtp();
        const auto it = samples.back().bySource.find(newSource);
        return newSource != oldSource && it != samples.back().bySource.end() && it->second > 50;
    });
    const Sample& last = samples.back();
    std::ostringstream seen;
    seen << "libnice's RTP pair: ours " << oldSource << " before its restart, " << newSource << " after";
    seen << "\nour RTP sent: " << last.sent - atRestart.sent << " since the restart; at libnice from:";
    for (const auto& [source, packets] : last.bySource)
        seen << "\n  " << source << ": "
             << packets - (atRestart.bySource.count(source) ? atRestart.bySource.at(source) : 0);
    const long loss = LongestLoss(samples);
    std::printf("%s\nthe most of our packets sent in a row that libnice did not receive: %ld\n",
                seen.str().c_str(), loss);
    EXPECT_TRUE(moved) << seen.str() << "\nlibnice:\n" << nice.printed;
    // The pair is one of the new checks': our end is a candidate of our answer to the restart.
    const std::string newPort = newSource.substr(newSource.find(':') + 1);
    bool among = false;
    for (const std::string& candidate : Attrs(Section(restarted, "audio"), "candidate"))
        among |= candidate.find(" 1 udp ") != std::string::npos &&
                 candidate.find(" " + newPort + " typ ") != std::string::npos;
    EXPECT_TRUE(among) << "libnice's pair after its restart, " << newSource << ", is none of ours:\n"
                       << restarted;
    // Media stay on the old pair until the new checks select one: at 20 ms a packet, a stretch of
    // a quarter second lost in the move is one a listener hears.
    EXPECT_LE(loss, 12) << seen.str();
    // Nothing reached libnice from any end but the two pairs'.
    for (const auto& [source, packets] : last.bySource)
        EXPECT_TRUE(source == oldSource || source == newSource) << source << ": " << packets << "\n"
                                                                << seen.str();
    EXPECT_EQ(a.bridge->request("DestroyLeg", {kLeg}, {}, 20s).ok(), true);
    nice.process().send("quit\n");
}

INSTANTIATE_TEST_SUITE_P(Restarts, BridgeHomeRestart,
                         ::testing::Values(RestartCase{"ThePeerOffersTheRestart", true, false},
                                           RestartCase{"ThePeerAnswersWithIt", false, false},
                                           RestartCase{"TheRestartsChecksFailOnOurSide", true, true}),
                         [](const ::testing::TestParamInfo<RestartCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
