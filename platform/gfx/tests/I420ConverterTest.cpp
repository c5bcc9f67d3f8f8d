#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "I420Converter.h"

namespace kv::gfx {
namespace {

std::vector<std::uint8_t> uniform(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    std::vector<std::uint8_t> frame(I420Converter::frameSize(w, h));
    std::size_t luma = std::size_t(w) * h, chroma = (frame.size() - luma) / 2;
    std::fill(frame.begin(), frame.begin() + std::ptrdiff_t(luma), y);
    std::fill(frame.begin() + std::ptrdiff_t(luma), frame.begin() + std::ptrdiff_t(luma + chroma), u);
    std::fill(frame.begin() + std::ptrdiff_t(luma + chroma), frame.end(), v);
    return frame;
}

struct ColourCase {
    const char* name;
    std::uint8_t y, u, v;
    std::uint8_t a, r, g, b;
};

TEST(I420ConverterTest, KnownColoursComeOutAsAlphaRedGreenBlueBytes) {
    const ColourCase cases[] = {
        {"white", 235, 128, 128, 255, 255, 255, 255},
        {"black", 16, 128, 128, 255, 0, 0, 0},
        {"red", 81, 90, 240, 255, 255, 0, 0},
        {"blue", 41, 240, 110, 255, 0, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = uniform(4, 2, c.y, c.u, c.v);
        std::vector<std::uint8_t> fast(4 * 2 * 4), portable(fast.size());
        ASSERT_TRUE(I420Converter::toArgb(frame.data(), frame.size(), 4, 2, fast.data(), fast.size()));
        ASSERT_TRUE(I420Converter::toArgbPortable(frame.data(), frame.size(), 4, 2, portable.data(),
                                                  portable.size()));
        for (const auto* out : {&fast, &portable}) {
            EXPECT_EQ((*out)[0], c.a);
            EXPECT_NEAR((*out)[1], c.r, 3);
            EXPECT_NEAR((*out)[2], c.g, 3);
            EXPECT_NEAR((*out)[3], c.b, 3);
        }
    }
}

TEST(I420ConverterTest, BothConversionsAgreeOnNoiseIncludingOddSizes) {
    std::mt19937 random(7);
    for (auto [w, h] : {std::pair{64, 48}, std::pair{17, 9}}) {
        std::vector<std::uint8_t> frame(I420Converter::frameSize(w, h));
        for (auto& b : frame) b = std::uint8_t(random());
        std::vector<std::uint8_t> fast(std::size_t(w) * h * 4), portable(fast.size());
        ASSERT_TRUE(I420Converter::toArgb(frame.data(), frame.size(), w, h, fast.data(), fast.size()));
        ASSERT_TRUE(I420Converter::toArgbPortable(frame.data(), frame.size(), w, h, portable.data(),
                                                  portable.size()));
        int worst = 0;
        for (std::size_t i = 0; i < fast.size(); ++i)
            worst = std::max(worst, std::abs(fast[i] - portable[i]));
        EXPECT_LE(worst, 3) << w << "x" << h;
    }
}

TEST(I420ConverterTest, ShortBuffersAndEmptySizesWriteNothing) {
    auto frame = uniform(8, 8, 235, 128, 128);
    std::vector<std::uint8_t> out(8 * 8 * 4, 7);
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size() - 1, 8, 8, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size(), 8, 8, out.data(), out.size() - 1));
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size(), 0, 8, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgbPortable(frame.data(), frame.size(), 8, -2, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgbPortable(frame.data(), frame.size(), 16, 16, out.data(), out.size()));
    for (auto b : out) ASSERT_EQ(b, 7);
    EXPECT_EQ(I420Converter::frameSize(640, 480), 460800u);
    EXPECT_EQ(I420Converter::frameSize(3, 3), 9u + 2 * 4);
}

}  // namespace
}  // namespace kv::gfx
