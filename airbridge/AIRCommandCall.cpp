// The command set: parameters, the plug-in host's member each command calls, and its reply.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "AIRCommand.h"
#include "AIRNumbers.h"
#include "EBadRequest.h"
#include "MediaPlugin.h"

namespace quorvant::airplugin {
namespace {

const std::string& badParameters() {
    static const std::string text = "bad parameters";
    return text;
}

const std::string& gipsOnly() {
    static const std::string text = "GIPS plugin only";
    return text;
}

class Params {
  public:
    explicit Params(const std::list<std::string>& list) : m_list(list.begin(), list.end()) {}

    std::size_t size() const { return m_list.size(); }
    void atLeast(std::size_t n) const {
        if (m_list.size() < n) throw EBadRequest(badParameters(), 400);
    }
    void none() const {
        if (!m_list.empty()) throw EBadRequest(badParameters(), 400);
    }
    const std::string& text(std::size_t i) const { return m_list.at(i); }
    std::string lower(std::size_t i) const {
        std::string s = m_list.at(i);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    bool flag(std::size_t i) const {
        std::string s = lower(i);
        return !(s == FALSE_STR || s == "0");
    }
    int number(std::size_t i) const {
        int value = 0;
        if (!ParseInt(m_list.at(i), value)) throw EBadRequest(badParameters(), 400);
        return value;
    }

  private:
    std::vector<std::string> m_list;
};

int aecNumber(const std::string& text) {
    if (text.empty()) return 28;
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return 28;
    return static_cast<int>(value);
}

}  // namespace

bool AIRCommand::call(media::CMediaPlugin* plugin, std::list<std::string>& replies) {
    if (!plugin) {
        assemblingResponse(500, "media plugin is not initialized", replies);
        return true;
    }
    const int code = commandToInt(m_name);
    try {
        if (plugin->type() != media::LibraryType_GIPS && isGipsOnly(code)) throw EBadRequest(gipsOnly(), 400);
        Params p(m_params);
        auto ok = [&] { assemblingOkResponse(replies); };
        auto flag = [&](bool value) { assemblingResponse(200, value ? TRUE_STR : FALSE_STR, replies); };
        auto number = [&](int value) { assemblingResponse(200, std::to_string(value), replies); };
        auto text = [&](const std::string& value) { assemblingResponse(200, value, replies); };

        switch (code) {
            case AIRCommandCode_CreateLeg:
                p.atLeast(1);
                plugin->createLeg(p.text(0), p.size() > 1 ? p.text(1) : std::string(),
                                  p.size() > 2 ? p.text(2) : std::string());
                ok();
                break;
            case AIRCommandCode_DestroyLeg:
                p.atLeast(1);
                plugin->destroyLeg(p.text(0));
                ok();
                break;
            case AIRCommandCode_Activate:
                p.atLeast(1);
                plugin->activate(p.text(0));
                ok();
                break;
            case AIRCommandCode_Deactivate:
                p.atLeast(1);
                plugin->deactivate(p.text(0));
                ok();
                break;
            case AIRCommandCode_AttachToMixer:
                p.atLeast(1);
                plugin->attachToMixer(p.text(0));
                ok();
                break;
            case AIRCommandCode_DetachFromMixer:
                p.atLeast(1);
                plugin->detachFromMixer(p.text(0));
                ok();
                break;
            case AIRCommandCode_StartLegStatistics:
                p.atLeast(1);
                plugin->StartLegStatistics(p.text(0));
                ok();
                break;
            case AIRCommandCode_StopLegStatistics:
                p.atLeast(1);
                plugin->StopLegStatistics(p.text(0));
                ok();
                break;
            case AIRCommandCode_EnableSRTP:
                p.atLeast(1);
                plugin->EnableSRTP(p.text(0));
                ok();
                break;
            case AIRCommandCode_DisableSRTP:
                p.atLeast(1);
                plugin->DisableSRTP(p.text(0));
                ok();
                break;
            case AIRCommandCode_GetLocalSDP: {
                p.atLeast(1);
                std::string sdp = plugin->getLocalSDP(p.text(0));
                if (sdp.empty()) throw EBadRequest(500);
                if (sdp.compare(0, 4, "<sdp") != 0) throw EBadRequest(sdp, 500);
                assemblingDataResponse(sdp, replies);
                break;
            }
            case AIRCommandCode_SetRemoteSDP:
                p.atLeast(1);
                if (m_data.empty()) throw EBadRequest(badParameters(), 400);
                plugin->setRemoteSdp(p.text(0), m_data);
                ok();
                break;
            case AIRCommandCode_SetOutputVolume:
                p.atLeast(2);
                plugin->setOutputVolume(p.text(0), p.number(1));
                ok();
                break;
            case AIRCommandCode_SetInputVolume:
                p.atLeast(2);
                plugin->setInputVolume(p.text(0), p.number(1));
                ok();
                break;
            case AIRCommandCode_GetOutputVolume:
                number(plugin->getOutputVolume());
                break;
            case AIRCommandCode_GetInputVolume:
                number(plugin->getInputVolume());
                break;
            case AIRCommandCode_SendDTMF:
                p.atLeast(2);
                plugin->sendDTMF(p.text(0), p.text(1));
                ok();
                break;
            case AIRCommandCode_PlayToLocal:
            case AIRCommandCode_PlayToRemote: {
                p.atLeast(2);
                int n = p.number(1);
                if (m_data.empty()) throw EBadRequest(badParameters(), 400);
                // Two quote characters stand for an empty sound: a data block cannot be empty.
                std::string sound = m_data == "\"\"" ? std::string() : m_data;
                if (code == AIRCommandCode_PlayToLocal) {
                    plugin->playToLocal(p.text(0), sound, n);
                } else {
                    plugin->playToRemote(p.text(0), sound, n);
                }
                ok();
                break;
            }
            case AIRCommandCode_SetHold:
                p.atLeast(2);
                plugin->setHold(p.text(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_SetMute:
                p.atLeast(2);
                plugin->setMute(p.text(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_AttachToMixerCSRC:
                p.atLeast(2);
                plugin->attachToMixerCSRC(p.text(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_SetMuteRemote:
                p.atLeast(2);
                plugin->setMuteRemote(p.text(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_SetTransmitVideo:
                p.atLeast(2);
                plugin->setTransmitVideo(p.text(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_GetInputLevel:
                p.atLeast(1);
                number(plugin->getInputLevel(p.text(0)));
                break;
            case AIRCommandCode_IsMute:
                p.atLeast(1);
                flag(plugin->isMute(p.text(0)));
                break;
            case AIRCommandCode_IsMuteRemote:
            case AIRCommandCode_GetMuteRemote:
                p.atLeast(1);
                flag(plugin->isMuteRemote(p.text(0)));
                break;
            case AIRCommandCode_GetTransmitVideo:
                p.atLeast(1);
                flag(plugin->getTransmitVideo(p.text(0)));
                break;
            case AIRCommandCode_IsVideoCall:
                p.atLeast(1);
                flag(plugin->isVideoCall(p.text(0)));
                break;
            case AIRCommandCode_GetVideoStatistics:
                p.atLeast(1);
                text(plugin->getVideoStatistics(p.text(0)));
                break;
            case AIRCommandCode_GetLegStatistics:
                p.atLeast(1);
                text(plugin->GetLegStatistics(p.text(0)));
                break;
            case AIRCommandCode_GetRemoteEnergy:
                p.atLeast(1);
                text(plugin->getRemoteEnergy(p.lower(0)));
                break;
            case AIRCommandCode_SetLocalIP:
                p.atLeast(1);
                plugin->setLocalIP(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetVideoLayout:
                p.atLeast(1);
                plugin->setVideoLayout(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetResolution:
                p.atLeast(1);
                plugin->setResolution(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetVideoDevice:
                p.atLeast(1);
                plugin->setVideoDevice(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetRenderingMode:
                p.atLeast(1);
                plugin->setRenderingMode(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetBackgroundColor:
                p.atLeast(1);
                plugin->setBackgroundColor(p.text(0));
                ok();
                break;
            case AIRCommandCode_DelMenuItem:
                p.atLeast(1);
                plugin->delMenuItem(p.text(0));
                ok();
                break;
            case AIRCommandCode_SetAvailableControls:
                p.atLeast(1);
                plugin->setAvailableControls(p.lower(0));
                ok();
                break;
            case AIRCommandCode_SetStunServer:
                p.atLeast(1);
                plugin->SetStunServer(p.lower(0));
                ok();
                break;
            case AIRCommandCode_SetLocalPorts:
                p.atLeast(3);
                plugin->setLocalPorts(p.number(0), p.number(1), p.flag(2));
                ok();
                break;
            case AIRCommandCode_ListDevices:
                p.atLeast(1);
                text(plugin->listDevices(p.text(0)));
                break;
            case AIRCommandCode_SetLogLevel:
                p.atLeast(1);
                plugin->setLogLevel(p.number(0));
                ok();
                break;
            case AIRCommandCode_SetVideoQuality:
                p.atLeast(1);
                plugin->setVideoQuality(p.number(0));
                ok();
                break;
            case AIRCommandCode_GetVersion: {
                std::string version = plugin->getVersion();
                if (version.empty()) throw EBadRequest(500);
                assemblingDataResponse(version, replies);
                break;
            }
            case AIRCommandCode_GetUseAEC:
            case AIRCommandCode_GetAEC:
                flag(plugin->getUseAEC());
                break;
            case AIRCommandCode_GetUseNS:
            case AIRCommandCode_GetNoiseSuppression:
                flag(plugin->getUseNS());
                break;
            case AIRCommandCode_GetUseAGC:
            case AIRCommandCode_GetAGC:
                flag(plugin->getUseAGC());
                break;
            case AIRCommandCode_SetUseAEC:
            case AIRCommandCode_SetAEC:
                p.atLeast(1);
                plugin->setUseAEC(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetUseNS:
            case AIRCommandCode_SetNoiseSuppression:
                p.atLeast(1);
                plugin->setUseNS(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetUseAGC:
            case AIRCommandCode_SetAGC:
                p.atLeast(1);
                plugin->setUseAGC(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetUseVideo:
                p.atLeast(1);
                plugin->setUseVideo(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetFullScreen:
                p.atLeast(1);
                plugin->setFullScreen(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetButtonsVisible:
                p.atLeast(1);
                plugin->setButtonsVisible(p.flag(0));
                ok();
                break;
            case AIRCommandCode_SetWindowFrame:
                p.atLeast(1);
                plugin->setWindowFrame(p.flag(0));
                ok();
                break;
            case AIRCommandCode_EnableVolumeIndication:
                p.atLeast(1);
                plugin->enableVolumeIndication(p.flag(0));
                ok();
                break;
            case AIRCommandCode_GetUseVideo:
                p.none();
                flag(plugin->getUseVideo());
                break;
            case AIRCommandCode_GetButtonsVisible:
                p.none();
                flag(plugin->getButtonsVisible());
                break;
            case AIRCommandCode_GetWindowFrame:
                p.none();
                flag(plugin->getWindowFrame());
                break;
            case AIRCommandCode_GetUseStun:
                p.none();
                flag(plugin->GetUseStun());
                break;
            case AIRCommandCode_GetVideoQuality:
                p.none();
                number(plugin->getVideoQuality());
                break;
            case AIRCommandCode_GetVideoLayout:
                p.none();
                text(plugin->getVideoLayout());
                break;
            case AIRCommandCode_GetResolution:
                p.none();
                text(plugin->getResolution());
                break;
            case AIRCommandCode_GetVideoDevices:
                p.none();
                text(plugin->getVideoDevices());
                break;
            case AIRCommandCode_GetRenderingMode:
                p.none();
                text(plugin->getRenderingMode());
                break;
            case AIRCommandCode_GetBackgroundColor:
                p.none();
                text(plugin->getBackgroundColor());
                break;
            case AIRCommandCode_GetAvailableResolutions:
                p.none();
                text(plugin->getAvailableResolutions());
                break;
            case AIRCommandCode_GetSizePos:
                p.none();
                text(plugin->getSizePos());
                break;
            case AIRCommandCode_GetAvailableControls:
                p.none();
                text(plugin->getAvailableControls());
                break;
            case AIRCommandCode_GetAECMode:
                p.none();
                text(plugin->GetAECMode());
                break;
            case AIRCommandCode_GetStunServer:
                p.none();
                text(plugin->GetStunServer());
                break;
            case AIRCommandCode_GetStatus:
                p.none();
                text(plugin->GetStatus());
                break;
            case AIRCommandCode_GetCursorPos:
                p.none();
                text(plugin->GetCursorPos());
                break;
            case AIRCommandCode_GetPerformanceControlOptions:
                p.none();
                text(plugin->getPerformanceControlOptions());
                break;
            case AIRCommandCode_GetVolumeAmplification:
                p.none();
                text(plugin->GetVolumeAmplification());
                break;
            case AIRCommandCode_ToggleFrames:
                p.none();
                plugin->toggleFrames();
                ok();
                break;
            case AIRCommandCode_StopVideoCapture:
                p.none();
                plugin->StopVideoCapture();
                ok();
                break;
            case AIRCommandCode_SetSizePos:
                p.atLeast(4);
                plugin->setSizePos(p.number(0), p.number(1), p.number(2), p.number(3));
                ok();
                break;
            case AIRCommandCode_SetVideoTimeoutImage:
                p.atLeast(3);
                plugin->setVideoTimeoutImage(p.text(0), p.text(1), p.text(2));
                ok();
                break;
            case AIRCommandCode_StartVideoCapture:
                plugin->StartVideoCapture(p.size() > 0 ? p.text(0) : std::string());
                ok();
                break;
            case AIRCommandCode_AddMenuItem: {
                p.atLeast(1);
                int index = p.size() == 2 ? p.number(1) : -1;
                text(plugin->addMenuItem(p.text(0), index));
                break;
            }
            case AIRCommandCode_SetAECMode:
                p.atLeast(1);
                plugin->SetAECMode(p.text(0), p.size() > 1 ? p.text(1) : std::string(),
                                   p.size() > 2 ? aecNumber(p.text(2)) : 28);
                ok();
                break;
            case AIRCommandCode_SetUseStun:
                p.atLeast(1);
                plugin->SetUseStun(p.flag(0), p.size() == 2 ? p.lower(1) : std::string());
                ok();
                break;
            case AIRCommandCode_GetNATType:
                p.atLeast(2);
                text(plugin->GetNATType(p.text(0), p.flag(1)));
                break;
            case AIRCommandCode_SetVolumeAmplification: {
                p.atLeast(1);
                std::string value = p.lower(0);
                // "nan", "inf" and "1e999" read as numbers that no gain can be; the plug-in is not
                // asked to apply them.
                if (!std::isfinite(std::strtod(value.c_str(), nullptr)))
                    throw EBadRequest(badParameters(), 400);
                text(plugin->SetVolumeAmplification(value));
                break;
            }
            case AIRCommandCode_SetPerformanceControlOptions:
                p.atLeast(3);
                plugin->setPerformanceControlOptions(p.text(0), p.number(1), p.number(2));
                ok();
                break;
            case AIRCommandCode_ForcePerfomanceAdaptation:
                p.atLeast(2);
                plugin->forcePerfomanceAdaptation(p.flag(0), p.flag(1));
                ok();
                break;
            case AIRCommandCode_Reinit:
                plugin->reinit(p.size() > 0 ? p.text(0) : std::string());
                ok();
                break;
            case AIRCommandCode_SetCodecOrder:
            default:
                throw EBadRequest(501);
        }
    } catch (const EBadRequest& e) {
        assemblingResponse(e.code(), e.what(), replies);
    } catch (const std::exception& e) {
        assemblingResponse(500, e.what(), replies);
    }
    return true;
}

}  // namespace quorvant::airplugin
