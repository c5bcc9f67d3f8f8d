#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Compositor.h"
#include "ControlsTestSupport.h"
#include "PngCodec.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Image;
using kv::gfx::Rect;
using kv::gfx::Rgba8;

int luma(Rgba8 p) {
    return (p.r * 299 + p.g * 587 + p.b * 114) / 1000;
}
bool reddish(Rgba8 p) {
    return p.r > p.g + 60 && p.r > p.b + 60;
}
bool greyish(Rgba8 p) {
    return std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) < 12;
}

// Whether any pixel of `r` (root coordinates, y from the bottom) passes `test`.
bool anyPixel(const Image& image, Rect r, const std::function<bool(Rgba8)>& test) {
    for (int y = int(r.y); y < int(r.maxY()); ++y) {
        for (int x = int(r.x); x < int(r.maxX()); ++x) {
            if (test(image.pixelFromBottom(x, y))) return true;
        }
    }
    return false;
}

std::string describe(Rgba8 p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," +
           std::to_string(p.a);
}

// The render's arrangement: a black 640 x 480 root with the panel across its top 42 points.
struct ComposedPanel {
    test::PanelFixture fixture{true};
    std::shared_ptr<kv::gfx::Layer> root = std::make_shared<kv::gfx::Layer>();
    kv::gfx::Compositor compositor;

    ComposedPanel() {
        root->setFrame({0, 0, 640, 480});
        root->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
        root->addSublayer(fixture.panel);
        fixture.panel->setVolume(50);
    }
    Image compose() { return compositor.compose(*root); }
};

constexpr double kPanelY = 438;

TEST(PanelPixelsTest, BandIconsKnobAndHoverAsComposed) {
    ComposedPanel composed;
    Image image = composed.compose();
    ASSERT_EQ(image.width(), 640);
    ASSERT_EQ(image.height(), 480);

    // The band: light grey at 0.95 over the black root; the video area below stays black.
    Rgba8 band = image.pixelFromBottom(600, 459);
    EXPECT_NEAR(band.r, 218.5, 2) << describe(band);
    EXPECT_TRUE(greyish(band)) << describe(band);
    EXPECT_EQ(image.pixelFromBottom(600, 430), (Rgba8{0, 0, 0, 255}));

    // Each control at its place: its own gradient beside the picture, the picture centred in it.
    struct Icon {
        const char* name;
        Rect control;  // panel coordinates
        double imageWidth;
        bool red;
    };
    const Icon icons[] = {
        {"end call", {10, 10, 35, 22}, 16, true},     {"hold", {65, 10, 27, 22}, 16, false},
        {"microphone", {93, 10, 27, 22}, 16, false},  {"camera", {121, 10, 27, 22}, 16, false},
        {"group chat", {158, 10, 30, 22}, 18, false}, {"full screen", {198, 10, 27, 22}, 16, false},
    };
    for (const Icon& icon : icons) {
        SCOPED_TRACE(icon.name);
        Rect c{icon.control.x, kPanelY + icon.control.y, icon.control.width, icon.control.height};
        Rgba8 beside = image.pixelFromBottom(int(c.x + 3), int(c.y + 18));
        EXPECT_TRUE(icon.red ? reddish(beside) : greyish(beside)) << describe(beside);
        Rect picture{c.x + (c.width - icon.imageWidth) / 2, c.y + 3, icon.imageWidth, 16};
        if (icon.red) {
            EXPECT_TRUE(anyPixel(image, picture, [](Rgba8 p) { return luma(p) > 235 && greyish(p); }));
        } else {
            EXPECT_TRUE(anyPixel(image, picture, [](Rgba8 p) { return luma(p) < 100; }));
        }
        // Nothing of the dark pictures spills outside their own square.
        Rect left{c.x + 1.5, c.y + 3, picture.x - c.x - 2.5, 16};
        if (!icon.red) {
            EXPECT_FALSE(anyPixel(image, left, [](Rgba8 p) { return luma(p) < 100; }));
        }
    }

    // The slider: speakers at both ends, the knob at volume 50 over the bar's middle.
    Rect slider{245, kPanelY, 140, 42};
    EXPECT_TRUE(anyPixel(image, {slider.x, slider.y + 13, 16, 16}, [](Rgba8 p) { return luma(p) < 100; }));
    EXPECT_TRUE(
        anyPixel(image, {slider.x + 124, slider.y + 13, 16, 16}, [](Rgba8 p) { return luma(p) < 100; }));
    Rgba8 knob = image.pixelFromBottom(int(slider.x + 70), int(slider.y + 21));
    EXPECT_GT(luma(knob), 230) << describe(knob);
    composed.fixture.panel->setVolume(0);
    Image atZero = composed.compose();
    Rgba8 bar = atZero.pixelFromBottom(int(slider.x + 70), int(slider.y + 21));
    EXPECT_LT(luma(bar), 215) << describe(bar);
    composed.fixture.panel->setVolume(50);

    // Hover: the button under the pointer is drawn fully opaque, its red deeper than at rest.
    Rgba8 rest = image.pixelFromBottom(14, int(kPanelY + 14));
    composed.fixture.panel->onMouseEntered({27, 21});
    Image hovered = composed.compose();
    Rgba8 lifted = hovered.pixelFromBottom(14, int(kPanelY + 14));
    EXPECT_LT(lifted.g + 15, rest.g) << describe(rest) << " -> " << describe(lifted);
    EXPECT_GT(lifted.r, rest.r - 15);
    // The neighbours stay as they were.
    EXPECT_EQ(hovered.pixelFromBottom(70, int(kPanelY + 14)), image.pixelFromBottom(70, int(kPanelY + 14)));
    composed.fixture.panel->onMouseExited({27, 21});
    EXPECT_EQ(composed.compose().pixelFromBottom(14, int(kPanelY + 14)), rest);

    // Kept for people to look at; not compared.
    std::filesystem::create_directories(KV_TEST_ARTEFACTS_DIR);
    std::string path = std::string(KV_TEST_ARTEFACTS_DIR) + "/button-panel.png";
    ASSERT_TRUE(kv::gfx::PngCodec::write(image, path));
    auto reread = kv::gfx::PngCodec::load(path);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->width(), 640);
}

TEST(PanelPixelsTest, DisabledControlsAreFaintUntilRemotePicturesArrive) {
    ComposedPanel composed;
    composed.fixture.render.remote = false;
    composed.fixture.panel->updateControlsState();
    Image faint = composed.compose();
    composed.fixture.render.remote = true;
    composed.fixture.panel->updateControlsState();
    Image live = composed.compose();
    // End call at 0.3 shows mostly the band; at 0.8 mostly its red.
    Rgba8 faintRed = faint.pixelFromBottom(14, int(kPanelY + 14));
    Rgba8 liveRed = live.pixelFromBottom(14, int(kPanelY + 14));
    EXPECT_GT(faintRed.g, liveRed.g + 60) << describe(faintRed) << " / " << describe(liveRed);
    // Group chat is enabled either way.
    EXPECT_EQ(faint.pixelFromBottom(161, int(kPanelY + 28)), live.pixelFromBottom(161, int(kPanelY + 28)));
}

}  // namespace
}  // namespace quorvant::avcore
