// Two call legs of one facade calling each other on loopback without ICE: the descriptions go
// through their XML text as a page carries them, each side plays a tone and the other side's decoded
// audio is judged; with SRTP the wire is read by tshark and must not carry the tones.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "ChannelSupport.h"
#include "LegSupport.h"
#include "MediaExtraAttribute.h"

using namespace legtest;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MediaExtraAttribute;

namespace {

// μ-law payload bytes in hex, as tshark prints rtp.payload, to 16-bit samples.
void AppendULaw(const std::string& hex, std::vector<int16_t>& samples) {
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ':') {
            --i;
            continue;
        }
        const auto byte = static_cast<uint8_t>(~std::stoi(hex.substr(i, 2), nullptr, 16));
        const int sign = byte & 0x80, exponent = (byte >> 4) & 7, mantissa = byte & 0x0F;
        const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
        samples.push_back(static_cast<int16_t>(sign ? -magnitude : magnitude));
    }
}

// The tone that the RTP payloads toward `port` carry, judged as G.711 μ-law audio.
// A tone's level in the payloads sent to `port`, read as mu-law audio, and its share of their
// whole level (about 1 for a pure tone). Ciphertext reads as full-scale noise, in which any one
// frequency has a level of a few hundred in a short capture, but a share of a few hundredths.
struct WireTone {
    double level = -1.0, share = 0.0;
};

WireTone WireToneLevel(const std::string& pcap, int port, int hz) {
    const auto lines = avcore_test::tsharkFields(pcap, {"-d", "udp.port==" + std::to_string(port) + ",rtp"},
                                                 "udp.dstport==" + std::to_string(port) + " && rtp.p_type==0",
                                                 {"rtp.payload"});
    std::vector<int16_t> samples;
    for (const auto& line : lines) AppendULaw(line, samples);
    if (samples.size() < 4000) return {};
    double power = 0;
    for (int16_t x : samples) power += double(x) * x;
    const double rms = std::sqrt(power / double(samples.size()));
    const double level = probe::toneLevel(samples, hz, 8000);
    return {level, rms > 0 ? level / (rms * std::sqrt(2.0)) : 0.0};
}

uint16_t AudioPort(const SessionDescPtr& description) {
    return description->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
}

SessionDescPtr MuLawOnly(const Page& page, const SessionDescPtr& description) {
    std::string text = description->asXML();
    for (const std::string other :
         {"<codec id=\"9\" name=\"G722/8000\" />", "<codec id=\"8\" name=\"PCMA/8000\" />"}) {
        if (text.find(other) != std::string::npos) text.erase(text.find(other), other.size());
    }
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    return SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
}

struct WireCase {
    const char* name;
    bool srtp;
};

class LegWire : public ::testing::TestWithParam<WireCase> {};

}  // namespace

TEST(LegCall, PlainCallCarriesEachToneToTheOtherEndAndCountsBytes) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    page.Exchange(*a, *b);
    EXPECT_FALSE(a->GetLocalSDP()->hasAttr(MediaExtraAttribute::ICE_PWD)) << "no STUN, no ICE";
    EXPECT_EQ(a->GetLocalSDP(), a->GetLocalSDP()) << "built once";
    EXPECT_FALSE(a->GetStartTime());
    a->Activate(false);
    b->Activate(false);
    EXPECT_TRUE(a->GetStartTime());
    EXPECT_TRUE(a->IsAudioActive());
    EXPECT_FALSE(a->IsActive()) << "a leg without video is never active by the combined test";
    Page::PlayTones(*a, 700, *b, 1100);

    EXPECT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    EXPECT_FALSE(page.Hears(*a, 700)) << "a leg does not hear itself";
    EXPECT_TRUE(ServeUntil([&] { return a->GetInputLevel() > 0 && b->GetInputLevel() > 0; }, 5000));
    const auto before = page.Counters(*a);
    EXPECT_TRUE(ServeUntil(
        [&] {
            const auto now = page.Counters(*a);
            return now.bytesSent > before.bytesSent + 1000 && now.bytesReceived > before.bytesReceived + 1000;
        },
        5000));
    EXPECT_TRUE(page.events.Events().empty()) << ::testing::PrintToString(page.events.Events());

    b->Deactivate();
    EXPECT_TRUE(ServeUntil([&] { return !page.Hears(*a, 1100); }, 5000)) << "B stopped sending";
}

TEST_P(LegWire, TonesCrossTheWireInClearOnlyWithoutSrtp) {
    if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    const WireCase& param = GetParam();
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    a->EnableSRTP(param.srtp);
    b->EnableSRTP(param.srtp);
    const uint16_t portA = AudioPort(a->GetLocalSDP());
    // Offer and answer of G.711 mu-law only, so that the judge can read the payloads as audio.
    b->SetRemoteSdp(MuLawOnly(page, a->GetLocalSDP()));
    const uint16_t portB = AudioPort(b->GetLocalSDP());
    const std::string pcap = kvtest::tempFile(std::string("leg_") + param.name + ".pcap");
    avcore_test::Capture capture(
        pcap, "udp port " + std::to_string(portA) + " or udp port " + std::to_string(portB));
    ASSERT_TRUE(capture.ready());
    a->SetRemoteSdp(MuLawOnly(page, b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    ASSERT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    ASSERT_TRUE(ServeUntil(
        [&] { return page.Counters(*a).rtpReceived > 150 && page.Counters(*b).rtpReceived > 150; }, 10000));
    ASSERT_TRUE(capture.finish());

    EXPECT_EQ(page.Counters(*a).srtpFailures + page.Counters(*b).srtpFailures, 0u);
    // The answering side knows both keys when the peer's description arrives, the offering side when
    // the answer arrives: each reports once.
    EXPECT_EQ(page.events.Count("a:SRTP_ESTABLISHED"), param.srtp ? 1 : 0);
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), param.srtp ? 1 : 0);
    const WireTone toB = WireToneLevel(pcap, portB, 700), toA = WireToneLevel(pcap, portA, 1100);
    ASSERT_GE(toB.level, 0) << "too few packets captured";
    ASSERT_GE(toA.level, 0) << "too few packets captured";
    if (param.srtp) {
        EXPECT_LT(toB.share, 0.15) << "A's tone readable on the wire: level " << toB.level;
        EXPECT_LT(toA.share, 0.15) << "B's tone readable on the wire: level " << toA.level;
    } else {
        EXPECT_GT(toB.level, 1000) << "the judge must hear a clear call";
        EXPECT_GT(toA.level, 1000);
        EXPECT_GT(toB.share, 0.5);
        EXPECT_GT(toA.share, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Legs, LegWire, ::testing::Values(WireCase{"Clear", false}, WireCase{"Srtp", true}),
                         [](const ::testing::TestParamInfo<WireCase>& param) {
                             return std::string(param.param.name);
                         });

// SRTP switched on after the offer was made: the crypto line is advertised, so the sending key must
// follow when the answer arrives, or the answering side drops every packet as unauthenticated.
TEST(LegCall, SrtpSwitchedOnAfterTheOfferStillEncryptsTheOffersMedia) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    SessionDescPtr offer = a->GetLocalSDP();
    EXPECT_FALSE(offer->mediaFor(MEDIA_TYPE_AUDIO)->isEnableSRTP());
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    EXPECT_TRUE(offer->mediaFor(MEDIA_TYPE_AUDIO)->isEnableSRTP());
    EXPECT_EQ(offer->mediaFor(MEDIA_TYPE_AUDIO)->protocol(), "RTP/SAVP");
    page.Exchange(*a, *b);
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    EXPECT_EQ(page.Counters(*b).srtpFailures, 0u);
    EXPECT_EQ(page.events.Count("a:SRTP_ESTABLISHED"), 1);
}

TEST(LegCall, PeerWithoutCryptoTurnsSrtpOffForTheCall) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    b->EnableSRTP(true);
    b->SetRemoteSdp(page.Carry(a->GetLocalSDP()));
    EXPECT_FALSE(b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->isEnableSRTP())
        << "the answer follows the offer's lack of crypto";
    a->SetRemoteSdp(page.Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 0);
}

TEST(LegCall, OfferWith80BitTagIsMirroredByTheAnswer) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    // The peer offers the 80-bit tag: the answer takes the same suite.
    std::string offer = a->GetLocalSDP()->asXML();
    const std::string suite32 = "AES_CM_128_HMAC_SHA1_32";
    ASSERT_NE(offer.find(suite32), std::string::npos);
    offer.replace(offer.find(suite32), suite32.size(), "AES_CM_128_HMAC_SHA1_80");
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    b->SetRemoteSdp(SessionDesc::fromString(codec, offer, quorvant::avcore::SDP_FORMAT_XML));
    EXPECT_EQ(b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->getSRTPFormat(),
              quorvant::avcore::AES_CM_128_HMAC_SHA1_80);
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 1);
}

TEST(LegCall, ConstructionNamesTheConfiguredSourceAndRejectsAKnownId) {
    Page page("127.0.0.1");
    CMediaLegPtr a = page.Leg("a");
    EXPECT_FALSE(a->GetProxyAddr());
    EXPECT_EQ(a->GetLocalSDP()->ip()->ip(), "127.0.0.1");
    EXPECT_THROW(page.Leg("a"), std::runtime_error);
    const auto first = a->GetLocalSDP()->sessionVersion();
    a->UpdateSessionVersion();
    EXPECT_NE(a->GetLocalSDP()->sessionVersion(), first);
}

TEST(LegCall, HoldActsOnTheNamedSideOnly) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    page.Exchange(*a, *b);
    a->Activate(false);
    const struct {
        int side;
        bool audioHeld;
    } rows[] = {{3, false}, {2, false}, {1, true}, {0, true}};
    for (const auto& row : rows) {
        a->Hold(true, row.side);
        EXPECT_EQ(a->GetAudioChannel()->IsHold(), row.audioHeld) << "side " << row.side;
        a->Hold(false, quorvant::avcore::MEDIA_SIDE_BOTH);
    }
    EXPECT_TRUE(a->UpdateVolumeScaling(75));
    EXPECT_EQ(a->GetVideoChannelId(), -1);
    EXPECT_FALSE(a->IsVideoCall());
    EXPECT_EQ(a->GetVideoStatistics(), "");
}
