#pragma once
// Test probe of the video engine: what a test needs to steer inside it. Not for the plug-ins.
#include "GIPSVideoEngine.h"

namespace kv::mediakit::probe {

// Replaces the measured CPU load of the performance monitor (-1: measure again).
void injectCpuLoad(GIPSVideoEngine* engine, int percent);
// Loads above this percentage raise performance alarms.
void setAlarmThreshold(GIPSVideoEngine* engine, unsigned percent);
// Pictures the channel decoded since it was created (0 for an unknown channel).
unsigned framesDecoded(GIPSVideoEngine* engine, int channel);

}  // namespace kv::mediakit::probe
