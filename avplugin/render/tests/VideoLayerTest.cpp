/*
 * Feeds I420 frames to OpenGLRenderLayer and checks what comes out at two points: the layer's own
 * ARGB buffer, read through pixelAt, and the image a Compositor makes of a layer tree, read
 * through at. A frame reaches the buffer through deliverI420, while the size to draw is announced
 * separately with setFrameSize, so the two can disagree and some tests make them. The timeout and
 * call-clock tests replace the main run loop's clock with ManualClock, advance it by hand and then
 * pump the loop so that due timers fire. The remaining tests cover draw modes, the timeout picture
 * and mouse clicks on a tile's controls.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "ControlsTestSupport.h"
#include "OpenGLRenderLayer.h"
#include "PngCodec.h"
#include "VideoTestSupport.h"

namespace quorvant::avcore {
namespace {

using kv::gfx::Rgba8;
using test::Yuv;

// Plain ints rather than bytes, so that -1 can stand for a pixel that was not there and
// differences can go negative.
struct Argb {
    int a, r, g, b;
};

// Takes a pixel index, not a byte offset: pixel 5 occupies bytes 20 to 23, in the order A, R, G,
// B. With no buffer, or an index past its end, the result stays at -1 in all four fields, a value
// no byte can have.
Argb pixelAt(const OpenGLRenderLayer& layer, int index) {
    Argb p{-1, -1, -1, -1};
    layer.readBuffer([&](const std::uint8_t* data, std::size_t size) {
        if (data && std::size_t(index) * 4 + 4 <= size)
            p = {data[index * 4], data[index * 4 + 1], data[index * 4 + 2], data[index * 4 + 3]};
    });
    return p;
}

::testing::AssertionResult near(Argb got, Argb want, int tolerance) {
    // The tolerance is inclusive and applies to each channel by itself: with 2, a wanted 255
    // accepts 253 and refuses 252.
    auto off = [&](int a, int b) { return std::abs(a - b) > tolerance; };
    if (off(got.a, want.a) || off(got.r, want.r) || off(got.g, want.g) || off(got.b, want.b))
        return ::testing::AssertionFailure()
               << "got " << got.a << "," << got.r << "," << got.g << "," << got.b << " want " << want.a << ","
               << want.r << "," << want.g << "," << want.b;
    return ::testing::AssertionSuccess();
}

// The 6 x 4 frame has 24 pixels, so the indices 0, 5 and 23 are the first pixel, the end of the
// first row and the last pixel. Each case gets a fresh layer, which makes the capacity check
// exact: 6 * 4 pixels of 4 bytes are 96.
TEST(VideoLayerTest, ConvertsTheReferenceColoursIntoOpaqueArgb) {
    struct Case {
        Yuv in;
        Argb out;
    } cases[] = {
        {test::kWhite, {255, 255, 255, 255}},
        {test::kBlack, {255, 0, 0, 0}},
        {test::kRed, {255, 255, 0, 0}},
    };
    for (const auto& c : cases) {
        auto layer = OpenGLRenderLayer::create(nullptr);
        auto frame = test::solidFrame(6, 4, c.in);
        ASSERT_TRUE(layer->deliverI420(frame.data(), frame.size(), 6, 4));
        EXPECT_EQ(layer->bufferCapacity(), 6u * 4 * 4);
        // Luma 81 singles out red. Its limited-range code does not land exactly on 255,0,0 (R
        // comes to about 254.4), so rounding is allowed for there, while white and black must
        // match exactly.
        for (int i : {0, 5, 23}) EXPECT_TRUE(near(pixelAt(*layer, i), c.out, c.in.y == 81 ? 2 : 0)) << i;
    }
}

// The same gradient through ffmpeg's conversion, in its accurate mode (its fast tables stray up to 3
// from BT.601 on their own).
TEST(VideoLayerTest, GradientMatchesFfmpegWithinTwo) {
    // Planar layout: 3072 luma bytes, then 768 of U and 768 of V, 4608 in all.
    const int w = 64, h = 48, cw = 32, ch = 24;
    std::vector<std::uint8_t> frame(w * h + 2 * cw * ch);
    // Luma climbs to the right and downwards, from 16 at the first pixel to 16 + 15207 / 110 = 154
    // at the last, so it stays inside the limited range.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame[y * w + x] = std::uint8_t(16 + (x * 219 + y * 30) / (w - 1 + 47));
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // Chroma changes slowly, as in a picture: ffmpeg interpolates it between samples, we
            // repeat each sample, and the two may then differ by a fraction of one step.
            frame[w * h + y * cw + x] = std::uint8_t(96 + x);
            frame[w * h + cw * ch + y * cw + x] = std::uint8_t(170 - y);
        }
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("kv-video-layer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto in = dir / "in.yuv", out = dir / "out.argb";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before ffmpeg opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), frame.size());
    std::string command =
        "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s 64x48 -i '" + in.string() +
        "' -sws_flags full_chroma_int+accurate_rnd -f rawvideo -pix_fmt argb '" + out.string() + "'";
    // Needs an ffmpeg that the shell can find; without one the command returns non-zero and the
    // test fails here instead of being skipped.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    // The result is already in memory, so the directory is removed before the size check, which
    // may leave the test early.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(expected.size(), std::size_t(w * h * 4));

    auto layer = OpenGLRenderLayer::create(nullptr);
    ASSERT_TRUE(layer->deliverI420(frame.data(), frame.size(), w, h));
    int worst = 0;
    // An ASSERT inside a lambda returns from the lambda alone. The failure is still recorded, and
    // the return keeps the loop from reading past a buffer that is too small. The check is "at
    // least" because a buffer may be larger than the picture in it.
    layer->readBuffer([&](const std::uint8_t* data, std::size_t size) {
        ASSERT_GE(size, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            worst = std::max(worst, std::abs(data[i] - expected[i]));
        }
    });
    EXPECT_LE(worst, 2);
}

// A refused frame must leave both the buffer size and the pixels alone. The accepted frame is
// white and the small refused ones are black, so a partial write could show.
TEST(VideoLayerTest, RefusesShortAndOversizedFramesAndKeepsThePicture) {
    auto layer = OpenGLRenderLayer::create(nullptr);
    EXPECT_EQ(layer->bufferCapacity(), 0u) << "no buffer before the first frame";
    auto white = test::solidFrame(5, 3, test::kWhite);  // odd sizes: chroma planes of 3 x 2
    // 15 luma bytes plus two planes of 6 make 27. Halving 5 and 3 without rounding up would give
    // planes of 2 x 1 and a wrong total.
    ASSERT_EQ(white.size(), 15u + 2 * 6);
    ASSERT_TRUE(layer->deliverI420(white.data(), white.size(), 5, 3));

    auto black = test::solidFrame(5, 3, test::kBlack);
    EXPECT_FALSE(layer->deliverI420(black.data(), black.size() - 1, 5, 3)) << "one byte short";
    // A peer announcing 2049 x 2048 with a frame of matching size is beyond what a layer holds.
    auto huge = test::solidFrame(2049, 2048, test::kBlack);
    // One column wider than the 2048 x 2048 frame accepted below. The data has the right length
    // for its size, so the pixel count is the reason to refuse it.
    EXPECT_FALSE(layer->deliverI420(huge.data(), huge.size(), 2049, 2048));
    EXPECT_FALSE(layer->deliverI420(black.data(), black.size(), 0, 3));
    EXPECT_FALSE(layer->deliverI420(black.data(), black.size(), -5, 3));
    // Still the 60 bytes of the 5 x 3 frame, and pixel 14, the last of its 15, is still white.
    EXPECT_EQ(layer->bufferCapacity(), 15u * 4);
    EXPECT_TRUE(near(pixelAt(*layer, 14), {255, 255, 255, 255}, 0));

    // The largest size grows the buffer once; a smaller one later reuses it.
    auto big = test::solidFrame(2048, 2048, test::kBlack);
    ASSERT_TRUE(layer->deliverI420(big.data(), big.size(), 2048, 2048));
    EXPECT_EQ(layer->bufferCapacity(), OpenGLRenderLayer::kMaxFramePixels * 4);
    ASSERT_TRUE(layer->deliverI420(white.data(), white.size(), 5, 3));
    // The capacity says how much memory is held, not how large the current picture is: 15 pixels
    // now sit in a buffer for 2048 * 2048.
    EXPECT_EQ(layer->bufferCapacity(), OpenGLRenderLayer::kMaxFramePixels * 4);
}

// Positions count from 0. Two streams give the modes 1 and 2, three give 3, 4 and 5. A position at
// or past the stream count gives 0, the full-area mode, and so do the counts 1 and 4.
TEST(VideoLayerTest, DrawModesOfConferenceTiles) {
    struct Case {
        unsigned position, streams;
        int mode;
    } cases[] = {{0, 2, 1}, {1, 2, 2}, {2, 2, 0}, {0, 3, 3}, {1, 3, 4},
                 {2, 3, 5}, {3, 3, 0}, {0, 1, 0}, {0, 4, 0}, {3, 4, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(OpenGLRenderLayer::GetDrawModeWithConfParams(c.position, c.streams), c.mode)
            << c.position << " of " << c.streams;
}

// Here y counts upwards from the bottom edge, as in layer frames, whereas the index of pixelAt
// runs through the buffer from its first row.
Rgba8 at(const kv::gfx::Image& image, int x, int y) {
    return image.pixelFromBottom(x, y);
}
::testing::AssertionResult near(Rgba8 got, Rgba8 want, int tolerance = 8) {
    // Expected values for composed images are written R, G, B, A, those for the layer's buffer A,
    // R, G, B. The type of the first argument picks the overload, so the same braces mean
    // different colours in the two.
    return near(Argb{got.a, got.r, got.g, got.b}, Argb{want.a, want.r, want.g, want.b}, tolerance);
}

// A frame with four coloured quadrants, drawn into a layer larger than the frame and offset in its
// root: the frame's first row shows at the top, its first column at the left, scaled to the layer.
TEST(VideoLayerTest, QuadrantFrameReadBackKeepsOrientationAndScales) {
    const int w = 64, h = 48;
    auto frame = test::solidFrame(w, h, test::kBlack);
    // Takes the quadrant's corner in luma pixels and halves it for the chroma planes. White at
    // (32, 24) covers luma rows 24 to 47 but chroma rows 12 to 23. The corners must be even for
    // the two to line up.
    auto paint = [&](int x0, int y0, Yuv c) {
        for (int y = y0; y < y0 + h / 2; ++y)
            for (int x = x0; x < x0 + w / 2; ++x) frame[y * w + x] = c.y;
        for (int y = y0 / 2; y < (y0 + h / 2) / 2; ++y)
            for (int x = x0 / 2; x < (x0 + w / 2) / 2; ++x) {
                // U starts at byte 3072, right after the luma, and V at 3840, after the 32 * 24
                // bytes of U.
                frame[w * h + y * (w / 2) + x] = c.u;
                frame[w * h + (w / 2) * (h / 2) + y * (w / 2) + x] = c.v;
            }
    };
    paint(0, 0, test::kRed);
    paint(w / 2, 0, test::kGreen);
    paint(0, h / 2, test::kBlue);
    paint(w / 2, h / 2, test::kWhite);

    kv::gfx::Compositor compositor;
    auto root = std::make_shared<kv::gfx::Layer>();
    root->setFrame({0, 0, 240, 120});
    root->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
    auto layer = OpenGLRenderLayer::create(nullptr);
    // Covers x from 20 to 220 and y from 10 to 110, so the quadrants meet at (120, 60) and the
    // samples below lie at their centres: the top left one is at 20 + 50 and 60 + 25.
    layer->setFrame({20, 10, 200, 100});
    root->addSublayer(layer);

    // Without a size the layer cannot draw and its (absent) background shows.
    layer->setNeedsDisplay();
    auto before = compositor.compose(*root);
    EXPECT_TRUE(near(at(before, 120, 60), {0, 0, 0, 255}, 0));

    layer->setFrameSize(w, h);
    ASSERT_TRUE(layer->deliverI420(frame.data(), frame.size(), w, h));
    layer->setNeedsDisplay();
    auto image = compositor.compose(*root);
    EXPECT_TRUE(near(at(image, 70, 85), {255, 0, 0, 255}));       // top left
    EXPECT_TRUE(near(at(image, 170, 85), {0, 255, 0, 255}));      // top right
    EXPECT_TRUE(near(at(image, 70, 35), {0, 0, 255, 255}));       // bottom left
    EXPECT_TRUE(near(at(image, 170, 35), {255, 255, 255, 255}));  // bottom right
    // The picture spans exactly the layer's frame.
    EXPECT_TRUE(near(at(image, 21, 11), {0, 0, 255, 255}));
    EXPECT_TRUE(near(at(image, 218, 108), {0, 255, 0, 255}));
    // One pixel or so outside the layer the root's black must be untouched, hence no tolerance. A
    // picture scaled to the wrong size or drawn at a wrong offset would show here.
    EXPECT_TRUE(near(at(image, 19, 60), {0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(at(image, 221, 60), {0, 0, 0, 255}, 0));
    EXPECT_TRUE(near(at(image, 120, 111), {0, 0, 0, 255}, 0));
}

// The blue outline of a hovered conference tile, and nothing of it in the full-area mode or on the
// layers composed after it.
TEST(VideoLayerTest, HoverOutlineOnlyOnConferenceTiles) {
    kv::gfx::Compositor compositor;
    auto root = std::make_shared<kv::gfx::Layer>();
    root->setFrame({0, 0, 200, 100});
    root->setBackgroundColor(kv::gfx::Color{0, 0, 0, 1});
    auto tile = OpenGLRenderLayer::create(nullptr);
    tile->setFrame({0, 0, 100, 100});
    root->addSublayer(tile);
    auto text = std::make_shared<kv::gfx::TextLayer>();
    text->setFrame({120, 20, 60, 60});
    // A plain white area composed after the tile: if a colour set for the outline leaked into
    // later drawing, it would show as a tint.
    text->setBackgroundColor(kv::gfx::Color{1, 1, 1, 1});
    root->addSublayer(text);
    auto white = test::solidFrame(8, 8, test::kWhite);
    tile->setFrameSize(8, 8);
    ASSERT_TRUE(tile->deliverI420(white.data(), white.size(), 8, 8));
    // Looks at the middle of the tile's bottom row. Red and green must be low as well, because the
    // white video also has a blue above 200.
    auto blueEdge = [](const kv::gfx::Image& image) {
        auto p = image.pixelFromBottom(50, 0);
        return p.b > 200 && p.r < 120 && p.g < 120;
    };
    tile->setMouseEntered(true);
    tile->setNeedsDisplay();
    auto full = compositor.compose(*root);
    EXPECT_FALSE(blueEdge(full)) << "draw mode 0 has no outline";

    // Position 0 of 2 streams is mode 1. The hover flag is still set from before, so the draw mode
    // is the one thing changed on the tile between the two images.
    tile->setDrawMode(OpenGLRenderLayer::GetDrawModeWithConfParams(0, 2));
    tile->setNeedsDisplay();
    // Marks the text layer as well, so that it too is due for drawing in the pass that draws the
    // outline.
    text->setNeedsDisplay();
    auto hovered = compositor.compose(*root);
    EXPECT_TRUE(blueEdge(hovered));
    EXPECT_TRUE(near(at(hovered, 50, 50), {255, 255, 255, 255}, 0));
    EXPECT_TRUE(near(at(hovered, 150, 50), {255, 255, 255, 255}, 0)) << "later layers keep their colours";
}

TEST(VideoLayerTest, NoVideoBlanksAfterOneSecondWithoutDrawingAndNeverBeforeTheFirst) {
    // Declared first, so the replaced clock is in place before the layer exists and, as locals are
    // destroyed in reverse order, goes away after it.
    test::ManualClock clock;
    auto& loop = kv::appkit::MainRunLoop::main();
    kv::gfx::Compositor compositor;
    auto root = std::make_shared<kv::gfx::Layer>();
    root->setFrame({0, 0, 32, 16});
    auto layer = OpenGLRenderLayer::create(nullptr);
    layer->setFrame({0, 0, 32, 16});
    root->addSublayer(layer);
    auto white = test::solidFrame(8, 4, test::kWhite);
    ASSERT_TRUE(layer->deliverI420(white.data(), white.size(), 8, 4));
    layer->setFrameSize(8, 4);

    // Never drawn: seconds pass, the timer ticks, nothing is blanked.
    for (int i = 0; i < 3; ++i) {
        clock.advance(std::chrono::milliseconds(1100));
        while (loop.pumpOnce()) {
        }
    }
    EXPECT_FALSE(layer->showsTimeoutImage());
    EXPECT_TRUE(near(pixelAt(*layer, 31), {255, 255, 255, 255}, 0));

    layer->setNeedsDisplay();
    // This first drawing is what the one-second limit counts from. The 3.3 seconds that passed
    // before it had no effect.
    compositor.compose(*root);
    clock.advance(std::chrono::milliseconds(900));
    // Calls the callback directly, without waiting for the timer, to show that it checks the
    // elapsed time itself: 900 ms is too early.
    layer->OnShowNoVideoTimerCallback();
    EXPECT_FALSE(layer->showsTimeoutImage()) << "within the second";

    // The timer itself (on the replaced clock) blanks the picture and asks for a redraw.
    clock.advance(std::chrono::milliseconds(1100));
    // 900 + 1100 ms make two seconds since the drawing, and this time the run loop has to deliver
    // the callback.
    while (loop.pumpOnce()) {
    }
    EXPECT_TRUE(layer->showsTimeoutImage());
    EXPECT_TRUE(layer->needsDisplay());
    // Blanking zeroes alpha too. The root has no background in this test, so the composed pixel is
    // fully transparent rather than black.
    EXPECT_TRUE(near(pixelAt(*layer, 31), {0, 0, 0, 0}, 0));
    EXPECT_TRUE(near(at(compositor.compose(*root), 16, 8), {0, 0, 0, 0}, 0));

    // A new frame shows at once.
    ASSERT_TRUE(layer->deliverI420(white.data(), white.size(), 8, 4));
    layer->setShowTimeoutImage(false);
    layer->setNeedsDisplay();
    EXPECT_TRUE(near(at(compositor.compose(*root), 16, 8), {255, 255, 255, 255}, 0));
}

// A size announced larger than any frame delivered yet: drawing and blanking stay within the buffer.
TEST(VideoLayerTest, SizeAheadOfTheFramesStaysInsideTheBuffer) {
    test::ManualClock clock;
    kv::gfx::Compositor compositor;
    auto layer = OpenGLRenderLayer::create(nullptr);
    layer->setFrame({0, 0, 64, 64});
    auto small = test::solidFrame(4, 4, test::kWhite);
    ASSERT_TRUE(layer->deliverI420(small.data(), small.size(), 4, 4));
    layer->setFrameSize(640, 480);
    layer->setNeedsDisplay();
    compositor.compose(*layer);
    // The delivered frame needed 64 bytes, yet the buffer must now cover the announced size,
    // 1228800 bytes. Drawing uses the announced size, so it would otherwise read past the end.
    EXPECT_GE(layer->bufferCapacity(), 640u * 480 * 4);
    clock.advance(std::chrono::milliseconds(1500));
    layer->OnShowNoVideoTimerCallback();
    EXPECT_TRUE(layer->showsTimeoutImage());

    // Beyond the largest buffer: nothing is drawn, nothing is written.
    layer->setFrameSize(4096, 4096);
    layer->setNeedsDisplay();
    compositor.compose(*layer);
    // 4096 x 4096 would need 67108864 bytes, four times the largest buffer, so the announced size
    // alone must not make it grow.
    EXPECT_LT(layer->bufferCapacity(), 4096u * 4096 * 4);
    clock.advance(std::chrono::milliseconds(3000));
    // No expectation follows: the point is that blanking, even repeated, completes while the
    // announced size is larger than the buffer.
    layer->OnShowNoVideoTimerCallback();
    layer->OnShowNoVideoTimerCallback();
}

// Hours appear from 3600 seconds on, and from then the minutes get two digits: 3725 is 1 h, 2 min
// and 5 s, "1:02:05". Hours do not wrap at 24, and a negative time reads as zero.
TEST(VideoLayerTest, CallClockTexts) {
    struct Case {
        long long seconds;
        const char* text;
    } cases[] = {{0, "0:00"},     {7, "0:07"},       {59, "0:59"},      {60, "1:00"},          {75, "1:15"},
                 {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {360000, "100:00:00"}, {-3, "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(OpenGLRenderLayer::ClockText(c.seconds), c.text) << c.seconds;
}

TEST(VideoLayerTest, CallClockCountsFromAHandedInStartAndStopsWithTheLayer) {
    test::ManualClock clock;
    auto& loop = kv::appkit::MainRunLoop::main();
    auto layer = OpenGLRenderLayer::create(nullptr);
    layer->setFrame({0, 0, 300, 200});
    // The call began 74.6 s ago, on a layer that has since been replaced.
    auto start = loop.now() - std::chrono::milliseconds(74600);
    // Set before initTimerLayer, which must keep a start time it finds. Taking the present moment
    // instead would restart the call at zero.
    layer->setStartTime(start);
    layer->initTimerLayer();
    auto text = layer->timerText();
    auto panel = layer->timerPanel();
    ASSERT_TRUE(text && panel);
    // The elapsed time shows from the first tick on, so the text still reads zero although the
    // call is 74.6 s old.
    EXPECT_EQ(text->string(), "0:00");
    // The panel is centred: (300 - 90) / 2 = 105.
    EXPECT_EQ(panel->frame().x, 105);
    EXPECT_EQ(panel->frame().y, -4);
    EXPECT_EQ(panel->frame().width, 90);
    EXPECT_EQ(text->frame().y, (35 - 4 - 14) * 0.5);

    layer->initTimerLayer();  // a second call changes nothing
    EXPECT_EQ(layer->timerText(), text);
    EXPECT_EQ(*layer->getStartTime(), start);

    clock.advance(std::chrono::milliseconds(500));
    while (loop.pumpOnce()) {
    }
    // 74.6 + 0.5 = 75.1 s, cut down to whole seconds: 75 is "1:15".
    EXPECT_EQ(text->string(), "1:15");
    layer->hideTimer(true);
    EXPECT_TRUE(panel->isHidden());

    // The test holds its own references to the text and the panel, so the text can be read after
    // the layer is gone. A clock still ticking would show 78 s, "1:18".
    layer.reset();
    clock.advance(std::chrono::milliseconds(3000));
    while (loop.pumpOnce()) {
    }
    EXPECT_EQ(text->string(), "1:15") << "the clock of a released layer no longer ticks";
}

TEST(VideoLayerTest, TimeoutImageIsAPngWithinBounds) {
    auto layer = OpenGLRenderLayer::create(nullptr);
    kv::gfx::Image small(16, 8);
    small.fill(kv::gfx::Color{1, 0, 0, 1});
    auto png = kv::gfx::PngCodec::encode(small);
    ASSERT_FALSE(png.empty());
    EXPECT_TRUE(layer->setTimeoutImage(png));
    ASSERT_TRUE(layer->timeoutImage());
    EXPECT_EQ(layer->timeoutImage()->width(), 16);

    // The first half of a PNG: it starts correctly, so looking at the signature alone would let it
    // pass.
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + png.size() / 2);
    const std::uint8_t jpegStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0};
    // A complete PNG, refused for its width; its 2049 pixels would be a tiny picture by area.
    auto wide = kv::gfx::PngCodec::encode(kv::gfx::Image(2049, 1));
    // Spans own nothing: the vectors and the array above have to outlive the loop. The last entry
    // is empty input.
    for (auto bad : {std::span<const std::uint8_t>(truncated), std::span<const std::uint8_t>(jpegStart),
                     std::span<const std::uint8_t>(wide), std::span<const std::uint8_t>()}) {
        EXPECT_TRUE(layer->setTimeoutImage(png));
        EXPECT_FALSE(layer->setTimeoutImage(bad));
        // A refused picture changes nothing: the one stored before stays.
        ASSERT_TRUE(layer->timeoutImage());
        EXPECT_EQ(layer->timeoutImage()->width(), 16);
    }
    // With no earlier picture to keep, a refusal leaves the pointer null.
    auto fresh = OpenGLRenderLayer::create(nullptr);
    EXPECT_FALSE(fresh->setTimeoutImage(truncated));
    EXPECT_FALSE(fresh->timeoutImage());
}

// Notes each click as text with its arguments, so one comparison checks order, count and render id
// together. Handlers with empty bodies leave no trace in the list.
class RecordingClicks : public IRenderClickHandlers {
  public:
    std::vector<std::string> seen;
    void onEndCallClick(int id) override { seen.push_back("end " + std::to_string(id)); }
    void onHoldClick(bool) override {}
    void onMuteClick(bool on, int id) override {
        seen.push_back(std::string("mute ") + (on ? "1 " : "0 ") + std::to_string(id));
    }
    void onTransmitVideoClick(bool) override {}
    void onRecordClick(bool) override {}
    void onGroupChatClick(int id) override { seen.push_back("chat " + std::to_string(id)); }
    void onFullscreenClick(bool) override {}
    void onAddPeerClick() override {}
    void onVolumeControlChange(int) override {}
};

TEST(VideoLayerTest, TileControlsReportClicksWithTheStreamsRenderId) {
    test::ResourceFolderOverride pictures(test::imagesFolder());
    // The id 12 has to come back in each report, which shows that the layer passes on the id of
    // its own channel.
    CallbackChannelRenderImpl channel(12);
    auto layer = OpenGLRenderLayer::create(&channel);
    layer->setFrame({0, 0, 320, 240});
    RecordingClicks clicks;
    layer->setClickHandlers(&clicks);
    layer->createControls();
    layer->createControls();  // the controls that exist are kept
    ASSERT_EQ(layer->controls().size(), 3u);
    EXPECT_EQ(layer->controls()[1]->frame().x, 47);
    EXPECT_TRUE(layer->controls()[1]->is3StateStyle());

    // A full click at height 23. The move comes first, as with a real pointer, so the control
    // under it knows of the pointer before the press.
    auto click = [&](double x) {
        layer->onMouseMoved({x, 23});
        layer->onMouseDown({x, 23});
        layer->onMouseUp({x, 23});
    };
    layer->onMouseEntered({200, 200});
    click(23);
    click(60);
    click(60);
    click(97);
    click(150);  // between the controls: nothing
    // The two clicks at 60 turn mute on and then off again. The click at 150 adds nothing.
    EXPECT_EQ(clicks.seen, (std::vector<std::string>{"end 12", "mute 1 12", "mute 0 12", "chat 12"}));

    // Pressed on mute, released over chat: mute is told of the release first but acts only on a
    // release over itself, so one click reports once.
    clicks.seen.clear();
    layer->onMouseMoved({60, 23});
    layer->onMouseDown({60, 23});
    layer->onMouseUp({97, 23});
    // Chat reports although the press began on mute: the place of the release decides.
    EXPECT_EQ(clicks.seen, (std::vector<std::string>{"chat 12"}));

    layer->onMouseExited({400, 23});
    for (const auto& control : layer->controls()) EXPECT_TRUE(control->isHidden());
    layer->onMouseEntered({5, 5});
    for (const auto& control : layer->controls()) EXPECT_FALSE(control->isHidden());

    // A click whose handler releases the layer.
    std::weak_ptr<OpenGLRenderLayer> weak = layer;
    // Drops the test's shared pointer from inside the click, while the layer's onMouseUp is still
    // on the stack.
    struct Dropper : RecordingClicks {
        std::shared_ptr<OpenGLRenderLayer>* holder = nullptr;
        void onEndCallClick(int) override { holder->reset(); }
    } dropper;
    dropper.holder = &layer;
    layer->setClickHandlers(&dropper);
    // A plain pointer, because the handler empties `layer` in the middle of this sequence and a
    // shared copy would keep the object alive.
    auto raw = layer.get();
    raw->onMouseMoved({23, 23});
    raw->onMouseDown({23, 23});
    raw->onMouseUp({23, 23});
    EXPECT_TRUE(weak.expired());

    auto other = OpenGLRenderLayer::create(nullptr);
    other->createControls();
    other->releaseControls();
    // Released controls must leave both the layer's own list and its sublayers; one left among the
    // sublayers would still be composed.
    EXPECT_TRUE(other->controls().empty());
    EXPECT_TRUE(other->sublayers().empty());
}

}  // namespace
}  // namespace quorvant::avcore
