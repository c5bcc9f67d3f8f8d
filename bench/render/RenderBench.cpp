// Figures of the video layers: an engine frame delivered into a layer (conversion and redraw
// request) against libyuv's conversion alone, the composition of a layer with a new frame each time,
// and the frame buffer a layer holds per stream size (against a fixed 16 MiB per layer).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "AnchorReporter.h"
#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "I420Converter.h"
#include "MainRunLoop.h"
#include "OpenGLRenderLayer.h"

using quorvant::avcore::CallbackChannelRenderImpl;
using quorvant::avcore::OpenGLRenderLayer;

namespace {

// A repeatable pattern without a seed: frames of one size are identical in each benchmark, so
// delivery and bare conversion work on the same input.
std::vector<std::uint8_t> i420Frame(int width, int height) {
    std::vector<std::uint8_t> frame(kv::gfx::I420Converter::frameSize(width, height));
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 7 + (i >> 9));
    return frame;
}

// Runs queued main loop work until pumpOnce finds none, so that nothing a benchmark queued is left
// for the next one.
void drain() {
    while (kv::appkit::MainRunLoop::main().pumpOnce()) {
    }
}

// The engine thread's work per frame: ours (conversion into the layer and the redraw request).
void deliverFrame(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    CallbackChannelRenderImpl channel(1);
    auto layer = OpenGLRenderLayer::create(&channel);
    channel.SetOpenGLLayer(layer);
    // The channel gets its layer first and then the stream's size, both before the first frame and
    // outside the timed loop.
    channel.FrameSizeChange(unsigned(w), unsigned(h), 1);
    auto frame = i420Frame(w, h);
    for (auto _ : state) {
        channel.DeliverFrame(frame.data(), int(frame.size()));
        // The redraw request is ended by hand because the main loop is not pumped inside the timed
        // loop. Anything queued there is run by the drain after it, untimed.
        layer->redrawRequestDone();
    }
    // Throughput counts the four-byte output pixels, not the smaller I420 input: 1280 x 720 gives
    // 3,686,400 bytes per frame. libyuvConversion counts the same way, so the two rates compare
    // directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * w * h * 4);
    drain();
}
BENCHMARK(deliverFrame)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);

// libyuv's conversion alone, in the same run.
void libyuvConversion(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    auto frame = i420Frame(w, h);
    // The output is allocated once, outside the loop, so only the conversion is timed. The cast
    // makes the product a size_t from the first factor on.
    std::vector<std::uint8_t> argb(std::size_t(w) * h * 4);
    for (auto _ : state) {
        bool ok = kv::gfx::I420Converter::toArgb(frame.data(), frame.size(), w, h, argb.data(), argb.size());
        // Both the result and the output buffer are marked as used, which keeps the compiler from
        // dropping the conversion.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(argb.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(libyuvConversion)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond);

// A 1280 x 720 layer composed with a new frame each time: milliseconds per composed frame.
void composeLayer(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    kv::gfx::Compositor compositor;
    auto root = std::make_shared<kv::gfx::Layer>();
    // Root and layer stay 1280 x 720 whatever the stream's size, so the 640 x 480 run composes a
    // smaller frame into the same area.
    root->setFrame({0, 0, 1280, 720});
    // There is no channel behind this layer: the loop hands it frames directly and marks it for
    // display itself.
    auto layer = OpenGLRenderLayer::create(nullptr);
    layer->setFrame({0, 0, 1280, 720});
    layer->setFrameSize(w, h);
    root->addSublayer(layer);
    auto frame = i420Frame(w, h);
    kv::gfx::Image shot;
    // The first composition is made untimed, so one-time setup doesn't count as part of a frame.
    layer->setNeedsDisplay();
    compositor.compose(*root, shot);
    for (auto _ : state) {
        frame[0]++;
        layer->deliverI420(frame.data(), frame.size(), w, h);
        layer->setNeedsDisplay();
        compositor.compose(*root, shot);
        benchmark::DoNotOptimize(shot.data());
    }
    state.SetLabel(compositor.context().describe());
}
BENCHMARK(composeLayer)->Args({1280, 720})->Args({640, 480})->Unit(benchmark::kMillisecond)->UseRealTime();

// The buffer a layer holds for a stream of that size (a container layer: 0), in MiB.
void bufferPerLayer(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto layer = OpenGLRenderLayer::create(nullptr);
        // A width of 0 stands for a container layer: no frame is delivered, and the capacity read
        // is that of a layer just created.
        if (w > 0) {
            auto frame = i420Frame(w, h);
            layer->deliverI420(frame.data(), frame.size(), w, h);
        }
        // Every iteration makes a new layer, so no buffer is carried over; the value of the last
        // iteration is the one reported.
        bytes = layer->bufferCapacity();
    }
    state.counters["buffer_MiB"] = double(bytes) / (1024.0 * 1024.0);
    state.counters["fixed_MiB"] = double(OpenGLRenderLayer::kMaxFramePixels * 4) / (1024.0 * 1024.0);
    drain();
}
// The result is a size and not a time, so three iterations are enough and the library need not
// search for a count.
BENCHMARK(bufferPerLayer)
    ->Args({0, 0})
    ->Args({320, 240})
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(3);

}  // namespace
int main(int argc, char** argv) {
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        for (const char* size : {"/1280/720", "/640/480"}) {
            // The size string is the suffix the library builds from Args, so "deliverFrame" +
            // "/1280/720" names a run. Sizes listed here must match the registrations above.
            reporter.compare(std::string("frame delivered into a layer") + size,
                             std::string("deliverFrame") + size, "conversion alone",
                             std::string("libyuvConversion") + size);
            // Skips the leading slash and turns the one left into an x: "/1280/720" becomes
            // "1280x720".
            std::string frame = size + 1;
            frame.replace(frame.find('/'), 1, "x");
            reporter.alone("a " + frame + " layer composed with a new frame",
                           std::string("composeLayer") + size, "no other render composes these layers", true);
        }
        for (const char* size : {"/0/0", "/320/240", "/640/480", "/1280/720", "/1920/1080"}) {
            const double buffer = reporter.counter(std::string("bufferPerLayer") + size, "buffer_MiB");
            // A buffer size can't be negative, so a value below zero is taken as no result and its
            // line is left out.
            if (buffer < 0) continue;
            std::string stream = size + 1;
            stream.replace(stream.find('/'), 1, "x");
            kvbench::PrintNoAnchor(
                "buffer per layer, " +
                    (stream == "0x0" ? std::string("a container layer") : "a " + stream + " stream"),
                buffer, "MiB",
                "no other render holds frames; a buffer of the largest frame for each layer "
                "would be " +
                    kvbench::Figure(reporter.counter(std::string("bufferPerLayer") + size, "fixed_MiB")) +
                    " MiB");
        }
    });
}
