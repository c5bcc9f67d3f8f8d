// A call through the bridge with an endpoint that no part of this project wrote: libnice's ICE agent
// (RFC 5245 mode) with GStreamer's srtpenc, srtpdec and mu-law (avcore/tests/peers/
// nice_srtp_peer.py), its descriptions written here in the plug-in's XML form, in both offer
// directions. The plug-in's bridge and the peer live in network namespaces of their own joined by a
// veth pair, the plug-in's side with one address or two; each side's tone is found in the other's
// recording, and the wire, watched on the peer's side, shows the plug-in's RTP leaving from the
// address of the pair that ICE selected.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

const char* const kLeg = "call";
// The plug-in's bridge lives on one side, the peer and the STUN server that the plug-in's ICE needs
// on the other (whose extra addresses the peer's agent does not use). The cases with a second
// address on the plug-in's side give it host candidates on two addresses: their pairs with the
// peer's candidate must not tie, or each agent may select another of them and the media of one
// direction go to an address nobody reads.
constexpr int kPluginSide = 1;
constexpr int kPeerSide = 0;
const char* const kPeerTone = "1000";
// The peer's key and salt, 30 bytes in base64.
const char* const kPeerKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";

// What the peer printed about itself: its credentials and candidates, in its own words.
struct PeerIce {
    std::string ufrag, pwd;
    std::vector<std::string> candidates;
};

// The peer's description, made from one of the plug-in's (for its form) with the peer's ICE
// credentials, candidates and key, its address and mu-law only in the audio section.
std::string PeerDescription(std::string xml, const PeerIce& ice, const std::string& crypto,
                            const std::string& address, const std::string& port) {
    xml = std::regex_replace(xml, std::regex("<attr name=\"ice-ufrag\">[^<]*</attr>"),
                             "<attr name=\"ice-ufrag\">" + ice.ufrag + "</attr>");
    xml = std::regex_replace(xml, std::regex("<attr name=\"ice-pwd\">[^<]*</attr>"),
                             "<attr name=\"ice-pwd\">" + ice.pwd + "</attr>");
    xml = std::regex_replace(xml, std::regex("<attr name=\"crypto\">[^<]*</attr>"),
                             "<attr name=\"crypto\">" + crypto + "</attr>");
    std::string candidates;
    for (const std::string& c : ice.candidates) candidates += "<attr name=\"candidate\">" + c + "</attr>";
    const auto first = xml.find("<attr name=\"candidate\">");
    EXPECT_NE(first, std::string::npos) << xml;
    xml = std::regex_replace(xml, std::regex("<attr name=\"candidate\">[^<]*</attr>"), "");
    if (first != std::string::npos) xml.insert(first, candidates);
    // The session's addresses, then the audio section's with the port of the peer's RTP.
    xml = std::regex_replace(xml, std::regex("(ip|origIP)=\"\\[[^\\]]*\\]\""), "$1=\"[" + address + "]\"");
    xml = std::regex_replace(xml, std::regex("ip=\"\\[[^\\]]*\\]:[0-9]+\""),
                             "ip=\"[" + address + "]:" + port + "\"");
    xml = std::regex_replace(xml, std::regex("sessionID=\"[0-9]*\""), "sessionID=\"4242\"");
    xml = std::regex_replace(xml, std::regex("<codec id=\"([1-9][0-9]*)\"[^>]*/>"), "");
    return xml;
}

struct InteropCase {
    const char* name;
    bool peerOffers;
    // The plug-in's own address (SetLocalIP): ICE still gathers on the namespace's interface.
    const char* pluginIp;
    // A second address on the plug-in's side, so its ICE gathers host candidates on two addresses.
    const char* secondAddress;
};

void PrintTo(const InteropCase& c, std::ostream* out) {
    *out << c.name;
}

class IceInterop : public TwoSidesTest, public ::testing::WithParamInterface<InteropCase> {
  protected:
    void SetUp() override {
        if (!CanBuildWire() || !kvsupport::HaveProgram("stund") || !kvsupport::HaveProgram("dumpcap") ||
            !kvsupport::HaveProgram("tshark"))
            GTEST_SKIP() << "needs root, nft, ip, stund, dumpcap and tshark";
        wire = std::make_unique<Wire>();
        ASSERT_TRUE(wire->ok()) << "could not build the namespaces";
        placeSides("kv-ice-interop");
        if (*GetParam().secondAddress != '\0') {
            ASSERT_EQ(Sh(wire->in(kPluginSide) + "ip addr add " + GetParam().secondAddress + "/24 dev " +
                         wire->device(kPluginSide)),
                      0);
        }
    }

    std::unique_ptr<Wire> wire;
};

// Reads the peer's credentials and candidates up to "GATHERED".
::testing::AssertionResult ReadPeerIce(kvsupport::ChildProcess& peer, PeerIce& ice) {
    std::vector<std::string> lines;
    const ::testing::AssertionResult read = ReadUntilGathered(peer, lines);
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "LOCAL") words >> ice.ufrag >> ice.pwd;
        if (word == "CANDIDATE") ice.candidates.push_back(line.substr(10));
    }
    return read;
}

// Tells the peer the plug-in's credentials, candidates and key, from its description.
bool SendPluginIce(kvsupport::ChildProcess& peer, const std::string& xml) {
    const auto ufrag = Attrs(xml, "ice-ufrag"), pwd = Attrs(xml, "ice-pwd"), crypto = Attrs(xml, "crypto");
    if (ufrag.empty() || pwd.empty() || crypto.empty()) return false;
    std::string text = "LOCAL " + ufrag[0] + " " + pwd[0] + "\n";
    std::string key = crypto[0].substr(crypto[0].find("inline:") + 7);
    key = key.substr(0, key.find_first_of("| "));
    text += "KEY " + key + "\n";
    for (const std::string& c : Attrs(xml, "candidate")) text += "CANDIDATE " + c + "\n";
    return peer.send(text + "END\n");
}

// The suite's tag bits of a crypto line.
std::string SuiteBits(const std::string& crypto) {
    return crypto.find("_32 ") != std::string::npos ? "32" : "80";
}

}  // namespace

TEST_P(IceInterop, TonesCrossAndMediaLeavesFromTheSelectedCandidate) {
    const InteropCase& param = GetParam();
    kvsupport::ChildProcess server(StunServer(*wire));
    ASSERT_TRUE(server.started());
    ASSERT_NO_FATAL_FAILURE(StartSide(a, wire->exec(kPluginSide)));
    ASSERT_TRUE(UseStun(a));
    ASSERT_TRUE(a.bridge->request("SetLogLevel", {"2"}).ok());
    for (const std::vector<std::string>& r :
         std::vector<std::vector<std::string>>{{"SetLocalIP", param.pluginIp},
                                               {"SetLocalPorts", "47100", "47199", "false"},
                                               {"CreateLeg", kLeg},
                                               {"StartLegStatistics", kLeg},
                                               {"EnableSRTP", kLeg}}) {
        kvdriver::Reply reply =
            a.bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
        ASSERT_TRUE(reply.ok()) << r[0] << ": " << reply.text;
    }

    // The wire as the peer's side sees it.
    const std::string pcap = (dir / "wire.pcap").string();
    std::vector<std::string> dumpcap = wire->exec(kPeerSide);
    for (const std::string& arg : {std::string("dumpcap"), std::string("-i"), wire->device(kPeerSide),
                                   std::string("-f"), std::string("udp"), std::string("-w"), pcap})
        dumpcap.push_back(arg);
    kvsupport::ChildProcess capture(dumpcap);
    ASSERT_TRUE(capture.waitFor("Capturing on", kvsupport::kPeerStartMs)) << capture.output();

    // The plug-in's offer, or a description of its own to give the peer's offer its form.
    std::string ours;
    if (!param.peerOffers) {
        kvdriver::Reply offer = a.bridge->request("GetLocalSDP", {kLeg}, {}, 30s);
        ASSERT_TRUE(offer.ok()) << offer.text;
        ours = offer.data;
    } else {
        ASSERT_TRUE(a.bridge->request("CreateLeg", {"form"}, {}, 20s).ok());
        ASSERT_TRUE(a.bridge->request("EnableSRTP", {"form"}, {}, 20s).ok());
        kvdriver::Reply form = a.bridge->request("GetLocalSDP", {"form"}, {}, 30s);
        ASSERT_TRUE(form.ok()) << form.text;
        ours = form.data;
        ASSERT_TRUE(a.bridge->request("DestroyLeg", {"form"}, {}, 20s).ok());
    }
    std::printf("plug-in's description:\n%s\n", ours.c_str());
    ASSERT_FALSE(Attrs(ours, "candidate").empty()) << "ICE in play: " << ours;
    if (*param.secondAddress != '\0') {
        // RTP host candidates on both addresses, each with a priority of its own.
        std::set<std::string> addresses, priorities;
        size_t hosts = 0;
        for (const std::string& c : Attrs(ours, "candidate")) {
            std::istringstream words(c);
            std::string foundation, component, transport, priority, address, port, typ, type;
            words >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
            if (component != "1" || type != "host") continue;
            ++hosts;
            addresses.insert(address);
            priorities.insert(priority);
        }
        EXPECT_EQ(addresses, (std::set<std::string>{Wire::address(kPluginSide), param.secondAddress}))
            << ours;
        EXPECT_EQ(priorities.size(), hosts) << ours;
    }
    // A peer takes the description's address for the default candidate: it must be one of the
    // RTP component's candidates.
    std::smatch media;
    ASSERT_TRUE(
        std::regex_search(ours, media, std::regex("media=\"audio\"[^>]* ip=\"\\[([^\\]]*)\\]:([0-9]+)\"")));
    bool amongCandidates = false;
    for (const std::string& c : Attrs(ours, "candidate"))
        amongCandidates |=
            c.find(" 1 udp ") != std::string::npos &&
            c.find(" " + std::string(media[1]) + " " + std::string(media[2]) + " ") != std::string::npos;
    EXPECT_TRUE(amongCandidates) << "the audio address is no candidate: " << ours;
    ASSERT_FALSE(Attrs(ours, "crypto").empty()) << ours;
    const std::string suite = param.peerOffers ? "80" : SuiteBits(Attrs(ours, "crypto")[0]);

    const std::string peerWav = (dir / "peer-hears.wav").string();
    std::vector<std::string> argv = wire->exec(kPeerSide);
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), std::string(KV_NICE_SRTP_PEER), Wire::address(kPeerSide),
          std::string(param.peerOffers ? "1" : "0"), std::string(kPeerKey), suite, std::string(kPeerTone),
          peerWav, std::string("30")})
        argv.push_back(arg);
    kvsupport::ChildProcess::Options options;
    options.pipeInput = true;
    kvsupport::ChildProcess peer(argv, options);
    PeerIce ice;
    ASSERT_TRUE(ReadPeerIce(peer, ice));

    // The peer's crypto line: its own tag and lifetime when it offers, the offer's suite and tag
    // when it answers.
    const std::string offered = Attrs(ours, "crypto").at(0);
    const std::string crypto = (param.peerOffers ? std::string("9 AES_CM_128_HMAC_SHA1_80")
                                                 : offered.substr(0, offered.find(" inline:"))) +
                               " inline:" + kPeerKey + "|2^31";
    std::string rtpPort;
    {
        std::istringstream words(ice.candidates.at(0));
        std::string w;
        for (int i = 0; i < 6; ++i) words >> w;
        rtpPort = w;
    }
    const std::string theirs = PeerDescription(ours, ice, crypto, Wire::address(kPeerSide), rtpPort);
    std::printf("peer's description:\n%s\n", theirs.c_str());
    kvdriver::Reply set = a.bridge->request("SetRemoteSDP", {kLeg}, theirs, 30s);
    ASSERT_TRUE(set.ok()) << set.text;
    if (param.peerOffers) {
        kvdriver::Reply answer = a.bridge->request("GetLocalSDP", {kLeg}, {}, 30s);
        ASSERT_TRUE(answer.ok()) << answer.text;
        ours = answer.data;
        std::printf("plug-in's answer:\n%s\n", ours.c_str());
        // The offer's suite and tag, answered as the peer wrote them.
        ASSERT_FALSE(Attrs(ours, "crypto").empty()) << ours;
        EXPECT_EQ(Attrs(ours, "crypto")[0].rfind("9 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u);
    }
    ASSERT_TRUE(SendPluginIce(peer, ours)) << ours;
    kvdriver::Reply on = a.bridge->request("Activate", {kLeg}, {}, 30s);
    ASSERT_TRUE(on.ok()) << on.text;

    // Media both ways: the peer plays once ICE is done, and the plug-in hears it.
    const auto until = Clock::now() + 30s;
    bool playing = false;
    while (!playing && Clock::now() < until) {
        playing = peer.output().find("PLAYING") != std::string::npos || peer.waitFor("PLAYING", 200);
        a.bridge->pumpEvents(50ms);
    }
    ASSERT_TRUE(playing) << peer.output();
    // The peer is ended once five seconds of tone went each way. The plug-in's media start only when
    // its agent terminates, three seconds after it completed, and on a loaded machine its checks end
    // later than the peer's: a tone of fixed length from the peer's own start left the recordings with
    // too little of it. The judge below wants more than two seconds of tone in each recording, and
    // each recording loses the start that its jitter buffer and the other side's late start take.
    const auto heard = Clock::now() + 40s;
    bool carried = false;
    while (!carried && Clock::now() < heard) {
        a.bridge->pumpEvents(200ms);
        const LegStats stats = a.legStats(kLeg);
        carried = stats.bytesReceived > 5 * 8000 && stats.bytesSent > 5 * 8000;
    }
    EXPECT_TRUE(carried) << a.stats(kLeg);
    peer.signal(SIGINT);
    const int exit = peer.wait(60000);
    EXPECT_EQ(exit, 0) << peer.output();
    std::printf("peer:\n%s\n", peer.output().c_str());
    EXPECT_TRUE(a.bridge->request("DestroyLeg", {kLeg}, {}, 20s).ok());
    EXPECT_EQ(a.bridge->finish(15s), 0);
    capture.signal(SIGINT);
    EXPECT_EQ(capture.wait(15000), 0) << capture.output();

    EXPECT_TRUE(a.saw(std::string("SRTP_ESTABLISHED ") + kLeg));
    for (auto [wav, hz] : {std::pair{a.heard().string(), 1000.0}, std::pair{peerWav, 440.0}}) {
        const ToneRun run = ToneThrough(wav, hz);
        std::printf("%s: the tone in %zu of %zu windows\n", wav.c_str(), run.clear, run.windows);
        EXPECT_GT(run.share(), 0.7) << wav;
        EXPECT_GT(run.windows, 10u) << wav;
    }

    // The pair the peer's agent selected for RTP, and where the plug-in's RTP came from (the
    // checks that reach the same port are STUN, whose first bits read as RTP version 0).
    std::smatch selected;
    const std::string out = peer.output();
    ASSERT_TRUE(std::regex_search(out, selected, std::regex("SELECTED 1 (\\S+):(\\d+) (\\S+):(\\d+)")))
        << out;
    const std::string peerRtp = selected[2], pluginAddress = selected[3], pluginPort = selected[4];
    const std::string sources = ShOut("tshark -r " + pcap + " -d udp.port==" + peerRtp +
                                      ",rtp -Y 'rtp.version==2 && udp.dstport==" + peerRtp +
                                      "' -T fields -e ip.src -e udp.srcport 2>/dev/null | sort | uniq -c");
    std::printf("the plug-in's RTP came from:\n%s\n", sources.c_str());
    std::istringstream lines(sources);
    long count = 0;
    std::string ipSeen, portSeen;
    int kinds = 0;
    while (lines >> count >> ipSeen >> portSeen) {
        ++kinds;
        EXPECT_EQ(ipSeen + ":" + portSeen, pluginAddress + ":" + pluginPort) << count << " packets";
    }
    EXPECT_EQ(kinds, 1) << sources;
}

INSTANTIATE_TEST_SUITE_P(
    Directions, IceInterop,
    ::testing::Values(InteropCase{"PluginOffers", false, "198.51.100.2", ""},
                      InteropCase{"PeerOffers", true, "198.51.100.2", ""},
                      InteropCase{"PluginOnLoopbackOffers", false, "127.0.0.1", ""},
                      InteropCase{"PeerOffersPluginOnLoopback", true, "127.0.0.1", ""},
                      InteropCase{"PluginOnTwoAddressesOffers", false, "198.51.100.2", "198.51.100.5"},
                      InteropCase{"PeerOffersPluginOnTwoAddresses", true, "198.51.100.2", "198.51.100.5"}),
    [](const ::testing::TestParamInfo<InteropCase>& param) { return std::string(param.param.name); });
