// The video home's camera: the list of cameras, the choice of one, its start and stop.
//
// The engine lists every camera twice, at an even index and at the odd one after it, so the list
// is read at even indices only. Capture ids, channel ids and demultiplexed render ids come from
// ranges of their own in the engine, which is what lets the render keep all of them in one table.
#include <stdexcept>
#include <string>
#include <vector>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "VideoCameraChoice.h"
#include "VideoError.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

constexpr unsigned kNameLength = 1024;

GIPSViECapture* Capture(GIPSAV* av) {
    GIPSViECapture* capture = av ? GIPSViECapture::GIPSViE_GetInterface(av->GetVideoEngine()) : nullptr;
    if (!capture) throw std::runtime_error(ERR_VIDEO_DOES_NOT_INIT_YET);
    return capture;
}

int LastVideoError(GIPSAV* av) {
    return av && av->GetViEBase() ? av->GetViEBase()->GIPSViE_LastError() : -1;
}

// The unique id of the camera that `text` names, as the engine reads it (a unique id or a name);
// the text itself when no camera has it, for the engine to refuse.
std::string UniqueIdOf(GIPSViECapture* capture, const std::string& text) {
    const int count = capture->GIPSViE_NumberOfCaptureDevices();
    for (int i = 0; i < count; i += 2) {
        std::vector<char> name(kNameLength, 0), uniqueId(kNameLength, 0);
        capture->GIPSViE_GetCaptureDevice(static_cast<unsigned>(i), name.data(), kNameLength, uniqueId.data(),
                                          kNameLength);
        if (text == uniqueId.data() || text == name.data()) return uniqueId.data();
    }
    return text;
}

}  // namespace

std::string ChooseCaptureDevice(const std::list<std::string>& names, const std::string& wanted) {
    std::string choice;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it->empty() || *it == "Google Camera Adapter 0" || *it == "Google Camera Adapter 1") continue;
        if (*it == wanted) return *it;
        if (choice.empty()) choice = *it;
    }
    return choice;
}

void CVideoHome::GetCaptureDevices(std::list<std::string>& names) {
    LogInfo("CVideoHome::GetCaptureDevices");
    names.clear();
    GIPSViECapture* capture = Capture(m_av);
    const int count = capture->GIPSViE_NumberOfCaptureDevices();
    for (int i = 0; i < count; i += 2) {
        std::vector<char> name(kNameLength, 0), uniqueId(kNameLength, 0);
        capture->GIPSViE_GetCaptureDevice(static_cast<unsigned>(i), name.data(), kNameLength, uniqueId.data(),
                                          kNameLength);
        names.emplace_back(name.data());
        LogInfoF("device=%s", name.data());
    }
}

std::string CVideoHome::GetVideoDevices() {
    LogInfo("CVideoHome::GetVideoDevices");
    std::list<std::string> names;
    GetCaptureDevices(names);
    std::string text;
    for (auto it = names.rbegin(); it != names.rend(); ++it) text += "\"" + *it + "\";";
    return text;
}

void CVideoHome::SetDevice(std::string name) {
    LogInfo("CVideoHome::SetDevice");
    const int id = AllocateCapture(UniqueIdOf(Capture(m_av), name));
    if (id == -1) throw video_error(ERR_FAILED_SET_CAPTURE_DEVICE, LastVideoError(m_av));
    m_captureId = id;
    ReleaseUnusedCaptures();
}

int CVideoHome::AllocateCapture(const std::string& uniqueId) {
    for (const auto& [id, device] : m_allocatedCaptures) {
        if (device == uniqueId) return id;
    }
    int id = -1;
    if (Capture(m_av)->GIPSViE_AllocateCaptureDevice(uniqueId.c_str(), static_cast<unsigned>(uniqueId.size()),
                                                     id) == -1)
        return -1;
    m_allocatedCaptures[id] = uniqueId;
    return id;
}

void CVideoHome::ReleaseUnusedCaptures() {
    for (auto it = m_allocatedCaptures.begin(); it != m_allocatedCaptures.end();) {
        const bool used = it->first == m_captureId || (m_bLocalRendering && it->first == m_runningCaptureId);
        if (used) {
            ++it;
            continue;
        }
        LogInfoF("GIPSViE_ReleaseCaptureDevice %d", it->first);
        if (Capture(m_av)->GIPSViE_ReleaseCaptureDevice(it->first) == -1)
            LogInfoF("ReleaseCaptureDevice error %d", LastVideoError(m_av));
        it = m_allocatedCaptures.erase(it);
    }
}

void CVideoHome::StartVideoCapture(std::string name) {
    StartLocalRendering(std::move(name));
}

void CVideoHome::StartLocalRendering(std::string name) {
    LogInfo("CVideoHome::StartLocalRendering");
    if (!IsUseVideo()) throw std::runtime_error(ERR_VIDEO_DOES_NOT_INIT_YET);
    if (m_bLocalRendering) {
        // A running camera stays whatever is asked; another one takes its place at a start after a
        // stop (SetVideoDevice chooses it).
        LogInfo("Camera runs already: it stays until StopVideoCapture");
        return;
    }
    try {
        InitCaptureDevice(name);
    } catch (...) {
        LogInfo("Error. Can't initialize capture device");
        throw;
    }
    m_bLocalRendering = true;
    if (m_av) {
        CMediaLegList legs;
        m_av->getLegs(legs);
        for (const CMediaLegPtr& leg : legs) leg->ConnectCaptureDevice();
    }
    if (m_bControlsPending && m_render) {
        m_render->SetAvailableControls(m_controls);
        m_bControlsPending = false;
    }
}

void CVideoHome::InitCaptureDevice(const std::string& name) {
    LogInfo("CVideoHome::InitCaptureDevice");
    std::list<std::string> names;
    GetCaptureDevices(names);
    if (names.empty()) throw std::runtime_error(ERR_NO_VIDEO_CAPTURE_DEVICE_FOUND);
    const std::string choice = ChooseCaptureDevice(names, name);

    GIPSViECapture* capture = Capture(m_av);
    std::string uniqueId;
    const int count = capture->GIPSViE_NumberOfCaptureDevices();
    for (int i = 0; i < count; i += 2) {
        std::vector<char> deviceName(kNameLength, 0), deviceId(kNameLength, 0);
        capture->GIPSViE_GetCaptureDevice(static_cast<unsigned>(i), deviceName.data(), kNameLength,
                                          deviceId.data(), kNameLength);
        if (choice == deviceName.data()) {
            uniqueId = deviceId.data();
            break;
        }
    }

    LogInfo("GIPSViE_AllocateCaptureDevice");
    if (m_captureId == -1) {
        m_captureId = AllocateCapture(uniqueId);
        if (m_captureId == -1) LogInfoF("SetCaptureDevice error %d", LastVideoError(m_av));
    }
    LogInfoF("LocalRenderId=%d", m_captureId);
    if (!m_render) CreateRender();
    if (!m_render) throw std::runtime_error("Render is NULL");
    m_render->SetCaptureId(m_captureId);
    m_runningCaptureId = m_captureId;
    m_render->StartLocalRender();
}

void CVideoHome::StopVideoCapture() {
    StopLocalRendering();
}

void CVideoHome::StopLocalRendering() {
    LogInfo("CVideoHome::StopLocalRendering");
    if (!m_bLocalRendering) return;
    if (m_render) m_render->StopLocalRender();
    m_bLocalRendering = false;
    // A camera chosen while this one showed takes its place now.
    ReleaseUnusedCaptures();
}

}  // namespace quorvant::avcore
