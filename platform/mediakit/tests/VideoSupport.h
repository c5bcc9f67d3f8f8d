/*
 * Lets a video test bring up an engine in one declaration and judge afterwards what reached its
 * renderer. VideoEngine fetches its interfaces and initialises the engine while being constructed,
 * so channels, codecs and cameras can be set up right away; its helpers record a failed step as a
 * test failure and carry on. RecordingRenderer expects a size before the first picture. Its
 * callbacks and the waiting test share one mutex and one condition variable, and a held delivery
 * blocks the thread that calls it, so a test can act in the middle of one.
 */
#pragma once
// Helpers of the video engine tests: an engine with all its interfaces, and a renderer that
// records what it is given.
#include "GIPSVideoEngine.h"
#include "KvVideoProbe.h"
#include "TestSupport.h"
#include "video/TestPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

struct VideoEngine {
    VideoEngine() {
        engine = GIPSVideoEngine::Create();
        base = GIPSViEBase::GIPSViE_GetInterface(engine);
        network = GIPSViENetwork::GIPSViE_GetInterface(engine);
        rtp = GIPSViERTP_RTCP::GIPSViE_GetInterface(engine);
        codec = GIPSViECodec::GIPSViE_GetInterface(engine);
        crypt = GIPSViEEncryption::GIPSViE_GetInterface(engine);
        render = GIPSViERender::GIPSViE_GetInterface(engine);
        capture = GIPSViECapture::GIPSViE_GetInterface(engine);
        mix = GIPSViEMix::GIPSViE_GetInterface(engine);
        EXPECT_EQ(base->GIPSViE_Init(), 0);
    }
    ~VideoEngine() { GIPSVideoEngine::Delete(engine); }
    // A copy would delete the same engine a second time.
    VideoEngine(const VideoEngine&) = delete;
    VideoEngine& operator=(const VideoEngine&) = delete;

    // Returns the first listed codec whose name matches exactly. With no match the test fails, but
    // the caller still gets what the last query left, or zeros from an empty list.
    GIPSVideoCodec codecNamed(const char* name) {
        GIPSVideoCodec c;
        std::memset(&c, 0, sizeof c);
        for (int i = 0; i < codec->GIPSViE_NumberOfCodecs(); ++i) {
            codec->GIPSViE_GetCodec(static_cast<unsigned char>(i), c);
            if (std::strcmp(c.plName, name) == 0) return c;
        }
        ADD_FAILURE() << "no codec " << name;
        return c;
    }

    // A channel that takes H.264 of any size on 127.0.0.1:`port` and sends its RTCP to `peerPort` + 1;
    // receiving is left to the caller.
    int h264Receiver(int port, int peerPort) {
        // The checks below do not return early, so a channel that was never made reaches the
        // caller as -1, for it to test.
        int ch = -1;
        EXPECT_EQ(base->GIPSViE_CreateChannel(ch), 0);
        EXPECT_EQ(network->GIPSViE_SetLocalReceiver(ch, uint16_t(port), 0, "127.0.0.1"), 0);
        EXPECT_EQ(network->GIPSViE_SetSendDestination(ch, "127.0.0.1", uint16_t(peerPort), 0, 0, 0), 0);
        GIPSVideoCodec c = codecNamed("H264");
        c.width = c.height = 0;
        EXPECT_EQ(codec->GIPSViE_SetReceiveCodec(ch, c), 0);
        return ch;
    }

    // The camera at even index `camera * 2`, allocated and started.
    int startCamera(unsigned camera, unsigned w, unsigned h, unsigned fps, std::string* uniqueId = nullptr) {
        char name[1024] = {0}, id[1024] = {0};
        EXPECT_EQ(capture->GIPSViE_GetCaptureDevice(camera * 2, name, 1024, id, 1024), 0);
        int captureId = -1;
        EXPECT_EQ(capture->GIPSViE_AllocateCaptureDevice(id, unsigned(std::strlen(id)), captureId), 0);
        GIPSViE_CaptureCapability cap;
        cap.width = w;
        cap.height = h;
        // Only the low eight bits are kept: 300 would become 44, so fps must stay within 255.
        cap.maxFPS = static_cast<unsigned char>(fps);
        EXPECT_EQ(capture->GIPSViE_StartCapture(captureId, cap), 0);
        if (uniqueId) *uniqueId = id;
        return captureId;
    }

    GIPSVideoEngine* engine = nullptr;
    GIPSViEBase* base = nullptr;
    GIPSViENetwork* network = nullptr;
    GIPSViERTP_RTCP* rtp = nullptr;
    GIPSViECodec* codec = nullptr;
    GIPSViEEncryption* crypt = nullptr;
    GIPSViERender* render = nullptr;
    GIPSViECapture* capture = nullptr;
    GIPSViEMix* mix = nullptr;
};

// Records sizes and the pattern code of every picture; can hold a delivery until released.
class RecordingRenderer : public GIPSViEExternalRenderer {
  public:
    int FrameSizeChange(unsigned int width, unsigned int height, unsigned int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes.emplace_back(width, height);
        width_ = width;
        height_ = height;
        framesSinceSize_ = 0;
        return 0;
    }

    int DeliverFrame(unsigned char* buffer, int bufferSize) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Looked at before the wait below, so a delivery already held when markRemoved() is called
        // does not count as misuse.
        if (removed) misuse = true;
        inDelivery = true;
        cv_.notify_all();
        // Waiting gives up the mutex, so the test can still call hold(false) or read() meanwhile.
        cv_.wait(lock, [&] { return !hold_; });
        inDelivery = false;
        if (sizes.empty()) misuse = true;  // a picture before its size
        uint32_t counter = 0;
        uint16_t tag = 0;
        // A buffer shorter than width * height bytes (101376 for 352x288) is not searched for the
        // pattern. Such a picture still counts in frames, so counters may hold fewer entries.
        if (size_t(bufferSize) >= size_t(width_) * height_ &&
            kv::mediakit::video::readPattern(buffer, width_, height_, counter, tag)) {
            counters.push_back(counter);
            tags.push_back(tag);
        }
        ++frames;
        ++framesSinceSize_;
        cv_.notify_all();
        return 0;
    }

    bool waitFrames(size_t n, int timeoutMs = 8000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames >= n; });
    }
    // Needs hold(true) beforehand: otherwise inDelivery is set and cleared under one lock, and the
    // waiter can miss it.
    bool waitInDelivery(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return inDelivery; });
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = on;
        cv_.notify_all();
    }
    void markRemoved() {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = true;
    }
    // Runs f under the lock, so f must not call the other locking methods, which would deadlock.
    template <class F>
    auto read(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*this);
    }

    std::vector<std::pair<unsigned, unsigned>> sizes;
    std::vector<uint32_t> counters;
    std::vector<uint16_t> tags;
    size_t frames = 0;
    bool inDelivery = false, removed = false, misuse = false;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hold_ = false;
    unsigned width_ = 0, height_ = 0;
    size_t framesSinceSize_ = 0;
};

}  // namespace kvtest
