// Figures of the display layer: milliseconds per composed 1280x720 frame with one video layer (a new
// frame uploaded as a rectangle texture each time) under a control panel, and the I420 to ARGB
// conversion per frame: ours (what the video layers run), the anchor (libyuv's stock conversion to
// the same byte order, called directly) and our plain arithmetic the fast one is checked against.
// The last lines give ours against the anchor for each size, then the load average. The table is
// coloured on a terminal only, and without the note about Debian's build of Google Benchmark.
#include <benchmark/benchmark.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <libyuv/convert_argb.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AnchorReporter.h"
#include "Compositor.h"
#include "GradientLayer.h"
#include "I420Converter.h"
#include "OpenGLLayer.h"
#include "TextLayer.h"
#include "TextureCache.h"

using namespace kv::gfx;

namespace {

// Draws its buffer the way the video layers do: a rectangle texture made for every display request,
// one quad over the layer.
class VideoLayer : public OpenGLLayer {
  public:
    VideoLayer(int width, int height)
        : m_width(width), m_height(height), m_argb(std::size_t(width) * height * 4) {}
    std::vector<std::uint8_t>& buffer() { return m_argb; }

    bool canDrawInGLContext(GlContext& context, double) override {
        TextureCache cache(context);
        m_texture = cache.createTexture(
            PixelBuffer(m_argb.data(), m_width, m_height, m_width * 4, PixelFormat::ARGB32));
        return m_texture != nullptr;
    }
    void drawInGLContext(GlContext&, double) override {
        glClear(GL_COLOR_BUFFER_BIT);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        glEnable(m_texture->target());
        glBindTexture(m_texture->target(), m_texture->name());
        glBegin(GL_QUADS);
        glTexCoord2d(0, m_height);
        glVertex2d(-1, -1);
        glTexCoord2d(0, 0);
        glVertex2d(-1, 1);
        glTexCoord2d(m_width, 0);
        glVertex2d(1, 1);
        glTexCoord2d(m_width, m_height);
        glVertex2d(1, -1);
        glEnd();
        glDisable(m_texture->target());
    }

  private:
    int m_width, m_height;
    std::vector<std::uint8_t> m_argb;
    std::shared_ptr<GlTexture> m_texture;
};

// A button: a gradient box with a picture drawn on it.
class Button : public GradientLayer {
  public:
    void drawInContext(Canvas& canvas) override {
        canvas.setFillColor(Color{1, 1, 1, 1});
        canvas.fillEllipse({frame().width / 2 - 6, frame().height / 2 - 6, 12, 12});
    }
};

std::vector<std::uint8_t> i420Frame(int width, int height) {
    std::vector<std::uint8_t> frame(I420Converter::frameSize(width, height));
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 7 + (i >> 9));
    return frame;
}

// state.range(0): 1 when every frame brings a new video picture, 0 to measure the composition of
// unchanged layers alone.
void composeVideoFrame(benchmark::State& state) {
    const bool newPictures = state.range(0) != 0;
    const int w = 1280, h = 720;
    Compositor compositor;
    auto root = std::make_shared<Layer>();
    root->setFrame({0, 0, w, h});
    root->setBackgroundColor(Color{0, 0, 0, 1});
    auto video = std::make_shared<VideoLayer>(w, h);
    video->setFrame({0, 0, w, h});
    root->addSublayer(video);
    auto panel = std::make_shared<GradientLayer>();
    panel->setFrame({0, h - 42, w, 42});
    panel->setBackgroundColor(Color{0.9, 0.9, 0.9, 0.95});
    root->addSublayer(panel);
    for (int i = 0; i < 7; ++i) {
        auto button = std::make_shared<Button>();
        button->setFrame({10.0 + 40 * i, 10, 30, 22});
        button->setColors({Color{0.6, 0.6, 0.6, 1}, Color{0.9, 0.9, 0.9, 1}});
        button->setCornerRadius(4);
        button->setBorderWidth(1);
        button->setNeedsDisplay();
        panel->addSublayer(button);
    }
    auto clock = std::make_shared<TextLayer>();
    clock->setFrame({w / 2.0 - 45, 0, 90, 14});
    clock->setFontName("Helvetica-Bold");
    clock->setFontSize(14);
    clock->setString("0:00");
    root->addSublayer(clock);

    auto frame = i420Frame(w, h);
    Image shot;
    std::uint8_t tick = 0;
    // The first composition builds the driver's programs for each drawing state: not a frame's cost.
    video->setNeedsDisplay();
    compositor.compose(*root, shot);
    for (auto _ : state) {
        if (newPictures) {
            frame[0] = tick++;
            I420Converter::toArgb(frame.data(), frame.size(), w, h, video->buffer().data(),
                                  video->buffer().size());
            video->setNeedsDisplay();
        }
        compositor.compose(*root, shot);
        benchmark::DoNotOptimize(shot.data());
    }
    // The time per iteration, in milliseconds, is the time per composed frame.
    state.counters["frames_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(compositor.context().describe());
}
BENCHMARK(composeVideoFrame)
    ->ArgName("newPicture")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

enum class Conversion { Ours, Anchor, Portable };

template <Conversion kWhich>
void convertI420(benchmark::State& state) {
    int w = int(state.range(0)), h = int(state.range(1));
    auto frame = i420Frame(w, h);
    std::vector<std::uint8_t> argb(std::size_t(w) * h * 4);
    const I420Planes planes = I420Planes::packed(frame.data(), w, h);
    for (auto _ : state) {
        bool ok = false;
        switch (kWhich) {
            case Conversion::Ours:
                ok = I420Converter::toArgb(frame.data(), frame.size(), w, h, argb.data(), argb.size());
                break;
            case Conversion::Anchor:
                // libyuv's "BGRA" is the bytes A, R, G, B.
                ok = libyuv::I420ToBGRA(planes.y, planes.strideY, planes.u, planes.strideU, planes.v,
                                        planes.strideV, argb.data(), w * 4, w, h) == 0;
                break;
            case Conversion::Portable:
                ok =
                    I420Converter::toArgbPortable(frame.data(), frame.size(), w, h, argb.data(), argb.size());
                break;
        }
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(argb.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(argb.size()));
}
BENCHMARK_TEMPLATE(convertI420, Conversion::Anchor)
    ->Name("i420ToArgb/libyuv")
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(convertI420, Conversion::Ours)
    ->Name("i420ToArgb/ours")
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(convertI420, Conversion::Portable)
    ->Name("i420ToArgb/portable")
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The composition has no anchor of its own; the conversion has libyuv.
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        for (const auto& [arg, what] :
             {std::pair{"1", "with a new picture"}, std::pair{"0", "without a new picture"}}) {
            reporter.alone(
                std::string("composed 1280x720 frame, a video layer under a control panel, ") + what,
                std::string("composeVideoFrame/newPicture:") + arg,
                "no other compositor draws this layer tree", true);
        }
        for (const char* size : {"640/480", "1280/720"}) {
            std::string name = size;
            name.replace(name.find('/'), 1, "x");
            reporter.compare("I420 to ARGB, " + name + " frame", std::string("i420ToArgb/ours/") + size,
                             "libyuv", std::string("i420ToArgb/libyuv/") + size);
        }
    });
}
