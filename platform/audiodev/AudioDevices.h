#pragma once
// Audio devices shared by both plug-ins. Virtual devices are always listed, so CI without a sound
// card can run calls end to end; PortAudio devices follow when the host has any.
//
// Devices are pull/push objects without threads of their own (PortAudio's excepted): whoever
// drives them (the voice engine's 10 ms clock, or a test stepping that clock) sets the pace.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::audiodev {

enum class Direction { Capture, Playout };

struct DeviceInfo {
    std::string name;     // shown to the user, at most 127 bytes
    std::string id;       // stable identifier, at most 127 bytes
    std::string locator;  // what openCapture/openPlayout take
    Direction direction = Direction::Capture;
};

class CaptureDevice {
  public:
    virtual ~CaptureDevice() = default;
    // Always fills `count` samples of mono 16-bit audio at the rate the device was opened with;
    // a real device that has fallen behind pads with silence.
    virtual void read(int16_t* out, size_t count) = 0;
    // How long ago the sound of the next sample read reached the microphone: what the device
    // holds that is not read yet, in ms. The virtual devices hold nothing.
    virtual int delayMs() const { return 0; }
};

class PlayoutDevice {
  public:
    virtual ~PlayoutDevice() = default;
    virtual void write(const int16_t* in, size_t count) = 0;
    // How long until a sample written now is heard: what the device holds that is not played
    // yet, in ms.
    virtual int delayMs() const { return 0; }
};

// Device locators:
//   "silence", "tone:HZ[:AMPLITUDE]", "file:PATH" (any PCM WAV, resampled, looped),
//   "null", "file:PATH" for playout (16-bit mono WAV, header completed when closed),
//   "pa:INDEX" for a PortAudio device.
// Throws std::runtime_error for a malformed locator or a file that cannot be opened.
std::unique_ptr<CaptureDevice> openCapture(const std::string& locator, int sampleRate);
std::unique_ptr<PlayoutDevice> openPlayout(const std::string& locator, int sampleRate);

// The default devices follow KV_AUDIO_INPUT / KV_AUDIO_OUTPUT (a locator as above), so that tests
// and the demo can point a whole process at files without touching the page's settings.
std::vector<DeviceInfo> listCaptureDevices();
std::vector<DeviceInfo> listPlayoutDevices();

// What is wrong with a device locator, in words for whoever typed it ("cannot open PATH: No such
// file or directory", "bad tone: ..."); empty when it can be opened. Nothing is created or changed:
// for a recording only its folder is checked.
std::string locatorProblem(const std::string& locator, Direction direction);

// What is wrong with the devices the environment sets (KV_AUDIO_INPUT, KV_AUDIO_OUTPUT), one text per
// setting that cannot be used, naming the setting, its value and the reason, for example
// "KV_AUDIO_INPUT=tone:abc: bad tone: the frequency "abc" is not a number (tone:HZ[:AMPLITUDE])".
// Empty when both can be opened. Nothing is created or changed: a recording's folder is checked.
std::vector<std::string> settingProblems();

// A capture device selected by name or id; null when there is none.
const DeviceInfo* findDevice(const std::vector<DeviceInfo>& list, const std::string& nameOrId);

}  // namespace kv::audiodev
