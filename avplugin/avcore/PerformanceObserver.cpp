// The video home's side of performance adaptation: the engine's CPU alarms are counted, evaluated
// once a performance period into a step up, a step down or none, and a step moves the video size
// along a ladder of sizes of the same shape.
#include <cmath>
#include <limits>

#include "AvLog.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "QvtVideoHelper.h"

namespace quorvant::avcore {

namespace {

// More than this share of critical alarms in a period makes the picture smaller.
constexpr float kCriticalShare = 0.75f;
// Sizes whose width-to-height ratios differ by less than this have the same shape.
constexpr float kSameShape = 0.05f;

// An empty size has no shape: no other size matches it.
float Ratio(std::pair<int, int> size) {
    if (size.second == 0) return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(size.first) / static_cast<float>(size.second);
}

}  // namespace

void PerformanceObserver::PerformanceAlarm(unsigned int cpuLoad) {
    CVideoHome::GetInstance()->CountPerformanceAlarm(cpuLoad);
}

void CVideoHome::CountPerformanceAlarm(unsigned int cpuLoad) {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++perfCounter;
    if (m_av && static_cast<unsigned int>(m_av->GetMaxCpuLoad()) < cpuLoad) ++criticalCounter;
}

int CVideoHome::ProcessPerformanceAlarmInfo() {
    int alarms;
    int critical;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        alarms = perfCounter;
        critical = criticalCounter;
    }
    LogInfoF("CVideoHome::ProcessPerformanceAlarmInfo perfCounter=%d criticalCounter=%d", alarms, critical);
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        alarms = perfCounter;
        critical = criticalCounter;
        if (alarms > 0 && critical == 0)
            result = 1;
        else if (alarms > 0 && static_cast<float>(critical) / static_cast<float>(alarms) > kCriticalShare)
            result = -1;
        perfCounter = 0;
        criticalCounter = 0;
    }
    LogInfoF("CVideoHome::ProcessPerformanceAlarmInfo result=%d", result);
    if (result != 0 && m_av) return m_av->ForcePerformanceAdaptation(result > 0, true);
    return 0;
}

GIPSVideoSize CVideoHome::GetVideoSize() {
    return m_render ? m_render->GetVideoSize() : m_pendingVideoSize;
}

GIPSVideoSize CVideoHome::GetNextVideoSize() {
    LogInfo("CVideoHome::GetNextVideoSize");
    return GetPerfVideoSize(true);
}

GIPSVideoSize CVideoHome::GetPrevVideoSize() {
    LogInfo("CVideoHome::GetPrevVideoSize");
    return GetPerfVideoSize(false);
}

GIPSVideoSize CVideoHome::GetPerfVideoSize(bool up) {
    const GIPSVideoSize current = GetVideoSize();
    const int step = up ? 1 : -1;
    const float shape = Ratio(GetSizeForResolution(current));
    for (int candidate = current + step; candidate >= kViESQCIF && candidate <= kViEWFULL_HD;
         candidate += step) {
        const auto size = GetSizeForResolution(static_cast<GIPSVideoSize>(candidate));
        LogInfoF("next_size=(%d,%d)", size.first, size.second);
        const float diff = std::fabs(Ratio(size) - shape);
        LogInfoF("diff %f", static_cast<double>(diff));
        if (diff < kSameShape) return static_cast<GIPSVideoSize>(candidate);
    }
    return current;
}

void CVideoHome::SetVideoSize(GIPSVideoSize& size) {
    LogInfo("CVideoHome::SetVideoSize");
    if (m_render) {
        m_render->SetVideoSize(size);
        return;
    }
    LogInfo("Set flag: need update video size");
    m_pendingVideoSize = size;
    m_bVideoSizePending = true;
}

}  // namespace quorvant::avcore
