#include "KvVideoProbe.h"
#include "video/VideoEngineImpl.h"

namespace kv::mediakit::probe {

void injectCpuLoad(GIPSVideoEngine* engine, int percent) {
    if (engine) static_cast<VideoEngineImpl*>(engine)->injectCpuLoad(percent);
}

void setAlarmThreshold(GIPSVideoEngine* engine, unsigned percent) {
    if (engine) static_cast<VideoEngineImpl*>(engine)->setAlarmThreshold(percent);
}

}  // namespace kv::mediakit::probe
