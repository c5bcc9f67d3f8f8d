// Video calls between two bridges in home networks (HomeNetworks.h): from one home behind its NAT
// to another behind another, where only ICE with the STUN server's help finds a way through, also
// when both homes hand out the same range or the same address, and when both sit behind one carrier
// NAT, which the STUN server sees as one public address; and between two hosts of one home, where
// the peer answers a check on its own address and the plug-in skips ICE and sends there at once.
// Audio and pictures arrive both ways, a few seconds of them, judged on each host's wire and by the
// pictures shown; where ICE ran, also after a hold and resume and after SRTP switched on and off
// again in the call, each with new descriptions. And from a peer behind a symmetric NAT that runs
// no ICE: it sends where our description says, our server-reflexive address, and reaches us
// through our full-cone NAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "HomeNetworks.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// How the call finds its way: the answerer skips ICE on the checked host pair, ICE runs, or b runs
// no ICE (no STUN server) and each side sends to the other's default address.
enum class Way { Shortcut, Ice, Default };

struct HomeCase {
    const char* name;
    std::vector<Home> homes;
    int bHome, bHost;  // a is host 0 of home 0
    Way way;
};

// Test names stay readable in CTest's list.
void PrintTo(const HomeCase& c, std::ostream* out) {
    *out << c.name;
}

const char* const kSkipLine = "decided both peers are local, and skip ICE";

// The port a host receives a medium on: its host candidate's where the section lists candidates
// (the section's own names the NAT's port, which a NAT that maps each peer apart does not keep),
// else the port of the section (XML form: ip="[host]:PORT"); 0 without one.
int MediaPort(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    for (const std::string& line : Attrs(section, "candidate")) {
        std::istringstream words(line);
        std::string foundation, component, transport, priority, address, port, typ, type;
        words >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
        if (component == "1" && type == "host") return std::atoi(port.c_str());
    }
    const auto ip = section.find("ip=\"");
    if (ip == std::string::npos) return 0;
    const auto close = section.find('"', ip + 4);
    return std::atoi(section.c_str() + section.rfind(':', close) + 1);
}

// The address of a description's section of that media (XML form: ip="[host]:PORT" or
// ip="host:PORT"); empty without one.
std::string MediaAddress(const std::string& xml, const std::string& media) {
    const std::string section = Section(xml, media);
    const auto ip = section.find("ip=\"");
    if (ip == std::string::npos) return {};
    return section.substr(ip + 4, section.find('"', ip + 4) - ip - 4);
}

// A description's version (XML form: sessionVersion="N"); -1 without one.
long Version(const std::string& xml) {
    const std::string key = "sessionVersion=\"";
    const auto at = xml.find(key);
    return at == std::string::npos ? -1 : std::atol(xml.c_str() + at + key.size());
}

std::size_t Count(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

class BridgeHomes : public TwoSidesTest, public ::testing::WithParamInterface<HomeCase> {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund")) GTEST_SKIP() << "needs root, nft, ip, stund";
        homes = std::make_unique<Homes>(GetParam().homes);
        ASSERT_EQ(homes->failed(), "") << "could not build the homes";
        server = std::make_unique<kvsupport::ChildProcess>(homes->stunServer());
        ASSERT_TRUE(server->started());
        ASSERT_TRUE(homes->stunListening()) << server->output();
        placeSides("kv-homes");
        for (int s = 0; s < 2; ++s) {
            Side& one = side(s);
            ASSERT_NO_FATAL_FAILURE(
                StartSide(one, s == 0 ? homes->exec(0, 0) : homes->exec(GetParam().bHome, GetParam().bHost)));
            if (s == 0 || GetParam().way != Way::Default) {
                ASSERT_TRUE(UseStun(one));
            }
            ASSERT_TRUE(StartVideo(one, s == 0 ? "KV Test Pattern A" : "KV Test Pattern B"));
        }
    }
    void TearDown() override {
        TwoSidesTest::TearDown();
        server.reset();
        homes.reset();
    }

    // What a side's plug-in logged.
    std::string pluginLog(const Side& s) const {
        std::ifstream in(s.home / "Library/Logs/KestrelvaneMediaGIPSVideo_Ice.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    int hostHome(const Side& s) const { return &s == &a ? 0 : GetParam().bHome; }
    int hostIndex(const Side& s) const { return &s == &a ? 0 : GetParam().bHost; }

    // Counts, in a side's host, the RTP packets that reach the ports of its own description.
    bool countArrivals(const Side& s) {
        return homes->countArrivals(hostHome(s), hostIndex(s),
                                    "udp dport " + std::to_string(MediaPort(s.description, "audio")),
                                    "udp dport " + std::to_string(MediaPort(s.description, "video")));
    }
    Arrived arrived(const Side& s) const { return homes->arrived(hostHome(s), hostIndex(s)); }
    // Both hosts' wires (a's alone with `onlyA`) carry more audio and video than `from` says (a few
    // hundred milliseconds of each), and those sides show the peer's pictures.
    bool bothReceive(const std::string& leg, const Arrived (&from)[2], std::string& seen,
                     bool onlyA = false) {
        seen.clear();
        bool all = true;
        for (Side* s : {&a, &b}) {
            if (onlyA && s == &b) continue;
            const Arrived now = arrived(*s), then = from[s == &a ? 0 : 1];
            const std::string video = s->bridge->request("GetVideoStatistics", {leg}, {}, 20s).text;
            seen += s->name + ": RTP packets in, audio " + std::to_string(now.audio) + " video " +
                    std::to_string(now.video) + "\n" + video;
            all = all && now.audio > then.audio + 10 && now.video > then.video + 10 &&
                  StatisticsNumber(video, "FPS_RX") > 0;
        }
        return all;
    }

    // a's new offer and b's answer to it, each taken by the other side.
    // `edit` changes the offer on its way.
    ::testing::AssertionResult Reoffer(const std::string& leg, std::string& offer, std::string& answer,
                                       const std::function<std::string(std::string)>& edit = {}) {
        const kvdriver::Reply o = a.bridge->request("GetLocalSDP", {leg}, {}, 30s);
        if (!o.ok()) return ::testing::AssertionFailure() << "offer: " << o.text;
        if (const kvdriver::Reply r =
                b.bridge->request("SetRemoteSDP", {leg}, edit ? edit(o.data) : o.data, 30s);
            !r.ok())
            return ::testing::AssertionFailure() << "b takes the offer: " << r.text;
        const kvdriver::Reply n = b.bridge->request("GetLocalSDP", {leg}, {}, 30s);
        if (!n.ok()) return ::testing::AssertionFailure() << "answer: " << n.text;
        if (const kvdriver::Reply r = a.bridge->request("SetRemoteSDP", {leg}, n.data, 30s); !r.ok())
            return ::testing::AssertionFailure() << "a takes the answer: " << r.text;
        offer = o.data;
        answer = n.data;
        return ::testing::AssertionSuccess();
    }

    std::unique_ptr<Homes> homes;
    std::unique_ptr<kvsupport::ChildProcess> server;
};

TEST_P(BridgeHomes, AudioAndPicturesBothWays) {
    const HomeCase& c = GetParam();
    const std::string leg = "home";
    ASSERT_TRUE(Connect(a, b, leg, homes->address(0, 0), homes->address(c.bHome, c.bHost), false));
    const auto connected = Clock::now();
    // The answerer decides: ICE is skipped only when the offerer answered on its own address.
    EXPECT_EQ(pluginLog(b).find(kSkipLine) != std::string::npos, c.way == Way::Shortcut) << pluginLog(b);
    EXPECT_EQ(Attrs(b.description, "ice-pwd").empty(), c.way != Way::Ice) << b.description;
    ASSERT_TRUE(countArrivals(a) && countArrivals(b)) << "could not count the wire";
    if (c.way == Way::Shortcut) {
        // Without ICE the sound goes at once: the first packets reach both hosts within a second of the
        // call's set-up (ICE takes seconds before a channel sends).
        Arrived first[2];
        const bool soon = PumpUntil(a, b, 1s, [&] {
            first[0] = arrived(a);
            first[1] = arrived(b);
            return first[0].audio > 0 && first[1].audio > 0;
        });
        EXPECT_TRUE(soon)
            << "RTP packets in within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected).count()
            << " ms, a: " << first[0].audio << ", b: " << first[1].audio;
    }
    const bool onlyA = c.way == Way::Default;
    std::string seen;
    const Arrived none[2] = {};
    EXPECT_TRUE(PumpUntil(a, b, 30s, [&] { return bothReceive(leg, none, seen, onlyA); })) << seen;
    // And still a second later.
    const Arrived before[2] = {arrived(a), arrived(b)};
    Pump(a, b, 1s);
    EXPECT_TRUE(PumpUntil(a, b, 10s, [&] { return bothReceive(leg, before, seen, onlyA); })) << seen;
    if (c.way == Way::Ice) {
        // Once ICE has ended, a holds and resumes, each with a new offer that b answers: every
        // section of both names the selected pair's local candidate, never the host's own
        // (private) address behind its NAT, and the media flow both ways again.
        for (const char* hold : {"true", "false"}) {
            SCOPED_TRACE(std::string("SetHold ") + hold);
            ASSERT_TRUE(a.bridge->request("SetHold", {leg, hold}, {}, 20s).ok());
            std::string offer, answer;
            ASSERT_TRUE(Reoffer(leg, offer, answer));
            for (const auto& [s, text] : {std::pair{&a, offer}, std::pair{&b, answer}}) {
                for (const char* media : {"audio", "video"}) {
                    const std::string address = MediaAddress(text, media);
                    EXPECT_EQ(address.find(homes->address(hostHome(*s), hostIndex(*s))), std::string::npos)
                        << s->name << "'s " << media << " section names its host's address: " << address;
                    // And the same candidate is the only one of its component.
                    std::vector<std::string> rtp;
                    for (const std::string& line : Attrs(Section(text, media), "candidate")) {
                        std::istringstream words(line);
                        std::string foundation, component, transport, priority, ip, port;
                        words >> foundation >> component >> transport >> priority >> ip >> port;
                        if (component == "1") rtp.push_back("[" + ip + "]:" + port);
                    }
                    EXPECT_EQ(rtp, std::vector<std::string>{address})
                        << s->name << "'s " << media << ": " << Section(text, media);
                }
            }
        }
        const Arrived resumed[2] = {arrived(a), arrived(b)};
        Pump(a, b, 1s);
        EXPECT_TRUE(PumpUntil(a, b, 15s, [&] { return bothReceive(leg, resumed, seen); }))
            << "after the hold and resume:\n"
            << seen;
        // A peer whose new offer names its host's own address (as a peer that writes the pair's
        // base there does) moves nothing while the pair holds: b goes on sending to the pair.
        std::string offer, answer;
        ASSERT_TRUE(Reoffer(leg, offer, answer, [&](std::string text) {
            for (const char* media : {"audio", "video"}) {
                const std::string address = MediaAddress(text, media);
                const std::string base =
                    "[" + homes->address(0, 0) + "]:" + std::to_string(MediaPort(text, media));
                text.replace(text.find("ip=\"" + address + "\"") + 4, address.size(), base);
            }
            return text;
        }));
        const Arrived reoffered[2] = {arrived(a), arrived(b)};
        Pump(a, b, 1s);
        EXPECT_TRUE(PumpUntil(a, b, 15s, [&] { return bothReceive(leg, reoffered, seen); }))
            << "after an offer naming a's host address:\n"
            << seen;
        // SRTP switched on in the call and off again, each time by a's page with a new offer that
        // b's page, switched the same way, answers: each description is one version on from the
        // side's last, its sections say the protocol, and the media flow both ways through the
        // same pair (pictures shown only when decrypted with the right key).
        for (const char* call : {"EnableSRTP", "DisableSRTP"}) {
            SCOPED_TRACE(call);
            const bool on = std::string(call) == "EnableSRTP";
            const long versions[2] = {Version(offer), Version(answer)};
            const std::size_t established[2] = {Count(a.events, "SRTP_ESTABLISHED " + leg),
                                                Count(b.events, "SRTP_ESTABLISHED " + leg)};
            ASSERT_TRUE(a.bridge->request(call, {leg}, {}, 20s).ok());
            ASSERT_TRUE(b.bridge->request(call, {leg}, {}, 20s).ok());
            ASSERT_TRUE(Reoffer(leg, offer, answer));
            for (const auto& [s, text, was] :
                 {std::tuple{&a, offer, versions[0]}, std::tuple{&b, answer, versions[1]}}) {
                EXPECT_EQ(Version(text), was + 1) << s->name << "'s description: " << text;
                for (const char* media : {"audio", "video"}) {
                    const std::string section = Section(text, media);
                    EXPECT_NE(section.find(on ? "protocol=\"RTP/SAVP\"" : "protocol=\"RTP/AVP\""),
                              std::string::npos)
                        << s->name << "'s " << media << ": " << section;
                    EXPECT_EQ(Attrs(section, "crypto").empty(), !on)
                        << s->name << "'s " << media << ": " << section;
                }
            }
            const Arrived changed[2] = {arrived(a), arrived(b)};
            Pump(a, b, 1s);
            EXPECT_TRUE(PumpUntil(a, b, 15s, [&] { return bothReceive(leg, changed, seen); }))
                << "after " << call << " on both sides and a new offer:\n"
                << seen;
            if (on) {
                // Both sides hold both keys.
                EXPECT_GT(Count(a.events, "SRTP_ESTABLISHED " + leg), established[0]);
                EXPECT_GT(Count(b.events, "SRTP_ESTABLISHED " + leg), established[1]);
            }
        }
    }
    for (Side* s : {&a, &b}) EXPECT_TRUE(s->bridge->request("DestroyLeg", {leg}, {}, 20s).ok()) << s->name;
}

// Every home router hands out the same few ranges: a peer's private address within this host's own
// network may lie in another home, behind another NAT.
INSTANTIATE_TEST_SUITE_P(
    Homes, BridgeHomes,
    ::testing::Values(HomeCase{"TwoHomesBehindNats", {{"10.1.0", {2}}, {"10.2.0", {2}}}, 1, 0, Way::Ice},
                      HomeCase{"TwoHomesOneRange", {{"192.168.1", {2}}, {"192.168.1", {3}}}, 1, 0, Way::Ice},
                      HomeCase{
                          "TwoHomesOneAddress", {{"192.168.1", {2}}, {"192.168.1", {2}}}, 1, 0, Way::Ice},
                      // One public address is no proof of one network.
                      HomeCase{"TwoHomesBehindOneCarrierNat",
                               {{"192.168.1", {2}, Nat::PortRestricted, true},
                                {"192.168.1", {3}, Nat::PortRestricted, true}},
                               1,
                               0,
                               Way::Ice},
                      HomeCase{"TwoHomesOneAddressBehindOneCarrierNat",
                               {{"192.168.1", {2}, Nat::PortRestricted, true},
                                {"192.168.1", {2}, Nat::PortRestricted, true}},
                               1,
                               0,
                               Way::Ice},
                      // A NAT that gives every peer a port of its own: the pair's local candidate
                      // there is a peer-reflexive one, which neither our base nor the STUN
                      // server's answer names. Each side offers once.
                      HomeCase{"SymmetricNatCallsFullCone",
                               {{"10.1.0", {2}, Nat::Symmetric}, {"10.2.0", {2}, Nat::FullCone}},
                               1,
                               0,
                               Way::Ice},
                      HomeCase{"FullConeCallsSymmetricNat",
                               {{"10.1.0", {2}, Nat::FullCone}, {"10.2.0", {2}, Nat::Symmetric}},
                               1,
                               0,
                               Way::Ice},
                      HomeCase{"OneHome", {{"10.1.0", {2, 3}}}, 0, 1, Way::Shortcut},
                      HomeCase{"OneHomeUsualRange", {{"192.168.1", {2, 3}}}, 0, 1, Way::Shortcut},
                      HomeCase{"OneHomeBehindACarrierNat",
                               {{"192.168.1", {2, 3}, Nat::PortRestricted, true}},
                               0,
                               1,
                               Way::Shortcut},
                      // A peer behind a symmetric NAT without ICE sends to our default address: the
                      // server-reflexive one, which our full-cone NAT passes on.
                      HomeCase{"SymmetricNatPeerWithoutIceReachesOurDefault",
                               {{"10.1.0", {2}, Nat::FullCone}, {"10.2.0", {2}, Nat::Symmetric}},
                               1,
                               0,
                               Way::Default}),
    [](const ::testing::TestParamInfo<HomeCase>& row) { return std::string(row.param.name); });

}  // namespace
