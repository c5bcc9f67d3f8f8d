// The video home's singleton, its bindings and the render it holds. Video, camera, display and
// performance operations live in the sources beside this one.
#include "CVideoHome.h"

#include <cstring>
#include <stdexcept>

#include "AvLog.h"
#include "GIPSAV.h"
#include "VideoRenderFactory.h"
#include "consts.h"

namespace quorvant::avcore {

CVideoHome* CVideoHome::m_instance = nullptr;

CVideoHome* CVideoHome::GetInstance()
{
    if (!m_instance)
        m_instance = new CVideoHome();
    return m_instance;
}

void CVideoHome::Destroy()
{
    CVideoHome* instance = m_instance;
    m_instance = nullptr;
    delete instance;
}

CVideoHome::CVideoHome() = default;

CVideoHome::~CVideoHome()
{
    delete m_render;
    m_render = nullptr;
}

void CVideoHome::Init(GIPSAV* av, IUserActionSink* scriptable)
{
    m_av = av;
    m_scriptable = scriptable;
}

void CVideoHome::SetRender(IVideoRender* render)
{
    m_render = render;
}

void CVideoHome::InitContextRect(_NPP*, RenderRect rect)
{
    if (m_render)
        m_render->SetContextRect(rect);
}

void CVideoHome::CreateRender()
{
    IVideoRender* render = MakeVideoRender(nullptr);
    if (!render)
        return;
    render->Init(m_av);
    m_render = render;
}

bool CVideoHome::IsUseVideo()
{
    bool on;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        on = m_bUseVideo;
    }
    LogInfo("CVideoHome::IsUseVideo: " + std::to_string(on ? 1 : 0));
    return on;
}

void CVideoHome::GetVideoCodecList(std::list<GIPSVideoCodec>& codecs)
{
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

void PerformanceObserver::PerformanceAlarm(unsigned int cpuLoad)
{
    CVideoHome::GetInstance()->CountPerformanceAlarm(cpuLoad);
}

void CVideoHome::CountPerformanceAlarm(unsigned int cpuLoad)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++perfCounter;
    if (m_av && static_cast<unsigned int>(m_av->GetMaxCpuLoad()) < cpuLoad)
        ++criticalCounter;
}

} // namespace quorvant::avcore
