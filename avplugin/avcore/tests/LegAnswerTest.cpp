// What an answer says to a peer that no part of this project wrote: the crypto line it answers with
// (suite and tag of the offer, key and session parameters read as the peer writes them, keys and
// parameters the engines cannot honour refused), the codecs it lists (offered ones only) and the
// payload type of its keep-alives.
// Two legs of one facade on loopback without ICE; the offer is edited as such a peer would write it.
// Then a call with an SRTP endpoint made of GStreamer's elements (peers/gst_srtp_peer.py).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>

#include "Base64.h"
#include "ChannelSupport.h"
#include "ChildProcess.h"
#include "LegSupport.h"
#include "MediaExtraAttribute.h"
#include "PeerPrograms.h"

using namespace legtest;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MediaExtraAttribute;

namespace {

std::string CryptoLine(const SessionDescPtr& description) {
    std::list<std::string> lines;
    description->mediaFor(MEDIA_TYPE_AUDIO)->getAttrs(MediaExtraAttribute::SRTP_CRYPTO, lines);
    return lines.empty() ? std::string() : lines.front();
}

// `description` as text with its audio crypto line replaced by `line`.
SessionDescPtr WithCrypto(const Page& page, const SessionDescPtr& description, const std::string& line) {
    std::string text = description->asXML();
    const std::string old = CryptoLine(description);
    EXPECT_NE(text.find(old), std::string::npos);
    text.replace(text.find(old), old.size(), line);
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    return SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
}

// `description` as text with only the audio codecs whose payload types are in `keep`.
SessionDescPtr WithCodecs(const Page& page, const SessionDescPtr& description, const std::set<int>& keep) {
    std::string text = description->asXML();
    for (const auto& codec : description->mediaFor(MEDIA_TYPE_AUDIO)->codecs()) {
        if (keep.count(codec->payload)) continue;
        const std::string tag = "<codec id=\"" + std::to_string(codec->payload) + "\"";
        const auto at = text.find(tag);
        EXPECT_NE(at, std::string::npos) << tag;
        text.erase(at, text.find("/>", at) + 2 - at);
    }
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    return SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
}

// `description` as text with its audio section at 127.0.0.1:`port`.
SessionDescPtr AtPort(const Page& page, const SessionDescPtr& description, int port) {
    std::string text = description->asXML();
    const std::string old = "]:" + std::to_string(description->mediaFor(MEDIA_TYPE_AUDIO)->address()->port());
    EXPECT_NE(text.find(old), std::string::npos) << text;
    text.replace(text.find(old), old.size(), "]:" + std::to_string(port));
    quorvant::avcore::ViECodecPtr codec(page.av->GetVideoEngine());
    return SessionDesc::fromString(codec, text, quorvant::avcore::SDP_FORMAT_XML);
}

std::string KeyText(const std::string& line) {
    return line.substr(line.find("inline:") + 7);
}

// Between two crypto lines given to WithCrypto: the first one's attribute ends, the second one's begins.
const char* const kNextCryptoLine = "</attr><attr name=\"crypto\">";

struct CryptoCase {
    const char* name;
    // The offer's crypto line made from the key text of ours.
    std::function<std::string(const std::string& key)> line;
    // Accepted: the answer's line starts with this; refused: the description's error text.
    const char* answerPrefix;
    const char* refusal;
};

class LegAnswerCrypto : public ::testing::TestWithParam<CryptoCase> {};

}  // namespace

TEST_P(LegAnswerCrypto, AnswerEchoesSuiteAndTagAndRefusesKeysTheEnginesCannotUse) {
    const CryptoCase& param = GetParam();
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    const SessionDescPtr offer =
        WithCrypto(page, a->GetLocalSDP(), param.line(KeyText(CryptoLine(a->GetLocalSDP()))));
    if (param.refusal) {
        try {
            b->SetRemoteSdp(offer);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), param.refusal);
        }
        EXPECT_FALSE(b->GetRemoteSdp()) << "nothing of the refused description was taken";
        EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 0);
        return;
    }
    b->SetRemoteSdp(offer);
    EXPECT_EQ(CryptoLine(b->GetLocalSDP()).rfind(param.answerPrefix, 0), 0u) << CryptoLine(b->GetLocalSDP());
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, LegAnswerCrypto,
    ::testing::Values(
        CryptoCase{"Suite80", [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k; },
                   "1 AES_CM_128_HMAC_SHA1_80 inline:", nullptr},
        CryptoCase{"Tag7", [](const std::string& k) { return "7 AES_CM_128_HMAC_SHA1_32 inline:" + k; },
                   "7 AES_CM_128_HMAC_SHA1_32 inline:", nullptr},
        CryptoCase{"Lifetime",
                   [](const std::string& k) { return "3 AES_CM_128_HMAC_SHA1_32 inline:" + k + "|2^20"; },
                   "3 AES_CM_128_HMAC_SHA1_32 inline:", nullptr},
        CryptoCase{"SessionParameter",
                   [](const std::string& k) {
                       return "2 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTCP";
                   },
                   "2 AES_CM_128_HMAC_SHA1_80 inline:", nullptr},
        // Session parameters: what the engines do, hints, parameters about a stream that never
        // flows and those marked as ignorable are accepted, whatever their case and spacing.
        CryptoCase{"HintsAndIgnorables",
                   [](const std::string& k) {
                       return "3 AES_CM_128_HMAC_SHA1_32 inline:" + k +
                              "|2^20  unencrypted_srtcp\tWSH=256 -SOMETHING_NEW=1 WSH=64";
                   },
                   "3 AES_CM_128_HMAC_SHA1_32 inline:", nullptr},
        CryptoCase{"FecOrderAndKey",
                   [](const std::string& k) {
                       return "4 AES_CM_128_HMAC_SHA1_80 inline:" + k +
                              " FEC_ORDER=SRTP_FEC FEC_KEY=inline:" + k + "|2^20|1:4";
                   },
                   "4 AES_CM_128_HMAC_SHA1_80 inline:", nullptr},
        CryptoCase{"FecOrderDefault",
                   [](const std::string& k) {
                       return "5 AES_CM_128_HMAC_SHA1_80 inline:" + k + " FEC_ORDER=FEC_SRTP";
                   },
                   "5 AES_CM_128_HMAC_SHA1_80 inline:", nullptr},
        // A peer's second line is taken when its first asks for what the engines do not do.
        CryptoCase{"SecondLineTaken",
                   [](const std::string& k) {
                       return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTP" +
                              kNextCryptoLine + "6 AES_CM_128_HMAC_SHA1_80 inline:" + k + " WSH=128";
                   },
                   "6 AES_CM_128_HMAC_SHA1_80 inline:", nullptr},
        CryptoCase{"UnencryptedSrtp",
                   [](const std::string& k) {
                       return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " UNENCRYPTED_SRTP";
                   },
                   nullptr, "Invalid crypto attribute: unencrypted SRTP (UNENCRYPTED_SRTP) is not supported"},
        CryptoCase{"UnauthenticatedSrtpAfterAHint",
                   [](const std::string& k) {
                       return "1 AES_CM_128_HMAC_SHA1_32 inline:" + k + " WSH=128 Unauthenticated_SRTP";
                   },
                   nullptr,
                   "Invalid crypto attribute: unauthenticated SRTP (UNAUTHENTICATED_SRTP) is not supported"},
        CryptoCase{"KeyDerivationRate",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " KDR=24"; },
                   nullptr, "Invalid crypto attribute: a key derivation rate (KDR) is not supported"},
        CryptoCase{"KeyDerivationRateZero",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " KDR=0"; },
                   nullptr, "Invalid crypto attribute: a key derivation rate (KDR) is not supported"},
        CryptoCase{"WindowBelowMinimum",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " WSH=32"; },
                   nullptr, "Invalid crypto attribute: unreadable window size hint (WSH)"},
        CryptoCase{"WindowNotANumber",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " WSH=064"; },
                   nullptr, "Invalid crypto attribute: unreadable window size hint (WSH)"},
        CryptoCase{"FecOrderUnknown",
                   [](const std::string& k) {
                       return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " FEC_ORDER=FEC_FIRST";
                   },
                   nullptr, "Invalid crypto attribute: unreadable FEC order (FEC_ORDER)"},
        CryptoCase{
            "FecKeyNotInline",
            [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " FEC_KEY=" + k; },
            nullptr, "Invalid crypto attribute: unreadable FEC key (FEC_KEY)"},
        CryptoCase{"UnknownParameter",
                   [](const std::string& k) {
                       return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " -IGNORABLE SOMETHING_NEW=1";
                   },
                   nullptr, "Invalid crypto attribute: unknown session parameter SOMETHING_NEW"},
        CryptoCase{"LifetimeAndMki",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4"; },
                   nullptr, "Invalid crypto attribute: a key index (MKI) is not supported"},
        CryptoCase{"Mki",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1:4"; },
                   nullptr, "Invalid crypto attribute: a key index (MKI) is not supported"},
        CryptoCase{"FiveByteKey",
                   [](const std::string&) { return "1 AES_CM_128_HMAC_SHA1_80 inline:aGVsbG8="; }, nullptr,
                   "Invalid crypto attribute: the key and salt must be 30 bytes of Base64"},
        CryptoCase{"LongKey",
                   [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "QUJD"; },
                   nullptr, "Invalid crypto attribute: the key and salt must be 30 bytes of Base64"},
        CryptoCase{
            "NotBase64",
            [](const std::string& k) { return "1 AES_CM_128_HMAC_SHA1_80 inline:" + k.substr(0, 39) + "*"; },
            nullptr, "Invalid crypto attribute: the key and salt must be 30 bytes of Base64"}),
    [](const ::testing::TestParamInfo<CryptoCase>& param) { return std::string(param.param.name); });

// A peer that writes a lifetime and its own tag is answered with that tag and hears us, and we it.
TEST(LegAnswer, OfferWithLifetimeAndTagCarriesEncryptedTonesBothWays) {
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    const std::string line = CryptoLine(a->GetLocalSDP());
    b->SetRemoteSdp(WithCrypto(page, a->GetLocalSDP(), "5" + line.substr(1) + "|2^31"));
    ASSERT_EQ(CryptoLine(b->GetLocalSDP())[0], '5');
    a->SetRemoteSdp(page.Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    EXPECT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    EXPECT_EQ(page.Counters(*a).srtpFailures + page.Counters(*b).srtpFailures, 0u);
    EXPECT_EQ(page.events.Count("a:SRTP_ESTABLISHED"), 1);
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 1);
}

namespace {

// A datagram is a plain RTCP compound packet (RFC 3550 6.1) when its version-2 packets fill it
// exactly: SRTCP would add its index and tag after them, and encryption would scramble every length
// after the first header. `cname` gets the CNAME of its SDES packet, when it has one.
bool PlainRtcp(const uint8_t* p, size_t n, std::string& cname) {
    size_t at = 0;
    while (at + 4 <= n) {
        const size_t length = 4 * (size_t(p[at + 2]) << 8 | p[at + 3]) + 4;
        if (p[at] >> 6 != 2 || at + length > n) return false;
        if (p[at + 1] == 202 && length >= 10 && p[at + 8] == 1 && 10u + p[at + 9] <= length)
            cname.assign(reinterpret_cast<const char*>(p + at + 10), p[at + 9]);
        at += length;
    }
    return at == n;
}

}  // namespace

// Unencrypted SRTCP may be asked for because the engines send RTCP outside SRTP altogether: what
// a leg that took such an offer sends to the offer's RTCP port is plain RTCP with a readable CNAME.
TEST(LegAnswer, AnOfferForUnencryptedSrtcpGetsPlainRtcp) {
    Page page;
    probe::setRtcpInterval(page.Engine(), 200);
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    a->EnableSRTP(true);
    b->EnableSRTP(true);
    const int port = kvtest::freePortPair();
    avcore_test::LoopbackSocket rtp(port), rtcp(port + 1);
    ASSERT_TRUE(rtp.bound && rtcp.bound);
    const SessionDescPtr offer = a->GetLocalSDP();
    b->SetRemoteSdp(AtPort(page, WithCrypto(page, offer, CryptoLine(offer) + " UNENCRYPTED_SRTCP"), port));
    EXPECT_EQ(page.events.Count("b:SRTP_ESTABLISHED"), 1);
    b->Activate(false);
    std::string cname;
    int datagrams = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cname.empty() && std::chrono::steady_clock::now() < end) {
        const std::vector<uint8_t> datagram = rtcp.receive(100);
        if (datagram.empty()) continue;
        ++datagrams;
        ASSERT_TRUE(PlainRtcp(datagram.data(), datagram.size(), cname))
            << "datagram " << datagrams << " at the RTCP port, " << datagram.size() << " bytes";
    }
    EXPECT_FALSE(cname.empty()) << datagrams << " datagrams at the RTCP port, none with a CNAME";
    EXPECT_FALSE(rtp.receive(1000).empty()) << "media went to the offer's RTP port meanwhile";
}

// An answer lists offered codecs only, the chosen one first; the keep-alives at the start of media
// carry a payload type both sections list, on the answering and on the offering side.
TEST(LegAnswer, AnswerListsOfferedCodecsOnlyAndKeepAlivesUseANegotiatedType) {
    if (!avcore_test::Capture::possible()) GTEST_SKIP() << "needs root and tshark";
    Page page;
    CMediaLegPtr a = page.Leg("a"), b = page.Leg("b");
    const SessionDescPtr full = a->GetLocalSDP();
    const int telephoneEvent = full->mediaFor(MEDIA_TYPE_AUDIO)->getTelephoneEvent()->payload;
    b->SetRemoteSdp(WithCodecs(page, full, {0, telephoneEvent}));
    std::vector<int> answered;
    for (const auto& codec : b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->codecs())
        answered.push_back(codec->payload);
    EXPECT_EQ(answered, (std::vector<int>{0, telephoneEvent}));

    const uint16_t portA = full->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
    const uint16_t portB = b->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
    const std::string pcap = kvtest::tempFile("leg_answer_codecs.pcap");
    avcore_test::Capture capture(
        pcap, "udp port " + std::to_string(portA) + " or udp port " + std::to_string(portB));
    ASSERT_TRUE(capture.ready());
    a->SetRemoteSdp(page.Carry(b->GetLocalSDP()));
    a->Activate(false);
    b->Activate(false);
    Page::PlayTones(*a, 700, *b, 1100);
    ASSERT_TRUE(ServeUntil([&] { return page.Hears(*b, 700) && page.Hears(*a, 1100); }, 10000));
    ASSERT_TRUE(capture.finish());
    for (uint16_t port : {portA, portB}) {
        const auto types =
            avcore_test::tsharkFields(pcap, {"-d", "udp.port==" + std::to_string(port) + ",rtp"},
                                      "udp.srcport==" + std::to_string(port), {"rtp.p_type"});
        ASSERT_FALSE(types.empty()) << "nothing sent from " << port;
        std::set<std::string> seen(types.begin(), types.end());
        for (const auto& type : seen)
            EXPECT_TRUE(type == "0" || type == std::to_string(telephoneEvent))
                << "payload type " << type << " from " << port;
    }
}

#ifdef KV_GST_SRTP_PEER
namespace {

struct GstCase {
    const char* name;
    bool gstOffers;
};

class LegGstSrtp : public ::testing::TestWithParam<GstCase> {};

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

}  // namespace

// An SRTP call of mu-law with an endpoint made of GStreamer's srtpenc and srtpdec, its description
// written here with a tag and lifetime of its own, in both offer directions: each side's tone is
// found in the other's recording.
TEST_P(LegGstSrtp, TonesCrossBothWaysWithGStreamersSrtp) {
    if (!kvsupport::HaveProgram("gst-launch-1.0")) GTEST_SKIP() << "needs GStreamer";
    const GstCase& param = GetParam();
    Page page;
    CMediaLegPtr a = page.Leg("a"), form = page.Leg("form");
    a->EnableSRTP(true);
    form->EnableSRTP(true);
    // GStreamer's key; its description takes the form of ours, with its port, key and mu-law only.
    std::string theirKey;
    for (int i = 0; i < 30; ++i) theirKey += char(i * 37 + 11);
    const int gstPort = kvtest::freePortPair();
    const char* suite = param.gstOffers ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32";
    const std::string theirLine = std::string(param.gstOffers ? "9 " : "1 ") + suite +
                                  " inline:" + quorvant::avcore::base64_encode(theirKey) + "|2^31";
    auto theirs = [&](const SessionDescPtr& base) {
        return AtPort(page, WithCodecs(page, WithCrypto(page, base, theirLine), {0}), gstPort);
    };
    if (param.gstOffers) {
        a->SetRemoteSdp(theirs(form->GetLocalSDP()));
        EXPECT_EQ(CryptoLine(a->GetLocalSDP()).rfind("9 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u);
    } else {
        a->GetLocalSDP();
        a->SetRemoteSdp(theirs(form->GetLocalSDP()));
    }
    const std::string ourKey = quorvant::avcore::base64_decode(KeyText(CryptoLine(a->GetLocalSDP())));
    ASSERT_EQ(ourKey.size(), 30u);
    const int ourPort = a->GetLocalSDP()->mediaFor(MEDIA_TYPE_AUDIO)->address()->port();
    const std::string wav = kvtest::tempFile(std::string("gst_srtp_") + param.name + ".wav");
    kvsupport::ChildProcess gst({"/usr/bin/python3", KV_GST_SRTP_PEER, std::to_string(gstPort),
                                 std::to_string(ourPort), Hex(theirKey), Hex(ourKey),
                                 param.gstOffers ? "80" : "32", "700", wav, "30"});
    ASSERT_TRUE(gst.waitFor("PLAYING", kvsupport::kPeerStartMs)) << gst.output();
    a->Activate(false);
    const auto tone = avcore_test::soxWav(8000, 1, 16, 1.0, 1100);
    a->PlayToRemote(reinterpret_cast<const char*>(tone.data()), int(tone.size()), 60000);
    EXPECT_TRUE(ServeUntil([&] { return page.Hears(*a, 700); }, 15000)) << "GStreamer's tone not heard";
    ASSERT_TRUE(ServeUntil([&] { return page.Counters(*a).rtpSent > 150; }, 10000));
    gst.signal(SIGINT);
    EXPECT_EQ(gst.wait(30000), 0) << gst.output();
    const auto heard = kvtest::checkTone(wav, 1100);
    EXPECT_TRUE(heard.clear()) << "level " << heard.level << " below " << heard.below << " above "
                               << heard.above;
    EXPECT_EQ(page.Counters(*a).srtpFailures, 0u);
    EXPECT_EQ(page.events.Count("a:SRTP_ESTABLISHED"), 1);
}

INSTANTIATE_TEST_SUITE_P(Directions, LegGstSrtp,
                         ::testing::Values(GstCase{"GStreamerOffers", true},
                                           GstCase{"GStreamerAnswers", false}),
                         [](const ::testing::TestParamInfo<GstCase>& param) {
                             return std::string(param.param.name);
                         });
#endif
