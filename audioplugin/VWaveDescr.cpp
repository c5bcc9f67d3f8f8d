/*
 * Converts PCM between formats by picking, for each output frame, an input frame from the rate
 * ratio and rewriting its first sample in the output width.
 */
#include "VWaveDescr.h"

#include <cstring>

unsigned long VWaveDescr::convertFrom(unsigned char const* in, unsigned long inLength,
                                      VWaveDescr const& inputFormat, unsigned char* out,
                                      unsigned long& outSpace) const {
    unsigned const outFrame = frameBytes();
    unsigned const inFrame = inputFormat.frameBytes();
    unsigned long const frames = outFrame ? outSpace / outFrame : 0;
    unsigned long const inFrames = inFrame ? inLength / inFrame : 0;
    if (frames == 0 || inFrames == 0 || sampleRate == 0) {
        outSpace = frames * outFrame;
        return 0;
    }
    bool const out8 = bitsPerSample == 8;
    bool const in8 = inputFormat.bitsPerSample == 8;
    // The loop writes only the first channel, so the others get their silence here.
    if (channels > 1) std::memset(out, out8 ? 128 : 0, frames * outFrame);
    unsigned long i = 0, j = 0;
    for (; i < frames; ++i) {
        // The product needs 64 bits for long buffers; from 44100 to 8000, i = 3 takes input frame
        // 16.
        j = static_cast<unsigned long>(uint64_t(inputFormat.sampleRate) * i / sampleRate);
        if (j >= inFrames) break;
        unsigned char const* s = in + j * inFrame;
        unsigned char* d = out + i * outFrame;
        if (out8) {
            d[0] = in8 ? s[0] : static_cast<unsigned char>(s[1] + 128);
        } else if (in8) {
            // Unsigned wrap-around gives the two's complement bytes: input 0 becomes 0xFFFF8000,
            // stored as 00 80, or -32768.
            unsigned v = (unsigned(s[0]) - 128u) << 8;
            d[0] = static_cast<unsigned char>(v);
            d[1] = static_cast<unsigned char>(v >> 8);
        } else {
            d[0] = s[0];
            d[1] = s[1];
        }
    }
    // When input runs out early, the frames not reached still count as room.
    outSpace = (frames - i) * outFrame;
    return j * inFrame;
}
