// Sample format of sounds and of the channel's audio, with the conversion between formats. Width 8
// is unsigned 8-bit PCM (silence 128); any other width is read and written as 16-bit signed
// little-endian PCM in the first two bytes of a sample. Stands in for the foundation's codec
// descriptor, which has the same layout and conversion, until that one is available.
#pragma once

#include <cstdint>

struct VWaveDescr {
    uint16_t bitsPerSample = 16;
    uint16_t channels = 1;
    uint32_t sampleRate = 8000;

    unsigned frameBytes() const { return bitsPerSample / 8u * channels; }
    // Converts whole frames of `in` into this format: only the first channel is carried, and a rate
    // change takes the nearest lower input sample. `outSpace` enters as the room in `out` and leaves
    // as the room left; the answer is the input bytes consumed.
    unsigned long convertFrom(unsigned char const* in, unsigned long inLength, VWaveDescr const& inputFormat,
                              unsigned char* out, unsigned long& outSpace) const;
};

// The channel format: 16-bit signed linear, one channel, 8000 Hz.
constexpr VWaveDescr VChannelWaveFormat{16, 1, 8000};
