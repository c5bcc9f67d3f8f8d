// The video home's singleton, its bindings, the render it holds and switching video on and off.
// Camera, display and performance operations live in the sources beside this one.
#include "CVideoHome.h"

#include <cstring>
#include <optional>
#include <stdexcept>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoChannel.h"
#include "GIPSAV.h"
#include "VideoRenderFactory.h"
#include "consts.h"

namespace quorvant::avcore {

CVideoHome* CVideoHome::m_instance = nullptr;

CVideoHome* CVideoHome::GetInstance() {
    if (!m_instance) m_instance = new CVideoHome();
    return m_instance;
}

void CVideoHome::Destroy() {
    // The instance stays reachable while it is torn down: a performance alarm already in flight
    // reaches it, and its destructor deregisters the observer before anything else goes, so no
    // later alarm can make a new instance on the engine's thread.
    delete m_instance;
    m_instance = nullptr;
}

CVideoHome::CVideoHome() = default;

CVideoHome::~CVideoHome() {
    // Stopping the local picture may throw; nothing may leave a destructor. The facade the observer
    // was registered with is passed so that the engine forgets the observer before it goes.
    try {
        SetUseVideo(false, m_av);
    } catch (const std::exception& e) {
        LogInfoF("CVideoHome::~CVideoHome: %s", e.what());
    } catch (...) {
        LogInfo("CVideoHome::~CVideoHome: unknown exception");
    }
    IVideoRender* render = m_render;
    ExchangeRender(nullptr);
    delete render;
}

void CVideoHome::Init(GIPSAV* av, IUserActionSink* scriptable) {
    m_av = av;
    m_scriptable = scriptable;
}

std::shared_ptr<IVideoRender> CVideoHome::UseRender() const {
    auto hold = std::make_shared<std::shared_lock<std::shared_mutex>>(m_renderUse);
    if (!m_render) return nullptr;
    // The answer shares the hold's life and points at the render.
    return std::shared_ptr<IVideoRender>(hold, m_render);
}

void CVideoHome::ExchangeRender(IVideoRender* render) {
    // Taking the lock exclusively waits out every engine thread still using the render held now.
    std::unique_lock<std::shared_mutex> lock(m_renderUse);
    m_render = render;
}

std::vector<CVideoHome::RunningCall> CVideoHome::RunningCalls(IVideoRender* old) const {
    std::vector<RunningCall> calls;
    if (!m_av) return calls;
    CMediaLegList legs;
    m_av->getLegs(legs);
    for (const CMediaLegPtr& leg : legs) {
        std::shared_ptr<CVideoChannel> channel = leg ? leg->GetVideoChannel() : nullptr;
        if (!channel || channel->IsTerminated()) continue;
        const bool mixed = old && old->IsInConference(channel->GetChannelId());
        calls.push_back({std::move(channel), mixed});
    }
    return calls;
}

void CVideoHome::SetRender(IVideoRender* render) {
    IVideoRender* old = m_render;
    if (old == render) return;
    const std::vector<RunningCall> calls = RunningCalls(old);
    // The page's resolution and the performance steps live in the render; a new one starts at its
    // own first size, and the camera and every call's sending would fall back to it.
    const std::optional<GIPSVideoSize> size = old ? std::optional(old->GetVideoSize()) : std::nullopt;
    // The old render goes first: its destructor removes its renderers from the engine (the camera's
    // among them) and ends its timers, which would otherwise keep firing into a render nobody holds;
    // a renderer the new render registers for the same id must not be removed by that. Meanwhile
    // the engine threads see no render, and what they changed in a layout is redrawn below.
    ExchangeRender(nullptr);
    delete old;
    ExchangeRender(render);
    if (!render) return;
    // Before the camera starts in the new render, so that it starts once, at the call's size.
    if (size && render->GetVideoSize() != *size) {
        GIPSVideoSize kept = *size;
        RunLoggingExceptions("CVideoHome::SetRender video size", [&] { render->SetVideoSize(kept); });
    }
    if (m_bLocalRendering) {
        // The camera was showing in the old render: it goes on showing in the new one.
        RunLoggingExceptions("CVideoHome::SetRender local picture", [&] {
            render->SetCaptureId(m_runningCaptureId);
            render->StartLocalRender();
        });
    }
    for (const RunningCall& call : calls) {
        RunLoggingExceptions("CVideoHome::SetRender call picture",
                             [&] { call.channel->ShowOn(*render, call.mixed); });
    }
}

void CVideoHome::InitContextRect(_NPP*, RenderRect rect) {
    if (m_render) m_render->SetContextRect(rect);
}

void CVideoHome::CreateRender() {
    IVideoRender* render = MakeVideoRender(nullptr);
    if (!render) return;
    try {
        render->Init(m_av);
    } catch (...) {
        delete render;
        throw;
    }
    SetRender(render);
}

void CVideoHome::SetUseVideo(bool on, GIPSAV* av) {
    LogInfoF("CVideoHome::SetUseVideo: %d", on ? 1 : 0);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_bUseVideo == on) return;
    }
    if (on) {
        if (!av) throw std::runtime_error(ERR_INVALID_INITIALIZE_VIDEO_ENGINE);
        GIPSViEBase* base = av->GetViEBase();
        if (base->GIPSViE_Init() == -1) {
            LogInfoF("GIPSViE_Init error. errCode=%d", base->GIPSViE_LastError());
            LogInfo("useVideo = false");
            std::lock_guard<std::mutex> guard(m_mutex);
            m_bUseVideo = false;
            return;
        }
        if (base->GIPSViE_SetVoiceEngine(av->GetVoiceEngine()) == -1) {
            LogInfoF("GIPSViE_SetVoiceEngine error. errCode=%d", base->GIPSViE_LastError());
            return;
        }
        m_av = av;
        if (base->GIPSViE_RegisterObserver(m_observer) == -1)
            LogInfoF("GIPSViE_RegisterObserver error. errCode=%d", base->GIPSViE_LastError());
        // A host that never asks for the plug-in's layer has no render yet. Without one a call's
        // request to send video is dropped and the peer's picture has nowhere to go, so a call
        // activated before the camera starts would never carry video.
        if (!m_render) RunLoggingExceptions("CVideoHome::SetUseVideo render", [&] { CreateRender(); });
    } else {
        // The observer is registered with the facade that switched video on; the destructor passes
        // no facade, and an observer left registered would outlive this object.
        GIPSAV* facade = av ? av : m_av;
        if (facade && facade->GetViEBase()) facade->GetViEBase()->GIPSViE_DeregisterObserver();
        StopLocalRendering();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bUseVideo = on;
}

bool CVideoHome::IsUseVideo() {
    bool on;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        on = m_bUseVideo;
    }
    LogInfo("CVideoHome::IsUseVideo: " + std::to_string(on ? 1 : 0));
    return on;
}

void CVideoHome::GetVideoCodecList(std::list<GIPSVideoCodec>& codecs) {
    LogInfo("CVideoHome::GetVideoCodecList");
    if (!IsUseVideo() || !m_av) throw std::runtime_error(ERR_VIDEO_DOES_NOT_INIT_YET);
    GIPSViECodec* engine = GIPSViECodec::GIPSViE_GetInterface(m_av->GetVideoEngine());
    const int count = engine ? engine->GIPSViE_NumberOfCodecs() : -1;
    if (count < 0) throw std::runtime_error(ERR_FAILED_NUMBER_VIDEO_CODECS);
    codecs.clear();
    for (int i = 0; i < count && i <= 255; ++i) {
        GIPSVideoCodec codec;
        std::memset(&codec, 0, sizeof codec);
        if (engine->GIPSViE_GetCodec(static_cast<unsigned char>(i), codec) == 0) codecs.push_back(codec);
    }
}

}  // namespace quorvant::avcore
