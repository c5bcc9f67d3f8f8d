// The plug-in's sound devices: an output plays the audio a leg receives, an input takes the
// microphone's audio, both in the format the leg asks for (the channel format). Each device object
// runs one output unit of platform/audiodev on the device the page selected by name, with a byte
// ring between the media client's thread and the unit's callback thread.
#pragma once

#include "AudioHardware.h"
#include "OutputUnit.h"
#include "UnitClock.h"
#include "ZBData.h"
#include "ZBLock.h"
#include "ZTCodec.h"
#include "ZTObject.h"
#include "ZTString.h"

#include <cstdint>
#include <cstring>

extern ZTErrorConst const AudioOutDeviceUnknownError;  // "unknown audio playing device"
extern ZTErrorConst const AudioOutDeviceCreateError;   // "failed to create sound playing channel"
extern ZTErrorConst const BufferPlayError;             // "failed to play sound output buffer"
extern ZTErrorConst const AudioInpDeviceUnknownError;  // "unknown audio recording device"
extern ZTErrorConst const AudioInpDeviceCreateError;   // "failed to create sound recording channel"
extern ZTErrorConst const AudioInpBufferCreateError;   // "failed to create sound recording buffer"
extern ZTErrorConst const NotYetError;                 // "Not Yet"
extern ZTErrorConst const AudioOutDeviceCoopError;     // "failed to set sound playing cooperation mode"
extern ZTErrorConst const AudioOutBufferCreateError;   // "failed to create sound playing buffer"

// Writes under "AUDEBUG" whenever the log file is open, whatever the log level.
void AudioDebugLog(int level, char const* format, ...);

class AudioOut : public ZTObject {
  public:
    AudioOut();
    ZTString const* classID() const override;

    virtual ZTString const* startPlaying() = 0;
    // Queues `length` bytes for playing; what does not fit is dropped (and logged).
    virtual int sendWave(void const* data, unsigned long length) = 0;
    // Queues audio received from the network, which plays as it comes: whatever the speaker holds
    // beyond its lead it reports in `surplusBytes`, and drops nothing.
    virtual int sendReceived(void const* data, unsigned long length) = 0;
    virtual void stopPlaying() = 0;
    virtual void setVolume(unsigned short volume) = 0;
    virtual unsigned short getVolume() = 0;
    // Bytes queued and not played yet.
    virtual unsigned long queuedBytes() = 0;
    // What of the received audio queued is delay beyond the lead the device needs (bytes; below 0,
    // what it lacks of that lead): the playout's to give back or take up.
    virtual long surplusBytes() { return 0; }

    static bool init();
    static void retire();
    // Appends the output devices' names, each quoted and followed by ";".
    static void listDevices(ZBMutableData& out);
    // NULL or "" selects the default output device; any other name only selects from the devices
    // of the system (compared ignoring ASCII case).
    static AudioOut* createChannel(char const* deviceName, ZTWaveDescr const& format, ZTString const*& error);

    // Writes under "AUOUT" with the job id when `level` <= globalLogLevel.
    void log(int level, char const* format, ...) const;
    uint32_t getJobId() const { return jobId; }

    static ZTStringConst const ID;

  protected:
    uint32_t jobId;
    uint32_t creationTime[2];
    uint32_t reserved[4] = {0, 0, 0, 0};
};

class AudioInp : public ZTObject {
  public:
    AudioInp();
    ZTString const* classID() const override;

    virtual ZTString const* startReading() = 0;
    // Replaces `out` with the audio read since the last call; false when there is none.
    virtual bool readWave(ZBMutableData& out) = 0;
    // Whether the device made audio since it was last read (any thread).
    virtual bool holdsAudio() = 0;
    virtual void stopReading() = 0;
    virtual int openDevice() = 0;
    virtual void setVolume(unsigned short volume) = 0;
    virtual unsigned short getVolume() = 0;

    static bool init();
    static void retire();
    // Appends the input devices' names, each quoted and followed by ";".
    static void listDevices(ZBMutableData& out);
    static AudioInp* createChannel(char const* deviceName, ZTWaveDescr const& format, ZTString const*& error);

    // Writes under "AUINP" with the job id when `level` <= globalLogLevel.
    void log(int level, char const* format, ...) const;
    uint32_t getJobId() const { return jobId; }

    static ZTStringConst const ID;

  protected:
    uint32_t jobId;
    uint32_t creationTime;
};

// What the device classes share: the clock their units run on (tests put a stepped one in), the
// device look-up and the unit set-up.
namespace AudioDevices {
kv::audiodev::UnitClock& unitClock();
// Not thread-safe against devices being made: tests set it first. NULL restores the real clock.
void setUnitClock(kv::audiodev::UnitClock* clock);

kv::audiodev::StreamFormat streamFormat(ZTWaveDescr const& format);
// kUnknownDevice when no device of that direction has the name.
kv::audiodev::AudioDeviceId lookUp(char const* name, kv::audiodev::Direction direction);
void listDevices(ZBMutableData& out, kv::audiodev::Direction direction);
// Input units: `format` takes the device's rate. NULL on any failure.
kv::audiodev::OutputUnit* createAudioUnit(kv::audiodev::AudioDeviceId device, bool input,
                                          kv::audiodev::StreamFormat& format);

// Stores as much of `length` bytes as fits between the ring's write position and its read
// position, leaving `gap` bytes free before the reader so that a full ring never looks empty.
// `beforePiece(take)` runs before each contiguous piece is copied. Answers the bytes that did not fit.
template <class BeforePiece>
unsigned long storeInRing(unsigned char* ring, uint32_t size, uint32_t gap, uint32_t readPos,
                          uint32_t& writePos, unsigned char const* bytes, unsigned long length,
                          BeforePiece beforePiece) {
    while (length > 0) {
        uint32_t const run = readPos > writePos ? readPos - writePos : size - writePos;
        uint32_t take = run < length ? run : uint32_t(length);
        if ((writePos + take) % size == readPos) take = take > gap ? take - gap : 0;
        if (take == 0) break;
        beforePiece(take);
        std::memcpy(ring + writePos, bytes, take);
        writePos = (writePos + take) % size;
        bytes += take;
        length -= take;
    }
    return length;
}
}  // namespace AudioDevices
