/*
 * Forwards test controls to the video engine's implementation. Unlike the voice probe, it accepts
 * a null engine: the setters then do nothing and the picture count is 0.
 */
#include "KvVideoProbe.h"
#include "video/VideoEngineImpl.h"

namespace kv::mediakit::probe {

void injectCpuLoad(GIPSVideoEngine* engine, int percent) {
    if (engine) static_cast<VideoEngineImpl*>(engine)->injectCpuLoad(percent);
}

void setAlarmThreshold(GIPSVideoEngine* engine, unsigned percent) {
    if (engine) static_cast<VideoEngineImpl*>(engine)->setAlarmThreshold(percent);
}

unsigned framesDecoded(GIPSVideoEngine* engine, int channel) {
    return engine ? static_cast<VideoEngineImpl*>(engine)->framesDecoded(channel) : 0;
}

}  // namespace kv::mediakit::probe
