#pragma once
// A test camera: a thread that draws the test pattern at the capability's size and frame rate
// and hands each picture to the engine.
#include "video/VideoFrame.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv::mediakit::video {

struct CameraInfo {
    std::string name;
    std::string uniqueId;
};

// The cameras the engine offers.
const std::vector<CameraInfo>& cameras();

class CaptureDevice {
  public:
    // Called on the capture thread for every picture.
    using Sink = std::function<void(int captureId, FramePtr frame)>;

    CaptureDevice(int id, CameraInfo info, Sink sink);
    ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    const CameraInfo& info() const { return info_; }
    void start(unsigned width, unsigned height, unsigned fps);
    // Returns once the thread has ended; no picture follows.
    void stop();
    bool running() const { return running_.load(); }

  private:
    void run(unsigned width, unsigned height, unsigned fps);

    const int id_;
    const CameraInfo info_;
    Sink sink_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> running_{false};
    uint32_t counter_ = 0;
    std::thread thread_;
};

}  // namespace kv::mediakit::video
