#pragma once
// The process's table of audio devices as the audio-only plug-in's device layer sees them: one
// entry per device (a duplex sound card is one device with input and output channels), 32-bit ids
// that stay the same for a device as long as the process lives, in the order the system lists
// them, and a default device for each direction.
//
// Devices come from three places, in this order:
//   - "Default Input" and "Default Output": KV_AUDIO_INPUT / KV_AUDIO_OUTPUT locators (silence and
//     null when unset) at KV_AUDIO_DEFAULT_RATE (48000 Hz when unset);
//   - named virtual devices from KV_AUDIO_DEVICES, entries separated by ';', each
//     "NAME|RATE|INPUT-LOCATOR|OUTPUT-LOCATOR" with an empty locator for a direction the device
//     lacks, e.g. "Tone 44k|44100|tone:1000|;Leg A Speaker|8000||file:/tmp/leg-a.wav";
//   - PortAudio devices, when the host has a sound card.
// KV_AUDIO_DEFAULT_INPUT / KV_AUDIO_DEFAULT_OUTPUT name the devices that become the defaults.
//
// Locators are set only by whoever starts the process; callers select devices by id or name, so
// nothing a page says can make the device layer open a file.
#include "AudioDevices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv::audiodev {

using AudioDeviceId = uint32_t;
constexpr AudioDeviceId kUnknownDevice = 0;

struct HardwareDevice {
    AudioDeviceId id = kUnknownDevice;
    std::string name;  // at most AudioHardware::kMaxNameLength bytes
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    double nominalSampleRate = 0;
    std::string inputLocator;   // what openCapture takes; empty without input channels
    std::string outputLocator;  // what openPlayout takes; empty without output channels

    bool hasDirection(Direction d) const {
        return d == Direction::Capture ? inputChannels > 0 : outputChannels > 0;
    }
};

class AudioHardware {
  public:
    // Names fit a 200-byte buffer with its terminating NUL.
    static constexpr size_t kMaxNameLength = 199;

    // Every device, in system order.
    static std::vector<HardwareDevice> devices();
    // Only the devices that have channels in that direction, in system order.
    static std::vector<HardwareDevice> devices(Direction direction);
    // False when no device has that id.
    static bool device(AudioDeviceId id, HardwareDevice& out);
    // kUnknownDevice when there is none for the direction.
    static AudioDeviceId defaultDevice(Direction direction);

    // Reads the environment and the sound cards again (the table is built once, at first use).
    // Devices that are still there keep their ids; entries of KV_AUDIO_DEVICES that cannot be used
    // are left out and described in `problems`.
    static void reload(std::vector<std::string>* problems = nullptr);
};

}  // namespace kv::audiodev
