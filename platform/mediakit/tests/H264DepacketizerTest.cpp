// The H.264 receive path on payloads a hostile peer could send.
#include "video/H264StreamGuard.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kv::mediakit::video;

namespace {

std::vector<uint8_t> hexBytes(const std::string& h) {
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
        hexBytes("6742c00c8c8dbf626403c2211a80"),
        hexBytes("68ce3c80"),
        hexBytes(
            "65b8000400001388c500010bf8d0003a868001d88e8dc4746e23a3711d1b88e9a23a3711d1bf0fffc2d140000061e000"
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

namespace {

// One encoded picture: its RTP payloads, the last with the marker.
using Picture = std::vector<RtpPayload>;

// A key picture followed by `count - 1` others, from the kit's own encoder.
std::vector<Picture> encodeStream(unsigned width, unsigned height, int count) {
    std::string error;
    auto encoder = makeEncoder(*findCodec("H264"), width, height, error);
    EXPECT_TRUE(encoder) << error;
    std::vector<Picture> stream;
    for (int i = 0; encoder && i < count; ++i) {
        VideoFrame frame;
        frame.allocate(width, height);
        drawPattern(frame, uint32_t(i), uint16_t(width));
        Picture p;
        EXPECT_TRUE(encoder->encode(frame, i == 0, p));
        stream.push_back(std::move(p));
    }
    return stream;
}

uint8_t nalType(const RtpPayload& p) {
    return p.data[0] & 0x1F;
}

// Only the parameter sets of a key picture, or only its slices.
Picture parameterSets(const Picture& key) {
    Picture out;
    for (const auto& p : key)
        if (nalType(p) == 7 || nalType(p) == 8) out.push_back(p);
    return out;
}

Picture slices(const Picture& picture) {
    Picture out;
    for (const auto& p : picture)
        if (nalType(p) != 7 && nalType(p) != 8) out.push_back(p);
    if (!out.empty()) out.back().marker = true;
    return out;
}

// Feeds pictures the way the channel does, one timestamp per picture, and collects what comes out.
class Receiver {
  public:
    Receiver() {
        std::string error;
        decoder_ = makeDecoder(kVideoCodecH264, error);
        EXPECT_TRUE(decoder_) << error;
    }
    // `lost`: the index of a packet that never comes, its sequence number spent.
    std::vector<VideoFrame> feed(const Picture& picture, size_t lost = SIZE_MAX) {
        std::vector<VideoFrame> out;
        ts_ += 3000;
        for (size_t i = 0; i < picture.size(); ++i) {
            const auto& p = picture[i];
            VideoFrame frame;
            if (i != lost && decoder_->addPacket(p.data.data(), p.data.size(), ts_, seq_, p.marker, frame))
                out.push_back(std::move(frame));
            ++seq_;
        }
        return out;
    }
    bool wantsKeyFrame() const { return decoder_->wantsKeyFrame(); }
    bool takeKeyFrameLost() { return decoder_->takeKeyFrameLost(); }

  private:
    std::unique_ptr<kv::mediakit::video::Decoder> decoder_;
    uint32_t ts_ = 0;
    uint16_t seq_ = 1;
};

}  // namespace

// A peer that changes its parameter sets mid-stream and goes on with pictures that lean on what
// was decoded before. Whatever the change, nothing is shown until the next IDR picture, a key
// frame is asked for meanwhile, and after that IDR pictures come again.
TEST(H264Depacketizer, ParameterSetsChangedWithoutAnIdrPictureWaitForOne) {
    const auto small = encodeStream(176, 144, 4);
    const auto large = encodeStream(352, 288, 4);
    ASSERT_EQ(small.size(), 4u);
    ASSERT_EQ(large.size(), 4u);
    const Picture smallSets = parameterSets(small[0]), largeSets = parameterSets(large[0]);
    ASSERT_EQ(smallSets.size(), 2u);
    ASSERT_EQ(largeSets.size(), 2u);
    ASSERT_NE(smallSets[0].data, largeSets[0].data) << "the two sizes must differ in their sequence set";

    // The encoder's picture set, and the same with a chroma quantizer offset of -1: only the
    // picture set differs, the slices still read the same.
    const Picture& pps = {smallSets[1]};
    ASSERT_EQ(pps[0].data, (std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80}));
    Picture otherPps = pps;
    otherPps[0].data = {0x68, 0xce, 0x37, 0x20};
    Picture smallKeyOtherPps = small[0];
    for (auto& p : smallKeyOtherPps)
        if (nalType(p) == 8) p.data = otherPps[0].data;
    const Picture largeSps = {largeSets[0]};

    struct Case {
        const char* what;
        std::vector<Picture> change;  // after the small stream's key picture and one more
        unsigned width, height;       // of the IDR picture that ends the wait
        const Picture* key;
        const std::vector<Picture>* after;
    };
    const std::vector<Case> cases = {
        {"a larger sequence set under the same id, then the old stream's pictures",
         {largeSps, slices(small[2]), slices(small[3])},
         352,
         288,
         &large[0],
         &large},
        {"the larger stream's parameter sets with its pictures, but no IDR",
         {largeSets, slices(large[1]), slices(large[2])},
         352,
         288,
         &large[0],
         &large},
        {"the larger stream's parameter sets ahead of the old stream's pictures",
         {largeSets, slices(small[2]), slices(small[3])},
         352,
         288,
         &large[0],
         &large},
        {"another picture set under the same id",
         {otherPps, slices(small[2]), slices(small[3])},
         176,
         144,
         &smallKeyOtherPps,
         &small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver rx;
        ASSERT_EQ(rx.feed(small[0]).size(), 1u);
        ASSERT_EQ(rx.feed(small[1]).size(), 1u);
        ASSERT_FALSE(rx.wantsKeyFrame());
        for (const auto& p : c.change) {
            for (const auto& frame : rx.feed(p))
                ADD_FAILURE() << "a picture of " << frame.width << " x " << frame.height << " before any IDR";
        }
        EXPECT_TRUE(rx.wantsKeyFrame());
        const auto keyed = rx.feed(*c.key);
        ASSERT_EQ(keyed.size(), 1u);
        EXPECT_EQ(keyed[0].width, c.width);
        EXPECT_EQ(keyed[0].height, c.height);
        EXPECT_FALSE(rx.wantsKeyFrame());
        for (size_t i = 1; i < c.after->size(); ++i) EXPECT_EQ(rx.feed((*c.after)[i]).size(), 1u) << i;
    }
}

// Slices whose parameter sets never came are held back, and the stream asks for a key frame;
// resending the same parameter sets with every key picture, as encoders do, changes nothing.
TEST(H264Depacketizer, SlicesWithoutTheirParameterSetsAreHeldBack) {
    const auto stream = encodeStream(176, 144, 4);
    ASSERT_EQ(stream.size(), 4u);
    const Picture sets = parameterSets(stream[0]);
    ASSERT_EQ(sets.size(), 2u);
    Receiver rx;
    for (const auto& p : {slices(stream[1]), Picture{sets[0]}, slices(stream[2]), slices(stream[0])}) {
        EXPECT_TRUE(rx.feed(p).empty());
        EXPECT_TRUE(rx.wantsKeyFrame());
    }
    EXPECT_EQ(rx.feed(stream[0]).size(), 1u);
    EXPECT_FALSE(rx.wantsKeyFrame());
    for (int round = 0; round < 2; ++round) {
        for (size_t i = round == 0 ? 1 : 0; i < stream.size(); ++i)
            EXPECT_EQ(rx.feed(stream[i]).size(), 1u) << i;
    }
    EXPECT_FALSE(rx.wantsKeyFrame());
}

// A sender that changes its size starts the new size with an IDR picture carrying the new
// parameter sets under the same ids: the decoder starts afresh and loses no picture.
TEST(H264Depacketizer, ANewSizeThatStartsWithItsIdrPictureShowsAtOnce) {
    constexpr int count = int(H264StreamGuard::kRestartSpacing);
    const auto small = encodeStream(176, 144, count);
    const auto large = encodeStream(352, 288, count);
    ASSERT_EQ(small.size(), size_t(count));
    ASSERT_EQ(large.size(), size_t(count));
    Receiver rx;
    for (const auto* stream : {&small, &large, &small}) {
        for (const auto& picture : *stream) {
            const auto frames = rx.feed(picture);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].width, stream == &large ? 352u : 176u);
            EXPECT_FALSE(rx.wantsKeyFrame());
        }
    }
}

// A peer that changes its parameter sets with every picture: each change needs a fresh decoder,
// which it gets at most once per spacing; in between its pictures are held back.
TEST(H264Depacketizer, ParameterSetsChangingWithEveryPictureGetAFreshDecoderNowAndThen) {
    const auto small = encodeStream(176, 144, 1);
    const auto large = encodeStream(352, 288, 1);
    ASSERT_EQ(small.size(), 1u);
    ASSERT_EQ(large.size(), 1u);
    constexpr size_t spacing = H264StreamGuard::kRestartSpacing;
    std::vector<size_t> shown;
    Receiver rx;
    for (size_t i = 0; i < 2 * spacing + 2; ++i) {
        const bool isLarge = i % 2 == 0;
        const auto frames = rx.feed(isLarge ? large[0] : small[0]);
        for (const auto& frame : frames) {
            shown.push_back(i);
            EXPECT_EQ(frame.width, isLarge ? 352u : 176u) << i;
        }
        if (frames.empty()) {
            EXPECT_TRUE(rx.wantsKeyFrame()) << i;
        }
    }
    EXPECT_EQ(shown, (std::vector<size_t>{0, 1, 1 + spacing, 1 + 2 * spacing}));
}

// A picture whose last packet lost its marker bit is still shown, as soon as the first packet of the
// next picture tells that it has ended.
TEST(H264Depacketizer, APictureWhoseMarkerWasLostIsShownWhenTheNextBegins) {
    const std::vector<Picture> stream = encodeStream(176, 144, 3);
    ASSERT_EQ(stream.size(), 3u);
    const auto unmarked = [](Picture picture) {
        for (auto& p : picture) p.marker = false;
        return picture;
    };
    Receiver receiver;
    ASSERT_EQ(receiver.feed(stream[0]).size(), 1u);
    EXPECT_TRUE(receiver.feed(unmarked(stream[1])).empty());
    const std::vector<VideoFrame> shown = receiver.feed(unmarked(stream[2]));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rtpTimestamp, 6000u) << "the second picture, with its own timestamp";
    EXPECT_FALSE(receiver.wantsKeyFrame());
}

// A key picture that a loss cut short is told once, whichever of its packets was lost and however
// many came after; a loss elsewhere, even one that leaves the stream waiting for a key picture, is
// not a key picture cut short.
TEST(H264Depacketizer, TellsEachKeyPictureALossCutShortOnce) {
    const auto stream = encodeStream(1280, 720, 4);
    ASSERT_EQ(stream.size(), 4u);
    const Picture& key = stream[0];
    std::vector<size_t> fragments;
    for (size_t i = 0; i < key.size(); ++i)
        if (nalType(key[i]) == 28) fragments.push_back(i);
    ASSERT_GE(fragments.size(), 3u) << "the key picture must come in several fragments";
    ASSERT_EQ(nalType(key[0]), 7u);

    struct Case {
        const char* what;
        size_t picture, lost;  // the packet of that picture that never comes
        bool cut;              // a key picture cut short, told once
    };
    const std::vector<Case> cases = {
        {"the first fragment of the key slice", 0, fragments.front(), true},
        {"a fragment in the middle of the key slice", 0, fragments[fragments.size() / 2], true},
        {"the last fragment of the key slice, told when the next picture begins", 0, fragments.back(), true},
        {"the sequence parameter set ahead of the key slice", 0, 0, false},
        {"a packet of the picture after the key picture", 1, 0, false},
        {"nothing", 0, SIZE_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Receiver rx;
        int told = 0;
        for (size_t i = 0; i < stream.size(); ++i) {
            rx.feed(stream[i], i == c.picture ? c.lost : SIZE_MAX);
            told += rx.takeKeyFrameLost();
        }
        EXPECT_EQ(told, c.cut ? 1 : 0);
    }
}

// What reaches the decoder is always the access unit cut at every start code and put together
// again behind 4-byte start codes, whether the unit came in that form or not, and whatever of it
// is held back or put in front of it.
TEST(H264StreamGuard, LetsThroughEachUnitBehindAFourByteStartCode) {
    const std::string sc = "00000001", sc3 = "000001";
    const std::string sps = "6742001ef4", otherSps = "6742001ef8", pps = "68ce3c80", idr = "65e01122",
                      slice = "41e03344", prefix = "6e8081", extension = "748081";
    const std::string key = sc + sps + sc + pps + sc + idr;
    struct Case {
        const char* what;
        std::vector<std::string> units;  // the last one is judged
        std::string expected;
        bool restart, held;
    };
    const Case cases[] = {
        {"in the depacketizer's form", {key}, key, false, false},
        {"behind 3-byte start codes", {sc3 + sps + sc3 + pps + sc3 + idr}, key, false, false},
        {"with zero bytes around it", {"0000" + key + "0000"}, key, false, false},
        {"with an extension unit inside", {sc + sps + sc + pps + sc + prefix + sc + idr}, key, false, false},
        {"with an extension unit at its end", {key + sc + extension}, key, false, false},
        {"mixing start codes", {sc + sps + sc3 + pps + sc + idr}, key, false, false},
        {"a slice after its key picture", {key, sc + slice}, sc + slice, false, false},
        {"a slice without its parameter sets", {sc + idr}, "", false, true},
        {"a changed sequence set",
         {key, sc + otherSps + sc + pps + sc + idr},
         sc + otherSps + sc + pps + sc + pps + sc + idr,
         true,
         false},
    };
    for (const auto& c : cases) {
        H264StreamGuard guard;
        H264StreamGuard::Unit unit;
        std::vector<uint8_t> au;
        for (const auto& u : c.units) {
            au = hexBytes(u);
            unit = guard.admit(au.data(), au.size());
        }
        EXPECT_EQ(std::vector<uint8_t>(unit.bytes.begin(), unit.bytes.end()), hexBytes(c.expected)) << c.what;
        EXPECT_EQ(unit.restart, c.restart) << c.what;
        EXPECT_EQ(unit.held, c.held) << c.what;
    }
}
