/*
 * Finds an audio device by name, prepares an output unit for playing or recording on it and wraps
 * the unit in a channel object. Both createChannel functions take the same path: lookUp turns the
 * name into a device id, streamFormat describes the samples, and createAudioUnit configures the
 * unit. If the lookup or the unit fails, they return null and set the error text. Channels log
 * under a job number, counted separately for playing and recording.
 */
#include "AudioDevice.h"

#include "AudioInpMacOSX.h"
#include "AudioOutMacOSX.h"
#include "RealTimePriority.h"
#include "VLog.h"
#include "ZBLock.h"
#include "ZTCharset.h"
#include "ZTDate.h"

#include <cstdarg>
#include <cstring>

using namespace kv::audiodev;

ZTErrorConst const AudioOutDeviceUnknownError{"unknown audio playing device"};
ZTErrorConst const AudioOutDeviceCreateError{"failed to create sound playing channel"};
ZTErrorConst const BufferPlayError{"failed to play sound output buffer"};
ZTErrorConst const AudioInpDeviceUnknownError{"unknown audio recording device"};
ZTErrorConst const AudioInpDeviceCreateError{"failed to create sound recording channel"};
ZTErrorConst const AudioInpBufferCreateError{"failed to create sound recording buffer"};
ZTErrorConst const NotYetError{"Not Yet"};
ZTErrorConst const AudioOutDeviceCoopError{"failed to set sound playing cooperation mode"};
ZTErrorConst const AudioOutBufferCreateError{"failed to create sound playing buffer"};
// An error constant added above has to be listed here as well to be registered.
static ZTErrorRegistrar const audioErrors{
    &AudioOutDeviceUnknownError, &AudioOutDeviceCreateError, &BufferPlayError, &AudioInpDeviceUnknownError,
    &AudioInpDeviceCreateError,  &AudioInpBufferCreateError, &NotYetError,     &AudioOutDeviceCoopError,
    &AudioOutBufferCreateError};

ZTStringConst const AudioOut::ID{"AudioOut"};
ZTStringConst const AudioInp::ID{"AudioInp"};

namespace {

// Null selects the steady clock.
std::atomic<UnitClock*> clockOverride{nullptr};
uint32_t lastOutJob = 0;  // guarded by ZTLock::quickLock
uint32_t lastInpJob = 0;  // guarded by ZTLock::quickLock

// Numbers start at 1, as the counter is raised before it is read. The copy is taken under the
// lock, so two channels created at once get different numbers.
uint32_t nextJob(uint32_t& counter) {
    ZTLock::quickLock->lock();
    uint32_t const id = ++counter;
    ZTLock::quickLock->unlock();
    return id;
}

void writeLog(char const* name, unsigned const* number, int level, char const* format, va_list arguments) {
    VLog::mainLogV(name, number, nullptr, level, format, arguments);
}

}  // namespace

// Unlike the log methods of the channels, this passes the message on without checking
// globalLogLevel.
void AudioDebugLog(int level, char const* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeLog("AUDEBUG", nullptr, level, format, arguments);
    va_end(arguments);
}

AudioOut::AudioOut() : ZTObject(modeRetained), jobId(nextJob(lastOutJob)) {
    // One reading of the time fills both entries, so they start out equal.
    creationTime[0] = creationTime[1] = ZTGMTTime();
}

ZTString const* AudioOut::classID() const {
    return ID;
}

bool AudioOut::init() {
    return true;
}

void AudioOut::retire() {}

void AudioOut::listDevices(ZBMutableData& out) {
    AudioDevices::listDevices(out, Direction::Playout);
}

void AudioOut::log(int level, char const* format, ...) const {
    // Messages above the global level stop here, before formatting. Relaxed order is enough
    // because the level guards no other data.
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    writeLog("AUOUT", &jobId, level, format, arguments);
    va_end(arguments);
}

AudioInp::AudioInp() : ZTObject(modeRetained), jobId(nextJob(lastInpJob)), creationTime(ZTGMTTime()) {}

ZTString const* AudioInp::classID() const {
    return ID;
}

bool AudioInp::init() {
    return true;
}

void AudioInp::retire() {}

void AudioInp::listDevices(ZBMutableData& out) {
    AudioDevices::listDevices(out, Direction::Capture);
}

void AudioInp::log(int level, char const* format, ...) const {
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    writeLog("AUINP", &jobId, level, format, arguments);
    va_end(arguments);
}

UnitClock& AudioDevices::unitClock() {
    // Loaded once, so an override removed by another thread between the test and the use cannot
    // give a null reference.
    UnitClock* c = clockOverride.load();
    return c ? *c : UnitClock::steady();
}

// The pointer is stored without taking ownership; null brings back the steady clock.
void AudioDevices::setUnitClock(UnitClock* clock) {
    clockOverride.store(clock);
}

StreamFormat AudioDevices::streamFormat(ZTWaveDescr const& format) {
    StreamFormat f;
    f.sampleRate = format.sampleRate;
    f.formatId = kFormatLinearPCM;
    f.formatFlags = kFormatFlagIsSignedInteger;
    // Uncompressed PCM has one frame per packet, so both sizes are equal: 2 channels of 16 bits
    // give 2 * 16 / 8 = 4 bytes.
    f.bytesPerPacket = f.bytesPerFrame = unsigned(format.channels) * format.bitsPerSample / 8;
    f.framesPerPacket = 1;
    f.channelsPerFrame = format.channels;
    f.bitsPerChannel = format.bitsPerSample;
    return f;
}

// Names only select among the system's devices of that direction: an output-only device with the
// microphone's name is never taken for the microphone.
AudioDeviceId AudioDevices::lookUp(char const* name, Direction direction) {
    // No name, or an empty one, means the system's default device; an unmatched name does not fall
    // back to it.
    if (!name || !*name) return AudioHardware::defaultDevice(direction);
    for (auto const& d : AudioHardware::devices(direction)) {
        if (ZTEqualStringsNoCase(d.name.c_str(), name)) return d.id;
    }
    return kUnknownDevice;
}

// Each name is quoted and followed by a semicolon, the last one too: "Mic";"Line";
void AudioDevices::listDevices(ZBMutableData& out, Direction direction) {
    for (auto const& d : AudioHardware::devices(direction)) {
        AudioDebugLog(2, "id=%d, name=%s", int(d.id), d.name.c_str());
        out.appendQuotedString(d.name.c_str());
        out.appendSymbol(';');
    }
}

// Returns an initialised unit that the caller takes over, or null. When recording, the sample rate
// in format is overwritten with the hardware's, so the caller must read it back.
OutputUnit* AudioDevices::createAudioUnit(AudioDeviceId device, bool input, StreamFormat& format) {
    // A static initialiser runs once, so the report is installed with the first unit and not
    // again.
    static bool const reporting = [] {
        RealTimePriority::setReport(
            [](bool, std::string const& what) { AudioDebugLog(1, "device threads: %s", what.c_str()); });
        return true;
    }();
    (void)reporting;
    auto* unit = new OutputUnit(unitClock());
    // Exactly one direction is enabled, and this is done before the device is chosen, since the
    // device has to support the enabled direction. The chain stops at the first non-zero status.
    bool ok = unit->enableIO(UnitScope::Output, kOutputBus, !input) == 0 &&
              unit->enableIO(UnitScope::Input, kInputBus, input) == 0 && unit->setCurrentDevice(device) == 0;
    if (ok && input) {
        // The capture side of an output unit does not convert sample rates, so the unit is run at
        // the hardware's rate.
        StreamFormat hardware;
        ok = unit->getStreamFormat(UnitScope::Input, kInputBus, hardware) == 0;
        if (ok) {
            format.sampleRate = hardware.sampleRate;
            ok = unit->setStreamFormat(UnitScope::Output, kInputBus, format) == 0;
        }
    } else if (ok) {
        // For playing, the format describes what the program feeds into the output bus.
        ok = unit->setStreamFormat(UnitScope::Input, kOutputBus, format) == 0;
    }
    if (ok) ok = unit->initialize() == 0;
    if (!ok) {
        delete unit;
        return nullptr;
    }
    return unit;
}

AudioOut* AudioOut::createChannel(char const* deviceName, ZTWaveDescr const& format, ZTString const*& error) {
    error = nullptr;
    AudioDeviceId const device = AudioDevices::lookUp(deviceName, Direction::Playout);
    if (device == kUnknownDevice) {
        error = AudioOutDeviceUnknownError;
        return nullptr;
    }
    StreamFormat unitFormat = AudioDevices::streamFormat(format);
    OutputUnit* unit = AudioDevices::createAudioUnit(device, false, unitFormat);
    if (!unit) {
        error = AudioOutDeviceCreateError;
        return nullptr;
    }
    // Bytes per millisecond times the lead: 4-byte frames at 48000 Hz give 192000 / 1000 = 192
    // bytes. The division comes first and drops fractions.
    uint32_t const lead =
        unitFormat.bytesPerFrame * uint32_t(format.sampleRate) / 1000 * AudioOutMacOSX::kLeadMs;
    return new AudioOutMacOSX(device, unit, lead, unitFormat.bytesPerFrame);
}

AudioInp* AudioInp::createChannel(char const* deviceName, ZTWaveDescr const& format, ZTString const*& error) {
    error = nullptr;
    AudioDeviceId const device = AudioDevices::lookUp(deviceName, Direction::Capture);
    if (device == kUnknownDevice) {
        error = AudioInpDeviceUnknownError;
        return nullptr;
    }
    StreamFormat const target = AudioDevices::streamFormat(format);
    // A copy, because createAudioUnit may change its rate. With 8000 Hz requested on 48000 Hz
    // hardware, unitFormat ends at 48000 while target stays at 8000; the channel gets both.
    StreamFormat unitFormat = target;
    OutputUnit* unit = AudioDevices::createAudioUnit(device, true, unitFormat);
    if (!unit) {
        error = AudioInpDeviceCreateError;
        return nullptr;
    }
    return new AudioInpMacOSX(device, unit, unitFormat, target);
}
