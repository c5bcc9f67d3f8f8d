/*
 * Checks SRTP keys from their random bytes through Base64 to the crypto attribute of a media
 * section. MediaDesc ties these together: switching SRTP on makes a key, changes the protocol and
 * adds an attribute carrying the encoded key, and switching it off undoes the protocol and the
 * attribute.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Base64.h"
#include "MediaDesc.h"
#include "SRTPKeyGenerator.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

TEST(SrtpKey, ThirtyFreshRandomBytes) {
    std::set<std::string> keys;
    std::set<unsigned char> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string key = SRTPKeyGenerator::get_srtp_key();
        ASSERT_EQ(key.size(), 30u);
        keys.insert(key);
        // The cast keeps bytes above 127 as values from 128 to 255. The 64 keys give 1920 bytes,
        // enough for nearly all 256 values to turn up.
        for (char c : key) seen.insert(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(keys.size(), 64u);
    // Bytes outside any 62-symbol alphabet show the key uses its full width.
    EXPECT_GT(seen.size(), 62u);
}

// The decoder skips line breaks and does without padding, but stops at any other foreign character
// and returns what it has so far: TWFu*TWFu gives only Man.
TEST(Base64, DecodesAsPeersEncode) {
    EXPECT_EQ(base64_decode("TWFu"), "Man");
    EXPECT_EQ(base64_decode("TW\nFu"), "Man");
    EXPECT_EQ(base64_decode("TWE="), "Ma");
    EXPECT_EQ(base64_decode("TWE"), "Ma");
    EXPECT_EQ(base64_decode("TQ"), "M");
    EXPECT_EQ(base64_decode("TWFu*TWFu"), "Man");
    EXPECT_EQ(base64_decode(""), "");
    // The explicit length of 11 is needed because the text starts with a zero byte, which would
    // otherwise end it at once.
    const std::string bytes("\x00\xff\x10 binary\x7f", 11);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    // 30 bytes are ten groups of three, so they encode to 40 characters with no padding.
    EXPECT_EQ(base64_encode(std::string(30, 'k')).size(), 40u);
}

TEST(CryptoAttribute, LineLayout) {
    // 35 characters, of which only the first 30 are encoded, so EXTRA leaves no trace in the line.
    // A key shorter than 30 throws.
    const std::string key = "0123456789abcdefghijklmnopqrstEXTRA";
    EXPECT_EQ(MediaExtraAttribute::CreateCrypto(key, 1)->value(),
              "1 AES_CM_128_HMAC_SHA1_80 inline:MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0");
    EXPECT_EQ(MediaExtraAttribute::CreateCrypto(key, 0)->value(),
              "1 AES_CM_128_HMAC_SHA1_32 inline:MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0");
    EXPECT_EQ(MediaExtraAttribute::CreateCrypto(key, 7)->name(), "crypto");
    EXPECT_THROW(MediaExtraAttribute::CreateCrypto("short", 1), std::invalid_argument);
}

TEST(CryptoAttribute, EnableSrtpPerMediaType) {
    for (auto type : {MEDIA_TYPE_AUDIO, MEDIA_TYPE_VIDEO}) {
        MediaDesc media(nullptr, type, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                        SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NORMAL, {});
        media.addExtraAttribute(std::make_shared<MediaExtraAttribute>("candidate", "c1"));
        EXPECT_FALSE(media.isEnableSRTP());
        // Format -1 leaves the choice to the media type: the 32-bit tag for audio, the 80-bit one
        // for video.
        media.enableSRTP(true, -1);
        ASSERT_TRUE(media.isEnableSRTP());
        EXPECT_EQ(media.protocol(), "RTP/SAVP");
        const std::string key = media.getSRTPKey();
        // The crypto attribute is appended, so it is the last one, after the candidate. It holds
        // the key in Base64, while getSRTPKey returns the raw bytes.
        const std::string line = media.extraAttributes().back()->value();
        const std::string prefix = type == MEDIA_TYPE_AUDIO ? "1 AES_CM_128_HMAC_SHA1_32 inline:"
                                                            : "1 AES_CM_128_HMAC_SHA1_80 inline:";
        EXPECT_EQ(line.rfind(prefix, 0), 0u);
        EXPECT_EQ(base64_decode(line.substr(prefix.size())), key);

        // A second switch-on keeps key, format and attribute.
        media.enableSRTP(true, type == MEDIA_TYPE_AUDIO ? 1 : 0);
        EXPECT_EQ(media.getSRTPKey(), key);
        EXPECT_EQ(media.getSRTPFormat(),
                  type == MEDIA_TYPE_AUDIO ? AES_CM_128_HMAC_SHA1_32 : AES_CM_128_HMAC_SHA1_80);
        EXPECT_EQ(media.extraAttributes().size(), 2u);

        // Switching off removes only the crypto attribute; the candidate added beforehand stays.
        media.enableSRTP(false, 1);
        EXPECT_FALSE(media.isEnableSRTP());
        EXPECT_EQ(media.protocol(), "RTP/AVP");
        ASSERT_EQ(media.extraAttributes().size(), 1u);
        EXPECT_EQ(media.extraAttributes().front()->name(), "candidate");
    }
}

TEST(CryptoAttribute, ExplicitFormatIsKept) {
    MediaDesc media(nullptr, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                    SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NORMAL, {});
    // Audio would get the 32-bit tag by default, so this shows that an explicit format overrides
    // the media type.
    media.enableSRTP(true, AES_CM_128_HMAC_SHA1_80);
    EXPECT_EQ(media.getSRTPFormat(), AES_CM_128_HMAC_SHA1_80);
    EXPECT_NE(media.extraAttributes().front()->value().find("_80 inline:"), std::string::npos);
}
