#pragma once
// The output audio unit that the audio-only plug-in drives for each device it opens: one unit can
// take input from a device (bus 1) and play output to it (bus 0). Its callback thread is paced by a
// UnitClock in periods of 10 ms of the device's rate; on each period it first captures a period and
// calls the input callback (which fetches the audio with render()), then asks the render callback
// for the output, fills whatever the callback left unfilled with silence, converts it to the
// device's rate, applies the volume and plays it.
//
// Results are status codes (0 = success, negative = the unit's errors below). Properties are set
// before initialize(); callbacks may change while the unit is stopped, the volume at any time. After stop()
// returns no callback runs any more, unless the wait for a callback in progress timed out
// (UnitStatus::StopTimedOut): then that one callback may still finish, and its thread ends right after it
// without calling anything else.
#include "AudioHardware.h"
#include "UnitClock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kv::audiodev {

using UnitStatus = int32_t;
namespace unitStatus {
constexpr UnitStatus NoError = 0;
constexpr UnitStatus InvalidProperty = -10879;
constexpr UnitStatus InvalidParameter = -10878;
constexpr UnitStatus InvalidElement = -10877;
constexpr UnitStatus NoConnection = -10876;  // no device, or the device lacks the direction
constexpr UnitStatus TooManyFrames = -10874;
constexpr UnitStatus FormatNotSupported = -10868;
constexpr UnitStatus Uninitialized = -10867;
constexpr UnitStatus InvalidScope = -10866;
constexpr UnitStatus CannotDoInCurrentContext = -10863;
constexpr UnitStatus DeviceUnavailable = -10860;  // the device's source or sink could not be opened
constexpr UnitStatus StopTimedOut = -10859;       // a callback did not return within the stop limit
constexpr UnitStatus BadDevice = 0x21646576;      // no device has that id
}  // namespace unitStatus

enum class UnitScope : uint32_t { Global = 0, Input = 1, Output = 2 };
constexpr uint32_t kOutputBus = 0;
constexpr uint32_t kInputBus = 1;

constexpr uint32_t kFormatLinearPCM = 0x6c70636d;  // 'lpcm'
constexpr uint32_t kFormatFlagIsFloat = 1;
constexpr uint32_t kFormatFlagIsBigEndian = 2;
constexpr uint32_t kFormatFlagIsSignedInteger = 4;
constexpr uint32_t kFormatFlagIsNonInterleaved = 32;

// Only 16-bit signed little-endian interleaved linear PCM is supported, 1 to 8 channels.
struct StreamFormat {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    static StreamFormat linear16(double rate, uint32_t channels);
    bool supported() const;
};

struct UnitBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};

// One buffer is all an interleaved format needs; numberBuffers says how many are in use.
struct UnitBufferList {
    uint32_t numberBuffers = 1;
    UnitBuffer buffers[1];
};

struct UnitTimeStamp {
    double sampleTime = 0;  // device frames since the unit started
    uint64_t hostTime = 0;  // the unit clock, nanoseconds
};

// Called on the unit's thread. A render callback fills data->buffers[0] and sets its byte size to
// what it filled; an input callback gets data == nullptr and fetches the audio with render().
using UnitCallbackProc = UnitStatus (*)(void* refCon, uint32_t* flags, const UnitTimeStamp* time,
                                        uint32_t bus, uint32_t frames, UnitBufferList* data);
struct UnitCallback {
    UnitCallbackProc proc = nullptr;
    void* refCon = nullptr;
};

class OutputUnit {
  public:
    // `clock` must outlive the unit.
    explicit OutputUnit(UnitClock& clock = UnitClock::steady());
    ~OutputUnit();  // stops and uninitialises
    OutputUnit(const OutputUnit&) = delete;
    OutputUnit& operator=(const OutputUnit&) = delete;

    // Input scope, element 1 switches input; output scope, element 0 switches output (on by default).
    UnitStatus enableIO(UnitScope scope, uint32_t element, bool enable);
    UnitStatus setCurrentDevice(AudioDeviceId device);
    AudioDeviceId currentDevice() const;
    // Input scope element 1 and output scope element 0: the device's own (hardware) formats.
    // Output scope element 1: what render() delivers (the device's rate; channels and layout free).
    // Input scope element 0: what the render callback supplies (any rate; converted for the device).
    UnitStatus getStreamFormat(UnitScope scope, uint32_t element, StreamFormat& out) const;
    UnitStatus setStreamFormat(UnitScope scope, uint32_t element, const StreamFormat& format);
    UnitStatus setRenderCallback(const UnitCallback& callback);
    UnitStatus setInputCallback(const UnitCallback& callback);

    UnitStatus initialize();
    UnitStatus uninitialize();
    UnitStatus start();
    UnitStatus stop();
    bool isRunning() const;

    // Output gain 0..1, applied before the samples reach the device.
    UnitStatus setVolume(float gain);
    float volume() const;

    // Only from inside the input callback: copies `frames` captured frames (at most the callback's
    // count) into data->buffers[0] in the output-scope element-1 format. A buffer without a data
    // pointer is pointed at the unit's own memory, valid until the callback returns.
    UnitStatus render(uint32_t* flags, const UnitTimeStamp* time, uint32_t bus, uint32_t frames,
                      UnitBufferList* data);

    // How long stop() and the destructor wait for a callback in progress.
    static constexpr std::chrono::milliseconds kStopLimit{2000};

    struct Runner;  // the callback thread's state (OutputUnit.cpp)

  private:
    UnitStatus stopLocked();
    UnitClock& clock_;
    mutable std::mutex mutex_;  // the properties below, and start/stop
    bool inputEnabled_ = false;
    bool outputEnabled_ = true;
    bool initialized_ = false;
    HardwareDevice device_;
    StreamFormat inputClient_;   // output scope, element 1
    StreamFormat outputClient_;  // input scope, element 0
    bool inputClientSet_ = false;
    bool outputClientSet_ = false;
    UnitCallback render_;
    UnitCallback input_;
    std::shared_ptr<std::atomic<float>> volume_ = std::make_shared<std::atomic<float>>(1.0f);
    std::shared_ptr<Runner> runner_;  // while started; shared with its thread
};

}  // namespace kv::audiodev
