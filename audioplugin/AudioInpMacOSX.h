// Input device: the unit's callback thread stores the device's audio (at the device's rate) in a
// ring; the media client's thread converts it to the leg's format when it reads. The ring's lock is
// the only lock that the callback thread takes.
#pragma once

#include "AudioDevice.h"
#include "RateConverter.h"
#include "ZBLock.h"

#include <atomic>
#include <memory>

class AudioInpMacOSX : public AudioInp {
  public:
    // Takes over `unit` (initialised, input enabled). `unitFormat` is what the unit delivers (the
    // device's rate), `targetFormat` what readWave gives.
    AudioInpMacOSX(kv::audiodev::AudioDeviceId device, kv::audiodev::OutputUnit* unit,
                   kv::audiodev::StreamFormat const& unitFormat,
                   kv::audiodev::StreamFormat const& targetFormat);
    ~AudioInpMacOSX() override;
    AudioInpMacOSX(AudioInpMacOSX const&) = delete;
    AudioInpMacOSX& operator=(AudioInpMacOSX const&) = delete;

    ZTString const* classID() const override;
    ZTString const* startReading() override;
    bool readWave(ZBMutableData& out) override;
    bool holdsAudio() override;
    void stopReading() override;
    int openDevice() override;
    void setVolume(unsigned short volume) override;
    unsigned short getVolume() override;

    static constexpr uint32_t kRingBytes = 0x40000;
    static constexpr uint32_t kConversionBytes = 16384;
    static constexpr uint32_t kGapBytes = 16;
    static constexpr int32_t kNoInputData = -7777;  // the converter's input had nothing (not an error)
    static std::atomic<int> nInpUsed;
    static ZTStringConst const ID;

  private:
    static kv::audiodev::UnitStatus storeUnitBuffers(void* self, uint32_t* flags,
                                                     kv::audiodev::UnitTimeStamp const* time, uint32_t bus,
                                                     uint32_t frames, kv::audiodev::UnitBufferList* data);
    void store(unsigned char const* bytes, uint32_t length);
    int32_t pull(uint32_t& frames, int16_t const*& data);
    void stopUnit();

    ZBLock lock;
    [[maybe_unused]] kv::audiodev::AudioDeviceId deviceId;  // the device the unit was opened on
    kv::audiodev::OutputUnit* unit;                         // owned
    uint32_t writePos = 0;                                  // guarded by lock
    uint32_t readPos = 0;                                   // guarded by lock
    kv::audiodev::StreamFormat unitFormat;
    kv::audiodev::StreamFormat targetFormat;
    kv::audiodev::UnitBufferList renderList;                 // the callback thread's
    std::unique_ptr<kv::audiodev::RateConverter> converter;  // while reading; the reader's thread
    unsigned char ring[kRingBytes];                          // guarded by lock
    unsigned char conversion[kConversionBytes];              // the reader's thread
    unsigned char pulled[kConversionBytes];  // the reader's copy of what it took from the ring
};
