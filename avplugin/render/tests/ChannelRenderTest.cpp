/*
 * Drives a channel render the way the video engine does, from a thread of its own, and checks what
 * reaches the attached layer and the main run loop. Sizes pass straight to the layer and the
 * owning render, while frames fill the layer's buffer and queue a redraw that runs only when the
 * main loop is pumped. That loop is shared by the whole process, so the tests that count its tasks
 * drain it first. The layer belongs to the test or its parent layer, and the channel must cope
 * when it goes away.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <atomic>
#include <chrono>

#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "ControlsTestSupport.h"
#include "OpenGLRenderLayer.h"
#include "VideoTestSupport.h"

namespace quorvant::avcore {
namespace {

// Records the size changes the channel renders report.
class SizeRecordingRender : public test::StubRender {
  public:
    // Called through the channel from the engine's thread, so the list is touched only under the
    // lock.
    void FrameSizeChange(int renderId, unsigned width, unsigned height) override {
        std::lock_guard<std::mutex> guard(lock);
        changes.emplace_back(renderId, width, height);
    }
    // Returns a copy made under the lock, so the caller can index it without holding anything.
    std::vector<std::tuple<int, unsigned, unsigned>> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return changes;
    }

  private:
    std::mutex lock;
    std::vector<std::tuple<int, unsigned, unsigned>> changes;
};

// Runs queued tasks until pumpOnce finds none. Without it, a redraw left by an earlier test would
// be counted in pendingTasks().
void drain() {
    while (kv::appkit::MainRunLoop::main().pumpOnce()) {
    }
}

// What the engine's render thread does, on a thread of its own.
template <typename F>
void onEngineThread(F f) {
    // The join lets callers capture locals by reference, and makes whatever the thread wrote
    // visible to the checks that follow.
    std::thread engine(f);
    engine.join();
}

// Three reports carry two distinct sizes: the repeated 320x240 must be swallowed, so the render
// hears of 320x240 once and 640x480 once.
TEST(ChannelRenderTest, SizeChangesReachLayerAndRenderOnceEach) {
    SizeRecordingRender render;
    CallbackChannelRenderImpl channel(7, &render);
    auto layer = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(layer);
    EXPECT_EQ(layer->getVideoSize(), std::make_pair(0, 0));
    onEngineThread([&] {
        channel.FrameSizeChange(320, 240, 1);
        channel.FrameSizeChange(320, 240, 1);
        channel.FrameSizeChange(640, 480, 1);
    });
    // The main loop has not been pumped here, so the size must reach the layer within the engine's
    // own call, not by a queued task.
    EXPECT_EQ(layer->getVideoSize(), std::make_pair(640, 480));
    auto seen = render.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_tuple(7, 320u, 240u));
    EXPECT_EQ(seen[1], std::make_tuple(7, 640u, 480u));

    // A layer set later takes the size already known.
    auto second = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(second);
    EXPECT_EQ(second->getVideoSize(), std::make_pair(640, 480));
}

TEST(ChannelRenderTest, FramesFillTheLayerAndQueueOneRedrawPerLayer) {
    drain();
    auto& loop = kv::appkit::MainRunLoop::main();
    CallbackChannelRenderImpl channel(3);
    auto layer = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(layer);
    layer->setShowTimeoutImage(true);
    auto frame = test::solidFrame(640, 480, test::kWhite);
    onEngineThread([&] {
        channel.FrameSizeChange(640, 480, 1);
        // The main thread is blocked in the join, so no redraw can run between these five frames
        // and the requests have to merge into one.
        for (int i = 0; i < 5; ++i) channel.DeliverFrame(frame.data(), int(frame.size()));
    });
    EXPECT_EQ(loop.pendingTasks(), 1u) << "one redraw waits, however many frames came";
    EXPECT_FALSE(layer->showsTimeoutImage());
    EXPECT_EQ(layer->bufferCapacity(), 640u * 480 * 4);
    layer->readBuffer([](const std::uint8_t* data, std::size_t size) {
        ASSERT_EQ(size, 640u * 480 * 4);
        // The last pixel's first and last bytes show that the copy ran to the end of the
        // 1228800-byte buffer.
        EXPECT_EQ(data[size - 4], 255);
        EXPECT_EQ(data[size - 1], 255);
    });
    drain();
    EXPECT_TRUE(layer->needsDisplay());
    onEngineThread([&] { channel.DeliverFrame(frame.data(), int(frame.size())); });
    EXPECT_EQ(loop.pendingTasks(), 1u) << "the next frame after the redraw asks again";

    // The render releases the layer while its redraw still waits: the redraw finds nothing.
    std::weak_ptr<OpenGLRenderLayer> gone = layer;
    // This is the only strong reference the test holds, so expiry proves that neither the channel
    // nor the waiting redraw keeps the layer alive.
    layer.reset();
    EXPECT_TRUE(gone.expired());
    drain();
    // Frames for a released layer are dropped without a redraw.
    onEngineThread([&] { channel.DeliverFrame(frame.data(), int(frame.size())); });
    EXPECT_EQ(loop.pendingTasks(), 0u);
}

// With no size known there is nothing to copy into and the capacity stays 0, yet the frame still
// counts as a sign of video: it clears the timeout picture and asks for a redraw.
TEST(ChannelRenderTest, FrameBeforeAnySizeWritesNothingButClearsNoVideo) {
    drain();
    CallbackChannelRenderImpl channel(4);
    auto frame = test::solidFrame(16, 16, test::kWhite);
    // No layer: dropped, nothing queued.
    channel.DeliverFrame(frame.data(), int(frame.size()));
    EXPECT_EQ(kv::appkit::MainRunLoop::main().pendingTasks(), 0u);

    auto layer = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(layer);
    layer->setShowTimeoutImage(true);
    channel.DeliverFrame(frame.data(), int(frame.size()));
    EXPECT_EQ(layer->bufferCapacity(), 0u);
    EXPECT_FALSE(layer->showsTimeoutImage());
    EXPECT_EQ(kv::appkit::MainRunLoop::main().pendingTasks(), 1u);
    drain();
}

// Each of the five deliveries breaks one rule: a length one byte short, a negative length, null
// data, a picture too large, and a width whose byte count overflows. None may touch the buffer,
// the timeout picture or the run loop.
TEST(ChannelRenderTest, ShortOversizedAndNegativeFramesAreRefused) {
    drain();
    CallbackChannelRenderImpl channel(5);
    auto layer = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(layer);
    auto frame = test::solidFrame(64, 48, test::kWhite);
    layer->setShowTimeoutImage(true);
    onEngineThread([&] {
        channel.FrameSizeChange(64, 48, 1);
        channel.DeliverFrame(frame.data(), int(frame.size()) - 1);
        channel.DeliverFrame(frame.data(), -1);
        channel.DeliverFrame(nullptr, int(frame.size()));
        // A peer claiming a picture far beyond what a layer holds, with a frame to match its claim.
        channel.FrameSizeChange(4096, 4096, 1);
        // The length claims 1073741824 bytes while the real buffer holds one 64x48 picture, so the
        // refusal must come before anything is read.
        channel.DeliverFrame(frame.data(), 1 << 30);
        // The true need is 4294967295 * 2 * 4 = 34359738360 bytes. In 32 bits that wraps to
        // 4294967288, or -8 when signed, which a plain length comparison could let through.
        channel.FrameSizeChange(0xFFFFFFFFu, 2, 1);
        channel.DeliverFrame(frame.data(), int(frame.size()));
    });
    EXPECT_EQ(channel.RefusedFrames(), 5u);
    // The 64x48 size was reported first, so this also shows that a size alone allocates nothing;
    // the buffer waits for an accepted frame.
    EXPECT_EQ(layer->bufferCapacity(), 0u);
    EXPECT_TRUE(layer->showsTimeoutImage()) << "a refused frame is no sign of video";
    EXPECT_EQ(kv::appkit::MainRunLoop::main().pendingTasks(), 0u);
    drain();
}

// The engine thread changes sizes and delivers frames while the main thread serves redraws and
// composes, and the render finally drops the layer under the engine's feet.
TEST(ChannelRenderTest, EngineThreadAndCompositionRunSideBySide) {
    drain();
    auto& loop = kv::appkit::MainRunLoop::main();
    kv::gfx::Compositor compositor;
    auto root = std::make_shared<kv::gfx::Layer>();
    root->setFrame({0, 0, 64, 48});
    CallbackChannelRenderImpl channel(9);
    auto layer = OpenGLRenderLayer::create(&channel);
    layer->setFrame({0, 0, 64, 48});
    root->addSublayer(layer);
    channel.SetOpenGLLayer(layer);

    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread engine([&] {
        auto small = test::solidFrame(32, 24, test::kRed), large = test::solidFrame(96, 72, test::kBlue);
        for (int i = 0; !stop.load(); ++i) {
            // The picture switches every seven rounds: i = 0 to 6 is small, 7 to 13 large, 14
            // small again. Size and frame always change together, which is why no frame may be
            // refused.
            auto& frame = (i / 7) % 2 ? large : small;
            unsigned w = (i / 7) % 2 ? 96 : 32, h = (i / 7) % 2 ? 72 : 24;
            channel.FrameSizeChange(w, h, 1);
            channel.DeliverFrame(frame.data(), int(frame.size()));
            frames.fetch_add(1);
        }
    });
    // Keeps a stalled engine from hanging the run: the loop gives up after 20 seconds and the
    // frame count below then fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int composed = 0;
    while ((composed < 50 || frames.load() < 200) && std::chrono::steady_clock::now() < deadline) {
        loop.pumpOnce(std::chrono::milliseconds(5));
        compositor.compose(*root);
        ++composed;
    }
    // The parent's reference goes first and the test's second, both while the engine is still
    // delivering. Setting stop earlier would leave the release without a competing thread.
    layer->removeFromSuperlayer();
    layer.reset();
    stop.store(true);
    // The thread uses channel, stop and frames by reference, so it must end before they go out of
    // scope.
    engine.join();
    drain();
    EXPECT_GE(frames.load(), 200);
    // Frames that arrive after the layer is gone are dropped without counting as refused.
    EXPECT_EQ(channel.RefusedFrames(), 0u);
    EXPECT_EQ(channel.GetOpenGLLayer(), nullptr);
}

}  // namespace
}  // namespace quorvant::avcore
