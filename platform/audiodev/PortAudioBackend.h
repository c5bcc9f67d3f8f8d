#pragma once
// Real sound hardware through PortAudio. Looked at only when the host has sound devices
// (/dev/snd), so that headless machines never pay for ALSA's probing.
#include "AudioDevices.h"

namespace kv::audiodev {

std::vector<DeviceInfo> listPortAudioDevices(Direction direction);
std::unique_ptr<CaptureDevice> openPortAudioCapture(int deviceIndex, int sampleRate);
std::unique_ptr<PlayoutDevice> openPortAudioPlayout(int deviceIndex, int sampleRate);

} // namespace kv::audiodev
