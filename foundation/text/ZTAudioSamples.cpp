/*
 * Stores PCM in a byte ring and finds a sample by its distance from endPosition, the number just
 * after the newest sample, which corresponds to writeIndex. putSlice sorts incoming audio into
 * in-order, ahead and late cases and keeps both values in step; readSlice copies or mixes a range
 * out and supplies silence for what is not held. putData and putZeros move writeIndex alone, so
 * their caller must look after endPosition. bytesPerSample must be set to 1 or 2 before use, since
 * it is a divisor.
 */
#include "ZTAudioSamples.h"

#include <cstring>

namespace {
// Distance in samples (262143) beyond which a slice counts as a jump to a new position rather than
// as early or late audio.
constexpr int32_t kFarAway = 0x3FFFF;

unsigned square8(unsigned char s) {
    int v = int(s) - 128;
    return unsigned(v * v);
}
// Squares just the high byte, which puts 16-bit energy on the same scale as 8-bit: at most 128 *
// 128 = 16384 per sample.
unsigned square16(unsigned char high) {
    int v = static_cast<signed char>(high);
    return unsigned(v * v);
}
}  // namespace

// Running level over about one period: new energy is added while the old level fades by the share
// of the period that has passed. With levelPeriod 1600, level 1000, energy 50 and 160 samples: 50
// + 144 * 1000 / 160 = 950. A block of a period or more replaces the level, scaled to one period,
// so 3200 samples count half their energy.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::changeLevel(unsigned energy, unsigned samples) {
    // A period below 10 samples would divide by zero; such a store keeps only the newest energy.
    unsigned tenth = levelPeriod / 10;
    if (!tenth) return level = energy;
    if (samples < levelPeriod)
        level = energy + ((levelPeriod - samples) / 10) * level / tenth;
    else
        level = energy * tenth / (samples / 10);
    return level;
}

// Same fading as changeLevel with no new energy: a gap of 400 in a period of 1600 leaves 120/160
// of the level, and a full period clears it.
template <unsigned RingBytes>
void ZBAudioSamplesOf<RingBytes>::decay(unsigned gap) {
    unsigned tenth = levelPeriod / 10;
    level = gap < levelPeriod && tenth ? ((levelPeriod - gap) / 10) * level / tenth : 0;
}

// Unsigned arithmetic lets the distance wrap, and the mask folds it into the ring. With 8192
// bytes, 16-bit samples, endPosition 1000 and writeIndex 100, position 900 gives 100 - 200 = -100,
// which is offset 8092.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::offsetOf(unsigned position) const {
    return (unsigned(bytesPerSample) * (position - endPosition) + unsigned(writeIndex)) & (kRingBytes - 1);
}

// Returns 0 on success, or the ring's capacity in samples when count exceeds it and nothing is
// written.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::putZeros(unsigned count) {
    unsigned r = ringSamples();
    if (count > r) return r;
    // 8-bit samples are unsigned with their midpoint at 128, so zero bytes would be full negative
    // swing, not silence.
    unsigned char silence = bytesPerSample == 1 ? 128 : 0;
    unsigned bytes = count * bytesPerSample;
    unsigned off = unsigned(writeIndex) & (kRingBytes - 1);
    unsigned first = bytes < kRingBytes - off ? bytes : kRingBytes - off;
    std::memset(ring + off, silence, first);
    std::memset(ring, silence, bytes - first);
    writeIndex = int32_t((unsigned(writeIndex) + bytes) & (kRingBytes - 1));
    return 0;
}

template <unsigned RingBytes>
void ZBAudioSamplesOf<RingBytes>::fillZeros(unsigned char* buffer, unsigned count) const {
    std::memset(buffer, bytesPerSample == 1 ? 128 : 0, count * bytesPerSample);
}

// Copies bytes into the ring from `offset` on, wrapping; returns their energy.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::copyIn(unsigned offset, unsigned char const* data,
                                             unsigned long bytes) {
    // Needs offset inside the ring and no more bytes than the ring holds. writeIndex is left
    // alone, which lets putSlice overwrite older samples through this method.
    unsigned energy = 0;
    unsigned long first = bytes < kRingBytes - offset ? bytes : kRingBytes - offset;
    std::memcpy(ring + offset, data, first);
    std::memcpy(ring, data + first, bytes - first);
    if (bytesPerSample == 1) {
        for (unsigned long i = 0; i < bytes; ++i) energy += square8(data[i]);
    } else {
        // Samples are little-endian, so the odd indexes are the high bytes that square16 expects.
        for (unsigned long i = 1; i < bytes; i += 2) energy += square16(data[i]);
    }
    return energy;
}

// Returns the energy of the stored bytes, not their number; 0 can mean silence as well as a
// refusal. The level is not updated.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::putData(unsigned char const* data, unsigned long length) {
    if (length > kRingBytes - 1) return 0;
    unsigned long bytes = length;
    if (bytesPerSample == 2) {
        if ((writeIndex & 1) || length < 2) return 0;
        bytes &= ~1ul;
    }
    unsigned energy = copyIn(unsigned(writeIndex) & (kRingBytes - 1), data, bytes);
    writeIndex = int32_t((unsigned(writeIndex) + bytes) & (kRingBytes - 1));
    return energy;
}

// Expects data to start exactly at endPosition. writeIndex and endPosition advance together, which
// keeps offsetOf valid: 320 bytes of 16-bit audio move them by 320 and 160.
template <unsigned RingBytes>
unsigned long ZBAudioSamplesOf<RingBytes>::append(unsigned char const* data, unsigned long bytes) {
    unsigned energy = 0;
    unsigned long written = bytes;
    if (bytesPerSample == 2) written = (writeIndex & 1) || bytes < 2 ? 0 : bytes & ~1ul;
    if (written) {
        energy = copyIn(unsigned(writeIndex) & (kRingBytes - 1), data, written);
        writeIndex = int32_t((unsigned(writeIndex) + written) & (kRingBytes - 1));
    }
    changeLevel(energy, unsigned(bytes / bytesPerSample));
    endPosition += unsigned(bytes / bytesPerSample);
    return bytes;
}

template <unsigned RingBytes>
unsigned long ZBAudioSamplesOf<RingBytes>::putSlice(unsigned position, unsigned char const* data,
                                                    unsigned long length) {
    // A slice that fills the whole ring by itself is never sent by the legs; refuse it rather than
    // advance the end over samples that were never stored.
    if (length > kRingBytes - 1) return 0;
    unsigned long c = length;
    unsigned b = bytesPerSample;
    unsigned r = ringSamples();
    // The signed difference survives wrapping of the sample counter: position 5 against an end of
    // 0xFFFFFFFB is 10 samples ahead.
    int32_t diff = int32_t(position - endPosition);
    if (diff == 0) return append(data, c);
    if (diff > 0 || diff < -kFarAway) {
        unsigned gap = diff > kFarAway || diff < -kFarAway ? r : unsigned(diff);
        // Gap and slice do not fit together, so the ring restarts at 0 with just enough silence
        // before the slice. For 320 bytes of 16-bit audio in 8192, that is (8192 - 320) / 2 = 3936
        // samples.
        if (c + static_cast<unsigned long>(gap) * b > kRingBytes - 1) {
            writeIndex = 0;
            gap = unsigned((kRingBytes - c) / b);
        }
        if (gap) {
            if (gap <= r) putZeros(gap);
            decay(gap);
        }
        // Must come before append, which adds the slice's own samples to endPosition.
        endPosition = position;
        return append(data, c);
    }
    unsigned long d = unsigned(-diff);
    if (d > (c + kRingBytes) / b) return 0;
    // The slice starts before the oldest held sample, so its head is dropped. With 4096 samples
    // held and a start 4100 back, 8 bytes are skipped and the rest lands at the oldest position.
    if (d > r) {
        unsigned long skip = d * b - kRingBytes;
        c -= skip;
        data += skip;
        d = r;
        position = endPosition - r;
    }
    // k is the part that overlaps stored audio and is overwritten in place; the remainder is
    // appended. A 320-byte 16-bit slice starting 100 samples back splits into 200 and 120 bytes.
    unsigned long k = c < d * b ? c : d * b;
    unsigned offset = offsetOf(position);
    unsigned energy = 0;
    if (b == 1 || !(offset & 1)) energy = copyIn(offset, data, b == 2 ? k & ~1ul : k);
    changeLevel(energy, unsigned(k / b));
    if (c == k) return k;
    return k + append(data + k, c - k);
}

// Returns the number of loud samples; the count of samples actually found and their energy go into
// info. The request is first cut to the output buffer and to the ring's capacity.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::readSlice(unsigned position, unsigned count, unsigned char* out,
                                                unsigned long outSize, bool mix, unsigned volumePercent,
                                                readInfo& info) const {
    unsigned b = bytesPerSample;
    unsigned r = ringSamples();
    unsigned long n = count;
    if (outSize / b < n) n = outSize / b;
    if (r < n) n = r;
    info = {0, 0};
    int32_t d = int32_t(position - endPosition);
    if (d >= 0 || int64_t(d) + int64_t(n) <= -int64_t(r)) {
        if (!mix) fillZeros(out, unsigned(n));
        return 0;
    }
    // Splits the request into missing head, held part and missing tail. With 4096 held, 160
    // samples from 4100 back give lead 4 and h 156; from 100 back they give h 100 and trail 60.
    // Head and tail cannot both be missing, because n is at most the capacity.
    unsigned long lead = 0, h = n, trail = 0;
    unsigned from = position;
    if (d < -int32_t(r)) {
        lead = unsigned(-int32_t(r) - d);
        h = n - lead;
        from = endPosition - r;
        if (lead > n) throw "ZBAudioSamples::readSlice: leading too big";
    } else if (int64_t(d) + int64_t(n) > 0) {
        h = unsigned(-d);
        trail = n - h;
        if (trail > n) throw "ZBAudioSamples::readSlice: trailing too big";
    }
    // When mixing, the missing parts are left as they are, since adding silence changes nothing.
    if (!mix) {
        fillZeros(out, unsigned(lead));
        fillZeros(out + (lead + h) * b, unsigned(trail));
    }
    info.samplesRead = unsigned(h);
    unsigned loud = 0;
    unsigned offset = offsetOf(from);
    unsigned char* o = out + lead * b;
    int vol = int(volumePercent);
    if (b == 2) {
        for (unsigned long i = 0; i < h; ++i, o += 2, offset = (offset + 2) & (kRingBytes - 1)) {
            int s = (offset & 1)
                        ? 0
                        : int(int16_t(uint16_t(ring[offset] | (ring[(offset + 1) & (kRingBytes - 1)] << 8))));
            // The sum is formed in int and clipped afterwards, so 30000 + 10000 becomes 32767
            // instead of wrapping. Loudness is tested before clipping.
            int v = (mix ? int(int16_t(uint16_t(o[0] | (o[1] << 8)))) : 0) + s * vol / 100;
            if (v < -29000 || v >= 29000) ++loud;
            if (v < -32768) v = -32768;
            if (v > 32767) v = 32767;
            o[0] = static_cast<unsigned char>(v & 0xFF);
            o[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            int hi = v >> 8;
            info.energy += unsigned(hi * hi);
        }
    } else {
        for (unsigned long i = 0; i < h; ++i, ++o, offset = (offset + 1) & (kRingBytes - 1)) {
            int s = int(ring[offset]) - 128;
            int v = (mix ? int(*o) - 128 : 0) + s * vol / 100;
            if (v < -112 || v > 111) ++loud;
            if (v < -128) v = -128;
            if (v > 127) v = 127;
            *o = static_cast<unsigned char>(v + 128);
            info.energy += unsigned(v * v);
        }
    }
    return loud;
}

// Runs a Goertzel filter over the newest count samples, located from writeIndex and not by sample
// number. The coefficient is fixed point with 8 fraction bits, so 256 stands for 1.0. It yields 0
// unless samples are 16-bit, and count must stay below 4096.
template <unsigned RingBytes>
unsigned ZBAudioSamplesOf<RingBytes>::calcGoertzel(unsigned count, unsigned coefficient) const {
    if (bytesPerSample != 2 || (writeIndex & 1) || count >= 4096) return 0;
    int64_t s1 = 0, s2 = 0, c = int64_t(coefficient);
    unsigned offset = (unsigned(writeIndex) - 2 * count) & (kRingBytes - 1);
    for (unsigned i = 0; i < count; ++i, offset = (offset + 2) & (kRingBytes - 1)) {
        int64_t x = int16_t(uint16_t(ring[offset] | (ring[offset + 1] << 8)));
        int64_t s = 256 * x + ((c * s1) >> 8) - s2;
        s2 = s1;
        s1 = s;
    }
    // Scales the state down before squaring to keep the 32-bit result small. Unsigned products are
    // still right for negative states: -3 squared modulo 2^32 is 9.
    int64_t S1 = (s1 >> 8) / 1024, S2 = (s2 >> 8) / 1024;
    uint32_t a = uint32_t(S1), bb = uint32_t(S2), cross = uint32_t((c * S1) >> 8);
    return a * a + bb * bb - bb * cross;
}

// The member definitions live in this source file, so another ring size needs its own
// instantiation here or it will not link.
template struct ZBAudioSamplesOf<8192>;
template struct ZBAudioSamplesOf<32768>;
