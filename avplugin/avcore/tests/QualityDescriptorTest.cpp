#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "QvtVideoHelper.h"
#include "VideoQualityDescriptor.h"

using namespace quorvant::avcore;

namespace {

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

TEST(H263Descriptor, FromFormatText) {
    struct Case {
        std::string text;
        std::vector<std::string> frames;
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
    EXPECT_EQ(CVideoH263QualityDescriptor(kViECIF, 0).GetMaxBitrate(), 384);
    EXPECT_THROW(CVideoH263QualityDescriptor(kViESizeNone, 384), std::runtime_error);

    const CVideoH263QualityDescriptor back("H263",
                                           params(CVideoH263QualityDescriptor(kViEVGA, 384).AsText()));
    EXPECT_EQ(frames(back), (std::vector<std::string>{"CIF@29", "QCIF@29", "SQCIF@29"}));
}

TEST(H264Descriptor, ProfileLevelFromSize) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SQCIF", "42A00B"}, {"WQVGA", "42A00B"},   {"CIF", "42A014"},      {"W288P", "42A015"},
        {"448P", "42A01E"},  {"VGA", "42A01E"},     {"CIF4", "42A01E"},     {"SVGA", "42A020"},
        {"WHD", "42A020"},   {"FULL_HD", "42A033"}, {"WFULL_HD", "42A033"},
    };
    for (const auto& [size, id] : cases) {
        EXPECT_EQ(CVideoH264QualityDescriptor(StringToVideoSize(size)).AsText(),
                  "profile-level-id=" + id + ";packetization-mode=0;")
            << size;
    }
    EXPECT_EQ(CVideoH264QualityDescriptor(kViESizeNone).GetProfileLevel(), 51);
    EXPECT_EQ(CVideoH264QualityDescriptor(StringToVideoSize("VGA")).GetProfileLevel(), 30);
}

TEST(H264Descriptor, FromFormatTextKeepsDefaults) {
    const CVideoH264QualityDescriptor descriptor("H264",
                                                 params("profile-level-id=42e01f;packetization-mode=1"));
    EXPECT_TRUE(frames(descriptor).empty());
    EXPECT_EQ(descriptor.GetMaxBitrate(), 0);
    EXPECT_EQ(descriptor.GetProfileLevel(), 51);
    EXPECT_EQ(descriptor.GetPacketizationMode(), 0);
}

// The record's parameter sets are replaced for both H.264 types; any other type is refused and
// its record left as it was.
TEST(H264Descriptor, UpdateConfigParametersWritesTheEngineRecord) {
    const CVideoH264QualityDescriptor descriptor(kViEVGA);
    for (const GIPSVideoCodecType type : {kVideoCodecH264, kVideoCodecH264SVC}) {
        GIPSVideoCodec codec;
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
    CVideoQualityDescriptor::SplitParamAndName("a=b=c", name, value);
    EXPECT_EQ(name + "|" + value, "a|b=c");
    CVideoQualityDescriptor::SplitParamAndName("flag", name, value);
    EXPECT_EQ(name + "|" + value, "flag|");
}
