// Video channels on a real engine facade, driven without a call: the engine channel's life cycle,
// ports, hold, a render that refuses, the packets the channel sends itself and a conference host's
// packets it receives, on loopback sockets standing in for the peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "CAudioChannel.h"
#include "CVideoChannel.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "MainRunLoop.h"
#include "RenderDouble.h"
#include "TestSupport.h"
#include "VideoAppPacket.h"
#include "consts.h"

using namespace quorvant::avcore;

namespace {

// A bound loopback UDP socket: a port held busy, or the peer's RTP or RTCP port.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = false;
    explicit Socket(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd); }
    // Empty when nothing arrives within the deadline.
    std::vector<uint8_t> receive(int timeoutMs = 3000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return {};
        std::vector<uint8_t> buffer(4096);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? size_t(n) : 0);
        return buffer;
    }
    bool sendTo(int port, const std::vector<uint8_t>& packet) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(packet.size());
    }
};

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The facade with a voice channel (so that voice channel numbers exist beside the video ones) and
// the render double installed in the video home, which owns it from then on.
struct Fixture {
    std::unique_ptr<GIPSAV> av = std::make_unique<GIPSAV>();
    std::unique_ptr<CAudioChannel> audio;
    avcore_test::RenderDouble* render = new avcore_test::RenderDouble;
    GIPSViERTP_RTCP* rtp = GIPSViERTP_RTCP::GIPSViE_GetInterface(av->GetVideoEngine());
    int base = kvtest::freePortPair();

    Fixture() {
        av->setPortRange(uint16_t(base), uint16_t(base + 40), false);
        audio = std::make_unique<CAudioChannel>(av.get(), nullptr, "", "");
        CVideoHome::GetInstance()->Init(av.get(), nullptr);
        CVideoHome::GetInstance()->SetRender(render);
    }
    ~Fixture() {
        audio.reset();
        av.reset();  // destroys the video home and the render with it
    }
    std::unique_ptr<CVideoChannel> channel(long audioId) {
        auto c = std::make_unique<CVideoChannel>(audioId, av.get(), nullptr, kViEQCIF, AV_QUALITY_NOT_SET);
        c->SetLocalIp("127.0.0.1");
        return c;
    }
    std::unique_ptr<CVideoChannel> channel() { return channel(audio->GetChannelId()); }
};

// The peer's video section pointing at `rtpPort` on loopback.
MediaDescPtr PeerSection(int rtpPort, std::shared_ptr<const std::string> rtcpping = nullptr) {
    auto m = std::make_shared<MediaDesc>(
        ViECodecPtr(), MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
        quorvant::util::SocketAddress::from("127.0.0.1:" + std::to_string(rtpPort)), rtcpping,
        AV_QUALITY_NOT_SET, PayloadOrder());
    m->addCodecDesc(std::make_shared<CodecDesc>(96, "H264", istring(), 90000, 0));
    return m;
}

}  // namespace

TEST(VideoChannel, InitializeMakesOneConfiguredEngineChannelAndTerminateDeletesIt) {
    Fixture f;
    auto orphan = f.channel(-1);
    try {
        orphan->Initialize();
        ADD_FAILURE() << "a channel without a voice channel was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), ERR_INVALID_AUDIO_CHANNEL);
    }
    EXPECT_TRUE(orphan->IsTerminated());

    auto video = f.channel();
    EXPECT_TRUE(video->IsTerminated()) << "no engine channel before Initialize";
    EXPECT_FALSE(video->IsInitialized());
    video->Initialize();
    const int id = video->GetChannelId();
    ASSERT_GE(id, 0);
    EXPECT_TRUE(video->IsInitialized());
    video->Initialize();
    EXPECT_EQ(video->GetChannelId(), id) << "a second Initialize makes nothing";
    GIPSViERTCPMode mode = kRtcpNone;
    ASSERT_EQ(f.rtp->GIPSViE_GetRTCPStatus(id, mode), 0);
    EXPECT_EQ(mode, kRtcpCompound_RFC4585) << "RTCP set on the video engine's channel";
    EXPECT_EQ(video->getType(), MEDIA_TYPE_VIDEO);
    EXPECT_EQ(video->getMediaType(), "video");

    video->Terminate(true);
    EXPECT_TRUE(video->IsTerminated());
    EXPECT_NE(f.rtp->GIPSViE_GetRTCPStatus(id, mode), 0) << "the engine channel is gone";
    video->Activate();
    EXPECT_FALSE(video->IsActive()) << "a terminated channel does not activate";
}

TEST(VideoChannel, BusyPortIsSkippedAndTheSectionNamesTheBoundOne) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const int first = video->GetLocalPort();
    Socket holder(first);
    ASSERT_TRUE(holder.ok);
    const auto section = video->GetMediaDesc();
    EXPECT_TRUE(video->IsBound());
    EXPECT_EQ(video->GetLocalPort(), first + 2);
    ASSERT_TRUE(section->address());
    EXPECT_EQ(section->address()->port(), first + 2);
    EXPECT_EQ(section->address()->ip(), "127.0.0.1");
    EXPECT_NE(video->GetMediaDesc(), section) << "each request builds a new section";
}

TEST(VideoChannel, StartTransmitWithoutARemoteAddressSendsNothing) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    video->StartTransmit();
    EXPECT_FALSE(video->IsTransmit());
    EXPECT_TRUE(video->IsBound());
}

TEST(VideoChannel, HoldActsOnceAndResumingListensAgain) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const int id = video->GetChannelId();
    video->StartListen();
    EXPECT_TRUE(video->IsListen());
    f.render->ClearCalls();
    video->Hold(true);
    video->Hold(true);
    EXPECT_FALSE(video->IsListen());
    EXPECT_EQ(f.render->Calls(),
              std::vector<std::string>{"StopRemoteRender(" + std::to_string(id) + ",false)"});
    EXPECT_TRUE(video->IsHold());
    f.render->ClearCalls();
    video->Hold(false);
    EXPECT_TRUE(video->IsListen());
    EXPECT_EQ(f.render->Calls(),
              std::vector<std::string>{"StartRemoteRender(" + std::to_string(id) + ",false)"});
}

// A held channel's section says "inactive", and nothing but the resume starts its pictures again: no
// listening, sending or activation asked meanwhile. The resume makes the section "sendrecv".
TEST(VideoChannel, HeldChannelStartsNothingUntilResumed) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const auto section = video->GetMediaDesc();
    video->StartListen();
    video->Hold(true);
    EXPECT_EQ(section->direction(), MEDIA_DIRECTION_INACTIVE);
    EXPECT_NE(video->GetStatistics().find("FPS_RX: 0\n"), std::string::npos);
    f.render->ClearCalls();
    video->StartListen();
    video->StartTransmit();
    video->Activate();
    EXPECT_FALSE(video->IsListen());
    EXPECT_FALSE(video->IsTransmit());
    EXPECT_TRUE(f.render->Calls().empty());
    video->Hold(false);
    EXPECT_EQ(section->direction(), MEDIA_DIRECTION_SENDRECV);
    EXPECT_TRUE(video->IsListen());
}

TEST(VideoChannel, TerminateDeletesTheEngineChannelEvenWhenTheRenderRefusesToStop) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const int id = video->GetChannelId();
    f.render->throwOnStop = true;
    EXPECT_NO_THROW(video->Terminate(true));
    EXPECT_TRUE(video->IsTerminated());
    GIPSViERTCPMode mode;
    EXPECT_NE(f.rtp->GIPSViE_GetRTCPStatus(id, mode), 0);
    // A later channel may take the same engine number; the old one's end must not touch it.
    auto next = f.channel();
    next->Initialize();
    EXPECT_EQ(next->GetChannelId(), id);
    video.reset();
    EXPECT_EQ(f.rtp->GIPSViE_GetRTCPStatus(id, mode), 0);
    f.render->throwOnStop = false;
}

TEST(VideoChannel, StatisticsCarryTheRatesBeforeAnythingWasSent) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const std::string text = video->GetStatistics();
    for (const char* line : {"FPS_RX: 0\n", "BITRATE_RX: 0\n", "FPS_TX: 0\n", "BITRATE_TX: 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << text;
}

// The keep-alive, the "rtcpping" packet and "LocV" go out on the video engine's channel, to the
// video peer's ports: the voice engine's channel of the same number belongs to another stream.
TEST(VideoChannel, OwnPacketsLeaveOnTheVideoChannelsSockets) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    const int peer = kvtest::freePortPair();
    Socket peerRtp(peer), peerRtcp(peer + 1);
    ASSERT_TRUE(peerRtp.ok && peerRtcp.ok);
    video->GetMediaDesc();
    video->SetRemoteSdpMedia(PeerSection(peer, std::make_shared<const std::string>("abc")), false);
    // Without a leg the codecs cannot be read from descriptions, but the destination is set first.
    EXPECT_THROW(video->StartTransmit(), std::runtime_error);
    unsigned int localSsrc = 0;
    ASSERT_EQ(f.rtp->GIPSViE_GetLocalSSRC(video->GetChannelId(), localSsrc), 0);

    video->SendRTPPacket(3);
    int sequence = -1;
    for (int i = 0; i < 3; ++i) {
        const auto packet = peerRtp.receive();
        ASSERT_EQ(packet.size(), 20u) << "keep-alive " << i;
        EXPECT_EQ(packet[0], 0x80);
        EXPECT_EQ(packet[1], 96) << "the payload type of the section's first codec";
        EXPECT_EQ(be32(&packet[8]), localSsrc);
        const int now = packet[2] << 8 | packet[3];
        if (sequence >= 0) {
            EXPECT_EQ(now, (sequence + 1) & 0xFFFF) << "in the stream's own sequence";
        }
        sequence = now;
        EXPECT_TRUE(std::all_of(packet.begin() + 12, packet.end(), [](uint8_t b) { return b == 0; }));
    }

    video->SendRTCPKey(video->GetRemoteMedia());
    for (int i = 0; i < 3; ++i) {
        const auto packet = peerRtcp.receive();
        ASSERT_EQ(packet.size(), 24u) << "rtcpping " << i;
        EXPECT_EQ(packet[1], 0xCA);
        EXPECT_EQ(std::string(packet.begin() + 13, packet.begin() + 23), "KVPPINGabc");
    }

    video->SendLocalVideoPos(0);
    const auto app = peerRtcp.receive();
    ASSERT_EQ(app.size(), 16u);
    EXPECT_EQ(app[1], 0xCC);
    EXPECT_EQ(std::string(app.begin() + 8, app.begin() + 13), "LocV1");
    EXPECT_EQ(video->SendPerfomanceRTCPSubtype("2"), -1);
    EXPECT_EQ(video->SendPerfomanceRTCPSubtype("-1"), 0);
    const auto perf = peerRtcp.receive();
    ASSERT_EQ(perf.size(), 16u);
    EXPECT_EQ(std::string(perf.begin() + 8, perf.begin() + 14), "Perf-1");
}

// A host says where our picture lies when it puts us into its mix, so its "LocV" usually arrives
// before the mix's first picture names the participants. The position must survive until the
// layer it names exists: that layer is taken out of view and never shown, the others are. Sent to
// the RTP port (RTCP multiplexed there), the packets are read in the order they were sent.
TEST(VideoChannel, PositionBeforeTheMixHidesItsLayerOnceTheMixArrives) {
    Fixture f;
    auto video = f.channel();
    video->Initialize();
    video->StartListen();
    const int id = video->GetChannelId();
    // Listening is receiving: without a leg the channel sends nothing, yet it takes what arrives.
    Socket host(kvtest::freePortPair());
    ASSERT_TRUE(host.ok);
    const int port = video->GetLocalPort();
    constexpr uint32_t kHostSsrc = 0x10203040;
    ASSERT_TRUE(host.sendTo(port, BuildAppPacket(kHostSsrc, kAppNameLocalVideo, "1")));
    // The host's video payload type: a channel that knows no peer yet learns one only from a run
    // of packets in sequence that it takes.
    auto* codecs = GIPSViECodec::GIPSViE_GetInterface(f.av->GetVideoEngine());
    uint8_t videoPt = 0;
    for (int i = 0; i < codecs->GIPSViE_NumberOfCodecs(); ++i) {
        GIPSVideoCodec c{};
        codecs->GIPSViE_GetCodec(static_cast<unsigned char>(i), c);
        if (std::string(c.plName) == "H264") videoPt = c.plType;
    }
    ASSERT_NE(videoPt, 0);
    // The mix grows one participant at a time; each packet names all of them, as a mixer sends.
    // Its first packets, the run the channel learns the host from, name the first alone.
    const std::vector<uint32_t> participants{11, 22, 33};
    constexpr uint16_t kRun = 4;
    for (uint16_t sequence = 1; sequence < kRun + participants.size(); ++sequence) {
        const size_t members = sequence < kRun ? 1 : size_t(sequence - kRun + 1);
        // Version 2 and the CSRC count; a payload no decoder reads (a NAL unit of type 0).
        std::vector<uint8_t> rtp{uint8_t(0x80 | members), videoPt, 0, uint8_t(sequence), 0, 0, 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8) rtp.push_back(uint8_t(kHostSsrc >> shift));
        for (size_t i = 0; i < members; ++i)
            for (int shift = 24; shift >= 0; shift -= 8) rtp.push_back(uint8_t(participants[i] >> shift));
        rtp.resize(rtp.size() + 8, 0);
        ASSERT_TRUE(host.sendTo(port, rtp));
    }
    // The layout follows the mix on the main thread, which the test serves; arrivals that come
    // faster than it runs are laid out together, the latest list of participants winning. Each
    // layout ends with the render asked to redraw the channel's layers.
    const auto redraws = [&] {
        const auto calls = f.render->Calls();
        return size_t(std::count(calls.begin(), calls.end(), "AsyncUpdateChannelRenders"));
    };
    ASSERT_TRUE(kv::appkit::MainRunLoop::main().runUntil(
        [&] { return video->GetNumberOfStreams() == participants.size() && redraws() >= 1; },
        std::chrono::milliseconds(20000)))
        << ::testing::PrintToString(f.render->Calls());
    EXPECT_EQ(video->GetNumberOfStreams(), participants.size());
    auto* mix = GIPSViEMix::GIPSViE_GetInterface(f.av->GetVideoEngine());
    int layers[3] = {-1, -1, -1};
    for (unsigned layer = 0; layer < 3; ++layer)
        ASSERT_EQ(mix->GIPSViE_GetDemuxRenderId(id, layer, layers[layer]), 0);
    const auto calls = f.render->Calls();
    const auto count = [&](const char* what, int renderId) {
        return std::count(calls.begin(), calls.end(),
                          std::string(what) + "(" + std::to_string(renderId) + ",true)");
    };
    EXPECT_EQ(count("DetachFromMixer", layers[1]), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(count("StopRemoteRender", layers[1]), 1);
    EXPECT_EQ(count("StartRemoteRender", layers[1]), 0) << "the echo is never shown";
    EXPECT_EQ(count("AttachToMixer", layers[1]), 0);
    for (int shown : {layers[0], layers[2]}) {
        EXPECT_GE(count("StartRemoteRender", shown), 1) << shown;
        EXPECT_EQ(count("StopRemoteRender", shown), 0) << shown;
    }
}

TEST(VideoChannel, PeerSectionWithoutCodecsIsRefused) {
    Fixture f;
    auto video = f.channel();
    auto empty = std::make_shared<MediaDesc>(ViECodecPtr(), MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV,
                                             "RTP/AVP", quorvant::util::SocketAddress::from("127.0.0.1:5000"),
                                             nullptr, AV_QUALITY_NOT_SET, PayloadOrder());
    for (const auto& media : {std::shared_ptr<MediaDesc>(), empty}) {
        try {
            video->SetRemoteSdpMedia(media, true);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no video media found in remote SDP");
        }
    }
    try {
        video->AcceptRemoteMedia();
        ADD_FAILURE() << "accepted without a peer's section";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "remote media is null");
    }
}
