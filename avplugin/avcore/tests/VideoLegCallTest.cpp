// Video calls between call legs of one facade on loopback, without ICE: the descriptions travel as
// XML text as a page carries them, each leg's render records the pictures of the other side's
// camera (the pattern's counter must keep rising), also across SRTP switched on and off in the
// call, tshark reads the plug-in's own RTCP application packets, a conference mix is split back
// into one picture per participant, and ffmpeg and GStreamer decode our H.264 and send us theirs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "CVideoChannel.h"
#include "ChannelSupport.h"
#include "PeerPrograms.h"
#include "VideoCallSupport.h"
#include "VideoCodecChoice.h"

using namespace videotest;
using legtest::ServeUntil;
using quorvant::avcore::CVideoChannel;
using quorvant::avcore::MEDIA_TYPE_VIDEO;

namespace {

struct CallCase {
    const char* codec;
    bool srtp;
    // Port rotation off: every channel starts from the range's minimum.
    bool fixedPorts = false;
};

class VideoLegCall : public ::testing::TestWithParam<CallCase> {};

// Offer from `a` and answer from `b`, both reduced to one video codec.
void Exchange(VideoPage& page, CMediaLeg& a, CMediaLeg& b, const std::string& codec) {
    b.SetRemoteSdp(page.CarryWith(a.GetLocalSDP(), codec));
    a.SetRemoteSdp(page.CarryWith(b.GetLocalSDP(), codec));
}

// The counters read at `id` rise and every picture read comes from the camera tagged `tag`.
void ExpectCameraPictures(RecordingRender& render, int id, uint16_t tag) {
    const auto [counters, tags] = render.Patterns(id);
    ASSERT_GE(counters.size(), 10u) << "pictures with a readable pattern at render " << id;
    EXPECT_GT(counters.back(), counters.front());
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_GE(counters[i], counters[i - 1]) << "order at " << i;
    for (uint16_t t : tags) EXPECT_EQ(t, tag);
}

uint16_t VideoPort(const SessionDescPtr& description) {
    return description->mediaFor(MEDIA_TYPE_VIDEO)->address()->port();
}

}  // namespace

TEST_P(VideoLegCall, EachSideShowsTheOthersCamera) {
    const CallCase& param = GetParam();
    VideoPage page;
    if (param.fixedPorts)
        page.av->setPortRange(page.av->GetMinPort(), uint16_t(page.av->GetMinPort() + 80), false);
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    ASSERT_TRUE(a->GetVideoChannel() && b->GetVideoChannel()) << "video is on: each leg has a video channel";
    a->EnableSRTP(param.srtp);
    b->EnableSRTP(param.srtp);
    Exchange(page, *a, *b, param.codec);
    a->Activate(false);
    b->Activate(false);
    const int va = page.VideoId(*a), vb = page.VideoId(*b);
    ASSERT_GE(va, 0);
    ASSERT_GE(vb, 0);
    ASSERT_TRUE(
        ServeUntil([&] { return page.render->Frames(va) > 20 && page.render->Frames(vb) > 20; }, 30000))
        << page.render->Frames(va) << " / " << page.render->Frames(vb);
    ExpectCameraPictures(*page.render, va, page.render->CameraTag());
    ExpectCameraPictures(*page.render, vb, page.render->CameraTag());
    // Each section names a port of its own, and the video channel listens where its section says,
    // also on the side that offered before its video channel could bind.
    std::set<uint16_t> ports;
    for (auto* leg : {a.get(), b.get()}) {
        const SessionDescPtr description = leg->GetLocalSDP();
        ports.insert(description->mediaFor(quorvant::avcore::MEDIA_TYPE_AUDIO)->address()->port());
        ports.insert(VideoPort(description));
        EXPECT_EQ(leg->GetVideoChannel()->GetLocalPort(), VideoPort(description)) << leg->GetId();
    }
    EXPECT_EQ(ports.size(), 4u) << ::testing::PrintToString(ports);
    EXPECT_TRUE(a->GetTransmitVideo() && b->GetTransmitVideo());
    EXPECT_TRUE(a->IsActive()) << "audio and video active";
    const auto section = a->GetLocalSDP()->mediaFor(MEDIA_TYPE_VIDEO);
    EXPECT_EQ(section->isEnableSRTP(), param.srtp);
    const std::string statistics = a->GetVideoStatistics();
    EXPECT_NE(statistics.find(std::string("CODEC_TX: ") + param.codec + "\n"), std::string::npos)
        << statistics;
    EXPECT_NE(statistics.find(std::string("CODEC_RX: ") + param.codec + "\n"), std::string::npos)
        << statistics;
    EXPECT_NE(statistics.find("FRAME_RX: QVGA\n"), std::string::npos) << statistics;

    // Hold stops A's pictures at B and B's picture at A; resuming brings them back.
    a->Hold(true, quorvant::avcore::MEDIA_SIDE_VIDEO);
    EXPECT_FALSE(a->GetTransmitVideo());
    const size_t atHold = page.render->Frames(vb);
    a->Hold(false, quorvant::avcore::MEDIA_SIDE_VIDEO);
    EXPECT_TRUE(ServeUntil([&] { return page.render->Frames(vb) > atHold + 10; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLegCall,
                         ::testing::Values(CallCase{"H264", false}, CallCase{"H264", true},
                                           CallCase{"I420", false}, CallCase{"I420", true},
                                           CallCase{"H264", false, true}),
                         [](const auto& tp) {
                             return std::string(tp.param.codec) + (tp.param.srtp ? "_Srtp" : "_Clear") +
                                    (tp.param.fixedPorts ? "_FixedPorts" : "");
                         });

// SRTP switched on in a running call and off again, each time on both legs with a new offer and
// answer: the pictures go on both ways, each send key following the description that named it.
TEST(VideoLegCallSrtp, SwitchedOnAndOffInTheCallThePicturesGoOn) {
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    Exchange(page, *a, *b, "H264");
    a->Activate(false);
    b->Activate(false);
    const int va = page.VideoId(*a), vb = page.VideoId(*b);
    ASSERT_GE(va, 0);
    ASSERT_GE(vb, 0);
    ASSERT_TRUE(
        ServeUntil([&] { return page.render->Frames(va) > 10 && page.render->Frames(vb) > 10; }, 30000));
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "SRTP on" : "SRTP off");
        a->EnableSRTP(on);
        b->EnableSRTP(on);
        Exchange(page, *a, *b, "H264");
        ASSERT_EQ(a->GetLocalSDP()->mediaFor(MEDIA_TYPE_VIDEO)->isEnableSRTP(), on);
        ASSERT_EQ(b->GetLocalSDP()->mediaFor(MEDIA_TYPE_VIDEO)->isEnableSRTP(), on);
        // Pictures sent before the switch may still be on their way: those after it are what count.
        ServeUntil([] { return false; }, 500);
        const size_t fromA = page.render->Frames(vb), fromB = page.render->Frames(va);
        EXPECT_TRUE(ServeUntil(
            [&] { return page.render->Frames(vb) > fromA + 10 && page.render->Frames(va) > fromB + 10; },
            20000))
            << "pictures since: a to b " << page.render->Frames(vb) - fromA << ", b to a "
            << page.render->Frames(va) - fromB;
    }
}

// "Perf" and "LocV" leave on the video channel's RTCP port as RFC 3550 APP packets that an
// independent reader decodes.
TEST(VideoLegWire, ApplicationPacketsAreReadByTshark) {
    if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    Exchange(page, *a, *b, "H264");
    const int rtcpPort = VideoPort(b->GetLocalSDP()) + 1;
    const std::string pcap = kvtest::tempFile("video_app.pcap");
    avcore_test::Capture capture(pcap, "udp dst port " + std::to_string(rtcpPort));
    ASSERT_TRUE(capture.ready());
    a->Activate(false);
    b->Activate(false);
    EXPECT_EQ(a->UpdatePerfomanceRTCPSubtype("1"), 0);
    EXPECT_NE(a->UpdatePerfomanceRTCPSubtype("2"), 0) << "only a step up or down goes out";
    a->UpdateLocalVideoPos(2);
    ASSERT_TRUE(ServeUntil([&] { return page.render->Frames(page.VideoId(*b)) > 5; }, 20000));
    ASSERT_TRUE(capture.finish());

    const auto lines =
        avcore_test::tsharkFields(pcap, {"-d", "udp.port==" + std::to_string(rtcpPort) + ",rtcp"},
                                  "rtcp.pt == 204", {"rtcp.app.name", "rtcp.app.data", "rtcp.length"});
    std::vector<std::string> expected{"Perf,31,3", "LocV,33,3"};
    for (const auto& want : expected) {
        const bool seen = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // tshark prints the data with the padding: "31000000" or "31:00:00:00".
            std::string compact;
            for (char c : line)
                if (c != ':') compact += c;
            const std::string name = want.substr(0, 4), data = want.substr(5, 2);
            return compact.rfind(name + "," + data, 0) == 0 && compact.size() >= 2 &&
                   compact.compare(compact.size() - 2, 2, ",3") == 0;
        });
        EXPECT_TRUE(seen) << want << " in " << ::testing::PrintToString(lines);
    }
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
}

// Host H calls P1 and P2 and mixes its camera with both peers' pictures; P1 receives the mix with
// one CSRC per input and shows each in a render of its own. H's "LocV" then takes P1's echo out.
TEST(VideoLegConference, MixIsSplitIntoOnePicturePerParticipant) {
    VideoPage page;
    CMediaLegPtr h1 = page.Leg("h1"), h2 = page.Leg("h2"), p1 = page.Leg("p1"), p2 = page.Leg("p2");
    Exchange(page, *h1, *p1, "H264");
    Exchange(page, *h2, *p2, "H264");
    // The participants send another camera than the host's, so that the mix tells them apart.
    uint16_t participantTag = 0;
    const int other = page.render->AllocateCamera(1, 320, 240, &participantTag);
    auto* capture = GIPSViECapture::GIPSViE_GetInterface(page.av->GetVideoEngine());
    for (auto* leg : {p1.get(), p2.get()}) {
        capture->GIPSViE_DisconnectCaptureDevice(page.VideoId(*leg));
        ASSERT_EQ(capture->GIPSViE_ConnectCaptureDevice(other, page.VideoId(*leg)), 0);
    }
    for (auto* leg : {h1.get(), h2.get(), p1.get(), p2.get()}) leg->Activate(false);
    ASSERT_TRUE(ServeUntil(
        [&] {
            return page.render->Frames(page.VideoId(*h1)) > 5 && page.render->Frames(page.VideoId(*h2)) > 5;
        },
        20000));
    h1->AttachToMixer(true);
    h2->AttachToMixer(true);
    EXPECT_TRUE(page.render->IsInConference(page.VideoId(*h1)));

    std::shared_ptr<CVideoChannel> video = p1->GetVideoChannel();
    // Sanitized builds encode and decode slowly: the deadline leaves them room.
    ASSERT_TRUE(ServeUntil([&] { return video->GetNumberOfStreams() == 3; }, 60000))
        << video->GetNumberOfStreams();
    EXPECT_TRUE(p1->IsRemoteConference());
    const auto renders = video->GetCsrcRenders();
    std::set<int> ids;
    for (const auto& [csrc, id] : renders) ids.insert(id);
    ASSERT_EQ(ids.size(), 3u) << "one render per participant";
    ASSERT_TRUE(ServeUntil(
        [&] {
            return std::all_of(ids.begin(), ids.end(), [&](int id) { return page.render->Frames(id) > 5; });
        },
        30000));
    EXPECT_TRUE(page.render->Stopped(page.VideoId(*p1))) << "the whole mix is not shown beside its parts";
    // The layers show the host's camera and the participants' one; the codes survive the grid. A
    // participant's picture is encoded twice on its way back, and the first pictures of the mix
    // can be too coarse for its code to be read, so the layers are watched until both codes show.
    std::set<uint16_t> tags;
    ServeUntil(
        [&] {
            for (int id : ids) {
                const auto patterns = page.render->Patterns(id);
                tags.insert(patterns.second.begin(), patterns.second.end());
            }
            return tags.count(page.render->CameraTag()) && tags.count(participantTag);
        },
        30000);
    EXPECT_TRUE(tags.count(page.render->CameraTag())) << "host's camera in a layer";
    EXPECT_TRUE(tags.count(participantTag)) << "a participant's camera in a layer";

    // The host tells P1 where its own picture lies; P1 stops showing that layer.
    int echo = -1;
    auto* mix = GIPSViEMix::GIPSViE_GetInterface(page.av->GetVideoEngine());
    ASSERT_EQ(mix->GIPSViE_GetDemuxRenderId(page.VideoId(*p1), 1, echo), 0);
    h1->UpdateLocalVideoPos(0);
    EXPECT_TRUE(ServeUntil([&] { return page.render->Stopped(echo); }, 30000));
    const auto calls = page.render->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DetachFromMixer(" + std::to_string(echo) + ",true)"),
              calls.end());

    // The mix ends: each participant's layout goes with the CSRCs, the demuxer with it, no
    // participant's render is left running, and each participant shows the host's picture again.
    std::set<int> participantLayers = ids;
    for (const auto& [csrc, id] : p2->GetVideoChannel()->GetCsrcRenders()) participantLayers.insert(id);
    h1->DetachFromMixer();
    h2->DetachFromMixer();
    for (auto* leg : {p1.get(), p2.get()}) {
        std::shared_ptr<CVideoChannel> channel = leg->GetVideoChannel();
        EXPECT_TRUE(ServeUntil([&] { return channel->GetNumberOfStreams() == 0; }, 60000))
            << channel->GetNumberOfStreams();
    }
    for (int id : participantLayers) EXPECT_TRUE(page.render->Stopped(id)) << "layer render " << id;
    for (auto* leg : {p1.get(), p2.get()}) {
        const int id = page.VideoId(*leg);
        EXPECT_FALSE(page.render->Stopped(id)) << leg->GetId();
        const size_t before = page.render->Frames(id);
        EXPECT_TRUE(ServeUntil([&] { return page.render->Frames(id) > before + 5; }, 30000)) << leg->GetId();
        const auto shown = page.render->Patterns(id).second;
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), page.render->CameraTag()) << leg->GetId() << " shows the host's camera";
    }
}

namespace {

// The counters and tags of the QVGA pictures of a raw I420 file.
std::pair<std::vector<uint32_t>, std::vector<uint16_t>> FilePictures(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t size = 320 * 240 * 3 / 2;
    std::pair<std::vector<uint32_t>, std::vector<uint16_t>> out;
    for (size_t offset = 0; offset + size <= all.size(); offset += size) {
        uint32_t counter = 0;
        uint16_t tag = 0;
        if (kv::mediakit::video::readPattern(all.data() + offset, 320, 240, counter, tag)) {
            out.first.push_back(counter);
            out.second.push_back(tag);
        }
    }
    return out;
}

const char* Program(const std::string& tool) {
    return tool == "ffmpeg" ? "ffmpeg" : "gst-launch-1.0";
}

class VideoLegPeer : public ::testing::TestWithParam<const char*> {};

}  // namespace

// A leg calls a peer that is not ours: the peer's answer names the decoder's port, which must
// show our camera's pictures in order.
TEST_P(VideoLegPeer, TheirDecoderShowsOurCamera) {
    const std::string tool = GetParam();
    if (!kvsupport::HaveProgram(Program(tool))) GTEST_SKIP() << tool << " is not installed";
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    b->SetRemoteSdp(page.CarryWith(a->GetLocalSDP(), "H264"));
    SessionDescPtr answer = page.CarryWith(b->GetLocalSDP(), "H264");
    const int port = kvtest::freePortPair();
    auto video = answer->mediaFor(MEDIA_TYPE_VIDEO);
    video->setAddress(quorvant::util::SocketAddress::from("127.0.0.1:" + std::to_string(port)));
    const int pt = video->codecs().front()->payload;
    const std::string out = kvtest::tempFile("leg_" + tool + std::to_string(port) + ".yuv");
    kvsupport::ChildProcess peer(
        tool == "ffmpeg"
            ? kvsupport::FfmpegH264Receiver(port, pt, 0, 40,
                                            kvtest::tempFile("leg_peer" + std::to_string(port) + ".sdp"), out)
            : kvsupport::GstH264Receiver(port, pt, 40, out));
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(kvtest::waitUntil([&] { return kvsupport::UdpPortTaken("127.0.0.1", port); },
                                  kvsupport::kPeerStartMs))
        << peer.output();
    a->SetRemoteSdp(answer);
    a->Activate(false);
    ASSERT_EQ(peer.wait(40000), 0) << peer.output();
    const auto [counters, tags] = FilePictures(out);
    ASSERT_GE(counters.size(), 30u) << peer.output();
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]);
    for (uint16_t t : tags) EXPECT_EQ(t, page.render->CameraTag());
}

// A peer that is not ours sends its H.264 to the port of our description; our render shows it.
TEST_P(VideoLegPeer, WeShowTheirPictures) {
    const std::string tool = GetParam();
    if (!kvsupport::HaveProgram(Program(tool))) GTEST_SKIP() << tool << " is not installed";
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    Exchange(page, *a, *b, "H264");
    const int pt = a->GetRemoteSdp()->mediaFor(MEDIA_TYPE_VIDEO)->codecs().front()->payload;
    a->Activate(false);
    const int va = page.VideoId(*a);
    // Constrained baseline: the profile our description names.
    const int port = VideoPort(a->GetLocalSDP());
    kvsupport::ChildProcess peer(tool == "ffmpeg"
                                     ? kvsupport::FfmpegH264Sender(port, pt, 15)
                                     : kvsupport::GstH264Sender(port, pt, 450, "constrained-baseline"));
    ASSERT_TRUE(ServeUntil([&] { return page.render->Frames(va) > 20; }, 30000)) << peer.output();
    const std::string statistics = a->GetVideoStatistics();
    EXPECT_NE(statistics.find("FRAME_RX: QVGA\n"), std::string::npos) << statistics;
}

INSTANTIATE_TEST_SUITE_P(Tools, VideoLegPeer, ::testing::Values("ffmpeg", "gstreamer"),
                         [](const auto& tp) { return std::string(tp.param); });

// The codec choice on a channel of its own (no leg: the peer's section alone decides whether we
// may send): the peer's order picks the engine codec, the local section then carries only that
// entry, and a peer that only sends (RFC 3264 6.1) puts the channel on hold.
TEST(VideoChannelCodecs, PeerOrderPicksTheCodecAndASendonlyPeerHolds) {
    VideoPage page;
    CMediaLegPtr leg = page.Leg("a");
    auto video = std::make_unique<CVideoChannel>(leg->GetAudioChannelId(), page.av.get(), nullptr, kViEQVGA,
                                                 quorvant::avcore::AV_QUALITY_NOT_SET);
    video->SetLocalIp("127.0.0.1");
    video->Initialize();
    const auto local = video->GetMediaDesc();
    std::map<std::string, std::string> formats;
    for (const auto& c : local->codecs()) formats[c->name] = std::string(c->format.data(), c->format.size());
    EXPECT_EQ(formats["H264"], "profile-level-id=42A00D;packetization-mode=0;")
        << "from the render's QVGA at 30 a second";

    auto peer = [](quorvant::avcore::_spd_media_direction direction,
                   std::vector<std::pair<int, std::string>> codecs) {
        auto m = std::make_shared<quorvant::avcore::MediaDesc>(
            quorvant::avcore::ViECodecPtr(), MEDIA_TYPE_VIDEO, direction, "RTP/AVP",
            quorvant::util::SocketAddress::from("127.0.0.1:40000"), quorvant::avcore::AV_QUALITY_NOT_SET,
            quorvant::avcore::PayloadOrder());
        for (const auto& [pt, name] : codecs)
            m->addCodecDesc(std::make_shared<quorvant::avcore::CodecDesc>(
                pt, name, quorvant::avcore::istring(), 90000, 0));
        return m;
    };
    struct Row {
        std::vector<std::pair<int, std::string>> peerCodecs;
        std::string chosen;
    };
    for (const Row& row :
         {Row{{{97, "I420"}, {96, "H264"}}, "I420"}, Row{{{120, "H264"}, {97, "I420"}}, "H264"},
          Row{{{34, "H263"}, {97, "I420"}}, "I420"}}) {
        video->SetRemoteSdpMedia(peer(quorvant::avcore::MEDIA_DIRECTION_SENDRECV, row.peerCodecs), true);
        EXPECT_EQ(quorvant::avcore::CodecName(video->GetCodecRecord()), row.chosen);
        ASSERT_EQ(video->GetLocalMedia()->codecs().size(), 1u);
        EXPECT_EQ(video->GetLocalMedia()->codecs().front()->name, row.chosen);
        EXPECT_FALSE(video->IsHold());
        if (row.chosen == "H264") {
            EXPECT_EQ(video->GetCodecRecord().width, 320) << "H.264 takes the capture size";
            EXPECT_EQ(video->GetLocalMedia()->codecs().front()->payload, 120) << "the peer's payload type";
        }
    }
    GIPSVideoCodec before = video->GetCodecRecord();
    video->SetRemoteSdpMedia(peer(quorvant::avcore::MEDIA_DIRECTION_SENDRECV, {{34, "H263"}}), true);
    EXPECT_EQ(quorvant::avcore::CodecName(video->GetCodecRecord()), quorvant::avcore::CodecName(before))
        << "no engine codec for the peer's: nothing changes";

    video->SetRemoteSdpMedia(peer(quorvant::avcore::MEDIA_DIRECTION_SENDONLY, {{96, "H264"}}), true);
    EXPECT_TRUE(video->IsHold());
    EXPECT_TRUE(video->IsReceiveOnly());
    EXPECT_EQ(video->GetMediaDesc()->direction(), quorvant::avcore::MEDIA_DIRECTION_RECVONLY);
    video->SetRemoteSdpMedia(peer(quorvant::avcore::MEDIA_DIRECTION_RECVONLY, {{96, "H264"}}), true);
    EXPECT_FALSE(video->IsReceiveOnly());
    EXPECT_FALSE(video->IsHold());
}
