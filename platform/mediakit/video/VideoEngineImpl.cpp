/*
 * Runs the engine's life cycle, the routing of pictures and the periodic work. A captured picture
 * goes to its renderer, then to the channels connected to that camera, then into the mix; a
 * decoded one goes to its renderer, the mix and the demuxer's layers. The process thread ticks the
 * channels and watches the CPU load. Throughout, shared pointers are copied under mutex_ and used
 * after it is released, so slow work such as encoding doesn't block the API and callbacks can take
 * the lock themselves.
 */
#include "video/VideoEngineImpl.h"
#include "Trace.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

namespace kv::mediakit {

// The thread starts in the body, when all members are built, because processLoop uses the locks
// and tables at once.
VideoEngineImpl::VideoEngineImpl() : net_(std::make_unique<net::NetworkThread>()) {
    process_ = std::thread([this] { processLoop(); });
}

// Ends the process thread before anything is taken down, so no tick can reach a channel that is
// shutting down. The flag is set under processMutex_, so the thread can't miss the wake-up between
// testing it and going to sleep.
VideoEngineImpl::~VideoEngineImpl() {
    {
        std::lock_guard<std::mutex> lock(processMutex_);
        processQuit_ = true;
    }
    processWake_.notify_all();
    process_.join();
    // Swapped into locals so that stop and shutdown run without mutex_, which the callbacks need.
    // The locals also release the channels at the end of this body, before the member net_ that
    // they refer to is destroyed.
    std::map<int, Capture> captures;
    std::map<int, std::shared_ptr<video::VideoChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        captures.swap(captures_);
        channels.swap(channels_);
    }
    // Cameras first: their threads feed the channels.
    for (auto& [id, c] : captures) c.device->stop();
    for (auto& [id, ch] : channels) ch->shutdown();
}

int VideoEngineImpl::fail(int code) {
    lastError_ = code;
    return -1;
}

int VideoEngineImpl::ok() {
    lastError_ = 0;
    return 0;
}

// Returns a counted reference, or null for an unknown id, so the channel outlives a concurrent
// DeleteChannel. It locks mutex_, so code that already holds it must search channels_ directly.
std::shared_ptr<video::VideoChannel> VideoEngineImpl::channel(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

unsigned VideoEngineImpl::framesDecoded(int channelId) {
    auto ch = channel(channelId);
    return ch ? unsigned(ch->framesDecoded()) : 0;
}

void VideoEngineImpl::onCaptured(int captureId, video::FramePtr frame) {
    render_.deliver(captureId, frame);
    std::vector<std::shared_ptr<video::VideoChannel>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [ch, cap] : connections_) {
            // A channel that carries the mix must not also get the plain camera picture, or two
            // different pictures would alternate in one stream. sendsOn runs under mutex_, so the
            // mixer must not call back into the engine from there.
            if (cap != captureId || mixer_.sendsOn(ch)) continue;
            auto it = channels_.find(ch);
            if (it != channels_.end()) targets.push_back(it->second);
        }
    }
    static const std::vector<uint32_t> noCsrcs;
    for (auto& ch : targets) ch->sendFrame(*frame, noCsrcs);

    video::FramePtr mix;
    std::vector<int> mixChannels;
    std::vector<uint32_t> csrcs;
    // Camera 1000 gives 0x4B5603E8, the mark by which receivers can tell this input within the
    // mix.
    const uint32_t cameraCsrc = 0x4B560000u | uint32_t(captureId & 0xFFFF);
    if (!mixer_.compose(captureId, *frame, cameraCsrc, mix, mixChannels, csrcs)) return;
    for (int id : mixChannels) {
        // Looked up again, since the channel may have been deleted after compose listed it.
        if (auto ch = channel(id)) ch->sendFrame(*mix, csrcs, true);
    }
}

void VideoEngineImpl::onDecoded(int channelId, video::FramePtr frame) {
    render_.deliver(channelId, frame);
    mixer_.update(channelId, frame);
    std::map<unsigned, int> layers;
    std::shared_ptr<video::VideoChannel> ch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = demuxers_.find(channelId);
        // Without a demuxer, or before a layer was asked for, the rest is skipped. The layer map
        // is copied so that cropping runs without the lock.
        if (it == demuxers_.end() || it->second.empty()) return;
        layers = it->second;
        auto c = channels_.find(channelId);
        if (c != channels_.end()) ch = c->second;
    }
    if (!ch) return;
    // The sender lays its inputs out in a grid of as many cells as it sends CSRCs.
    const unsigned n = unsigned(ch->csrcs().size());
    if (n == 0) return;
    for (const auto& [layer, renderId] : layers) {
        // With 4 contributing sources only layers 0 to 3 have a cell; a higher layer gets no
        // picture until the sender mixes more inputs.
        if (layer >= n) continue;
        // Odd sizes are rounded down, 641 to 640, so the grid is laid over even dimensions that
        // fit the half-size chroma planes.
        const video::Cell cell = video::gridCell(layer, n, frame->width & ~1u, frame->height & ~1u);
        render_.deliver(renderId, std::make_shared<const video::VideoFrame>(video::cropCell(*frame, cell)));
    }
}

// Average load since the previous call, as a percentage of all cores: 2 s of CPU time in 1 s on 4
// cores is 2000000 * 100 / (1000000 * 4) = 50. The first call has nothing to compare with and
// returns 0.
unsigned VideoEngineImpl::measureCpuLoad() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const uint64_t cpuUs = uint64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
                           uint64_t(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    const uint64_t wallUs = video::steadyMicros();
    unsigned load = 0;
    if (lastWallUs_ && wallUs > lastWallUs_) {
        // sysconf returns -1 on failure; the floor of 1 keeps the division valid.
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        load = unsigned((cpuUs - lastCpuUs_) * 100 / ((wallUs - lastWallUs_) * uint64_t(cores)));
    }
    lastCpuUs_ = cpuUs;
    lastWallUs_ = wallUs;
    return std::min(load, 100u);
}

void VideoEngineImpl::processLoop() {
    uint64_t nextPerfMs = 0;
    std::unique_lock<std::mutex> lock(processMutex_);
    while (!processQuit_) {
        processWake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return processQuit_; });
        if (processQuit_) return;
        // Released during the work, so the destructor can set the quit flag without waiting for
        // ticks or an observer.
        lock.unlock();
        const uint64_t now = video::steadyMicros() / 1000;
        std::vector<std::shared_ptr<video::VideoChannel>> chans;
        {
            std::lock_guard<std::mutex> g(mutex_);
            for (auto& [id, ch] : channels_) chans.push_back(ch);
        }
        for (auto& ch : chans) ch->tick(now);
        if (now >= nextPerfMs) {
            // The first pass measures at once, which sets the baseline; later checks come at least
            // a second apart, and an ongoing overload raises the alarm at each of them.
            nextPerfMs = now + 1000;
            const int injected = injectedLoad_.load();
            const unsigned load = injected >= 0 ? unsigned(injected) : measureCpuLoad();
            // Strictly above: with the default of 75, a load of 75 is quiet and 76 raises the
            // alarm.
            if (load > alarmThreshold_.load()) {
                std::lock_guard<std::mutex> cb(observerMutex_);
                if (observer_) observer_->PerformanceAlarm(load);
            }
        }
        lock.lock();
    }
}

}  // namespace kv::mediakit
