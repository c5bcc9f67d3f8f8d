// Call legs with ICE in a network namespace of their own (LegIceSupport.h): the STUN settings,
// both legs establishing ICE, the checks answered after it, the order of the page's calls against
// ICE, peers on our own network, a peer's restart that arrives while a result is handed over, and
// legs that end while ICE works for them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "LegIceSupport.h"

using namespace legicetest;

TEST_F(LegIce, StunSettingsKeepHostAndPortAndMakeTheHelperOnlyWhenUsable) {
    Page page("198.51.100.1");
    GIPSAV& av = *page.av;
    struct Row {
        std::function<void()> change;
        std::string host;
        int port;
        bool helper;
    };
    const std::vector<Row> rows = {
        {[&] { av.SetStunServer("198.51.100.1:5000"); }, "198.51.100.1", 5000, false},
        {[&] { av.SetUseStun(true, ""); }, "198.51.100.1", 5000, true},
        {[&] { av.SetStunServer("198.51.100.2"); }, "198.51.100.2", 5000, true},
        {[&] { av.SetStunPort(0); }, "198.51.100.2", 3478, true},
        {[&] { av.SetStunServer("198.51.100.1:abc"); }, "198.51.100.1", 3478, true},
        {[&] { av.SetStunServer("localhost:0"); }, "localhost", 3478, true},
        {[&] { av.SetStunServer(""); }, "", 3478, false},
        {[&] { av.SetUseStun(true, "198.51.100.1:3479"); }, "198.51.100.1", 3479, true},
        {[&] { av.SetUseStun(false, ""); }, "198.51.100.1", 3479, false},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].change();
        EXPECT_EQ(av.GetStunServer(), rows[i].host) << "row " << i;
        EXPECT_EQ(av.GetStunPort(), rows[i].port) << "row " << i;
        EXPECT_EQ(av.GetIceHelper() != nullptr, rows[i].helper) << "row " << i;
    }
    // A host that does not resolve (no name server answers inside the namespace): the error reaches
    // the caller, and the settings and the helper stay as they were, so the legs go on with ICE
    // against the server the page reads back.
    av.SetUseStun(true, "198.51.100.1");
    const IceHelper* const helper = av.GetIceHelper();
    ASSERT_NE(helper, nullptr);
    try {
        av.SetStunServer("stun.kestrel.invalid");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Unknown address:", 0), 0u) << e.what();
    }
    EXPECT_EQ(av.GetStunServer(), "198.51.100.1");
    EXPECT_EQ(av.GetIceHelper(), helper);
    EXPECT_TRUE(page.Leg("a")->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
}

TEST_F(LegIce, BothLegsEstablishIceThenCarryEncryptedTones) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD));
    std::list<std::string> candidates;
    offer->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::CANDIDATE, candidates);
    EXPECT_GE(candidates.size(), 4u) << "host candidates of both components";
    a->Activate(false);
    EXPECT_FALSE(a->IsAudioActive()) << "activation waits for the end of ICE";
    EXPECT_FALSE(a->GetStartTime());
    b->SetRemoteSdp(page->Carry(offer));
    b->Activate(false);
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    EXPECT_FALSE(a->IsAudioActive());

    ASSERT_TRUE(Results(
        *page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED", "a:SRTP_ESTABLISHED", "b:SRTP_ESTABLISHED"}))
        << ::testing::PrintToString(page->events.Events());
    ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
    EXPECT_TRUE(a->GetStartTime());
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    EXPECT_EQ(page->Counters(*a).srtpFailures + page->Counters(*b).srtpFailures, 0u);
    EXPECT_EQ(page->events.Events().size(), 4u) << ::testing::PrintToString(page->events.Events());
}

// After ICE the channels listen on every address, yet take media only from the selected candidate:
// once the peer has fallen silent (its leg ended), RTP from a third address is dropped, where a
// call without ICE would learn its source as that of a peer behind a NAT.
TEST_F(LegIce, AfterIceAThirdAddressIsNeverLearntAsThePeer) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    b->SetRemoteSdp(page->Carry(a->GetLocalSDP()));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
    const uint16_t port = b->GetAudioChannel()->GetLocalPort();
    a.reset();
    // Its deferred end runs while the bounded wait below serves the main loop; a drain of the loop
    // while b's call goes on has no deadline.
    page->av->destroyLeg("a");
    // The peer's silence, longer than the engine waits before it would learn another source.
    auto heard = page->Counters(*b).rtpReceived;
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(ServeUntil(
        [&] {
            const auto now = page->Counters(*b).rtpReceived;
            if (now != heard) {
                heard = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(2500);
        },
        20000));

    const int intruder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("10.0.0.2");
    ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    to.sin_addr.s_addr = inet_addr("198.51.100.1");
    to.sin_port = htons(port);
    const auto before = page->Counters(*b);
    // PCMU, 20 ms a packet, in order: what the channel plays when it comes from its peer.
    std::vector<uint8_t> packet(12 + 160, 0xFF);
    packet[0] = 0x80;
    packet[1] = 0;
    for (int i = 0; i < 50; ++i) {
        packet[2] = uint8_t(i >> 8);
        packet[3] = uint8_t(i);
        const uint32_t timestamp = uint32_t(i) * 160;
        for (int k = 0; k < 4; ++k) packet[4 + k] = uint8_t(timestamp >> (24 - 8 * k));
        packet[8] = 0x12;
        ASSERT_EQ(
            ::sendto(intruder, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(packet.size()));
        ServeUntil([] { return false; }, 20);
    }
    ::close(intruder);
    ASSERT_TRUE(ServeUntil([&] { return page->Counters(*b).foreign >= before.foreign + 50; }, 10000))
        << "the intruder's packets were not all read as foreign";
    EXPECT_EQ(page->Counters(*b).rtpReceived, before.rtpReceived);
}

// A peer that goes on checking consent after ICE (RFC 7675, as browsers' stacks do) is answered for
// as long as the call lasts, not only while the agent lived: forty checks from the peer's end of the
// selected pair, long after the agent's end, each answered with a success signed with our password.
// A check signed with another key is not answered.
TEST_F(LegIce, ChecksAfterIceAreAnsweredForTheLifeOfTheCall) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    b->SetRemoteSdp(page->Carry(a->GetLocalSDP()));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
    const std::string ufrag = a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_UFRAG);
    const std::string password = a->GetLocalSDP()->getAttr(MediaExtraAttribute::ICE_PWD);
    const std::string peerIp = a->GetAudioChannel()->GetRemoteIp();
    const uint16_t peerPort = a->GetAudioChannel()->GetRemotePort();
    const uint16_t ourPort = a->GetAudioChannel()->GetLocalPort();
    // The peer's leg ends; its end of the selected pair becomes the test's.
    b.reset();
    page->av->destroyLeg("b");
    ConsentPeer peer;
    ASSERT_TRUE(ServeUntil([&] { return peer.Bind(peerIp, peerPort); }, 5000))
        << "the peer's port stayed taken";

    struct Case {
        const char* name;
        std::string key;
        int checks;
        bool answered;
    };
    for (const Case& c :
         {Case{"our password", password, 40, true}, Case{"another key", "another-key-entirely", 3, false}}) {
        int answered = 0;
        for (int i = 0; i < c.checks; ++i)
            answered += peer.Check("198.51.100.1", ourPort, ufrag + ":peer", c.key, password) ? 1 : 0;
        EXPECT_EQ(answered, c.answered ? c.checks : 0) << c.name;
    }
}

// Activate before the leg's first description, on the offering or the answering leg, with STUN on
// or off: both orders give media both ways, and with STUN on both legs end ICE established.
TEST_F(LegIce, ActivateBeforeTheFirstDescriptionCarriesTonesBothWays) {
    struct Row {
        const char* early;  // the leg activated before its first description
        bool stun;
    };
    const Row rows[] = {{"a", true}, {"b", true}, {"a", false}, {"b", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("early ") + row.early + (row.stun ? " stun" : " no stun"));
        auto page = row.stun ? StunPage("198.51.100.1") : std::make_unique<Page>("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        CMediaLegPtr early = std::string(row.early) == "a" ? a : b;
        CMediaLegPtr late = early == a ? b : a;
        early->Activate(false);
        SessionDescPtr offer = a->GetLocalSDP();
        EXPECT_EQ(offer->hasAttr(MediaExtraAttribute::ICE_PWD), row.stun);
        ASSERT_NO_THROW(b->SetRemoteSdp(page->Carry(offer)));
        ASSERT_NO_THROW(a->SetRemoteSdp(page->Carry(b->GetLocalSDP())));
        late->Activate(false);
        if (row.stun) {
            ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}))
                << ::testing::PrintToString(page->events.Events());
        }
        ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
        // Each channel listens where its own description says.
        EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(),
                  a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port());
        EXPECT_EQ(b->GetAudioChannel()->GetLocalPort(),
                  b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port());
        Page::PlayTones(*a, 700, *b, 1100);
        EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
        EXPECT_EQ(page->events.Count("a:ICE_FAIL") + page->events.Count("b:ICE_FAIL"), 0);
    }
}

// On the road with ICE too, the answer takes the offer's suite and echoes its tag.
TEST_F(LegIce, AnswerWithIceTakesTheOffersSuiteAndTag) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    std::string offer = a->GetLocalSDP()->asXML();
    const std::string ours = "1 AES_CM_128_HMAC_SHA1_32 inline:";
    ASSERT_NE(offer.find(ours), std::string::npos);
    offer.replace(offer.find(ours), ours.size(), "4 AES_CM_128_HMAC_SHA1_80 inline:");
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, offer, quorvant::avcore::SDP_FORMAT_XML));
    const SessionDescPtr answer = b->GetLocalSDP();
    ASSERT_TRUE(answer->hasAttr(MediaExtraAttribute::ICE_PWD));
    std::list<std::string> lines;
    answer->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::SRTP_CRYPTO, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().rfind("4 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << lines.front();
}

// The answerer skips ICE for a peer on its own network once the peer answers a check on its host
// address, whatever the STUN server saw: here it saw both private hosts at their own addresses, and
// the peer's description offers no server-reflexive candidate (one equal to its base is redundant,
// RFC 5245 4.1.3).
TEST_F(LegIce, PrivatePeersSeenAtTheirOwnAddressesSkipIceOnceTheHostPairAnswers) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD)) << "the offering side asked first: ICE";
    EXPECT_EQ(offer->asXML().find("typ srflx"), std::string::npos) << offer->asXML();
    b->SetRemoteSdp(page->Carry(offer));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"});
    EXPECT_FALSE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}

// Two hosts of one home behind one public address: the STUN server saw both at that address (here,
// b's own), the peer answers on its host address, and the answerer skips ICE with "ICE_LOCAL".
TEST_F(LegIce, PrivatePeersBehindOnePublicAddressSkipIceWithIceLocal) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD)) << "the offering side asked first: ICE";
    const std::string seen = WithReflection(offer->asXML(), "10.0.0.1");
    ASSERT_FALSE(seen.empty()) << offer->asXML();
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, seen, quorvant::avcore::SDP_FORMAT_XML));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"});
    EXPECT_FALSE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    EXPECT_EQ(page->events.Events(), std::vector<std::string>{"b:ICE_LOCAL"})
        << "no candidates, no rtcpping: silent";
    a->Activate(false);
    b->Activate(false);
    EXPECT_TRUE(a->IsAudioActive() && b->IsAudioActive()) << "accepted at once";
    EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(), offer->mediaFor(MEDIA_TYPE_AUDIO)->address()->port())
        << "the freed agent's sockets let go of the advertised port";
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}

// A peer whose private addresses lie within our own network but answer nothing there: another home
// that hands out the same range, behind the same public address (a carrier NAT) as the server saw.
// No "ICE_LOCAL": ICE runs, and finds the way that is there.
TEST_F(LegIce, PrivatePeerSilentOnItsHostAddressRunsIce) {
    auto page = StunPage("10.0.0.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    // The other home's hosts: an address of the namespace's network that nobody holds.
    std::string offer = WithReflection(a->GetLocalSDP()->asXML(), "10.0.0.1");
    ASSERT_FALSE(offer.empty()) << a->GetLocalSDP()->asXML();
    offer =
        std::regex_replace(offer, std::regex(R"( 10\.0\.0\.\d+ (\d+) typ host)"), " 10.0.0.9 $1 typ host");
    quorvant::avcore::ViECodecPtr codec(page->av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, offer, quorvant::avcore::SDP_FORMAT_XML));
    EXPECT_TRUE(b->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD)) << "ICE goes on";
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    IceCarriesTones(*page, *a, *b);
}

TEST_F(LegIce, PeerWithoutCandidatesEndsIceAtOnce) {
    for (bool rtcpping : {true, false}) {
        auto page = StunPage("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        const uint16_t advertised = a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
        a->Activate(false);
        a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), {}, rtcpping));
        EXPECT_EQ(a->GetAudioChannel()->GetLocalPort(), advertised);
        EXPECT_EQ(page->events.Events(),
                  rtcpping ? std::vector<std::string>{"a:ICE_FALLBACK"} : std::vector<std::string>{})
            << "rtcpping " << rtcpping;
        EXPECT_TRUE(a->IsAudioActive()) << "the pending activation ran with the accept";
    }
}

// The page's last word wins: an activation and a deactivation asked before ICE ends leave the leg
// as the same calls leave a leg without ICE, inactive (its start time set by the activation).
TEST_F(LegIce, DeactivateAfterActivateEndsAsWithoutIce) {
    for (bool ice : {true, false}) {
        SCOPED_TRACE(ice ? "ICE" : "no ICE");
        auto page = ice ? StunPage("198.51.100.1") : std::make_unique<Page>("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        a->GetLocalSDP();
        a->Activate(false);
        a->Deactivate();
        a->SetRemoteSdp(Peer(*page, b->GetLocalSDP(), {}, false));
        EXPECT_FALSE(a->IsAudioActive());
        EXPECT_TRUE(a->GetStartTime());
    }
}

// The page's calls change the leg at once, whatever the STUN setting does between them: an
// activation made while ICE was to come, STUN turned off, then a deactivation leave the answering
// leg inactive once it takes the offer (without ICE now), as the same calls leave it without STUN.
TEST_F(LegIce, StunTurnedOffBetweenCallsKeepsTheirOrder) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    const SessionDescPtr offer = a->GetLocalSDP();
    b->Activate(false);
    page->av->SetUseStun(false, "198.51.100.1");
    b->Deactivate();
    b->SetRemoteSdp(page->Carry(offer));
    EXPECT_FALSE(b->IsAudioActive()) << "the deactivation came last";
    b->Activate(false);
    EXPECT_TRUE(b->IsAudioActive());
}

TEST_F(LegIce, SilentPeerFailsIceAndTheMediaGoToTheDescribedAddress) {
    // The checks against a silent peer end in seconds rather than the agent's ten.
    System::SetProperty(Agent::TIMEOUT_DELAY_PROPERTY, "4000");
    struct Restore {
        ~Restore() { System::ClearProperty(Agent::TIMEOUT_DELAY_PROPERTY); }
    } restore;
    for (bool rtcpping : {false, true}) {
        auto page = StunPage("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        SilentPeer silent("198.51.100.2");
        a->GetLocalSDP();
        a->SetRemoteSdp(
            Peer(*page, b->GetLocalSDP(),
                 {HostLine(1, "198.51.100.2", silent.Port(1)), HostLine(2, "198.51.100.2", silent.Port(2))},
                 rtcpping));
        a->Activate(false);
        const std::string expected = rtcpping ? "a:ICE_FALLBACK" : "a:ICE_FAIL";
        ASSERT_TRUE(Results(*page, {expected})) << ::testing::PrintToString(page->events.Events());
        ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive(); }, 5000));
        EXPECT_EQ(page->events.Events().size(), 1u) << ::testing::PrintToString(page->events.Events());
    }
}

// The leg ends while its ICE result waits for the main thread: the waiting ICE thread is let go, the
// queued step never touches the ended leg, and the other leg is not disturbed.
TEST_F(LegIce, LegEndingWhileItsResultWaitsReleasesTheIceThread) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->Exchange(*a, *b);
    // Each leg queues its selected addresses and then its result; the main thread serves none yet.
    ASSERT_TRUE(kvtest::waitUntil([] { return kv::appkit::MainRunLoop::main().pendingTasks() >= 4; }, 20000));
    a.reset();
    page->av->destroyLeg("a");
    ASSERT_TRUE(Results(*page, {"b:ICE_ESTABLISHED"}));
    Drain();
    EXPECT_EQ(page->events.Count("a:ICE_ESTABLISHED"), 0);
}

// The facade ends right behind its legs' ICE results, before the main loop came back to free the
// agents those results ended: the agents go with the facade, so no work of its legs' ICE is left on
// the main loop, where it would run after the plug-in's code was unloaded.
TEST_F(LegIce, FacadeEndingBehindTheIceResultsTakesTheAgentsAlong) {
    auto page = StunPage("198.51.100.1");
    {
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        page->Exchange(*a, *b);
    }
    auto& loop = kv::appkit::MainRunLoop::main();
    ASSERT_TRUE(kvtest::waitUntil([&] { return loop.pendingTasks() >= 4; }, 20000));
    bool ended = false;
    loop.post([&] {
        page->av.reset();
        ended = true;
    });
    ASSERT_TRUE(ServeUntil([&] { return ended; }, 30000));
    EXPECT_EQ(loop.pendingTasks(), 0u) << "tasks of the ended facade's legs still queued";
    Drain();
}

// A peer's description that arrives after the agent's end but before the accept step must not start
// the checks again on the ended agent.
TEST_F(LegIce, PeerDescriptionBetweenIceEndAndAcceptStartsNothing) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->Exchange(*a, *b);
    ASSERT_TRUE(kvtest::waitUntil([] { return kv::appkit::MainRunLoop::main().pendingTasks() >= 4; }, 20000));
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    Drain();
    EXPECT_EQ(page->events.Count("a:ICE_ESTABLISHED"), 1) << ::testing::PrintToString(page->events.Events());
}

// `leg`'s next offer as a peer that restarted ICE writes it: other credentials, the same candidates.
SessionDescPtr Restarted(const Page& page, CMediaLeg& leg, const std::string& ufrag) {
    const SessionDescPtr refresh = leg.GetLocalSDP();
    std::string text = refresh->asXML();
    for (const auto& [from, to] :
         {std::pair{refresh->getAttr(MediaExtraAttribute::ICE_UFRAG), ufrag},
          std::pair{refresh->getAttr(MediaExtraAttribute::ICE_PWD), ufrag + "restartedpassword0123"}}) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    return SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
}

// A peer that restarts ICE right after our last checks ended (a change of its network, or a second
// restart close behind its first): the restart reaches the leg while the checks' result still waits
// for the main thread. It runs once the accept step ends: our side restarts too (new credentials,
// offered next), and the media stay on the pair selected before.
TEST_F(LegIce, PeerRestartWhileTheResultWaitsRunsOnceTheAcceptStepEnds) {
    // A restart whose checks find nobody ends in seconds rather than the agent's ten.
    System::SetProperty(Agent::TIMEOUT_DELAY_PROPERTY, "2000");
    struct Restore {
        ~Restore() { System::ClearProperty(Agent::TIMEOUT_DELAY_PROPERTY); }
    } restore;
    struct Case {
        const char* name;
        bool afterRestart;  // the result that waits is a failed restart's, else the call's first checks'
    };
    auto& loop = kv::appkit::MainRunLoop::main();
    for (const Case& c :
         {Case{"the first checks' result waits", false}, Case{"a restart's result waits", true}}) {
        SCOPED_TRACE(c.name);
        auto page = StunPage("198.51.100.1");
        CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
        SessionDescPtr ours = a->GetLocalSDP();
        b->SetRemoteSdp(page->Carry(ours));
        a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
        if (c.afterRestart) {
            ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}));
            Drain();
            // b's agent is gone: the checks under these credentials find nobody, and the restart
            // fails at the agent's timeout.
            a->SetRemoteSdp(Restarted(*page, *b, "rst0"));
            ours = a->GetLocalSDP();
        }
        const std::string before = ours->getAttr(MediaExtraAttribute::ICE_UFRAG);
        const unsigned long version = std::stoul(ours->sessionVersion());
        const size_t results = page->events.Events().size();
        // Each leg queues its selected addresses and its result, or a's restart its result alone.
        const size_t queued = c.afterRestart ? 1 : 4;
        ASSERT_TRUE(kvtest::waitUntil([&] { return loop.pendingTasks() >= queued; }, 20000));
        a->SetRemoteSdp(Restarted(*page, *b, "rst1"));
        a->GetLocalSDP();
        ASSERT_TRUE(ServeUntil([&] { return page->events.Events().size() >= results + queued / 2; }, 20000));
        Drain();
        const SessionDescPtr next = a->GetLocalSDP();
        EXPECT_NE(next->getAttr(MediaExtraAttribute::ICE_UFRAG), before) << "the waiting restart never ran";
        EXPECT_GT(std::stoul(next->sessionVersion()), version) << "the restart's credentials are no offer";
        a->Activate(false);
        b->Activate(false);
        Page::PlayTones(*a, 700, *b, 1100);
        EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    }
}

// A peer that restarts again just as our checks of its last restart give up (each restart here finds
// nobody): the agent's end and the new restart meet, and the main thread ends the old agent while
// that agent's thread reports its end and waits for the main thread. The rounds steer for that
// meeting: a restart that came after the agent's result comes a little sooner the next round, one
// that came before it a little later. The main thread must never stand still, and the call goes on
// over the pair selected before.
TEST_F(LegIce, RestartsAgainAsTheLastRestartGivesUpLeaveTheMainThreadFree) {
    auto page = StunPage("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->Exchange(*a, *b);
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}));
    Drain();
    a->Activate(false);
    b->Activate(false);
    // The restarts' agents give up soon: many rounds, each near the moment of giving up.
    constexpr int kTimeoutMs = 100;
    System::SetProperty(Agent::TIMEOUT_DELAY_PROPERTY, std::to_string(kTimeoutMs));
    struct Restore {
        ~Restore() { System::ClearProperty(Agent::TIMEOUT_DELAY_PROPERTY); }
    } restore;

    // A main thread that stands still cannot report it: a watch of its own ends the process then.
    std::mutex mutex;
    std::condition_variable woken;
    int round = 0;
    bool over = false;
    std::thread watch([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!over) {
            const int seen = round;
            if (!woken.wait_for(lock, std::chrono::seconds(60), [&] { return over || round != seen; })) {
                std::fprintf(stderr, "the main thread stood still in round %d of the restarts\n", seen);
                std::fflush(stderr);
                std::_Exit(1);
            }
        }
    });
    constexpr int kRounds = 150;
    auto wait = std::chrono::microseconds(1000 * kTimeoutMs);
    int before = 0;  // rounds whose restart came after the last agent's result
    for (int i = 0; i < kRounds; ++i) {
        const size_t results = page->events.Events().size();
        a->SetRemoteSdp(Restarted(*page, *b, "again" + std::to_string(i)));
        // A result that came first waits for the accept step, which reports it and then runs the
        // restart that waited.
        Drain();
        const bool resultFirst = page->events.Events().size() > results;
        before += resultFirst;
        wait += std::chrono::microseconds(resultFirst ? -200 : 200);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++round;
            woken.notify_all();
        }
        std::this_thread::sleep_for(wait);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        over = true;
        woken.notify_all();
    }
    watch.join();
    // Steered so, about half the rounds came after the result; else the rounds missed the meeting.
    EXPECT_GT(before, kRounds / 4);
    EXPECT_LT(before, kRounds * 3 / 4);
    ASSERT_TRUE(ServeUntil([&] { return a->GetLocalSDP() != nullptr; }, 1000));
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
    Drain();
}

TEST_F(LegIce, LegWithoutRouteListensOnEveryAddress) {
    NetLab bare("kvlegbare" + std::to_string(::getpid()), {"ip link set lo up"});
    ASSERT_TRUE(bare.ok() && bare.Enter());
    {
        Page page("");
        CMediaLegPtr a = page.Leg("a");
        EXPECT_EQ(a->GetAudioChannel()->GetLocalIp(), "0.0.0.0");
    }
    bare.Leave();
}

// Legs made before STUN was turned on bound their ports when they were made; ICE selects other ports
// for them, where the peer sends, and the media move there.
TEST_F(LegIce, LegsMadeBeforeStunWasTurnedOnCarryTonesOverIce) {
    auto page = std::make_unique<Page>("198.51.100.1");
    CMediaLegPtr a = page->Leg("a"), b = page->Leg("b");
    page->av->SetUseStun(true, "198.51.100.1");
    SessionDescPtr offer = a->GetLocalSDP();
    ASSERT_TRUE(offer->hasAttr(MediaExtraAttribute::ICE_PWD));
    a->Activate(false);
    b->SetRemoteSdp(page->Carry(offer));
    b->Activate(false);
    a->SetRemoteSdp(page->Carry(b->GetLocalSDP()));
    ASSERT_TRUE(Results(*page, {"a:ICE_ESTABLISHED", "b:ICE_ESTABLISHED"}))
        << ::testing::PrintToString(page->events.Events());
    ASSERT_TRUE(ServeUntil([&] { return a->IsAudioActive() && b->IsAudioActive(); }, 5000));
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page->Hears(*b, 700) && page->Hears(*a, 1100); }, 10000));
}
