/*
 * Compares two conversions from planar I420 to A, R, G, B bytes: the fast one and the portable
 * one, which serves as the reference. A few known colours tie both to fixed results; after that
 * generated pictures are run through both, and the largest difference on a colour byte may be 1.
 * Buffers are filled with marker values beforehand, so that stray writes show. Random pictures
 * come from one generator with a fixed seed, so the order of the cases decides what each one
 * contains.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "I420Converter.h"

namespace kv::gfx {
namespace {

// Builds a packed frame of one colour: the luma plane, then U, then V, without padding. For 4 x 2
// that is 8 luma bytes and 2 bytes for each chroma plane, 12 in all.
std::vector<std::uint8_t> uniform(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    std::vector<std::uint8_t> frame(I420Converter::frameSize(w, h));
    std::size_t luma = std::size_t(w) * h, chroma = (frame.size() - luma) / 2;
    std::fill(frame.begin(), frame.begin() + std::ptrdiff_t(luma), y);
    std::fill(frame.begin() + std::ptrdiff_t(luma), frame.begin() + std::ptrdiff_t(luma + chroma), u);
    std::fill(frame.begin() + std::ptrdiff_t(luma + chroma), frame.end(), v);
    return frame;
}

// The input sample and the expected bytes, the latter in the order they have in memory. Luma 16
// stands for black and 235 for white, the nominal range of video.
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
            // The inputs are rounded to whole numbers, so the exact colour may be missed by a
            // little; alpha is not computed from them and must match exactly.
            EXPECT_NEAR((*out)[1], c.r, 3);
            EXPECT_NEAR((*out)[2], c.g, 3);
            EXPECT_NEAR((*out)[3], c.b, 3);
        }
    }
}

// A picture laid out with padded rows, as a decoder hands them over, and the fill of its samples.
struct Picture {
    int width, height, pad;
    std::vector<std::uint8_t> y, u, v;
    // The pointers lead into this picture's own vectors, so the picture must outlive the planes.
    // The strides include the padding, and chroma widths round up: 17 pixels need 9 chroma
    // samples.
    I420Planes planes() const {
        return {y.data(), u.data(), v.data(), width + pad, (width + 1) / 2 + pad, (width + 1) / 2 + pad};
    }
};

enum class Fill { ColourBars, Noise, Extremes };

// Makes a picture whose rows end in pad extra bytes. These keep the value 0xEE, so a conversion
// that strays into the padding picks up a foreign sample. The generator is taken by reference and
// moves on with each random fill.
Picture picture(int width, int height, int pad, Fill fill, std::mt19937& random) {
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    Picture p{width,
              height,
              pad,
              std::vector<std::uint8_t>(std::size_t(width + pad) * height, 0xEE),
              std::vector<std::uint8_t>(std::size_t(cw + pad) * ch, 0xEE),
              std::vector<std::uint8_t>(std::size_t(cw + pad) * ch, 0xEE)};
    // The seven bars of a test signal at 75%, then black: Y, U, V of each.
    const std::uint8_t bars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                     {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
    auto sample = [&](int x, int component) -> std::uint8_t {
        switch (fill) {
            case Fill::ColourBars:
                // Luma and chroma are scaled by their own widths so that the bars line up: at
                // width 352 a bar is 44 luma samples and 22 chroma samples wide. The component
                // also selects the column of the table.
                return bars[std::min(7, x * 8 / std::max(1, component ? cw : width))][component];
            case Fill::Noise:
                return std::uint8_t(random());
            case Fill::Extremes:
                return (random() & 1) ? 255 : 0;
        }
        // Not reached for the fills listed above; it gives the lambda a value on every path.
        return 0;
    };
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) p.y[std::size_t(row) * (width + pad) + x] = sample(x, 0);
    for (int row = 0; row < ch; ++row)
        for (int x = 0; x < cw; ++x) {
            p.u[std::size_t(row) * (cw + pad) + x] = sample(x, 1);
            p.v[std::size_t(row) * (cw + pad) + x] = sample(x, 2);
        }
    return p;
}

// The largest difference of one component between the two conversions; alpha must be 255 in both
// and the bytes past each row's width (the target's padding) untouched.
int worstDifference(const I420Planes& planes, int width, int height, int argbPad) {
    const int stride = width * 4 + argbPad;
    // The marker 7 lets the loop below recognise padding bytes that were written.
    std::vector<std::uint8_t> fast(std::size_t(stride) * height, 7), portable(fast.size(), 7);
    // EXPECT is used because a failing ASSERT returns without a value, which a function returning
    // int does not allow.
    EXPECT_TRUE(I420Converter::toArgb(planes, width, height, fast.data(), stride));
    EXPECT_TRUE(I420Converter::toArgbPortable(planes, width, height, portable.data(), stride));
    int worst = 0;
    std::size_t wrongAlpha = 0, paddingWritten = 0;
    for (int row = 0; row < height; ++row) {
        // Walks bytes, not pixels. With width 3 and padding 12 the stride is 24: bytes 0 to 11 are
        // pixels, with alpha at 0, 4 and 8, and bytes 12 to 23 are padding.
        for (int x = 0; x < stride; ++x) {
            const std::size_t i = std::size_t(row) * std::size_t(stride) + std::size_t(x);
            if (x >= width * 4)
                paddingWritten += fast[i] != 7;
            else if (x % 4 == 0)
                wrongAlpha += (fast[i] != 255) + (portable[i] != 255);
            else
                worst = std::max(worst, std::abs(fast[i] - portable[i]));
        }
    }
    EXPECT_EQ(wrongAlpha, 0u);
    EXPECT_EQ(paddingWritten, 0u);
    return worst;
}

// The layers' conversion against our arithmetic on frames of many shapes: odd widths and heights
// (a last chroma column or row shared by one pixel), padded rows on both sides, colour bars, noise
// and the extremes 0 and 255.
TEST(I420ConverterTest, FastConversionIsWithinOneOfOursOnEveryPixel) {
    struct Case {
        int width, height, pad, argbPad;
        Fill fill;
    };
    const Case cases[] = {
        {64, 48, 0, 0, Fill::Noise},         {17, 9, 0, 0, Fill::Noise},
        {1, 1, 0, 0, Fill::Noise},           {3, 5, 5, 12, Fill::Noise},
        {33, 31, 7, 4, Fill::Noise},         {352, 288, 0, 0, Fill::ColourBars},
        {175, 143, 9, 20, Fill::ColourBars}, {640, 480, 32, 0, Fill::Noise},
        {161, 121, 3, 8, Fill::Extremes},    {64, 2, 0, 0, Fill::Extremes},
    };
    // The fixed seed gives the same pictures on each run, so a failing case can be repeated.
    // Adding or moving a random case changes the content of those after it.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        Picture p = picture(c.width, c.height, c.pad, c.fill, random);
        EXPECT_LE(worstDifference(p.planes(), c.width, c.height, c.argbPad), 1)
            << c.width << "x" << c.height << " pad " << c.pad << "/" << c.argbPad << " fill " << int(c.fill);
    }
    // The packed form reads the same planes.
    Picture p = picture(17, 9, 0, Fill::Noise, random);
    // Works because the picture has no padding: joining the planes gives 153 + 45 + 45 = 243
    // bytes, which is the packed layout for 17 x 9.
    std::vector<std::uint8_t> frame(p.y);
    frame.insert(frame.end(), p.u.begin(), p.u.end());
    frame.insert(frame.end(), p.v.begin(), p.v.end());
    std::vector<std::uint8_t> packed(17 * 9 * 4), planar(packed.size());
    ASSERT_TRUE(I420Converter::toArgb(frame.data(), frame.size(), 17, 9, packed.data(), packed.size()));
    ASSERT_TRUE(I420Converter::toArgb(p.planes(), 17, 9, planar.data(), 17 * 4));
    EXPECT_EQ(packed, planar);
}

// Every chroma pair, each under two pixels, at luma levels from 0 to 255 including the nominal
// black and white (every level was checked once; all of them cost the sanitizer builds 20 seconds).
TEST(I420ConverterTest, FastConversionIsWithinOneOfOursForEveryChromaPair) {
    // One row holds all the pairs: 65536 chroma samples with two pixels above each.
    const int width = 2 * 65536;
    std::vector<std::uint8_t> y(width), u(65536), v(65536);
    for (int i = 0; i < 65536; ++i) {
        // The low byte of the index becomes U and the high byte V, so each pair occurs once. Index
        // 0x1234 gives U = 0x34 and V = 0x12.
        u[std::size_t(i)] = std::uint8_t(i);
        v[std::size_t(i)] = std::uint8_t(i >> 8);
    }
    std::vector<int> levels{16, 235};
    // Steps of 15 reach 255 exactly, giving 18 levels besides the two nominal ones.
    for (int luma = 0; luma < 256; luma += 15) levels.push_back(luma);
    for (int luma : levels) {
        std::fill(y.begin(), y.end(), std::uint8_t(luma));
        EXPECT_LE(worstDifference({y.data(), u.data(), v.data(), width, 65536, 65536}, width, 1, 0), 1)
            << "luma " << luma;
    }
}

// The refusals share one output buffer, so a write by any of them shows in the check at the end.
TEST(I420ConverterTest, ShortBuffersAndEmptySizesWriteNothing) {
    auto frame = uniform(8, 8, 235, 128, 128);
    std::vector<std::uint8_t> out(8 * 8 * 4, 7);
    // An 8 x 8 frame takes 64 + 2 * 16 = 96 bytes and its output 256; here the input and then the
    // output is one byte short.
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size() - 1, 8, 8, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size(), 8, 8, out.data(), out.size() - 1));
    EXPECT_FALSE(I420Converter::toArgb(frame.data(), frame.size(), 0, 8, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgbPortable(frame.data(), frame.size(), 8, -2, out.data(), out.size()));
    EXPECT_FALSE(I420Converter::toArgbPortable(frame.data(), frame.size(), 16, 16, out.data(), out.size()));
    for (auto b : out) ASSERT_EQ(b, 7);
    EXPECT_EQ(I420Converter::frameSize(640, 480), 460800u);
    // Odd sides round up for chroma: 3 x 3 pixels need 2 x 2 samples in each of the two chroma
    // planes, 17 bytes in all.
    EXPECT_EQ(I420Converter::frameSize(3, 3), 9u + 2 * 4);
}

}  // namespace
}  // namespace kv::gfx
