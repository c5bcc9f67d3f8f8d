// The jitter store of a leg: the newest 8192 bytes of PCM addressed by sample number, with a running
// loudness level and a Goertzel filter for in-band DTMF. Not synchronised; the owner serialises access.
#pragma once

#include <cstdint>

struct ZBAudioSamples {
    struct readInfo {
        uint32_t samplesRead;
        uint32_t energy;
    };
    static constexpr unsigned kRingBytes = 8192;

    uint32_t levelPeriod;
    uint16_t bytesPerSample;
    uint32_t level;
    uint32_t endPosition;
    int32_t writeIndex;
    unsigned char ring[kRingBytes];

    unsigned changeLevel(unsigned energy, unsigned samples);
    unsigned putZeros(unsigned count);
    unsigned putData(unsigned char const* data, unsigned long length);
    void fillZeros(unsigned char* buffer, unsigned count) const;
    unsigned long putSlice(unsigned position, unsigned char const* data, unsigned long length);
    unsigned readSlice(unsigned position, unsigned count, unsigned char* out, unsigned long outSize, bool mix,
                       unsigned volumePercent, readInfo& info) const;
    unsigned calcGoertzel(unsigned count, unsigned coefficient) const;

  private:
    unsigned ringSamples() const { return kRingBytes / bytesPerSample; }
    unsigned offsetOf(unsigned position) const;
    unsigned copyIn(unsigned offset, unsigned char const* data, unsigned long bytes);
    unsigned long append(unsigned char const* data, unsigned long bytes);
    void decay(unsigned silentSamples);
};
