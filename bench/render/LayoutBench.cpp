// Figures of the layer render per layout (camera only, one remote picture, conferences of 2, 3 and
// 4): milliseconds per composed frame of the whole 640 x 480 picture with a new frame in every
// stream, the frame buffers the layout's layers hold against a fixed 16 MiB per layer, and the
// resident memory the render and its pictures add.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "AnchorReporter.h"
#include "CallbackChannelRenderImpl.h"
#include "Compositor.h"
#include "GIPSAV.h"
#include "I420Converter.h"
#include "MainRunLoop.h"
#include "OpenGLLayerRenderImpl.h"
#include "OpenGLRenderLayer.h"

using quorvant::avcore::CallbackChannelRenderImpl;
using quorvant::avcore::OpenGLLayerRenderImpl;
using quorvant::avcore::OpenGLRenderLayer;

namespace {

// Pumps the main loop until pumpOnce reports nothing more to run, so that work queued there is
// finished before the caller goes on.
void drain() {
    while (kv::appkit::MainRunLoop::main().pumpOnce()) {
    }
}

// The second field of statm is the resident set in pages, turned into MiB by the page size: 25600
// pages of 4096 bytes are 100 MiB. If the file can't be opened or parsed the answer is 0, not an
// error.
double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The seed shifts every byte, so streams with different seeds carry different pictures, and i >> 9
// moves the pattern on by one each 512 bytes. Sums wrap modulo 256.
std::vector<std::uint8_t> i420Frame(int width, int height, int seed) {
    std::vector<std::uint8_t> frame(kv::gfx::I420Converter::frameSize(width, height));
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = std::uint8_t(i * 7 + (i >> 9) + std::size_t(seed));
    return frame;
}

// One engine facade serves every run in the process. It is built on the first call, which
// composeLayout makes before its first memory reading, so its construction is not in the added
// memory.
GIPSAV& facade() {
    static GIPSAV av;
    return av;
}

// remotes: 0 camera only, 1 one remote picture, 2 to 4 a conference of that many.
void composeLayout(benchmark::State& state) {
    const int remotes = int(state.range(0));
    const int w = 640, h = 480;
    GIPSAV& av = facade();
    // Work left over from an earlier run is finished before the baseline is read, or its memory
    // would shift this run's difference.
    drain();
    const double before = residentMiB();
    std::unique_ptr<OpenGLLayerRenderImpl> render(
        static_cast<OpenGLLayerRenderImpl*>(OpenGLLayerRenderImpl::MakeRender(nullptr)));
    render->Init(&av);
    render->SetContextRect({0, 0, float(w), float(h)});

    // The capture device is allocated once per process and its id kept here. The benchmark
    // function is entered many times, and -1 marks that no allocation has been made yet.
    static int camera = -1;
    GIPSViECapture* capture = GIPSViECapture::GIPSViE_GetInterface(av.GetVideoEngine());
    if (camera == -1) {
        char name[256], id[256];
        capture->GIPSViE_GetCaptureDevice(0, name, sizeof name, id, sizeof id);
        capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), camera);
    }
    render->SetCaptureId(camera);
    render->StartLocalRender();
    render->StopLocalRender();  // the benchmark is the engine from here on
    // The local picture is stream 0 and remote i is stream i + 1. The frames below are built in
    // the same order, so one index serves both vectors.
    std::vector<CallbackChannelRenderImpl*> streams{render->LocalRenderLayer()->getRender()};
    for (int i = 0; i < remotes; ++i) {
        render->StartRemoteRender(300 + i, false);
        // Only a conference goes through the mixer: a single remote picture is started but not
        // attached. Channel ids run from 300, and RemoteLayer is asked with the same ids later.
        if (remotes > 1) render->AttachToMixer(300 + i, false);
    }
    // The work queued by the starts must run first, because the result of RemoteLayer is
    // dereferenced on the next line without a check.
    drain();
    for (int i = 0; i < remotes; ++i) streams.push_back(render->RemoteLayer(300 + i)->getRender());
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        frames.push_back(i420Frame(w, h, int(i)));
        streams[i]->FrameSizeChange(unsigned(w), unsigned(h), 1);
    }
    drain();
    render->UpdateChannelRenders();

    // One complete round of delivery, drain and composition runs before the timed loop, which
    // keeps first-use costs such as sizing the output image out of the figure.
    kv::gfx::Compositor compositor;
    kv::gfx::Image shot;
    for (std::size_t i = 0; i < streams.size(); ++i)
        streams[i]->DeliverFrame(frames[i].data(), int(frames[i].size()));
    drain();
    compositor.compose(*render->RootLayer(), shot);
    for (auto _ : state) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // Changing one byte makes each delivered frame differ from the last; the byte wraps
            // after 255.
            frames[i][0]++;
            streams[i]->DeliverFrame(frames[i].data(), int(frames[i].size()));
        }
        // Draining is timed on purpose: what the deliveries queue on the main loop is part of the
        // cost of a composed frame.
        drain();
        compositor.compose(*render->RootLayer(), shot);
        benchmark::DoNotOptimize(shot.data());
    }
    // Capacities are added in bytes over the local layer and each remote one, so a conference of 4
    // sums five layers.
    std::size_t buffers = render->LocalRenderLayer()->bufferCapacity();
    for (int i = 0; i < remotes; ++i) buffers += render->RemoteLayer(300 + i)->bufferCapacity();
    state.counters["pictures"] = double(streams.size());
    state.counters["buffers_MiB"] = double(buffers) / (1024.0 * 1024.0);
    state.counters["fixed_MiB"] =
        double(streams.size() * OpenGLRenderLayer::kMaxFramePixels * 4) / (1024.0 * 1024.0);
    // Read while the render, the source frames, the compositor and the output image are all still
    // alive, so the difference covers them all.
    state.counters["rss_added_MiB"] = residentMiB() - before;
    state.SetLabel(compositor.context().describe());
    // The render is destroyed before the last drain, so work its destruction queues on the main
    // loop doesn't reach the next run.
    render.reset();
    drain();
}
// UseRealTime makes wall-clock time decide the iteration count; by default the library goes by the
// main thread's CPU time, which leaves out work done on other threads.
BENCHMARK(composeLayout)
    ->ArgName("remotes")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
int main(int argc, char** argv) {
    return kvbench::RunWithVerdicts(argc, argv, [](const kvbench::AnchorReporter& reporter) {
        const char* const names[] = {"camera only", "one remote", "conference of 2", "conference of 3",
                                     "conference of 4"};
        for (int remotes = 0; remotes <= 4; ++remotes) {
            // The key repeats the function's name and the ArgName of its registration, as in
            // "composeLayout/remotes:2". A change to either one has to be made here too.
            reporter.alone(std::string("layer render, ") + names[remotes] + ", per composed frame",
                           "composeLayout/remotes:" + std::to_string(remotes),
                           "no other render lays out these layers", true);
        }
    });
}
