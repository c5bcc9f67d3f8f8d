// Output device: the media client's thread writes the leg's audio into a five-second ring, the
// unit's callback thread plays it out of the ring. The ring's lock is the only lock that thread
// takes.
#pragma once

#include "AudioDevice.h"
#include "ZBLock.h"

#include <atomic>

class AudioOutMacOSX : public AudioOut {
  public:
    // Takes over `unit` (initialised, output enabled).
    AudioOutMacOSX(kv::audiodev::AudioDeviceId device, kv::audiodev::OutputUnit* unit);
    ~AudioOutMacOSX() override;
    AudioOutMacOSX(AudioOutMacOSX const&) = delete;
    AudioOutMacOSX& operator=(AudioOutMacOSX const&) = delete;

    ZTString const* classID() const override;
    ZTString const* startPlaying() override;
    int sendWave(void const* data, unsigned long length) override;
    void stopPlaying() override;
    void setVolume(unsigned short volume) override;
    unsigned short getVolume() override;

    static constexpr uint32_t kRingBytes = 80000;  // five seconds of 16-bit mono 8000 Hz
    static constexpr uint32_t kGapBytes = 16;      // kept free so that a full ring never looks empty
    static std::atomic<int> nOutUsed;
    static ZTStringConst const ID;

    // The unit's render callback (`self` is the device): fills the whole buffer, silence where the
    // ring runs out.
    static kv::audiodev::UnitStatus fillUnitBuffers(void* self, uint32_t* flags,
                                                    kv::audiodev::UnitTimeStamp const* time, uint32_t bus,
                                                    uint32_t frames, kv::audiodev::UnitBufferList* data);

  private:
    void stopUnit();

    ZBLock lock;
    [[maybe_unused]] kv::audiodev::AudioDeviceId deviceId;  // the device the unit was opened on
    kv::audiodev::OutputUnit* unit;                         // owned
    unsigned char ring[kRingBytes];                         // guarded by lock
    uint32_t writePos = 0;                                  // guarded by lock
    uint32_t readPos = 0;                                   // guarded by lock
};
