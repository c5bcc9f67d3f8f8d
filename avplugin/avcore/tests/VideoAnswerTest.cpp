// What a leg answers to offers that no part of this project wrote: one section per offered
// section in the offer's order, offered codecs only, port 0 for a section it does not take, and
// H.264 at the level it sends; then the pictures GStreamer's own parser and decoder receive from us
// when it declares level 1.0, in both offer directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "CVideoChannel.h"
#include "ChildProcess.h"
#include "PeerPrograms.h"
#include "VideoCallSupport.h"

using namespace videotest;
using quorvant::avcore::CodecDesc;
using quorvant::avcore::istring;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MEDIA_TYPE_VIDEO;
using quorvant::avcore::MediaDesc;
using quorvant::avcore::MediaDescPtr;
using quorvant::avcore::SessionDesc;
using quorvant::util::SocketAddress;

namespace {

// Each section as "type port|refused [protocol] codec..." where a video codec is
// "NAME(payload):format".
std::vector<std::string> Shape(const SessionDescPtr& description) {
    std::vector<std::string> out;
    for (const MediaDescPtr& section : description->media()) {
        std::string line = section->getMediaType();
        line += section->address()->port() != 0 ? " port" : " refused";
        if (section->protocol() != "RTP/AVP" && section->protocol() != "RTP/SAVP")
            line += " " + section->protocol();
        if (section->type() == MEDIA_TYPE_VIDEO) {
            for (const auto& codec : section->codecs()) {
                line += " " + codec->name + "(" + std::to_string(codec->payload) + ")";
                if (!codec->format.empty())
                    line += ":" + std::string(codec->format.data(), codec->format.size());
            }
        }
        out.push_back(line);
    }
    return out;
}

CodecDescPtr Codec(int payload, const std::string& name, const std::string& format = "") {
    return std::make_shared<CodecDesc>(payload, name, istring(format.data(), format.size()), 90000, 0);
}

void SetVideoCodecs(SessionDesc& offer, std::initializer_list<CodecDescPtr> codecs) {
    const MediaDescPtr video = offer.mediaFor(MEDIA_TYPE_VIDEO);
    video->resetCodecList();
    for (const auto& codec : codecs) video->addCodecDesc(codec);
}

// Our video section offering only H.264 in `format` (all under one payload type, 96).
std::function<void(SessionDesc&)> OfferH264(const std::string& format) {
    return [format](SessionDesc& o) { SetVideoCodecs(o, {Codec(96, "H264", format)}); };
}

// Audio, then video with H.264 under 102 on port 40002, then video with H.264 under 104 on 40004.
void TwoVideoSections(SessionDesc& o) {
    const MediaDescPtr first = o.mediaFor(MEDIA_TYPE_VIDEO);
    SetVideoCodecs(o, {Codec(102, "H264", "profile-level-id=42e01f;packetization-mode=1")});
    first->setAddress(SocketAddress::from("127.0.0.1:40002"));
    auto second = std::make_shared<MediaDesc>(*first);
    second->resetCodecList();
    second->addCodecDesc(Codec(104, "H264", "profile-level-id=42e01f;packetization-mode=1"));
    second->setAddress(SocketAddress::from("127.0.0.1:40004"));
    o.setMedia({o.mediaFor(MEDIA_TYPE_AUDIO), first, second});
}

struct AnswerCase {
    const char* name;
    std::function<void(SessionDesc& offer)> edit;
    std::vector<std::string> answer;
    bool videoChannel;
};

class VideoAnswer : public ::testing::TestWithParam<AnswerCase> {};

const char* const kOurs = "H264(96):profile-level-id=42A00D;packetization-mode=0;";

}  // namespace

// Our offer as a page carries it, edited as another endpoint would write its own and carried as
// text; the answer is read back from its XML form. Our camera is QVGA: at 30 a second, level 1.3.
TEST_P(VideoAnswer, MirrorsTheOffer) {
    const AnswerCase& param = GetParam();
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    const SessionDescPtr offer = page.Carry(a->GetLocalSDP());
    param.edit(*offer);
    b->SetRemoteSdp(page.Carry(offer));
    EXPECT_EQ(Shape(page.Carry(b->GetLocalSDP())), param.answer);
    EXPECT_EQ(b->GetVideoChannel() != nullptr, param.videoChannel);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, VideoAnswer,
    ::testing::Values(
        AnswerCase{"Ours", [](SessionDesc&) {}, {"audio port", std::string("video port ") + kOurs}, true},
        AnswerCase{"Vp8Only",
                   [](SessionDesc& o) { SetVideoCodecs(o, {Codec(100, "VP8")}); },
                   {"audio port", "video refused VP8(100)"},
                   false},
        AnswerCase{"AudioOnly",
                   [](SessionDesc& o) { o.setMedia({o.mediaFor(MEDIA_TYPE_AUDIO)}); },
                   {"audio port"},
                   false},
        AnswerCase{"VideoFirst",
                   [](SessionDesc& o) {
                       o.setMedia({o.mediaFor(MEDIA_TYPE_VIDEO), o.mediaFor(MEDIA_TYPE_AUDIO)});
                   },
                   {std::string("video port ") + kOurs, "audio port"},
                   true},
        AnswerCase{"Level10AfterVp8",
                   [](SessionDesc& o) {
                       SetVideoCodecs(o, {Codec(100, "VP8"),
                                          Codec(126, "H264", "profile-level-id=42e00a;packetization-mode=1"),
                                          Codec(97, "I420")});
                   },
                   {"audio port", "video port H264(126):profile-level-id=42E00A;packetization-mode=1;"},
                   true},
        AnswerCase{"OnlyRedundancyAndFec",
                   [](SessionDesc& o) {
                       SetVideoCodecs(o, {Codec(116, "RED"), Codec(117, "ULPFEC")});
                   },
                   {"audio port", "video refused RED(116) ULPFEC(117)"},
                   false},
        AnswerCase{"VideoOfferedWithPortZero",
                   [](SessionDesc& o) {
                       SetVideoCodecs(o, {Codec(96, "H264", "profile-level-id=42e01e")});
                       o.mediaFor(MEDIA_TYPE_VIDEO)->setAddress(SocketAddress::from("127.0.0.1"));
                   },
                   {"audio port", "video refused H264(96):profile-level-id=42e01e"},
                   false},
        AnswerCase{
            "SectionOfAnotherProfile",
            [](SessionDesc& o) {
                auto extra = std::make_shared<MediaDesc>(
                    quorvant::avcore::ViECodecPtr(), MEDIA_TYPE_VIDEO,
                    quorvant::avcore::MEDIA_DIRECTION_SENDRECV, "UDP/TLS/RTP/SAVPF",
                    SocketAddress::from("127.0.0.1:9"), quorvant::avcore::AV_QUALITY_NOT_SET,
                    quorvant::avcore::PayloadOrder());
                extra->addCodecDesc(Codec(100, "VP8"));
                o.addMediaDesc(extra);
            },
            {"audio port", std::string("video port ") + kOurs, "video refused UDP/TLS/RTP/SAVPF VP8(100)"},
            true},
        // RFC 3264 6: a section for each offered one, in order; the first video section is taken.
        AnswerCase{"TwoVideoSections",
                   TwoVideoSections,
                   {"audio port", "video port H264(102):profile-level-id=42E00D;packetization-mode=1;",
                    "video refused H264(104):profile-level-id=42e01f;packetization-mode=1"},
                   true},
        // RFC 6184 8.2.2: a payload type keeps its packetization mode or is left out; interleaved
        // mode is not carried.
        AnswerCase{"Mode2Alone",
                   OfferH264("profile-level-id=42e01f;packetization-mode=2"),
                   {"audio port", "video refused H264(96):profile-level-id=42e01f;packetization-mode=2"},
                   false},
        AnswerCase{"Mode2ThenMode1",
                   [](SessionDesc& o) {
                       SetVideoCodecs(o, {Codec(97, "H264", "profile-level-id=42e01f;packetization-mode=2"),
                                          Codec(96, "H264", "profile-level-id=42e01f;packetization-mode=1")});
                   },
                   {"audio port", "video port H264(96):profile-level-id=42E00D;packetization-mode=1;"},
                   true},
        AnswerCase{"Mode0ThenMode1",
                   [](SessionDesc& o) {
                       SetVideoCodecs(o, {Codec(97, "H264", "profile-level-id=42e01f;packetization-mode=0"),
                                          Codec(96, "H264", "profile-level-id=42e01f;packetization-mode=1")});
                   },
                   {"audio port", "video port H264(97):profile-level-id=42E00D;packetization-mode=0;"},
                   true},
        // profile-level-id as H.264 writes it: six digits; constraint_set3 in Baseline, Main and
        // Extended for level 1b (level_idc 11) and nowhere else.
        AnswerCase{"Level1b",
                   OfferH264("profile-level-id=42f00b;packetization-mode=1"),
                   {"audio port", "video port H264(96):profile-level-id=42F00B;packetization-mode=1;"},
                   true},
        AnswerCase{"Level1bOfHigh",
                   OfferH264("profile-level-id=640009"),
                   {"audio port", "video port H264(96):profile-level-id=640009;packetization-mode=0;"},
                   true},
        AnswerCase{"ConstraintSet3AtAnotherLevel",
                   OfferH264("profile-level-id=42f01f"),
                   {"audio port", "video port H264(96):profile-level-id=42E00D;packetization-mode=0;"},
                   true},
        // A profile whose decoders may not take the Constrained Baseline pictures we send is refused,
        // not answered in that profile: profile_idc 0 and 255 are none H.264 knows.
        AnswerCase{"LeadingZeroProfile",
                   OfferH264("profile-level-id=00e01f"),
                   {"audio port", "video refused H264(96):profile-level-id=00e01f"},
                   false},
        AnswerCase{"UnknownProfile",
                   OfferH264("profile-level-id=ffffff"),
                   {"audio port", "video refused H264(96):profile-level-id=ffffff"},
                   false},
        AnswerCase{"UpperCaseWithPrefix",
                   OfferH264("PROFILE-LEVEL-ID=0x4D401E;packetization-mode=1"),
                   {"audio port", "video port H264(96):profile-level-id=4D400D;packetization-mode=1;"},
                   true},
        AnswerCase{"NoProfileLevelId",
                   OfferH264("packetization-mode=1"),
                   {"audio port", "video port H264(96):profile-level-id=42000A;packetization-mode=1;"},
                   true}),
    [](const ::testing::TestParamInfo<AnswerCase>& tp) { return std::string(tp.param.name); });

// The other way: a peer that refuses our video with port 0 gets none from us, and the call's audio
// goes on.
TEST(VideoOfferAnswered, VideoRefusedDropsOurVideo) {
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    b->SetRemoteSdp(page.Carry(a->GetLocalSDP()));
    const SessionDescPtr answer = page.Carry(b->GetLocalSDP());
    answer->mediaFor(MEDIA_TYPE_VIDEO)->setAddress(SocketAddress::from("127.0.0.1"));
    a->SetRemoteSdp(answer);
    EXPECT_FALSE(a->GetVideoChannel());
    a->Activate(false);
    b->Activate(false);
    legtest::Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(legtest::ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
}

// An offer's "inactive" section is answered "inactive" (RFC 3264 6.1): the one our own hold makes
// and one the way made so; the next "sendrecv" offer is answered "sendrecv" again. The audio section
// of a held side says "sendonly", answered "recvonly".
TEST(VideoOfferAnswered, InactiveIsAnsweredInactive) {
    using quorvant::avcore::MEDIA_DIRECTION_INACTIVE;
    using quorvant::avcore::MEDIA_DIRECTION_SENDONLY;
    using quorvant::avcore::MEDIA_DIRECTION_SENDRECV;
    VideoPage page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    const auto direction = [](const SessionDescPtr& d, int type) {
        return int(d->mediaFor(type)->direction());
    };
    // a offers, `edit` applied on the way; b's answer as it leaves.
    const auto exchange = [&](const std::function<void(const SessionDescPtr&)>& edit) {
        const SessionDescPtr offer = page.Carry(a->GetLocalSDP());
        if (edit) edit(offer);
        b->SetRemoteSdp(offer);
        const SessionDescPtr answer = page.Carry(b->GetLocalSDP());
        a->SetRemoteSdp(page.Carry(answer));
        return std::make_pair(offer, answer);
    };
    exchange({});
    a->Hold(true, quorvant::avcore::MEDIA_SIDE_BOTH);
    auto [offer, answer] = exchange({});
    EXPECT_EQ(direction(offer, MEDIA_TYPE_VIDEO), MEDIA_DIRECTION_INACTIVE);
    EXPECT_EQ(direction(offer, MEDIA_TYPE_AUDIO), MEDIA_DIRECTION_SENDONLY);
    EXPECT_EQ(direction(answer, MEDIA_TYPE_VIDEO), MEDIA_DIRECTION_INACTIVE) << "our own hold";
    EXPECT_EQ(direction(answer, MEDIA_TYPE_AUDIO), quorvant::avcore::MEDIA_DIRECTION_RECVONLY);
    a->Hold(false, quorvant::avcore::MEDIA_SIDE_BOTH);
    std::tie(offer, answer) = exchange({});
    EXPECT_EQ(direction(answer, MEDIA_TYPE_VIDEO), MEDIA_DIRECTION_SENDRECV) << "resumed";
    std::tie(offer, answer) = exchange([](const SessionDescPtr& o) {
        o->mediaFor(MEDIA_TYPE_VIDEO)->setDirection(MEDIA_DIRECTION_INACTIVE);
    });
    EXPECT_EQ(direction(answer, MEDIA_TYPE_VIDEO), MEDIA_DIRECTION_INACTIVE) << "the peer's";
    std::tie(offer, answer) = exchange({});
    EXPECT_EQ(direction(answer, MEDIA_TYPE_VIDEO), MEDIA_DIRECTION_SENDRECV);
}

// With ICE the peer's media are accepted only at the end of the checks, but the answer leaves at
// once: the channel narrows its section to our entry for the peer's codec before it accepts.
TEST(VideoAnswerBeforeAccept, SectionListsOurEntryForThePeersCodec) {
    VideoPage page;
    CMediaLegPtr leg = page.Leg("a");
    auto video = std::make_unique<quorvant::avcore::CVideoChannel>(
        leg->GetAudioChannelId(), page.av.get(), nullptr, kViEQVGA, quorvant::avcore::AV_QUALITY_NOT_SET);
    video->SetLocalIp("127.0.0.1");
    video->Initialize();
    const MediaDescPtr local = video->GetMediaDesc();
    ASSERT_GT(local->codecs().size(), 1u);
    auto peer = [](std::initializer_list<CodecDescPtr> codecs) {
        auto m = std::make_shared<MediaDesc>(
            quorvant::avcore::ViECodecPtr(), MEDIA_TYPE_VIDEO, quorvant::avcore::MEDIA_DIRECTION_SENDRECV,
            "RTP/AVP", SocketAddress::from("127.0.0.1:40000"), quorvant::avcore::AV_QUALITY_NOT_SET,
            quorvant::avcore::PayloadOrder());
        for (const auto& codec : codecs) m->addCodecDesc(codec);
        return m;
    };
    video->SetRemoteSdpMedia(peer({Codec(100, "VP8"), Codec(126, "H264", "profile-level-id=42e00a")}), false);
    ASSERT_TRUE(video->AnswerRemoteCodecs());
    ASSERT_EQ(local->codecs().size(), 1u);
    EXPECT_EQ(local->codecs().front()->payload, 126);
    EXPECT_EQ(std::string(local->codecs().front()->format.data(), local->codecs().front()->format.size()),
              "profile-level-id=42E00A;packetization-mode=0;");
    video->SetRemoteSdpMedia(peer({Codec(100, "VP8")}), false);
    EXPECT_FALSE(video->AnswerRemoteCodecs());
}

namespace {

struct LevelCase {
    const char* name;
    bool gstOffers;
    GIPSVideoSize camera;
    const char* profileLevelId;  // GStreamer's
    int maxFs;                   // ITU-T H.264 Table A-1, macroblocks a picture
    double level;                // as GStreamer's parser writes level_idc / 10
    const char* answered;        // our answer's level when GStreamer offers
};

class VideoLevelPeer : public ::testing::TestWithParam<LevelCase> {};

// A free port pair for GStreamer outside the facade's range: the legs' channels bind theirs there
// after the pair is chosen, and one of them could take it first.
int PeerPort(const VideoPage& page) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = kvtest::freePortPair();
        if (port + 1 < page.av->GetMinPort() || port > page.av->GetMaxPort()) return port;
    }
    return 0;
}

// The value of `key` ("width=(int)176" gives "176") in the caps line GStreamer printed for `pad`.
std::string CapsField(const std::string& output, const std::string& pad, const std::string& key) {
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(pad) == std::string::npos || line.find("caps = ") == std::string::npos) continue;
        std::smatch match;
        if (std::regex_search(line, match, std::regex(key + "=\\([a-z]+\\)([^,]+)"))) found = match[1];
    }
    return found;
}

}  // namespace

// GStreamer declares a level: what its parser reads from our SPS and the pictures its decoder makes
// of ours stay within it (its macroblocks a picture; no higher level_idc), whether it offers or
// answers, and have our camera's shape (within 2%): a 16:9 camera is never squashed into 11:9.
// Ten decoded pictures settle the size: a sanitized build on two busy cores scales and encodes a
// 720p camera at a few pictures a second.
TEST_P(VideoLevelPeer, PicturesStayWithinTheLevelTheyDeclare) {
    if (!kvsupport::HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "needs GStreamer";
    const LevelCase& param = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Instrumented, scaling and encoding a 720p camera on a loaded machine now and then leaves the
    // peer, which never asks for a key picture, without a decodable one within the wait: the sizes
    // are judged in the plain build, and the same threads under ThreadSanitizer by the QVGA cases.
    if (param.camera == kViEWHD && param.level > 1.0)
        GTEST_SKIP() << "720p pictures are judged in the plain build";
#endif
    VideoPage page(param.camera);
    CMediaLegPtr a = page.Leg("a"), form = page.Leg("form");
    const int port = PeerPort(page);
    ASSERT_NE(port, 0);
    // GStreamer's description takes the form of ours, with its port and its level.
    auto theirs = [&](const SessionDescPtr& base) {
        SessionDescPtr copy = page.CarryWith(base, "H264");
        const MediaDescPtr video = copy->mediaFor(MEDIA_TYPE_VIDEO);
        video->setAddress(SocketAddress::from("127.0.0.1:" + std::to_string(port)));
        const std::string level =
            std::string("profile-level-id=") + param.profileLevelId + ";packetization-mode=1";
        for (const auto& codec : video->codecs()) codec->format = istring(level.data(), level.size());
        return copy;
    };
    SessionDescPtr gst;
    if (param.gstOffers) {
        gst = theirs(form->GetLocalSDP());
        a->SetRemoteSdp(gst);
        const auto answered = a->GetLocalSDP()->mediaFor(MEDIA_TYPE_VIDEO)->codecs();
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(std::string(answered.front()->format.data(), answered.front()->format.size()),
                  std::string("profile-level-id=") + param.answered + ";packetization-mode=1;");
    } else {
        form->SetRemoteSdp(page.Carry(a->GetLocalSDP()));
        gst = theirs(form->GetLocalSDP());
        a->SetRemoteSdp(gst);
    }
    const int pt = gst->mediaFor(MEDIA_TYPE_VIDEO)->codecs().front()->payload;
    kvsupport::ChildProcess peer(
        {"gst-launch-1.0", "-v", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
         "buffer-size=4194304",
         "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=" +
             std::to_string(pt),
         "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "identity", "eos-after=10", "!",
         "fakesink"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(kvtest::waitUntil([&] { return kvsupport::UdpPortTaken("127.0.0.1", port); },
                                  kvsupport::kPeerStartMs));
    a->Activate(false);
    ASSERT_EQ(peer.wait(60000), 0) << peer.output();
    const std::string out = peer.output();
    const std::string level = CapsField(out, "h264parse0.GstPad:src", "level");
    ASSERT_FALSE(level.empty()) << out;
    EXPECT_LE(std::stod(level), param.level) << out;
    const int width = std::atoi(CapsField(out, "avdec_h264-0.GstPad:src", "width").c_str());
    const int height = std::atoi(CapsField(out, "avdec_h264-0.GstPad:src", "height").c_str());
    ASSERT_GT(width, 0) << out;
    ASSERT_GT(height, 0) << out;
    const auto [cameraWidth, cameraHeight] = quorvant::avcore::GetSizeForResolution(param.camera);
    const double shape = double(cameraWidth) / cameraHeight;
    EXPECT_NEAR(double(width) / height, shape, 0.02 * shape) << width << "x" << height;
    EXPECT_LE(((width + 15) / 16) * ((height + 15) / 16), param.maxFs) << width << "x" << height;
    // What the engine was told to send is what was decoded.
    GIPSVideoCodec sent{};
    ASSERT_EQ(GIPSViECodec::GIPSViE_GetInterface(page.av->GetVideoEngine())
                  ->GIPSViE_GetSendCodec(a->GetVideoChannelId(), sent),
              0);
    EXPECT_EQ(sent.width, width);
    EXPECT_EQ(sent.height, height);
}

// Level 1.0 from a QVGA camera (4:3, 300 macroblocks) both ways: 176x132 at 15 a second. A 16:9
// camera at 1.0 (200x112), 2.1 (542x304), 3.0 (768x432) and 3.1 (its own 1280x720).
INSTANTIATE_TEST_SUITE_P(
    Directions, VideoLevelPeer,
    ::testing::Values(LevelCase{"GStreamerOffers", true, kViEQVGA, "42e00a", 99, 1.0, "42E00A"},
                      LevelCase{"GStreamerAnswers", false, kViEQVGA, "42e00a", 99, 1.0, nullptr},
                      LevelCase{"Wide10", true, kViEWHD, "42e00a", 99, 1.0, "42E00A"},
                      LevelCase{"Wide21", true, kViEWHD, "42e015", 792, 2.1, "42E015"},
                      LevelCase{"Wide30", true, kViEWHD, "42e01e", 1620, 3.0, "42E01E"},
                      LevelCase{"Wide31", false, kViEWHD, "42e01f", 3600, 3.1, nullptr}),
    [](const ::testing::TestParamInfo<LevelCase>& tp) { return std::string(tp.param.name); });
