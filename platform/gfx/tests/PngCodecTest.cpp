/*
 * Tests the PNG codec in memory, through files and on malformed input. A log sink gathers error
 * lines during each test, so both the result and the logging can be checked. A small picture built
 * in code is the source, and its encoded bytes are cut or patched to make several of the bad
 * inputs.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "GfxLog.h"
#include "PngCodec.h"

namespace kv::gfx {
namespace {

class PngCodecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink captures this, so TearDown has to clear it before the fixture and its errors
        // list are destroyed.
        GfxLog::setSink([this](LogLevel level, const std::string& line) {
            if (level == LogLevel::Error) errors.push_back(line);
        });
    }
    void TearDown() override { GfxLog::setSink(nullptr); }

    // Sets four of the six pixels; the last two of the lower row keep what Image starts with,
    // which the round trip expects to be transparent.
    static Image sample() {
        Image image(3, 2);
        image.setPixelFromTop(0, 0, {255, 0, 0, 255});
        image.setPixelFromTop(1, 0, {0, 255, 0, 255});
        image.setPixelFromTop(2, 0, {0, 0, 255, 255});
        image.setPixelFromTop(0, 1, {255, 255, 255, 128});
        return image;
    }

    // Rewrites the IHDR width and height of an encoded PNG and mends the chunk's CRC.
    static std::vector<std::uint8_t> withDimensions(std::vector<std::uint8_t> png, std::uint32_t w,
                                                    std::uint32_t h) {
        // PNG stores integers with the high byte first.
        auto put = [&](std::size_t at, std::uint32_t v) {
            png[at] = std::uint8_t(v >> 24);
            png[at + 1] = std::uint8_t(v >> 16);
            png[at + 2] = std::uint8_t(v >> 8);
            png[at + 3] = std::uint8_t(v);
        };
        // The 8-byte signature and the chunk's length and type fill bytes 0 to 15, so width is at
        // 16, height at 20, and the CRC follows the 13 data bytes at 29.
        put(16, w);
        put(20, h);
        put(29, std::uint32_t(crc32(0, png.data() + 12, 17)));  // "IHDR" and its 13 bytes
        return png;
    }

    std::vector<std::string> errors;
};

TEST_F(PngCodecTest, RoundTripKeepsPixelsAndAlpha) {
    auto bytes = PngCodec::encode(sample());
    ASSERT_FALSE(bytes.empty());
    auto back = PngCodec::decode(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 3);
    EXPECT_EQ(back->height(), 2);
    EXPECT_EQ(back->pixelFromTop(0, 0), (Rgba8{255, 0, 0, 255}));
    EXPECT_EQ(back->pixelFromTop(2, 0), (Rgba8{0, 0, 255, 255}));
    // Row 0 from the bottom is row 1 from the top here, the half-transparent white pixel.
    EXPECT_EQ(back->pixelFromBottom(0, 0).a, 128);
    EXPECT_NEAR(back->pixelFromBottom(0, 0).r, 255, 2);
    EXPECT_EQ(back->pixelFromTop(1, 1).a, 0);
    EXPECT_TRUE(errors.empty());
}

TEST_F(PngCodecTest, WriteGoesThroughATemporaryFileAndLoadsBack) {
    auto dir = std::filesystem::temp_directory_path() / ("kv-gfx-png-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "shot.png").string();
    ASSERT_TRUE(PngCodec::write(sample(), path));
    // After a successful write the temporary name must be gone.
    EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    auto back = PngCodec::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pixelFromTop(1, 0), (Rgba8{0, 255, 0, 255}));
    // Writing into a missing directory and loading a missing file each log one error, which gives
    // the two counted below.
    EXPECT_FALSE(PngCodec::write(sample(), (dir / "missing" / "x.png").string()));
    EXPECT_FALSE(PngCodec::load((dir / "none.png").string()));
    EXPECT_EQ(errors.size(), 2u);
    std::filesystem::remove_all(dir);
}

TEST_F(PngCodecTest, BadInputIsRefusedWithALoggedError) {
    auto good = PngCodec::encode(sample());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ImageLimits limits;
        const char* expect;
    };
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
    std::vector<std::uint8_t> textFile = {'<', 'h', 't', 'm', 'l', '>', ' ', 'n', 'o', 't'};
    ImageLimits tight;
    tight.maxWidth = 2;
    ImageLimits wide;
    // With the side limits raised, 5000 by 5000 can only be refused for its total size.
    wide.maxWidth = wide.maxHeight = 100000;
    ImageLimits fewBytes;
    // Three by two pixels of four bytes make 24, just over this limit.
    fewBytes.maxBytes = 20;
    const Case cases[] = {
        {"not a PNG", textFile, {}, "not a PNG"},
        {"empty", {}, {}, "not a PNG"},
        {"truncated", truncated, {}, "truncated"},
        {"huge dimensions", withDimensions(good, 100000, 100000), {}, "limit"},
        {"huge area", withDimensions(good, 5000, 5000), wide, "larger than allowed"},
        {"too wide for the caller", good, tight, "limit"},
        {"too many bytes for the caller", good, fewBytes, "larger than allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        EXPECT_FALSE(PngCodec::decode(c.bytes, c.limits, "test picture"));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("test picture"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.expect), std::string::npos) << errors[0];
    }
}

}  // namespace
}  // namespace kv::gfx
