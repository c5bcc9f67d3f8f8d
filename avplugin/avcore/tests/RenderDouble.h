#pragma once
// A stand-in for the video render: records the calls that the video channel and its observers
// make (from any thread), lets a test look at the layout from within a stop, can refuse StopRemoteRender the
// way the real render does when the engine refuses a picture, and answers a configurable capture id and video
// size.
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NullRender.h"

namespace avcore_test {

class RenderDouble : public facadetest::NullRender {
  public:
    std::vector<std::string> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    bool throwOnStop = false;
    // Called within each StopRemoteRender, before it answers.
    std::function<void(int id, bool csrc)> onStop;
    int captureId = -1;
    GIPSVideoSize videoSize = kViEVGA;

    void SetCaptureId(int id) override { captureId = id; }
    int GetCaptureId() override { return captureId; }
    void StartRemoteRender(int id, bool csrc) override { Record("StartRemoteRender", id, csrc); }
    void StopRemoteRender(int id, bool csrc) override {
        Record("StopRemoteRender", id, csrc);
        if (onStop) onStop(id, csrc);
        if (throwOnStop) throw std::runtime_error("engine refused to stop the picture");
    }
    void AttachToMixer(int id, bool csrc) override { Record("AttachToMixer", id, csrc); }
    void DetachFromMixer(int id, bool csrc) override { Record("DetachFromMixer", id, csrc); }
    void SetVideoSize(GIPSVideoSize& size) override { videoSize = size; }
    GIPSVideoSize GetVideoSize() override { return videoSize; }
    void AsyncUpdateChannelRenders() override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("AsyncUpdateChannelRenders");
    }

  private:
    void Record(const char* what, int id, bool csrc) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::string(what) + "(" + std::to_string(id) + "," + (csrc ? "true" : "false") +
                          ")");
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace avcore_test
