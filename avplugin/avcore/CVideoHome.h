#pragma once

// The process-wide object that joins the call model to the video display: whether video is on,
// the camera, video channels for the call legs, the one render of the process, display settings
// that wait for a render, the facade and the user-action sink of the most recently started
// plug-in instance, and the CPU alarm counts with the video size ladder.
//
// Threads: main thread for everything, except
//  - PerformanceObserver::PerformanceAlarm, called on the video engine's performance-monitor
//    thread; it takes m_mutex;
//  - GetInstance(), also called by the video channel's RTP and RTCP observers (the instance is
//    made on the main thread before any engine thread runs);
//  - UseRender(), the render for the engine threads (the conference layouts): it holds the render
//    until its answer goes. The render changes only on the main thread, which reads it through
//    GetRender() without a hold; a replacement waits for every hold to end before the old render
//    is deleted, so no engine thread uses a render that is gone.
// m_mutex (not recursive) guards m_bUseVideo, perfCounter and criticalCounter; nothing else is
// taken while it is held. m_renderUse is held shared by UseRender's answers and exclusively, for
// the exchange only, by SetRender; no listener or render is called under it exclusively.
//
// Ownership: the instance is made at first use and deleted by Destroy() from the facade's
// destructor. It owns the render (deleted by its destructor); the facade and the user-action sink
// are borrowed.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "GIPSVideoEngine.h"
#include "IVideoRender.h"

class GIPSAV;
class IUserActionSink;
struct _NPP;

namespace quorvant::avcore {

class CMediaLeg;
class CVideoChannel;

// Counts the video engine's CPU alarms into the video home.
class PerformanceObserver : public GIPSViEBaseObserver {
  public:
    // Performance-monitor thread.
    void PerformanceAlarm(unsigned int cpuLoad) override;
    ~PerformanceObserver() override = default;
};

class CVideoHome {
  public:
    // Made on first use (on the main thread).
    static CVideoHome* GetInstance();
    // Deletes the instance; the next GetInstance makes a new one.
    static void Destroy();

    // Both follow the most recently started plug-in instance.
    void Init(GIPSAV* av, IUserActionSink* scriptable);
    IUserActionSink* GetScriptableObject() const { return m_scriptable; }
    GIPSAV* GetFacade() const { return m_av; }

    // Takes ownership of `render`. The render held before is deleted once no engine thread uses it
    // any more; the camera's picture and the pictures of the calls in progress (each call's own,
    // the received mix's participants, the calls in our mix) go on in the new one.
    void SetRender(IVideoRender* render);
    // Main thread.
    IVideoRender* GetRender() const { return m_render; }
    // Any thread: the render, kept from replacement while the answer lives (null inside: none).
    std::shared_ptr<IVideoRender> UseRender() const;
    // Makes the render on a detached layer through the render factory, for a host that never asks
    // for the plug-in's layer.
    void CreateRender();

    // ---- Video on and off, camera, channels ----
    void SetUseVideo(bool on, GIPSAV* av);
    bool IsUseVideo();
    void GetCaptureDevices(std::list<std::string>& names);
    std::string GetVideoDevices();
    void SetDevice(std::string name);
    void StartVideoCapture(std::string name);
    void StartLocalRendering(std::string name);
    void InitCaptureDevice(const std::string& name);
    void StopVideoCapture();
    void StopLocalRendering();
    std::shared_ptr<CVideoChannel> CreateVideoChannel(CMediaLeg* leg);
    bool IsInConference(CVideoChannel* channel);
    // The engine's codec records, as values. Throws std::runtime_error while video is off or when
    // the engine cannot count its codecs.
    void GetVideoCodecList(std::list<GIPSVideoCodec>& codecs);

    // ---- Display settings ----
    void SetRenderingMode(RenderingMode& mode);
    RenderingMode GetRenderingMode() const { return m_renderingMode; }
    void SetFullScreen(bool on);
    void InitContextRect(_NPP* npp, RenderRect rect);
    void SetButtonsVisible(bool visible);
    bool GetButtonsVisible();
    void SetWindowFrame(bool on);
    bool GetWindowFrame();
    // Page coordinates: origin at the top left of the main screen.
    void SetSizePos(int x, int y, int width, int height);
    std::string GetSizePos();
    void UpdateSizePos();
    void SetAvailableControls(std::string controls);
    std::string GetAvailableControls();
    std::string AddMenuItem(std::string caption, int index);
    void DelMenuItem(std::string itemId);
    void SetVideoSize(GIPSVideoSize& size);
    void SetBackgroundColor(std::string text);
    std::string GetBackgroundColor();

    // ---- Performance alarms and the size ladder ----
    // Main thread, once a performance period: turns the alarm counts into a step (+1, -1 or 0).
    int ProcessPerformanceAlarmInfo();
    GIPSVideoSize GetVideoSize();
    GIPSVideoSize GetNextVideoSize();
    GIPSVideoSize GetPrevVideoSize();
    GIPSVideoSize GetPerfVideoSize(bool up);

  private:
    friend class PerformanceObserver;

    CVideoHome();
    ~CVideoHome();
    CVideoHome(const CVideoHome&) = delete;
    CVideoHome& operator=(const CVideoHome&) = delete;

    // Performance-monitor thread.
    void CountPerformanceAlarm(unsigned int cpuLoad);
    // The pictures of the calls in progress, read from the render that goes and started on the one
    // that comes (see SetRender).
    struct RunningCall {
        std::shared_ptr<CVideoChannel> channel;
        bool mixed;  // in our own conference mix
    };
    std::vector<RunningCall> RunningCalls(IVideoRender* old) const;
    void ExchangeRender(IVideoRender* render);
    // The capture id of the camera `uniqueId`, allocated unless this home holds it already; -1 when
    // the engine refuses it.
    int AllocateCapture(const std::string& uniqueId);
    void ReleaseUnusedCaptures();

    static CVideoHome* m_instance;

    std::mutex m_mutex;
    bool m_bUseVideo = false;
    bool m_bLocalRendering = false;
    GIPSAV* m_av = nullptr;
    IUserActionSink* m_scriptable = nullptr;
    RenderingMode m_renderingMode = RENDERING_MODE_PLUGIN;
    float m_backgroundColor[3] = {0.66667f, 0.66667f, 0.66667f};
    // The camera the next start uses, and the one showing while m_bLocalRendering (they differ after
    // a SetDevice during a capture). Every capture device this home allocated, by its unique id:
    // the engine refuses a second allocation of one device, so whatever neither id names is released.
    int m_captureId = -1;
    int m_runningCaptureId = -1;
    std::map<int, std::string> m_allocatedCaptures;
    // Owned. Written on the main thread under m_renderUse held exclusively.
    IVideoRender* m_render = nullptr;
    mutable std::shared_mutex m_renderUse;
    bool m_bControlsPending = false;
    std::string m_controls;
    bool m_bSizePosPending = false;
    float m_sizePos[4] = {0, 0, 0, 0};
    GIPSVideoSize m_pendingVideoSize = kViEVGA;
    bool m_bVideoSizePending = false;
    bool m_bButtonsVisible = false;
    bool m_bButtonsVisiblePending = false;
    bool m_bWindowFrame = false;
    bool m_bWindowFramePending = false;
    PerformanceObserver m_observer;
    int perfCounter = 0;
    int criticalCounter = 0;
};

}  // namespace quorvant::avcore
