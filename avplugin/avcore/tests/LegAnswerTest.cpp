// What an answer says to a peer that no part of this project wrote: the crypto line it answers with
// (suite and tag of the offer, key parameters read as the peer writes them, keys the engines cannot
// use refused), the codecs it lists (offered ones only) and the payload type of its keep-alives.
// Two legs of one facade on loopback without ICE; the offer is edited as such a peer would write it.
#include <gtest/gtest.h>

#include <set>

#include "ChannelSupport.h"
#include "LegSupport.h"
#include "MediaExtraAttribute.h"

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

std::string KeyText(const std::string& line) {
    return line.substr(line.find("inline:") + 7);
}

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
