#pragma once
// Video calls between legs of one facade: a render of the test's own on the real video engine (the
// camera, one recorder per remote picture that reads the pattern's counter and tag, and the outgoing
// conference mix of the channels attached to it), and a page with video switched on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "LegSupport.h"
#include "NullRender.h"
#include "QvtVideoHelper.h"
#include "VideoSupport.h"

namespace videotest {

using legtest::CMediaLeg;
using legtest::CMediaLegPtr;
using legtest::SessionDescPtr;

// The render the video home holds during a test. Engine threads call the remote-render and mixer
// operations (the channels' observers), so everything here is under one lock; a recorder is never
// freed before the engine has let go of it.
class RecordingRender : public facadetest::NullRender {
  public:
    explicit RecordingRender(GIPSVideoEngine* engine) : m_engine(engine) {}
    ~RecordingRender() override {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, recorder] : m_recorders) {
            (void)recorder;
            m_engine.render->GIPSViE_StopRender(id);
            m_engine.render->GIPSViE_RemoveRenderer(id);
        }
        if (m_mixCreated) m_engine.mix->GIPSViE_DeleteMix();
        if (m_captureId >= 0) {
            m_engine.capture->GIPSViE_StopCapture(m_captureId);
            m_engine.capture->GIPSViE_ReleaseCaptureDevice(m_captureId);
        }
    }

    // Allocates and starts the camera listed at `camera` * 2; its tag marks the pictures it sends.
    int StartCamera(unsigned camera, unsigned width, unsigned height) {
        const int id = AllocateCamera(camera, width, height, &m_cameraTag);
        std::lock_guard lock(m_mutex);
        m_captureId = id;
        return id;
    }
    // Another camera for a channel of the test's choice; the caller connects it.
    int AllocateCamera(unsigned camera, unsigned width, unsigned height, uint16_t* tag = nullptr) {
        char name[1024] = {}, unique[1024] = {};
        m_engine.capture->GIPSViE_GetCaptureDevice(camera * 2, name, sizeof name, unique, sizeof unique);
        int id = -1;
        EXPECT_EQ(m_engine.capture->GIPSViE_AllocateCaptureDevice(unique, unsigned(std::strlen(unique)), id),
                  0);
        GIPSViE_CaptureCapability capability;
        capability.width = width;
        capability.height = height;
        capability.maxFPS = 30;
        EXPECT_EQ(m_engine.capture->GIPSViE_StartCapture(id, capability), 0);
        if (tag) *tag = kv::mediakit::video::patternTag(unique);
        std::lock_guard lock(m_mutex);
        m_extraCameras.push_back(id);
        return id;
    }
    uint16_t CameraTag() const { return m_cameraTag; }

    int GetCaptureId() override {
        std::lock_guard lock(m_mutex);
        return m_captureId;
    }
    void SetVideoSize(GIPSVideoSize& size) override { videoSize = size; }
    GIPSVideoSize GetVideoSize() override { return videoSize; }

    void StartRemoteRender(int id, bool csrc) override {
        std::lock_guard lock(m_mutex);
        Record("StartRemoteRender", id, csrc);
        m_stopped.erase(id);
        auto& recorder = m_recorders[id];
        // A picture stopped before starts again on the recorder it had.
        if (!recorder) {
            recorder = std::make_unique<kvtest::RecordingRenderer>();
            m_engine.render->GIPSViE_AddRenderer(id, kVideoI420, recorder.get());
        }
        m_engine.render->GIPSViE_StartRender(id);
    }
    void StopRemoteRender(int id, bool csrc) override {
        std::lock_guard lock(m_mutex);
        Record("StopRemoteRender", id, csrc);
        m_stopped.insert(id);
        m_engine.render->GIPSViE_StopRender(id);
    }
    // The local mix: the camera first, then every attached channel's picture, sent on each of them.
    void AttachToMixer(int id, bool csrc) override {
        std::lock_guard lock(m_mutex);
        Record("AttachToMixer", id, csrc);
        if (csrc) return;
        m_mixChannels.push_back(id);
        RebuildMix();
    }
    void DetachFromMixer(int id, bool csrc) override {
        std::lock_guard lock(m_mutex);
        Record("DetachFromMixer", id, csrc);
        if (csrc) return;
        m_mixChannels.erase(std::remove(m_mixChannels.begin(), m_mixChannels.end(), id), m_mixChannels.end());
        m_engine.mix->GIPSViE_StopSendMixOnChannel(id);
        m_engine.mix->GIPSViE_RemoveChannel(id);
    }
    bool IsInConference() override {
        std::lock_guard lock(m_mutex);
        return !m_mixChannels.empty();
    }
    bool IsInConference(int id) override {
        std::lock_guard lock(m_mutex);
        return id >= 0 && std::find(m_mixChannels.begin(), m_mixChannels.end(), id) != m_mixChannels.end();
    }

    // Pictures the recorder of `id` has seen (0 without one).
    size_t Frames(int id) {
        std::lock_guard lock(m_mutex);
        auto it = m_recorders.find(id);
        return it == m_recorders.end() ? 0 : it->second->read([](auto& r) { return r.frames; });
    }
    // The pattern counters and tags `id`'s recorder could read.
    std::pair<std::vector<uint32_t>, std::vector<uint16_t>> Patterns(int id) {
        std::lock_guard lock(m_mutex);
        auto it = m_recorders.find(id);
        if (it == m_recorders.end()) return {};
        return it->second->read([](auto& r) { return std::make_pair(r.counters, r.tags); });
    }
    // Stopped and not started since.
    bool Stopped(int id) {
        std::lock_guard lock(m_mutex);
        return m_stopped.count(id) > 0;
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    GIPSVideoSize videoSize = kViEQVGA;

  private:
    void Record(const char* what, int id, bool csrc) {
        m_calls.push_back(std::string(what) + "(" + std::to_string(id) + "," + (csrc ? "true" : "false") +
                          ")");
    }
    void RebuildMix() {
        if (!m_mixCreated) {
            EXPECT_EQ(m_engine.mix->GIPSViE_CreateMix(640, 480, kViEMixLayoutGrid, 1, true), 0);
            m_mixCreated = true;
        }
        m_engine.mix->GIPSViE_SetNumberOfInputs(unsigned(m_mixChannels.size() + 1));
        m_engine.mix->GIPSViE_AddCaptureDevice(m_captureId, 0);
        for (size_t i = 0; i < m_mixChannels.size(); ++i) {
            m_engine.mix->GIPSViE_AddChannel(m_mixChannels[i], unsigned(i + 1));
            m_engine.mix->GIPSViE_SendMixOnChannel(m_mixChannels[i]);
        }
    }

    struct Interfaces {
        explicit Interfaces(GIPSVideoEngine* e)
            : render(GIPSViERender::GIPSViE_GetInterface(e)),
              capture(GIPSViECapture::GIPSViE_GetInterface(e)),
              mix(GIPSViEMix::GIPSViE_GetInterface(e)) {}
        GIPSViERender* render;
        GIPSViECapture* capture;
        GIPSViEMix* mix;
    } m_engine;
    std::mutex m_mutex;
    int m_captureId = -1;
    uint16_t m_cameraTag = 0;
    std::vector<int> m_extraCameras;
    std::map<int, std::unique_ptr<kvtest::RecordingRenderer>> m_recorders;
    std::set<int> m_stopped;
    std::vector<int> m_mixChannels;
    bool m_mixCreated = false;
    std::vector<std::string> m_calls;
};

// A page with video on: its render holds a started camera (QVGA unless a named size is asked for)
// before any leg is made.
struct VideoPage : legtest::Page {
    RecordingRender* render = nullptr;  // owned by the video home

    explicit VideoPage(GIPSVideoSize camera = kViEQVGA) {
        auto* home = quorvant::avcore::CVideoHome::GetInstance();
        render = new RecordingRender(av->GetVideoEngine());
        home->SetRender(render);
        const auto [width, height] = quorvant::avcore::GetSizeForResolution(camera);
        render->videoSize = camera;
        render->StartCamera(0, unsigned(width), unsigned(height));
        home->SetUseVideo(true, av.get());
    }
    int VideoId(CMediaLeg& leg) { return leg.GetVideoChannelId(); }
    // The description as carried, with the video section reduced to the codec named.
    SessionDescPtr CarryWith(const SessionDescPtr& description, const std::string& codec) const {
        SessionDescPtr copy = Carry(description);
        auto video = copy->mediaFor(quorvant::avcore::MEDIA_TYPE_VIDEO);
        quorvant::avcore::CodecList keep;
        for (const auto& c : video->codecs())
            if (c->name == codec) keep.push_back(c);
        video->resetCodecList();
        for (const auto& c : keep) video->addCodecDesc(c);
        return copy;
    }
};

}  // namespace videotest
