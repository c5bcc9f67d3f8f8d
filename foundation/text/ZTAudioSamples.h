// The jitter store of a leg: the newest RingBytes (8192 unless a user needs to hold more) bytes of
// PCM addressed by sample number, with a running loudness level and a Goertzel filter for in-band
// DTMF. Not synchronised; the owner serialises access.
#pragma once

#include <cstdint>

template <unsigned RingBytes>
struct ZBAudioSamplesOf {
    static_assert((RingBytes & (RingBytes - 1)) == 0, "the ring is addressed by a mask");
    struct readInfo {
        uint32_t samplesRead;
        uint32_t energy;
    };
    static constexpr unsigned kRingBytes = RingBytes;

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

using ZBAudioSamples = ZBAudioSamplesOf<8192>;
// The audio-only plug-in's legs hold two seconds of 16-bit audio at 8000 Hz: every delay their
// rules keep (up to the re-sync bound of a second, and what a burst after it brings) stays in store.
using ZBLegAudioSamples = ZBAudioSamplesOf<32768>;
