#pragma once
// Real sound hardware through PortAudio. Looked at only when the host has sound devices
// (/dev/snd), so that headless machines never pay for ALSA's probing.
#include "AudioDevices.h"

namespace kv::audiodev {

std::vector<DeviceInfo> listPortAudioDevices(Direction direction);

// One entry per PortAudio device, with both directions' channel counts; empty without a sound card.
struct PortAudioDevice {
    int index = -1;
    std::string name;
    int inputChannels = 0;
    int outputChannels = 0;
    double defaultSampleRate = 0;
};
std::vector<PortAudioDevice> listPortAudioHardware(int& defaultInput, int& defaultOutput);
bool hostHasSoundCard();
std::unique_ptr<CaptureDevice> openPortAudioCapture(int deviceIndex, int sampleRate);
std::unique_ptr<PlayoutDevice> openPortAudioPlayout(int deviceIndex, int sampleRate);

}  // namespace kv::audiodev
