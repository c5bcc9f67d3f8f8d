/*
 * Checks how the H.263 and H.264 descriptors turn a peer's format text, or a camera size, into
 * frame lists, bit rates and the text sent back. Format text goes through params() into a
 * descriptor, and frame lists come back through frames() as short strings that compare whole. The
 * H.264 tests also cover the picture chosen for sending, the level answered to a peer and the
 * write into the engine's codec record. The tests share no state, since each one builds its own
 * descriptors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "QvtVideoHelper.h"
#include "VideoQualityDescriptor.h"

using namespace quorvant::avcore;

namespace {

// Cuts format text at the semicolons into the list that the descriptor constructors take. One
// H.264 case has a space after its semicolon and must still be read in full, so keep that working
// if the split flags change.
std::list<std::string> params(const std::string& text) {
    std::list<std::string> out;
    SplitToStrings(text, out, ";", false, false);
    return out;
}

// "NAME@fps" or "WxH@fps" per frame.
std::vector<std::string> frames(const CVideoQualityDescriptor& descriptor) {
    std::list<CVideoFrameDescriptor> list;
    descriptor.GetAvailableFrameSize(list);
    std::vector<std::string> out;
    for (const auto& frame : list) {
        // A frame built from bare pixels has no size name, even when a named size has the same
        // dimensions: XMAX=352;YMAX=288 comes out as "352x288", not "CIF".
        std::string size = VideoSizeToString(frame.GetVideoSize());
        if (size.empty()) {
            const auto [w, h] = frame.GetPixelSize();
            size = std::to_string(w) + "x" + std::to_string(h);
        }
        out.push_back(size + "@" + std::to_string(frame.GetFPS()));
    }
    return out;
}

}  // namespace

// The number after a picture name divides 29.97 pictures a second and the result is truncated: 1
// gives 29, 2 gives 14, 3 gives 9. A divisor of 100 gives less than one picture, so the size is
// dropped, while 0 or a missing value falls back to 15. Names are matched by case here: "cif=1"
// yields nothing.
TEST(H263Descriptor, FromFormatText) {
    struct Case {
        std::string text;
        std::vector<std::string> frames;
        // In units of 1024 bits a second, while MaxBR counts hundreds of bits: 3932 * 100 / 1024 =
        // 383.98, truncated to 383. Zero means the text named no MaxBR.
        int maxBitrate;
    };
    const std::vector<Case> cases = {
        {"CIF=1;QCIF=2;SQCIF=3;MaxBR=3932", {"CIF@29", "QCIF@14", "SQCIF@9"}, 383},
        {"CIF=100", {}, 0},
        {"CIF=0", {"CIF@15"}, 0},
        {"XMAX=352;YMAX=288;MPI=2", {"352x288@14"}, 0},
        {"XMAX=352", {}, 0},
        {"XMAX=0;YMAX=288", {}, 0},
        {"CIF4=1;CIF=1", {"CIF4@29", "CIF@29"}, 0},
        {"CUSTOM=352,288,2", {}, 0},
        {"cif=1;VGA", {"VGA@15"}, 0},
    };
    for (const auto& c : cases) {
        const CVideoH263QualityDescriptor descriptor("H263-1998", params(c.text));
        EXPECT_EQ(frames(descriptor), c.frames) << c.text;
        EXPECT_EQ(descriptor.GetMaxBitrate(), c.maxBitrate) << c.text;
        EXPECT_EQ(descriptor.GetCodecName(), "H263-1998");
    }
}

// Going from a camera size, the text lists the standard pictures with an interval of 1. VGA
// (640x480) is too small for CIF4 (704x576) and so starts at CIF; QVGA is expected to list no
// picture at all, only the bit rate. 384 is written as 384 * 1024 / 100 = 3932.
TEST(H263Descriptor, FromCaptureSize) {
    struct Case {
        GIPSVideoSize size;
        std::string text;
    };
    const std::vector<Case> cases = {
        {StringToVideoSize("VGA"), "CIF=1;QCIF=1;SQCIF=1;MaxBR=3932"},
        {StringToVideoSize("QVGA"), "MaxBR=3932"},
        {StringToVideoSize("WHD"), "CIF4=1;CIF=1;QCIF=1;SQCIF=1;MaxBR=3932"},
        {StringToVideoSize("QCIF"), "QCIF=1;SQCIF=1;MaxBR=3932"},
        {StringToVideoSize("SQCIF"), "SQCIF=1;MaxBR=3932"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CVideoH263QualityDescriptor(c.size, 384).AsText(), c.text) << c.size;
    // A bit rate of 0 selects the default of 384. A missing size has no such default and throws.
    EXPECT_EQ(CVideoH263QualityDescriptor(kViECIF, 0).GetMaxBitrate(), 384);
    EXPECT_THROW(CVideoH263QualityDescriptor(kViESizeNone, 384), std::runtime_error);

    // Our own text must be readable by the parsing constructor. The rate comes back as 29 because
    // an interval of 1 stands for 29.97.
    const CVideoH263QualityDescriptor back("H263",
                                           params(CVideoH263QualityDescriptor(kViEVGA, 384).AsText()));
    EXPECT_EQ(frames(back), (std::vector<std::string>{"CIF@29", "QCIF@29", "SQCIF@29"}));
}

// The level of our own description carries the camera's size at 30 pictures a second, since the
// peer holds us to it when we send, and is the lowest that does: 3.1 carries 720p at 30.
TEST(H264Descriptor, ProfileLevelFromSize) {
    // The last two hex digits are ten times the level: 1E is 30, level 3.0. VGA is 40 x 30 = 1200
    // macroblocks, 36000 a second at 30 pictures; level 2.2 stops at 20250 and level 3.0 allows
    // 40500, hence 42A01E.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SQCIF", "42A00B"},   {"QCIF", "42A00B"},     {"QVGA", "42A00D"}, {"WQVGA", "42A00D"},
        {"CIF", "42A014"},     {"W288P", "42A015"},    {"448P", "42A01E"}, {"VGA", "42A01E"},
        {"NTSC", "42A01E"},    {"CIF4", "42A01F"},     {"SVGA", "42A01F"}, {"WHD", "42A01F"},
        {"FULL_HD", "42A033"}, {"WFULL_HD", "42A033"},
    };
    for (const auto& [size, id] : cases) {
        EXPECT_EQ(CVideoH264QualityDescriptor(StringToVideoSize(size)).AsText(),
                  "profile-level-id=" + id + ";packetization-mode=0;")
            << size;
    }
    // Unlike the H.263 descriptor, this one accepts a missing size and then claims level 5.1.
    EXPECT_EQ(CVideoH264QualityDescriptor(kViESizeNone).GetProfileLevel(), 51);
    EXPECT_EQ(CVideoH264QualityDescriptor(StringToVideoSize("VGA")).GetProfileLevel(), 30);
}

// A peer's text: its level gives the frames it can take (no more macroblocks a picture and a second
// than ITU-T H.264 Table A-1 allows), largest first, and the maximum bit rate.
TEST(H264Descriptor, FromFormatTextFollowsTheLevel) {
    struct Case {
        std::string text;
        // Text that is not a full six-digit id, such as "42e0zz" or "42e00", counts as absent and
        // gives the default 0x42000A. A 0x prefix and capitals in the parameter name are accepted.
        int profileLevelId;
        int packetization;
        // Rates are the level's macroblocks a second divided by the picture's, truncated and
        // capped at 30. At level 1.0, with 1485 a second, QCIF (99) gets 15, QQVGA (80) gets 18
        // and SQCIF (48) gets 30.
        std::vector<std::string> firstFrames;  // the largest ones
        size_t frameCount;
        int maxBitrate;
    };
    const std::vector<Case> cases = {
        {"profile-level-id=42e00a;packetization-mode=1",
         0x42E00A,
         1,
         {"QCIF@15", "QQVGA@18", "SQCIF@30"},
         3,
         64},
        // Without profile-level-id: Baseline at level 1.0 (RFC 6184 8.1).
        {"", 0x42000A, 0, {"QCIF@15"}, 3, 64},
        // Modes are kept as read, so that one the engine cannot carry is never taken for another.
        {"packetization-mode=2", 0x42000A, 2, {"QCIF@15"}, 3, 64},
        {"packetization-mode=3",
         0x42000A,
         CVideoH264QualityDescriptor::kUnknownPacketizationMode,
         {"QCIF@15"},
         3,
         64},
        {"profile-level-id=42e0zz", 0x42000A, 0, {"QCIF@15"}, 3, 64},
        {"profile-level-id=42e00", 0x42000A, 0, {"QCIF@15"}, 3, 64},
        // Level 1b: constraint_set3 with level_idc 11 keeps 1.0's pictures.
        {"profile-level-id=42f00b", 0x42F00B, 0, {"QCIF@15"}, 3, 128},
        {"profile-level-id=42e00b", 0x42E00B, 0, {"CIF@7", "WQVGA@8", "SIF@9"}, 8, 192},
        {"PROFILE-LEVEL-ID=0x42E00D; packetization-mode=1",
         0x42E00D,
         1,
         {"CIF@30", "WQVGA@30", "SIF@30"},
         8,
         768},
        {"profile-level-id=4D401E", 0x4D401E, 0, {"CIF4@25", "WVGA@27", "FW448P@28", "NTSC@30"}, 19, 10000},
        {"profile-level-id=42e01f", 0x42E01F, 0, {"WHD@30", "XGA@30"}, 25, 14000},
        {"profile-level-id=640c34", 0x640C34, 0, {"WFULL_HD@30", "FULL_HD@30"}, 27, 240000},
        // Between two levels: the lower one's limits.
        {"profile-level-id=42e00f", 0x42E00F, 0, {"CIF@30"}, 8, 768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CVideoH264QualityDescriptor descriptor("H264", params(c.text));
        EXPECT_EQ(descriptor.GetProfileLevelId(), c.profileLevelId);
        // The level is the raw low byte, even where the limits come from another level: 42f00b
        // reports 11 although it means 1b, and 42e00f reports 15 although level 1.3's limits
        // apply.
        EXPECT_EQ(descriptor.GetProfileLevel(), c.profileLevelId & 0xFF);
        EXPECT_EQ(descriptor.GetPacketizationMode(), c.packetization);
        const auto all = frames(descriptor);
        EXPECT_EQ(all.size(), c.frameCount);
        // Must stop the test here: with a shorter list, begin() plus the expected count below
        // would run past the end.
        ASSERT_GE(all.size(), c.firstFrames.size());
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + long(c.firstFrames.size())),
                  c.firstFrames);
        EXPECT_EQ(descriptor.GetMaxBitrate(), c.maxBitrate);
    }
}

// The picture sent to a peer of each level from cameras of several shapes, judged against ITU-T
// H.264 Table A-1 as written there (MaxFS, MaxMBPS, and neither side above sqrt(8 * MaxFS)
// macroblocks): the camera's shape within 1%, even sides, never larger than the camera, at least
// 15 a second, and where the level carries it, 30.
TEST(H264Descriptor, SendFrameKeepsTheCamerasShapeWithinTheLevel) {
    // Limits in macroblocks of 16x16 pixels, per picture and per second. They are written out here
    // rather than taken from the descriptor, so that an error in its own table shows up.
    struct Level {
        const char* id;
        long maxFs, maxMbps;
    };
    const Level levels[] = {{"42e00a", 99, 1485},     {"42f00b", 99, 1485},     {"42e00b", 396, 3000},
                            {"42e00c", 396, 6000},    {"42e00d", 396, 11880},   {"42e014", 396, 11880},
                            {"42e015", 792, 19800},   {"42e016", 1620, 20250},  {"42e01e", 1620, 40500},
                            {"42e01f", 3600, 108000}, {"42e020", 5120, 216000}, {"42e028", 8192, 245760},
                            {"640c33", 36864, 983040}};
    const std::pair<int, int> cameras[] = {{1280, 720}, {1920, 1080}, {640, 480},  {320, 240},
                                           {352, 288},  {800, 600},   {1024, 576}, {128, 96}};
    for (const Level& level : levels) {
        const CVideoH264QualityDescriptor descriptor("H264",
                                                     params(std::string("profile-level-id=") + level.id));
        for (const auto& [cw, ch] : cameras) {
            SCOPED_TRACE(std::string(level.id) + " camera " + std::to_string(cw) + "x" + std::to_string(ch));
            const auto frame = descriptor.SendFrame(cw, ch);
            ASSERT_TRUE(frame);
            const auto [w, h] = frame->GetPixelSize();
            // Partly filled macroblocks count as whole ones: 200x112 is 13 x 7 = 91, although 200
            // / 16 is only 12.5.
            const long fs = long((w + 15) / 16) * ((h + 15) / 16);
            // Even sides cannot always hit the camera's ratio exactly. 542x304 is 1.783 against
            // 1.778 for 16:9, well inside the 1% allowed.
            EXPECT_NEAR(double(w) / h, double(cw) / ch, 0.01 * double(cw) / ch);
            EXPECT_EQ(w % 2, 0);
            EXPECT_EQ(h % 2, 0);
            EXPECT_LE(w, cw);
            EXPECT_LE(h, ch);
            EXPECT_LE(fs, level.maxFs);
            // Limits long, thin pictures that MaxFS alone would let through: with MaxFS 99 the
            // root is 28.1, so no side may exceed 28 macroblocks.
            EXPECT_LE(double((w + 15) / 16), std::sqrt(8.0 * level.maxFs));
            EXPECT_LE(double((h + 15) / 16), std::sqrt(8.0 * level.maxFs));
            EXPECT_LE(fs * frame->GetFPS(), level.maxMbps);
            EXPECT_GE(frame->GetFPS(), 15);
            EXPECT_LE(frame->GetFPS(), 30);
            const long cameraFs = long((cw + 15) / 16) * ((ch + 15) / 16);
            // One comparison covers both limits at 30 pictures a second, and equality still fits:
            // 352x288 has 396 macroblocks, and 396 * 30 = 11880 is exactly what level 1.3 allows.
            // In that case the picture must not be scaled at all.
            if (cameraFs * 30 <= std::min(level.maxFs * 30, level.maxMbps)) {
                EXPECT_EQ(std::make_pair(w, h), std::make_pair(cw, ch)) << "the camera's own size fits";
            }
        }
    }
    // The largest such picture, at the rates named.
    struct Case {
        const char* id;
        int cw, ch;
        const char* sent;
    };
    // The picture shrinks until the level can carry it at 15 a second or more. From 720p at level
    // 2.2, W432P is 48 x 27 = 1296 macroblocks; 15 a second needs 19440 of the 20250 allowed, and
    // 16 would need 20736. At level 3.0 the same picture reaches 30.
    for (const Case& c : std::vector<Case>{{"42e00a", 1280, 720, "200x112@16"},
                                           {"42e00a", 320, 240, "176x132@15"},
                                           {"42e00a", 352, 288, "QCIF@15"},
                                           {"42f00b", 1280, 720, "200x112@16"},
                                           {"42e015", 1280, 720, "542x304@30"},
                                           {"42e01e", 1280, 720, "W432P@30"},
                                           {"42e01e", 640, 480, "VGA@30"},
                                           {"42e016", 1280, 720, "W432P@15"},
                                           {"42e01f", 1280, 720, "WHD@30"},
                                           {"42e01f", 1920, 1080, "WHD@30"}}) {
        const CVideoH264QualityDescriptor descriptor("H264", params(std::string("profile-level-id=") + c.id));
        const auto frame = descriptor.SendFrame(c.cw, c.ch);
        ASSERT_TRUE(frame);
        const auto [w, h] = frame->GetPixelSize();
        // Looks the name up by pixels, so a scaled picture that happens to match a named size is
        // shown by name. frames() instead uses the size stored in the frame.
        std::string size = VideoSizeToString(VideoSizeForDimensions(w, h));
        if (size.empty()) size = std::to_string(w) + "x" + std::to_string(h);
        EXPECT_EQ(size + "@" + std::to_string(frame->GetFPS()), c.sent)
            << c.id << " camera " << c.cw << "x" << c.ch;
    }
    // A camera that has no size yet gives no frame, even at a level with room for one.
    EXPECT_FALSE(CVideoH264QualityDescriptor(0x42E01F, 0).SendFrame(0, 0));
}

// profile-level-id as H.264 writes it: six digits, the peer's profile and flags, constraint_set3
// where Baseline, Main and Extended need it for level 1b and nowhere else among them.
TEST(H264Descriptor, AnsweredProfileLevelId) {
    // Here sent is ten times the level we send at. The answer takes the lower of that and the
    // peer's level: 0x42E01F with 13 ends in 0D, 0x42E00A with 13 stays at 0A. A peer at level 1b
    // keeps 1b when we send at 10, and 0 returns the peer's own id. The 0x10 flag is dropped
    // outside level 1b, so 42F01F becomes 42E01E.
    struct Case {
        int peer, sent;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0x42E01F, 13, "profile-level-id=42E00D;packetization-mode=1;"},
                                           {0x42E00A, 13, "profile-level-id=42E00A;packetization-mode=1;"},
                                           {0x42F00B, 10, "profile-level-id=42F00B;packetization-mode=1;"},
                                           {0x4D100B, 10, "profile-level-id=4D100B;packetization-mode=1;"},
                                           {0x58F00B, 10, "profile-level-id=58F00B;packetization-mode=1;"},
                                           {0x640009, 10, "profile-level-id=640009;packetization-mode=1;"},
                                           {0x42F00A, 10, "profile-level-id=42E00A;packetization-mode=1;"},
                                           {0x42F01F, 30, "profile-level-id=42E01E;packetization-mode=1;"},
                                           {0x64081F, 13, "profile-level-id=64080D;packetization-mode=1;"},
                                           {0x00E01F, 13, "profile-level-id=00E00D;packetization-mode=1;"},
                                           {0x42E01F, 0, "profile-level-id=42E01F;packetization-mode=1;"}}) {
        const CVideoH264QualityDescriptor peer(c.peer, 1);
        EXPECT_EQ(CVideoH264QualityDescriptor(peer.AnswerProfileLevelId(c.sent), 1).AsText(), c.text)
            << std::hex << c.peer << " sending at " << std::dec << c.sent;
    }
}

// Finds the lowest level, times ten, that carries the picture at the rate, starting no lower than
// floor. QCIF at 15 needs exactly 1485 macroblocks a second and fits level 1.0; at 16 it needs
// 1584 and moves to 1.1. The result is 0 when no level is enough, as for 4096x2304 at 60.
TEST(H264Descriptor, LevelForPicturesAndRate) {
    struct Case {
        int width, height, fps, floor, level;
    };
    for (const Case& c : std::vector<Case>{{176, 144, 15, 0, 10},
                                           {176, 144, 16, 0, 11},
                                           {128, 96, 30, 0, 10},
                                           {320, 240, 30, 0, 13},
                                           {320, 240, 30, 20, 20},
                                           {640, 480, 30, 0, 30},
                                           {800, 480, 30, 0, 31},
                                           {1280, 720, 30, 0, 31},
                                           {1920, 1080, 30, 0, 40},
                                           {4096, 2304, 60, 0, 0}}) {
        EXPECT_EQ(CVideoH264QualityDescriptor::LevelFor(c.width, c.height, c.fps, c.floor), c.level)
            << c.width << "x" << c.height << "@" << c.fps << " from " << c.floor;
    }
}

// The record's parameter sets are replaced for both H.264 types; any other type is refused and
// its record left as it was.
TEST(H264Descriptor, UpdateConfigParametersWritesTheEngineRecord) {
    const CVideoH264QualityDescriptor descriptor(kViEVGA);
    for (const GIPSVideoCodecType type : {kVideoCodecH264, kVideoCodecH264SVC}) {
        GIPSVideoCodec codec;
        // Fills the record with a recognisable pattern, so that each field the call leaves alone
        // still reads 0xAB. The codec type has to be set after this, or the fill would overwrite
        // it.
        std::memset(&codec, 0xAB, sizeof codec);
        codec.codecType = type;
        descriptor.UpdateConfigParameters(codec);
        EXPECT_EQ(codec.codecSpecific.H264.configParametersSize, 0) << type;
        EXPECT_EQ(std::count(std::begin(codec.codecSpecific.H264.configParameters),
                             std::end(codec.codecSpecific.H264.configParameters), 0),
                  128)
            << type;
        // The rest of the record is the caller's.
        EXPECT_EQ(codec.width, 0xABAB) << type;
        EXPECT_EQ(codec.codecSpecific.H264.level, 0xAB) << type;
    }
    for (const GIPSVideoCodecType type : {kVideoCodecH263, kVideoCodecI420, kVideoCodecUnknown}) {
        GIPSVideoCodec codec;
        std::memset(&codec, 0xAB, sizeof codec);
        codec.codecType = type;
        // Caught by hand rather than with EXPECT_THROW, because the message is checked too and the
        // record is inspected afterwards.
        try {
            descriptor.UpdateConfigParameters(codec);
            ADD_FAILURE() << "type " << type << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Bad codec type");
        }
        EXPECT_EQ(codec.codecSpecific.H264.configParametersSize, 0xAB) << type;
    }
}

// Numbers from a peer's format text saturate instead of overflowing.
TEST(H263Descriptor, HugeNumbersFromAPeer) {
    // MaxBR is held at 2147483647, and 2147483647 * 100 / 1024 gives 209715199. Writing it back
    // loses a little to truncation: 209715199 * 1024 / 100 = 2147483637. Both products exceed 32
    // bits. The negative YMAX and CIF values produce no picture.
    const CVideoH263QualityDescriptor descriptor(
        "H263", params("MaxBR=99999999999999;XMAX=99999999999;YMAX=-5;CIF=-2147483649"));
    EXPECT_EQ(descriptor.GetMaxBitrate(), 209715199);
    EXPECT_TRUE(frames(descriptor).empty());
    EXPECT_EQ(descriptor.AsText(), "MaxBR=2147483637");
}

TEST(FrameDescriptor, RefusesEmptySizesAndRates) {
    EXPECT_THROW(CVideoFrameDescriptor(kViESizeNone, 15), std::runtime_error);
    EXPECT_THROW(CVideoFrameDescriptor(kViEVGA, 0), std::runtime_error);
    EXPECT_THROW(CVideoFrameDescriptor(0, 480, 15), std::runtime_error);
    EXPECT_THROW(CVideoFrameDescriptor(640, 480, -1), std::runtime_error);
    EXPECT_EQ(CVideoFrameDescriptor(kViEVGA, 15).GetPixelSize(), std::make_pair(640, 480));
    EXPECT_EQ(CVideoFrameDescriptor(300, 200, 10).GetPixelSize(), std::make_pair(300, 200));
    std::string name, value;
    // Only the first equals sign separates name from value; later ones belong to the value.
    CVideoQualityDescriptor::SplitParamAndName("a=b=c", name, value);
    EXPECT_EQ(name + "|" + value, "a|b=c");
    // The same strings are reused on purpose: the "b=c" from the call before must be cleared when
    // a parameter has no value.
    CVideoQualityDescriptor::SplitParamAndName("flag", name, value);
    EXPECT_EQ(name + "|" + value, "flag|");
}
