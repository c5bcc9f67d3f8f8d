/*
 * Checks how a media section's codec list is matched against the codecs of a real video engine,
 * and what record the caller gets back. The fixture starts an engine for each test, builds
 * sections from payload and name pairs, and reads the engine's own record as the reference. A
 * table of sections then goes through MediaDesc::GetCodec, and each result is compared byte for
 * byte with that reference or with an all-zero record. The remaining tests cover a section without
 * a codec interface and a description parsed from XML, where the interface handed to the parser
 * must still be the one used for the lookup.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GIPSVideoEngine.h"
#include "SessionDesc.h"
#include "consts.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

namespace {

// A real video engine of the kit; its codec list is H264 96, I420 97, RED 116, ULPFEC 117.
class VideoCodecLookup : public ::testing::Test {
  protected:
    // The order matters: the engine is initialised before its codec interface is taken. A failed
    // ASSERT here ends the setup and skips the test body, so the tests use codecs without checking
    // it.
    void SetUp() override {
        engine = GIPSVideoEngine::Create();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(GIPSViEBase::GIPSViE_GetInterface(engine)->GIPSViE_Init(), 0);
        codecs = ViECodecPtr(engine);
        ASSERT_TRUE(codecs);
    }
    // Runs even when SetUp stopped at an ASSERT, hence the check for an engine that was never
    // created.
    void TearDown() override {
        if (engine) GIPSVideoEngine::Delete(engine);
    }

    GIPSVideoCodec engineCodec(const char* name) {
        GIPSVideoCodec codec;
        // Zeroed first, so bytes that GIPSViE_GetCodec does not write hold a known value when
        // sameBytes compares them.
        std::memset(&codec, 0, sizeof codec);
        for (int i = 0; i < codecs->GIPSViE_NumberOfCodecs(); ++i) {
            codecs->GIPSViE_GetCodec(static_cast<unsigned char>(i), codec);
            if (std::strcmp(codec.plName, name) == 0) return codec;
        }
        // ASSERT macros need a void function, so a missing codec is recorded as a non-fatal
        // failure and the last record read is returned.
        ADD_FAILURE() << "the engine offers no " << name;
        return codec;
    }

    // Keeps the order of the list, which the lookup depends on: the first entry the engine also
    // offers wins.
    MediaDesc videoSection(const std::vector<std::pair<int, std::string>>& list) {
        MediaDesc media(codecs, MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV, MEDIA_PROTOCOL,
                        SocketAddress::from("192.0.2.10:50002"), AV_QUALITY_NOT_SET, PayloadOrder());
        CodecList entries;
        for (const auto& [payload, name] : list)
            entries.push_back(std::make_shared<CodecDesc>(payload, name, istring(), 90000, 0));
        media.addCodecDescs(entries, false);
        return media;
    }

    GIPSVideoEngine* engine = nullptr;
    ViECodecPtr codecs;
};

// Compares the whole object representation, padding included, so both records have to start from a
// known fill.
bool sameBytes(const GIPSVideoCodec& a, const GIPSVideoCodec& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST_F(VideoCodecLookup, TakesTheFirstSectionCodecTheEngineOffers) {
    struct Case {
        const char* label;
        std::vector<std::pair<int, std::string>> section;
        const char* engineName;  // nullptr: nothing found
        int payload;             // expected payload type of the record
    };
    // The payload type of the section replaces the engine's when it is dynamic and fits 7 bits:
    // 120 is carried over, while 34 and 300 leave H264 at 96. With VP8 at 100 and H264 at 101, VP8
    // has no match in the engine, so the result is H264 with 101.
    const std::vector<Case> cases = {
        {"engine's own type", {{96, "H264"}}, "H264", 96},
        {"dynamic type carried over", {{120, "H264"}}, "H264", 120},
        {"unknown codec skipped", {{100, "VP8"}, {101, "H264"}}, "H264", 101},
        {"section order, not engine order", {{98, "I420"}, {99, "H264"}}, "I420", 98},
        {"static type keeps the engine's", {{34, "H264"}}, "H264", 96},
        {"no 7-bit type keeps the engine's", {{300, "H264"}}, "H264", 96},
        {"names compare exactly", {{96, "h264"}, {97, "H264 "}}, nullptr, 0},
        {"nothing offered", {{34, "H263"}}, nullptr, 0},
        {"empty section", {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        const MediaDesc media = videoSection(c.section);
        GIPSVideoCodec record;
        // A non-zero fill shows that GetCodec sets the whole record itself; any byte it left alone
        // would still read 0xAB.
        std::memset(&record, 0xAB, sizeof record);
        const bool found = media.GetCodec(record);
        EXPECT_EQ(found, c.engineName != nullptr) << c.label;
        if (!c.engineName) {
            GIPSVideoCodec cleared;
            std::memset(&cleared, 0, sizeof cleared);
            EXPECT_TRUE(sameBytes(record, cleared)) << c.label << ": record not cleared";
            continue;
        }
        GIPSVideoCodec expected = engineCodec(c.engineName);
        // Payload type is the one field allowed to differ from the engine's record.
        expected.plType = static_cast<unsigned char>(c.payload);
        EXPECT_TRUE(sameBytes(record, expected)) << c.label;
        EXPECT_EQ(record.plType, c.payload) << c.label;
    }
}

// The section lists H264, which the engine would offer, so the missing interface alone makes the
// lookup fail. The record must still be cleared.
TEST_F(VideoCodecLookup, WithoutAVideoEngineNothingIsFound) {
    MediaDesc media(nullptr, MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV, MEDIA_PROTOCOL,
                    SocketAddress::from("192.0.2.10:50002"), AV_QUALITY_NOT_SET, PayloadOrder());
    media.addCodecDesc(std::make_shared<CodecDesc>(96, "H264", istring(), 90000, 0));
    GIPSVideoCodec record;
    std::memset(&record, 0xAB, sizeof record);
    EXPECT_FALSE(media.GetCodec(record));
    EXPECT_EQ(record.plType, 0);
    EXPECT_EQ(record.codecType, 0);
}

// A peer's description read from its XML form reaches the engine's codec through the interface
// the description was read with; names read from XML are upper-cased.
TEST_F(VideoCodecLookup, PeerDescriptionFromXml) {
    const auto description = SessionDesc::fromString(
        codecs,
        "<sdp ip=\"192.0.2.20\" sessionID=\"5\" sessionVersion=\"1\">"
        "<media media=\"audio\" protocol=\"RTP/AVP\" ip=\"192.0.2.20:40000\">"
        "<codec id=\"0\" name=\"PCMU/8000\"/></media>"
        "<media media=\"video\" protocol=\"RTP/AVP\" ip=\"192.0.2.20:40002\">"
        "<codec id=\"109\" name=\"h264/90000\" format=\"profile-level-id=42A01E;\"/></media>"
        "</sdp>",
        SDP_FORMAT_XML);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->videoCodec().get(), codecs.get());
    const MediaDescPtr video = description->mediaFor(MEDIA_TYPE_VIDEO);
    GIPSVideoCodec record;
    // The match relies on the upper-casing, as names compare exactly: "h264/90000" is found as
    // H264, and its id 109 replaces the engine's 96.
    ASSERT_TRUE(video->GetCodec(record));
    EXPECT_STREQ(record.plName, "H264");
    EXPECT_EQ(record.codecType, kVideoCodecH264);
    EXPECT_EQ(record.plType, 109);

    // The audio section holds no video codec.
    EXPECT_FALSE(description->mediaFor(MEDIA_TYPE_AUDIO)->GetCodec(record));
}
