/*
 * Checks the control pictures from two sides: the PNG files on disk against what the drawing code
 * produces now, and the lookup of a bundle's resource folder. Pictures are judged by size and by
 * how many pixels have ink, not pixel by pixel. The lookup test changes KV_BUNDLE_RESOURCES for
 * the whole process, so it clears the variable before and after use.
 */
#include <gtest/gtest.h>

#include <set>

#include <cstdlib>

#include "BundleImages.h"
#include "ButtonArtwork.h"
#include "PngCodec.h"

namespace kv::gfx {
namespace {

int inked(const Image& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixelFromTop(x, y).a > 0;
    return n;
}

TEST(ButtonArtworkTest, TheBuildWroteEveryControlPictureIntoTheBundle) {
    const std::set<std::string> expected = {
        "end-call.png",  "mic-tool.png",     "mic_tool_off.png", "cam.png",        "cam_off.png",
        "hold-tool.png", "rec.png",          "group-chat.png",   "pop-out.png",    "add_user.png",
        "speaker.png",   "speaker_loud.png", "volume-bar.png",   "volume-knob.png"};
    const auto& names = ButtonArtwork::names();
    // Going through a set ignores the order of names() and would hide a name listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        auto loaded = PngCodec::load(std::string(KV_GFX_BUTTON_IMAGES_DIR) + "/" + name);
        // Asserted rather than expected, because the pointer is dereferenced below.
        ASSERT_TRUE(loaded);
        auto drawn = ButtonArtwork::draw(name);
        ASSERT_TRUE(drawn);
        EXPECT_EQ(loaded->size(), drawn->size());
        // Pictures, not blanks, and not filled boxes either (except the bar, which is one).
        int ink = inked(*loaded);
        EXPECT_GT(ink, 10);
        if (name != "volume-bar.png" && name != "volume-knob.png") {
            EXPECT_LT(ink, loaded->width() * loaded->height());
        }
    }
    // The controls place the knob by these sizes: it must be narrower than the bar.
    EXPECT_LT(ButtonArtwork::draw("volume-knob.png")->width(),
              ButtonArtwork::draw("volume-bar.png")->width());
    EXPECT_FALSE(ButtonArtwork::draw("no-such.png"));
}

TEST(ButtonArtworkTest, BundleImagesComeFromTheResourcesBesideTheModule) {
    ::unsetenv("KV_BUNDLE_RESOURCES");
    // This test program stands where a bundle's executable would: <folder>/tests/kv_gfx_tests.
    std::string folder = BundleImages::resourceFolder();
    EXPECT_NE(folder.find("/platform/gfx/Resources/"), std::string::npos) << folder;
    EXPECT_FALSE(BundleImages::load("end-call.png"));
    ::setenv("KV_BUNDLE_RESOURCES", KV_GFX_BUTTON_IMAGES_DIR, 1);
    // Loading the same name after the miss above shows that a failed lookup does not stick. The
    // variable is cleared before the assertion, which would otherwise leave it set for later
    // tests.
    auto image = BundleImages::load("end-call.png");
    ::unsetenv("KV_BUNDLE_RESOURCES");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 16);
}

}  // namespace
}  // namespace kv::gfx
