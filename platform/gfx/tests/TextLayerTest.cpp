/*
 * Checks the measuring, alignment and colour of a text layer, by its preferred size and by drawing
 * it into an image and looking for pixels with alpha. Sizes and positions are compared with ranges
 * or with each other, which leaves room for small differences in glyph shapes.
 */
#include <gtest/gtest.h>

#include "TextLayer.h"

namespace kv::gfx {
namespace {

// Columns holding ink, as the x range [first, last] of pixels with any alpha.
std::pair<int, int> inkColumns(const Image& image) {
    // A blank image keeps these start values and returns {width, -1}, with first greater than
    // last.
    int first = image.width(), last = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelFromTop(x, y).a > 0) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

// The image takes its size from the layer's frame, cut to whole pixels, so the frame has to be set
// first.
Image render(TextLayer& layer) {
    Image image(int(layer.frame().width), int(layer.frame().height));
    Canvas canvas(image);
    layer.renderAppearance(canvas);
    return image;
}

TEST(TextLayerTest, MetricsGrowWithTextAndSizeAndBoldIsWider) {
    TextLayer layer;
    layer.setFontName("Helvetica-Bold");
    layer.setFontSize(14);
    layer.setString("0:00");
    Size clock = layer.preferredFrameSize();
    EXPECT_GT(clock.width, 20);
    EXPECT_LT(clock.width, 50);
    EXPECT_GT(clock.height, 14);
    EXPECT_LT(clock.height, 20);
    layer.setString("1:02:05");
    EXPECT_GT(layer.preferredFrameSize().width, clock.width);
    layer.setFontSize(28);
    // Doubling the font size should about double the height; the 2 allows for rounding, so a
    // height of 17 must grow past 32.
    EXPECT_GT(layer.preferredFrameSize().height, 2 * clock.height - 2);
    TextLayer regular;
    regular.setFontName("Helvetica");
    regular.setFontSize(14);
    regular.setString("1:02:05");
    TextLayer bold;
    bold.setFontName("Helvetica-Bold");
    bold.setFontSize(14);
    bold.setString("1:02:05");
    EXPECT_GT(bold.preferredFrameSize().width, regular.preferredFrameSize().width);
}

TEST(TextLayerTest, AlignmentPlacesTheInkWithinTheWidth) {
    TextLayer layer;
    layer.setFontName("Helvetica-Bold");
    layer.setFontSize(14);
    layer.setString("0:00");
    layer.setFrame({0, 0, 90, 20});
    layer.setAlignment(TextAlignment::Left);
    auto left = inkColumns(render(layer));
    layer.setAlignment(TextAlignment::Center);
    auto centre = inkColumns(render(layer));
    layer.setAlignment(TextAlignment::Right);
    auto right = inkColumns(render(layer));
    EXPECT_LE(left.first, 2);
    // The middle of the ink should fall near 45, half of the 90-wide frame.
    EXPECT_NEAR((centre.first + centre.second) / 2.0, 45, 3);
    EXPECT_GE(right.second, 86);
    EXPECT_NEAR(centre.second - centre.first, left.second - left.first, 1);
}

TEST(TextLayerTest, TextSitsAtTheTopInTheForegroundColour) {
    TextLayer layer;
    layer.setFontSize(12);
    layer.setString("HH");
    layer.setForegroundColor(Color{1, 0, 0, 1});
    layer.setFrame({0, 0, 40, 40});
    Image image = render(layer);
    int inkTop = 0, inkBottom = 0;
    Rgba8 strongest{};
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // Here y counts from the bottom, so rows 20 to 39 are the upper half.
            Rgba8 p = image.pixelFromBottom(x, y);
            if (p.a == 0) continue;
            (y >= 20 ? inkTop : inkBottom)++;
            // Glyph edges are only partly covered, so the colour is judged at the most opaque
            // pixel.
            if (p.a > strongest.a) strongest = p;
        }
    EXPECT_GT(inkTop, 10);
    EXPECT_EQ(inkBottom, 0);
    EXPECT_EQ(strongest.r, 255);
    EXPECT_EQ(strongest.g, 0);
}

}  // namespace
}  // namespace kv::gfx
