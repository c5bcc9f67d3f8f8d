#pragma once
// The engine's render thread: external renderers by render id, each fed the newest picture of
// its source between StartRender and StopRender. A renderer that is slower than its source
// misses pictures rather than falling behind.
#include "GIPSVideoEngine.h"
#include "video/VideoFrame.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kv::mediakit::video {

class RenderThread {
  public:
    RenderThread();
    ~RenderThread();
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;

    // Each answers 0 or a kViE* code.
    int add(int renderId, GIPSViEExternalRenderer* renderer);
    // Waits for a delivery in flight to that renderer (unless called from within it).
    int remove(int renderId);
    int start(int renderId);
    int stop(int renderId);
    bool has(int renderId) const;
    // Any thread: the newest picture for a render id; ignored unless the render runs.
    void deliver(int renderId, FramePtr frame);

  private:
    struct Entry {
        GIPSViEExternalRenderer* renderer = nullptr;
        bool started = false;
        unsigned width = 0, height = 0;
        FramePtr pending;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::map<int, Entry> entries_;
    int inFlight_ = -1;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace kv::mediakit::video
