// What a test of the plug-in's devices sets up, given back when it ends: the units' clock, the
// plug-in log and the virtual devices it named, so that the next test starts from the host's own.
#pragma once

#include "AudioDevice.h"
#include "AudioHardware.h"
#include "VLog.h"

#include <cstdlib>

namespace devicetest {

inline void giveBackDevices() {
    AudioDevices::setUnitClock(nullptr);
    globalLogLevel = -1;
    VLog::retireMain();
    ::unsetenv("KV_AUDIO_DEVICES");
    kv::audiodev::AudioHardware::reload();
}

}  // namespace devicetest
