/*
 * Composes small layer trees into an image and reads single pixels back to check placement,
 * stacking, opacity, OpenGL content and the reuse of earlier work. FrameLayer stands in for a
 * video layer: the compositor first asks whether it can draw, which uploads the texture, and then
 * lets it draw. Its counter, like the compositor's statistics, tells real redraws from kept
 * content. Sample points lie well inside the areas they test, except where an edge or border is
 * meant.
 */
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <array>
#include <thread>

#include "Compositor.h"
#include "GradientLayer.h"
#include "OpenGLLayer.h"
#include "TextLayer.h"
#include "TextureCache.h"

namespace kv::gfx {
namespace {

const Rgba8 kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255},
    kBlack{0, 0, 0, 255};

// Scaling a texture blends neighbouring texels a little even at their centres.
::testing::AssertionResult near(Rgba8 got, Rgba8 want, int tolerance = 6) {
    // Each channel is judged by itself, alpha included, so a pixel passes when no channel is more
    // than the tolerance away.
    auto off = [&](int a, int b) { return std::abs(a - b) > tolerance; };
    if (off(got.r, want.r) || off(got.g, want.g) || off(got.b, want.b) || off(got.a, want.a))
        return ::testing::AssertionFailure()
               << "got " << int(got.r) << "," << int(got.g) << "," << int(got.b) << "," << int(got.a);
    return ::testing::AssertionSuccess();
}

std::shared_ptr<Layer> box(Rect frame, Color color) {
    auto layer = std::make_shared<Layer>();
    layer->setFrame(frame);
    layer->setBackgroundColor(color);
    return layer;
}

// Draws a 2 x 2 frame the way the video layers do: bytes A, R, G, B, first row at the top, uploaded
// as a rectangle texture and drawn over the whole layer with pixel texture coordinates.
class FrameLayer : public OpenGLLayer {
  public:
    std::array<std::uint8_t, 16> pixels{};
    bool ready = true;
    // Counts the calls to the drawing hook, so a test can tell a fresh drawing from a kept one.
    int draws = 0;
    // Set by canDrawInGLContext and used by drawInGLContext. It is a member so that the texture
    // outlives the upload and a test can let it go from another thread.
    std::shared_ptr<GlTexture> texture;

    FrameLayer() {
        const std::uint8_t argb[16] = {255, 255, 0, 0,   255, 0,   255, 0,     // red, green
                                       255, 0,   0, 255, 255, 255, 255, 255};  // blue, white
        std::copy(std::begin(argb), std::end(argb), pixels.begin());
    }
    bool canDrawInGLContext(GlContext& context, double) override {
        if (!ready) return false;
        TextureCache cache(context);
        // The 8 is the bytes per row: 2 pixels of 4 bytes each.
        texture = cache.createTexture(PixelBuffer(pixels.data(), 2, 2, 8, PixelFormat::ARGB32));
        return texture != nullptr;
    }
    void drawInGLContext(GlContext&, double) override {
        ++draws;
        glClear(GL_COLOR_BUFFER_BIT);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glEnable(texture->target());
        glBindTexture(texture->target(), texture->name());
        // Rectangle textures take coordinates in texels, so the far corner is (2, 2) here and not
        // (1, 1).
        double w = texture->width(), h = texture->height();
        glBegin(GL_QUADS);
        // The first row of the frame is its top and lies at texture coordinate 0, while -1 is the
        // bottom in clip space. The bottom corners therefore take h and the top corners 0;
        // swapping them would turn the picture upside down.
        glTexCoord2d(0, h);
        glVertex2d(-1, -1);
        glTexCoord2d(0, 0);
        glVertex2d(-1, 1);
        glTexCoord2d(w, 0);
        glVertex2d(1, 1);
        glTexCoord2d(w, h);
        glVertex2d(1, -1);
        glEnd();
        // The texture target is switched off again so that later drawing in the same context is
        // not textured by it.
        glDisable(texture->target());
    }
};

TEST(CompositorTest, SolidLayersLandWhereTheirFramesSayFromTheBottomLeft) {
    Compositor compositor;
    auto root = box({30, 40, 200, 100}, Color{0, 0, 0, 1});  // the root's own origin is ignored
    root->addSublayer(box({0, 0, 50, 50}, Color{1, 0, 0, 1}));
    // Child frames count from the parent's corner: the green box at (10, 10) inside this one
    // covers 160 to 170 by 60 to 70 in the root, hence the sample at (165, 65).
    auto upper = box({150, 50, 50, 50}, Color{0, 0, 1, 1});
    upper->addSublayer(box({10, 10, 10, 10}, Color{0, 1, 0, 1}));
    root->addSublayer(upper);
    auto hidden = box({60, 0, 20, 20}, Color{1, 1, 1, 1});
    hidden->setHidden(true);
    // The child is not hidden itself; the sample at (62, 2) checks that hiding the parent hides it
    // too.
    hidden->addSublayer(box({0, 0, 5, 5}, Color{1, 1, 1, 1}));
    root->addSublayer(hidden);
    auto faint = box({100, 0, 20, 20}, Color{1, 1, 1, 1});
    faint->setOpacity(0.5);
    root->addSublayer(faint);

    Image shot = compositor.compose(*root);
    ASSERT_EQ(shot.width(), 200);
    ASSERT_EQ(shot.height(), 100);
    EXPECT_EQ(shot.pixelFromBottom(10, 10), kRed);
    // The same pixel as the line above, counted from the other end: 100 - 1 - 10 = 89.
    EXPECT_EQ(shot.pixelFromTop(10, 89), kRed);
    EXPECT_EQ(shot.pixelFromBottom(10, 60), kBlack);
    EXPECT_EQ(shot.pixelFromBottom(190, 90), kBlue);
    EXPECT_EQ(shot.pixelFromBottom(165, 65), kGreen);
    EXPECT_EQ(shot.pixelFromBottom(70, 10), kBlack);
    EXPECT_EQ(shot.pixelFromBottom(62, 2), kBlack);
    // White at half opacity over black gives 127.5, so the channel may round either way. Alpha
    // stays 255 because the root beneath is opaque.
    Rgba8 grey = shot.pixelFromBottom(110, 10);
    EXPECT_NEAR(grey.r, 128, 2);
    EXPECT_EQ(grey.a, 255);
}

TEST(CompositorTest, RectangleTextureDrawnScaledIntoAQuadrantKeepsItsOrientation) {
    Compositor compositor;
    auto root = box({0, 0, 200, 200}, Color{0, 0, 0, 1});
    auto video = std::make_shared<FrameLayer>();
    video->setFrame({100, 100, 100, 100});  // the top-right quadrant
    video->setBackgroundColor(Color{0, 0, 1, 1});
    video->setBorderWidth(1);
    video->setBorderColor(Color{0.5, 0.5, 0.5, 1});
    root->addSublayer(video);
    // Content is drawn on request: this asks for the drawing that the next compose makes.
    video->setNeedsDisplay();
    Image shot = compositor.compose(*root);
    EXPECT_EQ(video->draws, 1);
    // Each texel is stretched to 50 x 50 pixels, and 25 and 75 within the layer are the texel
    // centres, where blending with the neighbours is weakest.
    EXPECT_TRUE(near(shot.pixelFromBottom(125, 175), kRed));    // first row, first pixel: top left
    EXPECT_TRUE(near(shot.pixelFromBottom(175, 175), kGreen));  // top right
    EXPECT_TRUE(near(shot.pixelFromBottom(125, 125), kBlue));   // bottom left
    EXPECT_TRUE(near(shot.pixelFromBottom(175, 125), kWhite));  // bottom right
    EXPECT_EQ(shot.pixelFromBottom(50, 50), kBlack);
    // The leftmost column of the layer, x = 100, belongs to the border of width 1. A component of
    // 0.5 becomes 128.
    EXPECT_EQ(shot.pixelFromBottom(100, 150), (Rgba8{128, 128, 128, 255}));  // border above the content

    // Without a display request the last content stays and the hooks are not asked.
    shot = compositor.compose(*root);
    EXPECT_EQ(video->draws, 1);
    EXPECT_TRUE(near(shot.pixelFromBottom(125, 175), kRed));
}

TEST(CompositorTest, AnOpenGLLayerThatCannotDrawShowsItsBackground) {
    Compositor compositor;
    auto root = box({0, 0, 64, 64}, Color{0, 0, 0, 1});
    auto video = std::make_shared<FrameLayer>();
    video->setFrame({0, 0, 64, 64});
    video->setBackgroundColor(Color{0, 1, 0, 1});
    // The layer now refuses in canDrawInGLContext, so the drawing hook must not run and the green
    // background must show.
    video->ready = false;
    root->addSublayer(video);
    video->setNeedsDisplay();
    Image shot = compositor.compose(*root);
    EXPECT_EQ(video->draws, 0);
    EXPECT_EQ(shot.pixelFromBottom(32, 32), kGreen);
    // A texture let go on another thread is deleted when the context is next current.
    video->ready = true;
    video->setNeedsDisplay();
    compositor.compose(*root);
    // The join makes sure the reference is dropped before the next compose. That compose has no
    // display request, so the red pixel must come from the kept content and not from the released
    // texture.
    std::thread([&] { video->texture.reset(); }).join();
    shot = compositor.compose(*root);
    EXPECT_TRUE(near(shot.pixelFromBottom(16, 48), kRed));
}

TEST(CompositorTest, BitmapsAreKeptUntilTheLooksChange) {
    Compositor compositor;
    auto root = box({0, 0, 120, 60}, Color{0, 0, 0, 1});
    auto panel = std::make_shared<GradientLayer>();
    panel->setFrame({0, 18, 120, 42});
    panel->setColors({Color{0.6, 0.6, 0.6, 1}, Color{0.9, 0.9, 0.9, 1}});
    panel->setCornerRadius(4);
    root->addSublayer(panel);
    auto clock = std::make_shared<TextLayer>();
    clock->setFrame({0, 0, 120, 16});
    clock->setFontName("Helvetica-Bold");
    clock->setFontSize(14);
    clock->setAlignment(TextAlignment::Center);
    clock->setString("0:00");
    root->addSublayer(clock);

    Image first = compositor.compose(*root);
    // The gradient panel and the text need a bitmap each; the root is a plain coloured box and
    // adds none to the count.
    EXPECT_EQ(compositor.lastStats().bitmapsRendered, 2);
    int ink = 0;
    // Counts bright pixels in the 16 rows of the clock. The panel starts at row 18, so its light
    // grey cannot add to the ink.
    for (int x = 0; x < 120; ++x)
        for (int y = 0; y < 16; ++y) ink += first.pixelFromBottom(x, y).r > 128;
    EXPECT_GT(ink, 20);
    EXPECT_GT(first.pixelFromBottom(60, 55).r, first.pixelFromBottom(60, 22).r);  // lighter at the top

    compositor.compose(*root);
    EXPECT_EQ(compositor.lastStats().bitmapsRendered, 0);
    clock->setString("0:01");
    compositor.compose(*root);
    // Changing the string makes the clock's bitmap stale while the panel keeps its own, so one is
    // rendered and not two.
    EXPECT_EQ(compositor.lastStats().bitmapsRendered, 1);
}

}  // namespace
}  // namespace kv::gfx
