/*
 * Produces synthetic camera pictures on a thread of its own and hands each one to the sink. The
 * start call first ends any earlier run, then launches the loop, which draws, stamps and delivers
 * a picture and sleeps until the next is due. The stop flag is guarded by the mutex and ends that
 * sleep early.
 */
#include "video/CaptureDevice.h"
#include "video/TestPattern.h"

#include <chrono>

namespace kv::mediakit::video {

const std::vector<CameraInfo>& cameras() {
    static const std::vector<CameraInfo> list = {
        {"KV Test Pattern A", "kv-test-pattern-a"},
        {"KV Test Pattern B", "kv-test-pattern-b"},
    };
    return list;
}

CaptureDevice::CaptureDevice(int id, CameraInfo info, Sink sink)
    : id_(id), info_(std::move(info)), sink_(std::move(sink)) {}

CaptureDevice::~CaptureDevice() {
    stop();
}

void CaptureDevice::start(unsigned width, unsigned height, unsigned fps) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = false;
    }
    running_ = true;
    thread_ = std::thread([this, width, height, fps] { run(width, height, fps); });
}

// Joins the capture thread, so it must not be called from the sink. Repeated calls are harmless,
// since a joined thread is no longer joinable.
void CaptureDevice::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

void CaptureDevice::run(unsigned width, unsigned height, unsigned fps) {
    const uint16_t tag = patternTag(info_.uniqueId);
    // A rate of 0 falls back to 30, giving 33333 microseconds.
    const auto period = std::chrono::microseconds(1000000 / (fps ? fps : 30));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        auto frame = std::make_shared<VideoFrame>();
        frame->allocate(width, height);
        // The counter carries on across restarts.
        drawPattern(*frame, counter_++, tag);
        drawLabel(*frame, info_.name);
        frame->captureTimeUs = steadyMicros();
        sink_(id_, std::move(frame));
        next += period;
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
        // After a stall, pace from now rather than bursting to catch up.
        if (std::chrono::steady_clock::now() > next + period) next = std::chrono::steady_clock::now();
    }
}

}  // namespace kv::mediakit::video
