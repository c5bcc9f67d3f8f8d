// Call legs with ICE against libnice's agent, an independent peer, in the namespace of
// LegIceSupport.h: the pair it selects carries our media from the base it checked, and a restart of
// ICE on its side, offered or answered, moves them to the pair its new checks select.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "LegIceSupport.h"

using namespace legicetest;

#ifdef KV_NICE_PEER
namespace {

// What the libnice peer prints first: its credentials and its candidate lines.
struct NiceOpening {
    std::string ufrag, password;
    std::vector<std::string> candidates;
    // Those of its second stream, when it runs one.
    std::vector<std::string> videoCandidates;
};
NiceOpening ReadNiceOpening(icetest::PeerProcess& nice) {
    NiceOpening opening;
    std::istringstream credentials(nice.ReadLine(10000));
    credentials >> opening.ufrag >> opening.password;
    for (std::string line = nice.ReadLine(5000); line != "end" && !line.empty(); line = nice.ReadLine(5000))
        (line[0] == 'v' ? opening.videoCandidates : opening.candidates)
            .push_back(line.substr(line.find(':') + 1));
    return opening;
}

// Our credentials and host candidates, from our description, as libnice reads them (those of the
// video section for its second stream, when it runs one).
void TellNice(icetest::PeerProcess& nice, const SessionDescPtr& ours, bool video = false) {
    nice.WriteLine(ours->getAttr(MediaExtraAttribute::ICE_UFRAG) + " " +
                   ours->getAttr(MediaExtraAttribute::ICE_PWD));
    for (const int type : {MEDIA_TYPE_AUDIO, quorvant::avcore::MEDIA_TYPE_VIDEO}) {
        if (type != MEDIA_TYPE_AUDIO && !video) continue;
        std::list<std::string> lines;
        ours->mediaFor(type)->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
        for (const auto& line : lines) {
            if (line.find("typ host") != std::string::npos)
                nice.WriteLine(std::string(type == MEDIA_TYPE_AUDIO ? "" : "v") + "candidate:" + line);
        }
    }
    nice.WriteLine("end");
}

// A peer that runs ICE takes a section whose address is none of its candidates for a mismatch.
void ExpectAddressAmongCandidates(const quorvant::avcore::MediaDesc& section) {
    std::list<std::string> lines;
    section.getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    const std::string advertised =
        " " + section.address()->ip() + " " + std::to_string(section.address()->port()) + " typ ";
    bool among = false;
    for (const auto& line : lines) among = among || line.find(advertised) != std::string::npos;
    EXPECT_TRUE(among) << section.getMediaType() << ": the default address" << advertised
                       << "is no candidate";
}
}  // namespace

TEST_F(LegIce, LegReachesMediaWithLibniceOnTheSelectedPair) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    icetest::PeerProcess nice({KV_NICE_PEER, "controlling", "198.51.100.2", "aggressive"});
    const NiceOpening opening = ReadNiceOpening(nice);
    const std::string &ufrag = opening.ufrag, &password = opening.password;
    const std::vector<std::string>& theirs = opening.candidates;
    ASSERT_FALSE(password.empty()) << "the libnice peer did not start";
    ASSERT_EQ(theirs.size(), 2u);

    SessionDescPtr ours = a->GetLocalSDP();
    a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), theirs, false, ufrag, password));
    TellNice(nice, ours);

    std::string selected;
    std::string line = nice.ReadLine(15000);
    for (; line.rfind("selected ", 0) == 0; line = nice.ReadLine(5000)) {
        if (line.rfind("selected 1 ", 0) == 0) selected = line.substr(11);
    }
    ASSERT_EQ(line, "connected");
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page->events.Events());
    a->Activate(false);
    // libnice's own end of the selected pair is where our media go.
    std::istringstream fields(selected);
    std::string niceHost;
    int nicePort = 0;
    fields >> niceHost >> nicePort;
    EXPECT_EQ(a->GetAudioChannel()->GetRemoteIp(), niceHost);
    EXPECT_EQ(a->GetAudioChannel()->GetRemotePort(), nicePort);
    const auto before = page->Counters(*a).rtpSent;
    EXPECT_TRUE(ServeUntil([&] { return page->Counters(*a).rtpSent > before + 20; }, 5000));
}

// A leg whose configured address is loopback, against libnice on 198.51.100.2: the description's
// address is one of its gathered candidates (loopback never is), and after ICE every RTP packet
// leaves from the base of the selected pair, the address libnice checked.
TEST_F(LegIce, LoopbackLegAdvertisesACandidateAndSendsFromTheSelectedBase) {
    if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    auto page = StunPage("127.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr ours = a->GetLocalSDP();
    ExpectAddressAmongCandidates(*ours->mediaFor(MEDIA_TYPE_AUDIO));
    std::list<std::string> lines;
    ours->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    EXPECT_NE(ours->ip()->ip(), "127.0.0.1");

    icetest::PeerProcess nice({KV_NICE_PEER, "controlling", "198.51.100.2", "regular"});
    const NiceOpening opening = ReadNiceOpening(nice);
    const std::string &ufrag = opening.ufrag, &password = opening.password;
    const std::vector<std::string>& theirs = opening.candidates;
    ASSERT_FALSE(password.empty()) << "the libnice peer did not start";
    a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), theirs, false, ufrag, password));
    nice.WriteLine(ours->getAttr(MediaExtraAttribute::ICE_UFRAG) + " " +
                   ours->getAttr(MediaExtraAttribute::ICE_PWD));
    // Only our candidates on 198.51.100.1: libnice may still learn others of ours from the checks,
    // and the pair it reports decides. Both ends' addresses are local in the namespace, so a packet
    // sent from any address would leave from libnice's own address rather than ours.
    for (const auto& line : lines) {
        if (line.find(" 198.51.100.1 ") != std::string::npos && line.find("typ host") != std::string::npos)
            nice.WriteLine("candidate:" + line);
    }
    nice.WriteLine("end");
    // libnice's remote end of the selected RTP pair is our selected candidate.
    std::string niceHost, ourHost;
    std::string line = nice.ReadLine(15000);
    for (; line.rfind("selected ", 0) == 0; line = nice.ReadLine(5000)) {
        if (line.rfind("selected 1 ", 0) != 0) continue;
        std::istringstream fields(line.substr(11));
        std::string port;
        fields >> niceHost >> port >> ourHost;
    }
    ASSERT_EQ(line, "connected");
    ASSERT_FALSE(ourHost.empty());
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page->events.Events());
    const uint16_t port = a->GetAudioChannel()->GetLocalPort();
    const std::string pcap = kvtest::tempFile("leg_ice_source.pcap");
    avcore_test::Capture capture(pcap, "udp src port " + std::to_string(port));
    ASSERT_TRUE(capture.ready());
    a->Activate(false);
    const auto before = page->Counters(*a).rtpSent;
    ASSERT_TRUE(ServeUntil([&] { return page->Counters(*a).rtpSent > before + 20; }, 5000));
    ASSERT_TRUE(capture.finish());
    const auto sources =
        avcore_test::tsharkFields(pcap, {}, "udp.srcport==" + std::to_string(port), {"ip.src"});
    ASSERT_FALSE(sources.empty());
    for (const auto& source : std::set<std::string>(sources.begin(), sources.end()))
        EXPECT_EQ(source, ourHost) << "libnice's end of the pair is " << niceHost;
    EXPECT_EQ(a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->ip(), ourHost)
        << "the description names the selected candidate";
}

namespace {

// What libnice printed while the test waited for one line: the pairs it selected after its restart.
struct NiceLines {
    // Per stream: libnice's first, then its second.
    std::vector<std::string> reselected[2];
    // The next line that is no "reselected" one, "" when none came within the limit.
    std::string Next(icetest::PeerProcess& nice, int milliseconds) {
        for (std::string line = nice.ReadLine(milliseconds);; line = nice.ReadLine(milliseconds)) {
            const size_t stream = line.rfind("vreselected ", 0) == 0 ? 1 : 0;
            if (line.rfind("reselected ", 0) != 0 && stream == 0) return line;
            reselected[stream].push_back(line.substr(stream + 11));
        }
    }
    // libnice's count of our RTP on each of its streams; empty when it did not answer.
    std::vector<long> Count(icetest::PeerProcess& nice) {
        nice.WriteLine("count");
        std::istringstream words(Next(nice, 5000));
        std::string word;
        std::vector<long> counts;
        long count = 0;
        if (!(words >> word) || word != "count") return counts;
        while (words >> count) counts.push_back(count);
        return counts;
    }
    // The last pair selected for RTP on that stream: libnice's end and ours.
    bool LastRtp(size_t stream, std::string& niceEnd, std::string& ourHost, uint16_t& ourPort) const {
        for (auto it = reselected[stream].rbegin(); it != reselected[stream].rend(); ++it) {
            std::istringstream fields(*it);
            int component = 0, nicePort = 0, port = 0;
            std::string niceHost;
            fields >> component >> niceHost >> nicePort >> ourHost >> port;
            if (component != 1 || fields.fail()) continue;
            niceEnd = niceHost + ":" + std::to_string(nicePort);
            ourPort = uint16_t(port);
            return true;
        }
        return false;
    }
};

// The peer's description for libnice: its credentials and candidates, those of its second stream in
// the video section.
SessionDescPtr NiceDescription(Page& page, CMediaLeg& form, const NiceOpening& nice) {
    SessionDescPtr description =
        Peer(page, form.GetLocalSDP(), nice.candidates, false, nice.ufrag, nice.password);
    if (!nice.videoCandidates.empty()) {
        auto video = description->mediaFor(quorvant::avcore::MEDIA_TYPE_VIDEO);
        video->clearExtraAttributes();
        for (const auto& line : nice.videoCandidates)
            video->addExtraAttribute(
                std::make_shared<MediaExtraAttribute>(MediaExtraAttribute::CANDIDATE, line));
    }
    return description;
}

}  // namespace

// A peer that restarts ICE in the call (new credentials, as after a change of its network), offering
// the restart or answering an offer of ours with it (RFC 5245 9.2.1.1, 9.3.1.1): we take new
// credentials of our own, which our answer or our next offer carries, and check again against the
// peer's candidates. The media go on over the pairs selected before until the new checks select
// others, then leave from those pairs' candidates, audio and video alike, and the peer's checks signed
// with our new credentials are answered from then on. A description of the peer's that keeps its
// credentials starts nothing.
TEST_F(LegIce, PeerRestartingIceGetsNewChecksWhileTheMediaGoOnOverTheOldPair) {
    struct Case {
        const char* name;
        bool peerOffers;
        bool video;
    };
    for (const Case& c :
         {Case{"the peer offers the restart", true, false}, Case{"the peer answers with it", false, false},
          Case{"the peer offers the restart of a video call", true, true}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<videotest::VideoPage> videoPage;
        std::unique_ptr<Page> audioPage;
        if (c.video) {
            videoPage = std::make_unique<videotest::VideoPage>();
            videoPage->av->setLocalIP("198.51.100.1");
            videoPage->av->SetUseStun(true, "198.51.100.1");
        } else {
            audioPage = StunPage("198.51.100.1");
        }
        Page& page = c.video ? *videoPage : *audioPage;
        CMediaLegPtr a = page.Leg("a"), form = page.Leg("form");
        const size_t streams = c.video ? 2 : 1;
        const auto channel = [&](size_t stream) -> quorvant::avcore::CGenericChannel* {
            if (stream == 0) return a->GetAudioChannel().get();
            return a->GetVideoChannel().get();
        };
        ASSERT_TRUE(channel(streams - 1)) << "no video channel";
        std::vector<std::string> argv = {KV_NICE_PEER, "controlling", "198.51.100.2", "aggressive", "stay"};
        if (c.video) argv.push_back("video");
        icetest::PeerProcess nice(argv);
        const NiceOpening opening = ReadNiceOpening(nice);
        ASSERT_FALSE(opening.password.empty()) << "the libnice peer did not start";
        SessionDescPtr ours = a->GetLocalSDP();
        const std::string oldUfrag = ours->getAttr(MediaExtraAttribute::ICE_UFRAG);
        const std::string oldPassword = ours->getAttr(MediaExtraAttribute::ICE_PWD);
        a->SetRemoteSdp(NiceDescription(page, *form, opening));
        TellNice(nice, ours, c.video);
        NiceLines lines;
        std::string line = lines.Next(nice, 15000);
        while (line.find("selected ") != std::string::npos) line = lines.Next(nice, 5000);
        ASSERT_EQ(line, "connected");
        ASSERT_TRUE(Results(page, {"a:ICE_ESTABLISHED"})) << ::testing::PrintToString(page.events.Events());
        a->Activate(false);
        // Each stream's count, once every one of them carried some of ours.
        const auto heard = [&](const std::vector<long>& from, long more) {
            std::vector<long> now;
            const bool all = ServeUntil(
                [&] {
                    now = lines.Count(nice);
                    if (now.size() != streams) return false;
                    for (size_t i = 0; i < streams; ++i)
                        if (now[i] <= (from.empty() ? 0 : from[i]) + more) return false;
                    return true;
                },
                10000);
            return all ? now : std::vector<long>();
        };
        const std::vector<long> atRestart = heard({}, 10);
        ASSERT_EQ(atRestart.size(), streams) << "libnice heard too little before the restart";
        uint16_t oldPort[2] = {};
        for (size_t i = 0; i < streams; ++i) oldPort[i] = channel(i)->GetLocalPort();

        // The peer restarts: new credentials, and its description's address is none that it checked.
        if (!c.peerOffers) a->GetLocalSDP();
        nice.WriteLine("restart");
        const NiceOpening restart = ReadNiceOpening(nice);
        ASSERT_FALSE(restart.password.empty());
        ASSERT_NE(restart.ufrag, opening.ufrag);
        form->UpdateSessionVersion();
        a->SetRemoteSdp(NiceDescription(page, *form, restart));
        ours = a->GetLocalSDP();
        EXPECT_NE(ours->getAttr(MediaExtraAttribute::ICE_UFRAG), oldUfrag) << "no new credentials";
        EXPECT_NE(ours->getAttr(MediaExtraAttribute::ICE_PWD), oldPassword) << "no new credentials";
        ExpectAddressAmongCandidates(*ours->mediaFor(MEDIA_TYPE_AUDIO));
        if (c.video) ExpectAddressAmongCandidates(*ours->mediaFor(quorvant::avcore::MEDIA_TYPE_VIDEO));
        TellNice(nice, ours, c.video);
        ASSERT_EQ(lines.Next(nice, 10000), "restarted");
        // The peer answers our new offer, its credentials as in its restart.
        if (!c.peerOffers) {
            form->UpdateSessionVersion();
            a->SetRemoteSdp(NiceDescription(page, *form, restart));
        }

        // Our new checks end; until the media move, they went over the pairs selected before.
        ASSERT_TRUE(ServeUntil([&] { return page.events.Count("a:ICE_ESTABLISHED") == 2; }, 20000))
            << ::testing::PrintToString(page.events.Events());
        const std::vector<long> beforeMove = lines.Count(nice);
        ASSERT_EQ(beforeMove.size(), streams);
        for (size_t i = 0; i < streams; ++i)
            EXPECT_GT(beforeMove[i], atRestart[i] + 10)
                << "stream " << i << " stopped while the new checks ran";
        const std::vector<long> afterMove = heard(beforeMove, 10);
        EXPECT_EQ(afterMove.size(), streams) << "the media stopped after the move";
        std::string niceEnd, ourHost;
        uint16_t ourPort = 0;
        for (size_t i = streams; i-- > 0;) {
            ASSERT_TRUE(lines.LastRtp(i, niceEnd, ourHost, ourPort))
                << "libnice selected no pair for stream " << i << " after its restart";
            std::printf(
                "stream %zu: libnice heard %ld packets before the restart, %ld while the new checks ran, "
                "%ld after the move; the new pair: libnice %s, ours %s:%d (before: port %d)\n",
                i, atRestart[i], beforeMove[i] - atRestart[i],
                afterMove.size() == streams ? afterMove[i] - beforeMove[i] : -1L, niceEnd.c_str(),
                ourHost.c_str(), int(ourPort), int(oldPort[i]));
            EXPECT_EQ(channel(i)->GetLocalPort(), ourPort) << "stream " << i << " left from another port";
            EXPECT_NE(ourPort, oldPort[i]) << "the new checks selected no new pair for stream " << i;
            EXPECT_EQ(channel(i)->GetRemoteIp() + ":" + std::to_string(channel(i)->GetRemotePort()), niceEnd)
                << "stream " << i << " goes elsewhere";
        }
        EXPECT_EQ(page.events.Count("a:ICE_ESTABLISHED"), 2);
        EXPECT_EQ(page.events.Count("a:ICE_FAIL"), 0);
        // A re-offer of the peer's that keeps its credentials restarts nothing: our answer keeps ours,
        // and the media stay on the pair.
        form->UpdateSessionVersion();
        a->SetRemoteSdp(NiceDescription(page, *form, restart));
        EXPECT_EQ(a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_UFRAG),
                  ours->getAttr(MediaExtraAttribute::ICE_UFRAG));
        EXPECT_EQ(channel(0)->GetLocalPort(), ourPort);
        EXPECT_EQ(channel(0)->GetRemoteIp() + ":" + std::to_string(channel(0)->GetRemotePort()), niceEnd);

        // libnice ends; its end of the audio pair checks consent with our new credentials, then the old.
        nice.WriteLine("quit");
        ConsentPeer peer;
        const std::string niceHost = niceEnd.substr(0, niceEnd.find(':'));
        const uint16_t nicePort = uint16_t(std::stoi(niceEnd.substr(niceEnd.find(':') + 1)));
        ASSERT_TRUE(ServeUntil([&] { return peer.Bind(niceHost, nicePort); }, 5000))
            << "libnice kept its port";
        const std::string newUfrag = ours->getAttr(MediaExtraAttribute::ICE_UFRAG);
        const std::string newPassword = ours->getAttr(MediaExtraAttribute::ICE_PWD);
        EXPECT_TRUE(peer.Check(ourHost, ourPort, newUfrag + ":peer", newPassword, newPassword));
        EXPECT_FALSE(peer.Check(ourHost, ourPort, oldUfrag + ":peer", oldPassword, oldPassword));
    }
}
#endif
