// Performance options and resolution steps: the facade keeps the lower bound of the video size, the
// CPU load above which an alarm counts as critical and the evaluation period, and moves the video
// size one rung of the ladder up or down. A step the page asks for is announced to every peer.
#include <exception>
#include <string>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "QvtVideoHelper.h"

using quorvant::avcore::CMediaLegList;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::CVideoHome;
using quorvant::avcore::LogInfoF;

std::string GIPSAV::GetPerformanceControlOptions() const {
    return m_minResolution + ";" + std::to_string(GetMaxCpuLoad()) + ";" + std::to_string(m_cpuControlPeriod);
}

void GIPSAV::SetPerformanceControlOptions(const std::string& minResolution, int maxCpuLoad, int period) {
    m_minResolution = minResolution;
    m_maxCpuLoad.store(maxCpuLoad, std::memory_order_relaxed);
    m_cpuControlPeriod = period;
    CVideoHome::GetInstance()->ProcessPerformanceAlarmInfo();
}

int GIPSAV::ForcePerformanceAdaptation(bool up, bool remoteRequest) {
    return up ? IncreaseResolution(remoteRequest) : DecreaseResolution(remoteRequest);
}

int GIPSAV::IncreaseResolution(bool remoteRequest) {
    LogInfoF("Try to increase resolution, remoteReq=%d", remoteRequest ? 1 : 0);
    return ChangeResolution(true, remoteRequest);
}

int GIPSAV::DecreaseResolution(bool remoteRequest) {
    LogInfoF("Try to decrease resolution, remoteReq=%d", remoteRequest ? 1 : 0);
    return ChangeResolution(false, remoteRequest);
}

// The step made: 1 up, -1 down, 0 when the size stays.
int GIPSAV::ChangeResolution(bool up, bool remoteRequest) {
    CVideoHome* home = CVideoHome::GetInstance();
    const GIPSVideoSize floor = quorvant::avcore::StringToVideoSize(m_minResolution);
    const GIPSVideoSize current = home->GetVideoSize();
    GIPSVideoSize target = up ? home->GetNextVideoSize() : home->GetPrevVideoSize();
    if (!up && target < floor) return 0;
    if (target == current) return 0;
    home->SetVideoSize(target);
    if (!remoteRequest) {
        CMediaLegList legs;
        getLegs(legs);
        const std::string subtype = up ? "1" : "-1";
        for (const CMediaLegPtr& leg : legs) {
            try {
                leg->UpdatePerfomanceRTCPSubtype(subtype);
            } catch (const std::exception& e) {
                LogInfoF("Exception in UpdatePerfomanceRTCPSubtype: %s", e.what());
                throw;
            } catch (...) {
                LogInfoF("Exception in UpdatePerfomanceRTCPSubtype");
                throw;
            }
        }
    }
    return up ? 1 : -1;
}
