// The facade's start-up and end, the quality and layout settings and the local address.
#include "GIPSAV.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "AudioDevices.h"
#include "AvLog.h"
#include "CAudioQuality.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAVInternal.h"
#include "IVideoRender.h"
#include "IceHelper.h"
#include "MainRunLoop.h"
#include "VoEInterface.h"

using quorvant::avcore::AVQuality;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::CVideoHome;
using quorvant::avcore::ve_interface_ptr;

namespace gipsav_detail {

std::string UserHomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string Format(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    if (length < 0) {
        text.clear();
    } else if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<size_t>(length));
    }
    va_end(copy);
    return text;
}

void Log(const std::string& text) {
    quorvant::avcore::LogInfo(text);
}

}  // namespace gipsav_detail

using gipsav_detail::Log;

GIPSAV::GIPSAV() {
    StartEngines();
    try {
        {
            ve_interface_ptr<GIPSVEVQE> vqe(m_voiceEngine);
            if (vqe) {
                vqe->GIPSVE_SetNSStatus(true, 0);
                vqe->GIPSVE_SetECStatus(true, 0, 0, 28);
                vqe->GIPSVE_SetAGCStatus(true, 0);
            }
        }
        m_minPort = 50000;
        m_maxPort = 50100;
        m_nextPort = 50000;
        m_portRotation = true;
        m_echoControl = std::make_unique<quorvant::avcore::CAudioQuality>(this);
    } catch (...) {
        ReleaseEngines();
        throw;
    }
}

void GIPSAV::StartEngines() {
    const char* failed = nullptr;
    if (!(m_voiceEngine = GIPSVoiceEngine::Create()))
        failed = "GIPSVoiceEngine::Create";
    else if (!(m_veBase = GIPSVEBase::GIPSVE_GetInterface(m_voiceEngine)))
        failed = "GIPSVEBase::GIPSVE_GetInterface";
    else if (!(m_videoEngine = GIPSVideoEngine::Create()))
        failed = "GIPSVideoEngine::Create";
    else if (!(m_vieBase = GIPSViEBase::GIPSViE_GetInterface(m_videoEngine)))
        failed = "GIPSViEBase::GIPSViE_GetInterface";
    else if (m_veBase->GIPSVE_Init() < 0)
        failed = "GIPSVE_Init";
    else if (m_vieBase->GIPSViE_Init() < 0)
        failed = "GIPSViE_Init";
    if (!failed) return;
    Log(std::string("GIPSAV start-up failed at ") + failed);
    std::string reason = std::string(failed) + " failed";
    // The voice engine opens the devices that the environment names; a typo there is the likeliest
    // cause, and the only one the user can put right, so it is named with its value.
    if (m_veBase && m_veBase->GIPSVE_LastError() == VE_AUDIO_DEVICE_ERROR) {
        for (const std::string& problem : kv::audiodev::settingProblems()) reason += "; " + problem;
    }
    ReleaseEngines();
    throw std::runtime_error(reason);
}

// Undoes whatever StartEngines obtained, in the order the engines allow: the voice engine refuses
// to be deleted while its base interface is held, the video engine outlives its interfaces.
void GIPSAV::ReleaseEngines() {
    if (m_veBase) {
        m_veBase->GIPSVE_Terminate();
        m_veBase->GIPSVE_Release();
        m_veBase = nullptr;
    }
    if (m_voiceEngine && !GIPSVoiceEngine::Delete(m_voiceEngine, false))
        Log("GIPSVoiceEngine::Delete refused: voice interfaces still held");
    if (m_vieBase) {
        m_vieBase->GIPSViE_Release();
        m_vieBase = nullptr;
    }
    if (m_videoEngine) GIPSVideoEngine::Delete(m_videoEngine);
}

GIPSAV::~GIPSAV() {
    try {
        StopRecording();
    } catch (const std::exception& e) {
        Log(std::string("GIPSAV::~GIPSAV StopRecording: ") + e.what());
    }
    // The conference list holds legs too; both go before the engines their channels use.
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_conference.clear();
    }
    // Each leg ends outside the list: its end asks the render to stop the leg's picture, and the
    // render looks legs up in the list, which must then hold only legs that are whole.
    while (!m_legs.empty()) {
        CMediaLegPtr leg = std::move(m_legs.front());
        m_legs.pop_front();
        leg.reset();
    }
    // A leg whose last reference is a release still queued on the main loop ends now, while the
    // engines its channels use are there.
    kv::appkit::MainRunLoop::main().purge(this);
    // The video home, its render and the camera drive the video engine, which is bound to the
    // voice engine: they end first, then the video engine, then the voice engine.
    CVideoHome::Destroy();
    if (m_vieBase) {
        m_vieBase->GIPSViE_Release();
        m_vieBase = nullptr;
    }
    if (m_videoEngine) GIPSVideoEngine::Delete(m_videoEngine);
    if (m_veBase) {
        m_veBase->GIPSVE_Terminate();
        m_veBase->GIPSVE_Release();
        m_veBase = nullptr;
    }
    if (m_voiceEngine && !GIPSVoiceEngine::Delete(m_voiceEngine, false))
        Log("GIPSVoiceEngine::Delete refused: voice interfaces still held");
    m_useStun = false;
    m_iceHelper.reset();
    // A deferred NAT query still queued must not reach this facade once it is gone.
    kv::appkit::MainRunLoop::main().purge(this);
    EndNatQueries();
}

void GIPSAV::SetAudioQuality(AVQuality& quality) {
    if (quality == quorvant::avcore::AV_QUALITY_NOT_SET) return;
    m_audioQuality = quality;
    m_audioOrderSet = false;
}

void GIPSAV::SetVideoQuality(AVQuality& quality) {
    if (quality == quorvant::avcore::AV_QUALITY_NOT_SET) return;
    m_videoQuality = quality;
    m_videoOrderSet = false;
    if (quorvant::avcore::IVideoRender* render = CVideoHome::GetInstance()->GetRender()) {
        GIPSVideoSize size =
            (quality >= quorvant::avcore::AV_QUALITY_BEST && quality <= quorvant::avcore::AV_QUALITY_NORMAL)
                ? kViEVGA
                : kViEQVGA;
        render->SetVideoSize(size);
    }
}

void GIPSAV::SetVideoLayout(VideoLayout layout) {
    if (layout != VIDEO_LAYOUT_NONE) m_videoLayout = layout;
}

void GIPSAV::setLocalIP(const std::string& address) {
    if (address.empty()) {
        m_localAddress.reset();
        return;
    }
    m_localAddress = quorvant::util::SocketAddress::from(address);
}
