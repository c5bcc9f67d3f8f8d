// Video calls through the bridge with an endpoint that no part of this project wrote: GStreamer's
// H.264 elements with srtpenc and srtpdec (avcore/tests/peers/h264_srtp_peer.py), without ICE and
// with libnice's agent, in both offer directions, its descriptions written here in the plug-in's
// XML form. The plug-in's bridge and the peer live in network namespaces of their own joined by a
// veth pair. The peer counts the pictures it decoded and their size; the plug-in's statistics
// count the pictures it received, and its render refits to their size.
//
// A case is a row of the table below: the peer's encoder and decoder, the profile-level-id its
// description declares and the picture size expected of the plug-in come from the row.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "WireSupport.h"

using namespace wiretest;
using namespace std::chrono_literals;

namespace {

constexpr int kPluginSide = 1;
constexpr int kPeerSide = 0;
// Without ICE the peer's video listens here, its audio one pair below (which nobody reads).
constexpr int kPeerVideoPort = 47300;
// The peer's key and salt, 30 bytes in base64.
const char* const kPeerKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const char* const kPayloadType = "96";

struct H264Case {
    const char* name;
    bool peerOffers;
    bool ice;
    const char* encoder;
    const char* decoder;
    // What the peer's description declares for its H.264.
    const char* profileLevelId = "42e01f";
    // The size the plug-in sends: its page's resolution.
    const char* pluginSize = "352x288";
};

// Where a description's section of that media starts and ends.
std::pair<size_t, size_t> SectionSpan(const std::string& xml, const std::string& media) {
    const auto at = xml.find("<media media=\"" + media + "\"");
    if (at == std::string::npos) return {std::string::npos, std::string::npos};
    return {at, xml.find("</media>", at)};
}

// What the peer said about itself before the call: its credentials and candidates per media.
struct PeerOpening {
    std::string ufrag, pwd;
    std::vector<std::string> audio, video;
};

::testing::AssertionResult ReadOpening(kvsupport::ChildProcess& peer, PeerOpening& opening) {
    std::vector<std::string> lines;
    const ::testing::AssertionResult read = ReadUntilGathered(peer, lines);
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string word, media;
        words >> word;
        if (word == "LOCAL") words >> opening.ufrag >> opening.pwd;
        if (word == "CANDIDATE") {
            words >> media;
            (media == "audio" ? opening.audio : opening.video).push_back(line.substr(10 + media.size() + 1));
        }
    }
    return read;
}

// "ip port" of a candidate line's address.
std::pair<std::string, std::string> CandidateAddress(const std::string& line) {
    std::istringstream words(line);
    std::string foundation, component, transport, priority, address, port;
    words >> foundation >> component >> transport >> priority >> address >> port;
    return {address, port};
}

// One section of the peer's description, rewritten from the plug-in's: the peer's address,
// candidates and key; mu-law alone for audio, H.264 alone for video.
void RewriteSection(std::string& xml, const std::string& media, const std::string& address,
                    const std::string& port, const std::vector<std::string>& candidates,
                    const std::string& crypto, const std::string& codec) {
    auto [at, end] = SectionSpan(xml, media);
    ASSERT_NE(at, std::string::npos) << xml;
    std::string section = xml.substr(at, end - at);
    section = std::regex_replace(section, std::regex("ip=\"\\[[^\\]]*\\]:[0-9]+\""),
                                 "ip=\"[" + address + "]:" + port + "\"");
    section = std::regex_replace(section, std::regex("<attr name=\"crypto\">[^<]*</attr>"),
                                 "<attr name=\"crypto\">" + crypto + "</attr>");
    section = std::regex_replace(section, std::regex("<attr name=\"candidate\">[^<]*</attr>"), "");
    section = std::regex_replace(section, std::regex("<codec [^>]*/>"), "");
    std::string inserted = codec;
    for (const std::string& c : candidates) inserted += "<attr name=\"candidate\">" + c + "</attr>";
    section.insert(section.find('>') + 1, inserted);
    xml.replace(at, end - at, section);
}

// The peer's description, made from one of the plug-in's (for its form).
std::string PeerDescription(std::string xml, const H264Case& c, const PeerOpening& opening,
                            const std::string& audioCrypto, const std::string& videoCrypto,
                            const std::string& peerAddress) {
    xml = std::regex_replace(xml, std::regex("<attr name=\"ice-ufrag\">[^<]*</attr>"),
                             "<attr name=\"ice-ufrag\">" + opening.ufrag + "</attr>");
    xml = std::regex_replace(xml, std::regex("<attr name=\"ice-pwd\">[^<]*</attr>"),
                             "<attr name=\"ice-pwd\">" + opening.pwd + "</attr>");
    xml =
        std::regex_replace(xml, std::regex("(ip|origIP)=\"\\[[^\\]]*\\]\""), "$1=\"[" + peerAddress + "]\"");
    xml = std::regex_replace(xml, std::regex("sessionID=\"[0-9]*\""), "sessionID=\"4242\"");
    const auto first = [](const std::vector<std::string>& lines, int fallback) {
        return lines.empty() ? std::to_string(fallback) : CandidateAddress(lines.front()).second;
    };
    RewriteSection(xml, "audio", peerAddress, first(opening.audio, kPeerVideoPort - 2), opening.audio,
                   audioCrypto, "<codec id=\"0\" name=\"PCMU/8000\"/>");
    RewriteSection(
        xml, "video", peerAddress, first(opening.video, kPeerVideoPort), opening.video, videoCrypto,
        std::string("<codec id=\"") + kPayloadType + "\" name=\"H264/90000\" format=\"profile-level-id=" +
            c.profileLevelId + ";packetization-mode=1\"/>");
    return xml;
}

// The key and salt of a crypto line.
std::string KeyOf(const std::string& crypto) {
    std::string key = crypto.substr(crypto.find("inline:") + 7);
    return key.substr(0, key.find_first_of("| "));
}

class H264Interop : public WireSidesTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SetUpWire("kv-h264-interop", {"stund"}));
        if (IsSkipped()) return;
        server = std::make_unique<kvsupport::ChildProcess>(StunServer(*wire));
        ASSERT_TRUE(server->started());
        ASSERT_NO_FATAL_FAILURE(StartSide(a, wire->exec(kPluginSide)));
        for (const std::vector<std::string>& r :
             std::vector<std::vector<std::string>>{{"SetLogLevel", "2"},
                                                   {"SetStunServer", "198.51.100.3"},
                                                   {"SetLocalIP", Wire::address(kPluginSide)},
                                                   {"SetLocalPorts", "47100", "47199", "false"},
                                                   {"SetUseVideo", "true"},
                                                   {"SetResolution", "CIF"},
                                                   {"StartVideoCapture", "KV Test Pattern A"}}) {
            kvdriver::Reply reply =
                a.bridge->request(r[0], std::vector<std::string>(r.begin() + 1, r.end()), {}, 20s);
            ASSERT_TRUE(reply.ok()) << r[0] << ": " << reply.text;
        }
    }
    void TearDown() override {
        WireSidesTest::TearDown();
        server.reset();
    }

    kvdriver::Reply request(const std::string& method, const std::vector<std::string>& args,
                            const std::optional<std::string>& data = std::nullopt) {
        return a.bridge->request(method, args, data, 30s);
    }

    void Run(const H264Case& c, const std::string& leg);

    std::unique_ptr<kvsupport::ChildProcess> server;
};

void H264Interop::Run(const H264Case& c, const std::string& leg) {
    ASSERT_TRUE(request("SetUseStun", {c.ice ? "true" : "false"}).ok());
    for (const std::string& l : {leg, leg + "-form"}) {
        ASSERT_TRUE(request("CreateLeg", {l}).ok());
        ASSERT_TRUE(request("EnableSRTP", {l}).ok());
    }
    // The plug-in's offer, or a description of its own to give the peer's offer its form.
    kvdriver::Reply form = request("GetLocalSDP", {c.peerOffers ? leg + "-form" : leg});
    ASSERT_TRUE(form.ok()) << form.text;
    ASSERT_TRUE(request("DestroyLeg", {leg + "-form"}).ok());
    std::string ours = form.data;
    ASSERT_EQ(Attrs(ours, "candidate").empty(), !c.ice) << ours;
    const std::string ourVideoCrypto = Attrs(Section(ours, "video"), "crypto").at(0);
    const std::string suite =
        c.peerOffers ? "80" : (ourVideoCrypto.find("_32 ") != std::string::npos ? "32" : "80");

    std::vector<std::string> argv = wire->exec(kPeerSide);
    for (const std::string& arg :
         {std::string("/usr/bin/python3"), std::string(KV_H264_SRTP_PEER), Wire::address(kPeerSide),
          std::string("--ice"),
          std::string(!c.ice         ? "none"
                      : c.peerOffers ? "controlling"
                                     : "controlled"),
          std::string("--port"), std::to_string(kPeerVideoPort), std::string("--key"), std::string(kPeerKey),
          std::string("--suite"), suite, std::string("--pt"), std::string(kPayloadType),
          std::string("--encoder"), std::string(c.encoder), std::string("--decoder"), std::string(c.decoder),
          std::string("--pictures"), std::string("30")})
        argv.push_back(arg);
    kvsupport::ChildProcess::Options options;
    options.pipeInput = true;
    kvsupport::ChildProcess peer(argv, options);
    PeerOpening opening;
    ASSERT_TRUE(ReadOpening(peer, opening));
    ASSERT_EQ(opening.video.empty(), !c.ice) << peer.output();

    // The peer's crypto lines: its own tag when it offers, each section's offered suite and tag when
    // it answers (an answer chooses among what that section offered).
    const auto crypto = [&](const std::string& section) {
        if (c.peerOffers) return std::string("1 AES_CM_128_HMAC_SHA1_80 inline:") + kPeerKey;
        const std::string offered = Attrs(Section(ours, section), "crypto").at(0);
        return offered.substr(0, offered.find(" inline:")) + " inline:" + kPeerKey;
    };
    const std::string theirs =
        PeerDescription(ours, c, opening, crypto("audio"), crypto("video"), Wire::address(kPeerSide));
    std::printf("peer's description:\n%s\n", theirs.c_str());
    kvdriver::Reply set = request("SetRemoteSDP", {leg}, theirs);
    ASSERT_TRUE(set.ok()) << set.text;
    if (c.peerOffers) {
        kvdriver::Reply answer = request("GetLocalSDP", {leg});
        ASSERT_TRUE(answer.ok()) << answer.text;
        ours = answer.data;
    }
    std::printf("plug-in's description:\n%s\n", ours.c_str());

    // The plug-in's side for the peer: its key, and its candidates or its video's address.
    const std::string video = Section(ours, "video");
    ASSERT_FALSE(Attrs(video, "crypto").empty()) << ours;
    std::string text = "KEY " + KeyOf(Attrs(video, "crypto")[0]) + "\n";
    if (c.ice) {
        text += "LOCAL " + Attrs(ours, "ice-ufrag").at(0) + " " + Attrs(ours, "ice-pwd").at(0) + "\n";
        for (const char* media : {"audio", "video"})
            for (const std::string& line : Attrs(Section(ours, media), "candidate"))
                text += std::string("CANDIDATE ") + media + " " + line + "\n";
    } else {
        std::smatch address;
        ASSERT_TRUE(std::regex_search(video, address, std::regex("ip=\"\\[([^\\]]*)\\]:([0-9]+)\"")))
            << video;
        text += "REMOTE " + std::string(address[1]) + " " + std::string(address[2]) + "\n";
    }
    ASSERT_TRUE(peer.send(text + "END\n"));
    const size_t eventsBefore = a.events.size();
    kvdriver::Reply on = request("Activate", {leg});
    ASSERT_TRUE(on.ok()) << on.text;

    // The plug-in shows the peer's pictures: its channel counts them and its render takes their size.
    std::string stats;
    const auto shown = [&] {
        stats = a.bridge->request("GetVideoStatistics", {leg}, {}, 20s).text;
        bool refitted = false;
        for (size_t i = eventsBefore; i < a.events.size(); ++i)
            refitted |= a.events[i].find("WindowSizeAdjusted") != std::string::npos;
        return StatisticsNumber(stats, "FPS_RX") > 0 && refitted;
    };
    bool seen = false;
    for (const auto until = Clock::now() + 40s; !seen && Clock::now() < until;) {
        a.bridge->pumpEvents(200ms);
        seen = shown();
    }
    EXPECT_TRUE(seen) << stats << "\n" << ::testing::PrintToString(a.events);
    // The peer ends once told to and it has decoded its pictures of the plug-in's.
    peer.send("FINISH\n");
    const int exit = peer.wait(60000);
    EXPECT_EQ(exit, 0) << peer.output();
    std::printf("peer:\n%s\n", peer.output().c_str());
    EXPECT_TRUE(request("DestroyLeg", {leg}).ok());

    std::smatch decoded;
    const std::string out = peer.output();
    ASSERT_TRUE(std::regex_search(out, decoded, std::regex("DECODED (\\d+) (\\d+x\\d+)"))) << out;
    // A stream of the plug-in's pictures, however long a loaded machine took to send them.
    EXPECT_GE(std::stoi(decoded[1]), 30) << out;
    EXPECT_EQ(std::string(decoded[2]), c.pluginSize) << out;
}

const H264Case kCases[] = {
    {"plug-in offers, without ICE", false, false, "x264enc", "avdec_h264"},
    {"peer offers, without ICE", true, false, "openh264enc", "openh264dec"},
    {"plug-in offers, with ICE", false, true, "openh264enc", "avdec_h264"},
    {"peer offers, with ICE", true, true, "x264enc", "openh264dec"},
};

}  // namespace

// One bridge for all cases, a leg of its own for each.
TEST_F(H264Interop, PicturesDecodedOnBothSides) {
    int number = 0;
    for (const H264Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Run(c, "call" + std::to_string(number++));
    }
}
