// A sound given by the page (RIFF/WAVE PCM or Sun/NeXT ".snd"): its samples and format, played out
// in slices converted to the channel format, with a loop budget and a position.
#pragma once

#include "ZBData.h"
#include "ZTCodec.h"

class VWaveData : public ZTData {
  public:
    // A new sound owned by the caller, or NULL with WaveFileFormatError.
    static VWaveData* readFromFile(ZBData const* bytes, ZTString const*& error);

    ZTString const* classID() const override;

    // ms > 0 plays that long in all (a cut sound or extra passes from the start); 0 once; < 0 for ever.
    void setLoopMSecs(int ms);
    int getLoopMSecs() const;
    void setPositionMSecs(int ms);
    int getPositionMSecs() const;
    int getRPositionMSecs() const;

    // Fills `ms` worth of `format` (at most `size` bytes) from the position on, without moving it;
    // what the sound does not cover is silence. Answers the bytes filled.
    unsigned long readWave(unsigned char* out, unsigned long size, unsigned ms,
                           ZTWaveDescr const& format) const;
    // False once the sound has ended.
    bool advancePosition(unsigned ms);
    bool aboutToComplete(unsigned ms) const;
    // Set by the channel to cut a sound short; a stopped sound gives no more data.
    void setStop(bool value) { stop = value; }
    bool isStopped() const { return stop; }

    ZTWaveDescr format() const { return {bitsPerSample, channels, rate}; }
    uint32_t getPlayableLength() const { return playableLength; }
    uint32_t getPosition() const { return position; }
    int32_t getLoop() const { return loop; }

    static ZTStringConst const ID;
    static ZTErrorConst const WaveFileFormatError;

  private:
    VWaveData(unsigned char const* samples, unsigned long count, ZTWaveDescr const& format);
    bool usableBits() const { return bitsPerSample >= 8 && bitsPerSample % 8 == 0; }
    unsigned frameBytes() const { return bitsPerSample / 8u * channels; }
    uint64_t bytesFor(int64_t ms) const;
    int msOf(uint64_t bytes) const;

    int32_t loop = 0;  // 0 once, > 0 bytes still to play after this pass, < 0 for ever
    bool stop = false;
    uint32_t position = 0;
    uint32_t playableLength = 0;  // whole frames
    uint16_t bitsPerSample;
    uint16_t channels;
    uint32_t rate;
};
