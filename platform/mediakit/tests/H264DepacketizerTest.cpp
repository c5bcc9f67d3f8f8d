// The H.264 receive path on payloads a hostile peer could send.
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kv::mediakit::video;

namespace {

std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

}  // namespace

// A sequence parameter set whose cropping leaves no rows: the decoder reports a picture of
// 12 x 0, which must not reach the renderers as a picture; it counts as a decoding error.
TEST(H264Depacketizer, RefusesAPictureWithoutArea) {
    const std::vector<std::vector<uint8_t>> payloads = {
        hex("6742c00c8c8dbf626403c2211a80"),
        hex("68ce3c80"),
        hex("65b8000400001388c500010bf8d0003a868001d88e8dc4746e23a3711d1b88e9a23a3711d1bf0fffc2d140000061e000"
            "000089"
            "00405abd746fffff85abd5746eff882423df06081fe0922800081d78d29ffa0807902b001ca1231a9181979f654cd555"
            "7fffe4"
            "0aeb55aaffffc815aad6abffff902b5aaaad7fffe40aeab5555fc43e0190645000104cfad56bff80601902b5555ad512"
            "d9499"
            "499b8da4c4b98a9494d1286892a9292a5354d1329344ba26899b8da51344ca4d1344d1344000000000b0000000940000"
            "06300"
            "00000f000000000000001000000000000000000000000000000000000000000000000000000000000000000000000000"
            "0000"
            "000000000000000000"),
    };
    std::string error;
    auto decoder = makeDecoder(kVideoCodecH264, error);
    ASSERT_TRUE(decoder) << error;
    uint16_t seq = 1;
    for (size_t i = 0; i < payloads.size(); ++i) {
        VideoFrame frame;
        const bool marker = i + 1 == payloads.size();
        const bool picture =
            decoder->addPacket(payloads[i].data(), payloads[i].size(), 3000, seq++, marker, frame);
        EXPECT_FALSE(picture) << "a picture of " << frame.width << " x " << frame.height;
    }
    EXPECT_TRUE(decoder->wantsKeyFrame());
}

// A peer that keeps sending fragments of one picture and never ends it: what was gathered is
// dropped once it exceeds any real picture, which shows as a broken stream wanting a key frame.
TEST(H264Depacketizer, DropsAPictureThatNeverEnds) {
    std::string error;
    GIPSVideoCodec codec = *findCodec("H264");
    auto encoder = makeEncoder(codec, 176, 144, error);
    ASSERT_TRUE(encoder) << error;
    VideoFrame picture;
    picture.allocate(176, 144);
    drawPattern(picture, 1, 7);
    std::vector<RtpPayload> payloads;
    ASSERT_TRUE(encoder->encode(picture, true, payloads));

    auto decoder = makeDecoder(kVideoCodecH264, error);
    ASSERT_TRUE(decoder) << error;
    uint16_t seq = 1;
    bool decoded = false;
    for (const auto& p : payloads) {
        VideoFrame frame;
        decoded = decoder->addPacket(p.data.data(), p.data.size(), 3000, seq++, p.marker, frame) || decoded;
    }
    ASSERT_TRUE(decoded);
    ASSERT_FALSE(decoder->wantsKeyFrame());

    // FU-A of a non-key slice: one start, then middle fragments without end or marker.
    std::vector<uint8_t> fragment(1200, 0x5a);
    fragment[0] = 0x7c;
    fragment[1] = 0x81;
    VideoFrame frame;
    EXPECT_FALSE(decoder->addPacket(fragment.data(), fragment.size(), 6000, seq++, false, frame));
    fragment[1] = 0x01;
    for (int i = 0; i < 8000 && !decoder->wantsKeyFrame(); ++i) {
        EXPECT_FALSE(decoder->addPacket(fragment.data(), fragment.size(), 6000, seq++, false, frame));
    }
    EXPECT_TRUE(decoder->wantsKeyFrame());
}
