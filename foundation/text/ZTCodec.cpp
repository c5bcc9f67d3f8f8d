/*
 * Translates between linear samples and one-byte G.711 codes through lookup tables, resampling
 * where the two rates differ, and converts linear formats into each other. Codec classes sit in a
 * linked list, filled during static initialisation; a class found there makes codec objects
 * through its factories, and their process method passes the data to the encoder or decoder of the
 * chosen law. The tables are shared by all callers and must be built before the first sample is
 * coded, while the linear conversion does not use them. The coding routines return the input bytes
 * consumed and leave the remaining room in outSpace.
 */
#include "ZTCodec.h"

#include "ZBInitRetire.h"
#include "ZTString.h"

#include <cstring>
#include <mutex>

ZTStringConst const ZTCodec::ID{"ZTCodec"};
ZTStringConst const ZTCodecPCM::ID{"ZTCodecPCM"};
ZTStringConst const tPCMU{"PCMU"};
ZTStringConst const tPCMA{"PCMA"};

short decodeUTable[256];
short decodeATable[256];
// Indexed by the upper 14 bits of a 16-bit two's complement sample: 0 to 8191 are the samples from
// zero up, 8192 to 16383 the negative ones, from the lowest up to just below zero.
unsigned char encodeUTable[16384];
unsigned char encodeATable[16384];

// --- registry ---

ZTCodecClass* ZTCodecClass::codecList = nullptr;
// The name starts out null and is filled in by the registrar below. The third value is the static
// RTP payload type, 0 for PCMU and 8 for PCMA.
ZTCodecClass ZTCodecClass::uLaw{nullptr,
                                nullptr,
                                0,
                                0,
                                &ZTCodecClass::alwaysEnabled,
                                &ZTCodecPCM::generatePCMUEncoder,
                                &ZTCodecPCM::generatePCMUDecoder};
ZTCodecClass ZTCodecClass::aLaw{nullptr,
                                nullptr,
                                8,
                                0,
                                &ZTCodecClass::alwaysEnabled,
                                &ZTCodecPCM::generatePCMAEncoder,
                                &ZTCodecPCM::generatePCMADecoder};

namespace {
// Runs while this file's statics are being constructed. Its instance must stay below the string
// constants and the two class entries, because statics in one file are constructed from top to
// bottom and this constructor uses them.
struct CodecRegistrar {
    CodecRegistrar() {
        ZTCodec::ID.get();
        ZTCodecPCM::ID.get();
        ZTCodecClass::uLaw.name = tPCMU.get();
        ZTCodecClass::aLaw.name = tPCMA.get();
        ZTCodecClass::uLaw.install();
        ZTCodecClass::aLaw.install();
    }
};
CodecRegistrar const registrar;
void retireG711() {}
}  // namespace

// The retire hook is empty because the tables are plain static arrays with nothing to release.
ZBInitRetire initRetire(&ZTG711Init, &retireG711);

void ZTCodecClass::install() {
    next = nullptr;
    // Walks the link fields rather than the entries, so that appending to an empty list is the
    // same store as appending after the last entry.
    ZTCodecClass** p = &codecList;
    while (*p && *p != this) p = &(*p)->next;
    *p = this;
}

// The first match in list order wins, without regard to case. Entries that have no name yet are
// passed over, and isEnabled is not consulted.
ZTCodecClass* ZTCodecClass::findByName(char const* text, unsigned long length) {
    for (ZTCodecClass* c = codecList; c; c = c->next)
        if (c->name && c->name->isEqualToTextNoCase(text, length)) return c;
    return nullptr;
}

// Counts from 0 and gives null past the end, so a caller can list the classes by raising n until
// it gets null.
ZTCodecClass* ZTCodecClass::findByIndex(unsigned n) {
    ZTCodecClass* c = codecList;
    while (c && n--) c = c->next;
    return c;
}

bool ZTCodecClass::alwaysEnabled() {
    return true;
}

// --- codec objects ---

ZTCodec::ZTCodec(bool decoder, unsigned short bits, unsigned rate)
    : isDecoder(decoder), bitsPerSample(bits), sampleRate(rate) {}
ZTString const* ZTCodec::classID() const {
    return ID;
}
// Dividing the rate by 100 first keeps the product small: 160 samples at 8000 give 1600 / 80 = 20
// ms. The rate must be at least 100, and one that is not a multiple of 100 gives an approximate
// result.
unsigned ZTCodec::samplesToMilliseconds(unsigned samples) const {
    return samples * 10 / (sampleRate / 100);
}
// The inverse, with the same rounding of the rate: 20 ms at 8000 is 20 * 80 / 10 = 160 samples.
unsigned ZTCodec::millisecondsToSamples(unsigned ms) const {
    return ms * (sampleRate / 100) / 10;
}
unsigned ZTCodec::fixedSamplesInBlock() const {
    return 0;
}

ZTCodecPCM::ZTCodecPCM(bool decoder, bool aLaw, unsigned short bits, unsigned rate)
    : ZTCodec(decoder, bits, rate), isALaw(aLaw) {}
ZTString const* ZTCodecPCM::classID() const {
    return ID;
}

unsigned long ZTCodecPCM::process(unsigned char const* in, unsigned long inLength, unsigned char* out,
                                  unsigned long& outSpace) {
    // The linear side is mono and has the same rate as the coded side, so no resampling takes
    // place and each code stands for one sample.
    ZTWaveDescr linear{bitsPerSample, 1, sampleRate};
    if (isDecoder)
        return isALaw ? ZTG711ADecode(in, inLength, out, outSpace, sampleRate, linear)
                      : ZTG711UDecode(in, inLength, out, outSpace, sampleRate, linear);
    return isALaw ? ZTG711AEncode(in, inLength, out, outSpace, sampleRate, linear)
                  : ZTG711UEncode(in, inLength, out, outSpace, sampleRate, linear);
}

// The first flag selects decoding and the second A-law, here and in the three factories below. The
// caller receives a newly allocated object.
ZTCodec* ZTCodecPCM::generatePCMUEncoder(unsigned short bits, unsigned rate) {
    return new ZTCodecPCM(false, false, bits, rate);
}
ZTCodec* ZTCodecPCM::generatePCMUDecoder(unsigned short bits, unsigned rate) {
    return new ZTCodecPCM(true, false, bits, rate);
}
ZTCodec* ZTCodecPCM::generatePCMAEncoder(unsigned short bits, unsigned rate) {
    return new ZTCodecPCM(false, true, bits, rate);
}
ZTCodec* ZTCodecPCM::generatePCMADecoder(unsigned short bits, unsigned rate) {
    return new ZTCodecPCM(true, true, bits, rate);
}

// --- G.711 tables ---

namespace {
// The bits of a mu-law code are stored inverted, hence the complement and the XOR with 7. The bias
// of 132 is added before the shift and removed after it: 0xFF gives 132 - 132 = 0, and 0x80 gives
// (252 << 7) - 132 = 32124.
int decodeU(unsigned i) {
    int a = ((int(~i & 0x0F) * 8) + 132) << (((i >> 4) & 7) ^ 7);
    return (i & 0x80) ? a - 132 : 132 - a;
}
// A-law codes have alternate bits flipped, which the XORs with 5 undo. Segment 0 is linear and the
// others add a leading one before shifting: 0xD5 gives 8, the smallest positive level, and 0xAA
// gives 63 << 9 = 32256.
int decodeA(unsigned i) {
    unsigned s = ((i >> 4) & 7) ^ 5, q = (i & 0x0F) ^ 5;
    int m = s == 0 ? int(q * 16 + 8) : int((q * 2 + 33) << (s + 2));
    return (i & 0x80) ? m : -m;
}

// Each magnitude goes to the nearest decoded level: the thresholds sit halfway between neighbouring
// levels, in units of the 14-bit index.
void buildEncoder(unsigned char* table, short const* decode, unsigned (*positiveCode)(unsigned),
                  unsigned (*negativeCode)(unsigned)) {
    // First index that has no code yet; k runs through the codes from the quietest to the loudest.
    unsigned from = 0;
    for (unsigned k = 0; k < 128; ++k) {
        // Half the sum is the midpoint and a quarter of that is the index, so the shift is by 3,
        // with 4 added to round. For mu-law levels 0 and 8 this gives 12 >> 3 = 1, so only index 0
        // gets the first code. The last code takes everything up to 8191, which clips louder
        // samples to it.
        unsigned to =
            k == 127 ? 8192u : unsigned((decode[positiveCode(k)] + decode[positiveCode(k + 1)] + 4) >> 3);
        for (unsigned m = from; m < to; ++m) {
            table[m] = static_cast<unsigned char>(positiveCode(k));
            // The negative half mirrors the positive one. Index 0 has no mirror, since 16384 would
            // lie past the table.
            if (m) table[16384 - m] = static_cast<unsigned char>(negativeCode(k));
        }
        if (to > from) from = to;
    }
    // The loop ends at m = 8191 and so reaches down to 8193 only; the lowest sample, -32768, takes
    // its neighbour's code.
    table[8192] = table[8193];
}

// The decoding tables have to be filled first, because buildEncoder derives its thresholds from
// them.
void buildTables() {
    for (unsigned i = 0; i < 256; ++i) {
        decodeUTable[i] = static_cast<short>(decodeU(i));
        decodeATable[i] = static_cast<short>(decodeA(i));
    }
    // Mu-law codes count down as the magnitude grows: 0xFF to 0x80 for positive samples, 0x7F to
    // 0x00 for negative ones.
    buildEncoder(
        encodeUTable, decodeUTable, [](unsigned k) { return 0xFFu - k; },
        [](unsigned k) { return 0x7Fu - k; });
    // A-law codes count up, with alternate bits flipped and the top bit set for positive samples:
    // k = 0 gives 0xD5 and k = 127 gives 0xAA.
    buildEncoder(
        encodeATable, decodeATable, [](unsigned k) { return k ^ 0xD5u; },
        [](unsigned k) { return k ^ 0x55u; });
}
}  // namespace

void ZTG711Init() {
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to finish, so none returns to
    // half-built tables.
    std::call_once(once, buildTables);
}

// --- G.711 routines ---

static unsigned long encode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format,
                            unsigned char const* table) {
    if (!outSpace) return 0;
    unsigned frame = format.frameSize();
    // The frame size is 0 for fewer than 8 bits or no channels, and rate is a divisor below.
    if (!frame || !rate) return 0;
    unsigned long room = outSpace;
    unsigned long pos = 0;
    // The test on the bits keeps out 8-bit stereo, whose frame is also two bytes long.
    if (format.sampleRate == rate && frame == 2 && format.bitsPerSample >= 9) {
        // The common case, one 16-bit mono sample per code, kept free of the stepping arithmetic.
        unsigned long n = inLength / 2 < room ? inLength / 2 : room;
        for (unsigned long i = 0; i < n; ++i) out[i] = table[unsigned(in[2 * i] | (in[2 * i + 1] << 8)) >> 2];
        outSpace = room - n;
        // Once every whole sample is encoded, an odd last byte counts as consumed too.
        return n == inLength / 2 ? inLength : n * 2;
    }
    unsigned long written = 0;
    // Holds the fraction of an input frame still owed, in units of 1 / rate. From 16000 to 8000 it
    // moves two frames per code, so every other frame is dropped; from 8000 to 16000 it moves one
    // frame every second code, so each is used twice.
    unsigned long carry = 0;
    while (pos + frame <= inLength) {
        if (written == room) {
            outSpace = 0;
            return pos;
        }
        // Only the first channel is read. An 8-bit sample is unsigned around 128, so flipping its
        // top bit makes it two's complement, and the shift by 6 puts it at the top of the 14-bit
        // index.
        unsigned index = format.bitsPerSample < 9 ? unsigned(in[pos] ^ 0x80) << 6
                                                  : unsigned(in[pos] | (in[pos + 1] << 8)) >> 2;
        out[written++] = table[index];
        carry += format.sampleRate;
        pos += (carry / rate) * frame;
        carry %= rate;
    }
    outSpace = room - written;
    return inLength;
}

unsigned long ZTG711UEncode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format) {
    return encode(in, inLength, out, outSpace, rate, format, encodeUTable);
}

unsigned long ZTG711AEncode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format) {
    return encode(in, inLength, out, outSpace, rate, format, encodeATable);
}

unsigned long ZTG711Decode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                           unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format,
                           short const* table) {
    if (format.bitsPerSample == 8 && format.channels == 1) {
        unsigned long n = inLength < outSpace ? inLength : outSpace;
        // Keeps the high byte and moves it to unsigned form around 128: silence gives 128, and
        // 32124 gives 125 + 128 = 253.
        for (unsigned long i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((table[in[i]] >> 8) + 128);
        outSpace -= n;
        return n;
    }
    if (format.bitsPerSample != 16 || !format.channels) return 0;
    unsigned long sampleBytes = 2ul * format.channels;
    unsigned char* o = out;
    // Writes one little-endian frame and moves on. It does not check the room, so each use has to
    // make sure that a whole frame fits.
    auto put = [&](int v) {
        o[0] = static_cast<unsigned char>(v & 0xFF);
        o[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
        // Only the first channel carries the signal; the others are kept silent rather than left as
        // whatever the buffer held.
        if (sampleBytes > 2) std::memset(o + 2, 0, sampleBytes - 2);
        o += sampleBytes;
        outSpace -= sampleBytes;
    };
    if (rate == format.sampleRate) {
        if (sampleBytes == 2) {
            unsigned long n = inLength < outSpace / 2 ? inLength : outSpace / 2;
            for (unsigned long i = 0; i < n; ++i) {
                uint16_t v = uint16_t(table[in[i]]);
                out[2 * i] = static_cast<unsigned char>(v & 0xFF);
                out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
            }
            outSpace -= 2 * n;
            return n;
        }
        unsigned long i = 0;
        for (; i < inLength && outSpace >= sampleBytes; ++i) put(table[in[i]]);
        return i;
    }
    // Interpolates linearly between the previous code's sample and the current one, with d as the
    // position between them in units of 1 / outRate. From 8000 to 16000, each code gives the
    // halfway value at d = 8000 and then its own value at d = 16000. Previous starts at 0, so each
    // call begins from silence.
    long long outRate = format.sampleRate, d = 0, previous = 0;
    unsigned long i = 0;
    for (; i < inLength; ++i) {
        long long g = table[in[i]];
        // Number of frames the loop below will write for this code. Checking it beforehand means
        // that a code is either written out whole or left unconsumed.
        long long samples = (outRate - d) / (long long)rate;
        if (samples > 0 && outSpace < static_cast<unsigned long>(samples) * sampleBytes) break;
        while (d + (long long)rate <= outRate) {
            d += rate;
            put(int((g * d + previous * (outRate - d)) / outRate));
        }
        d -= outRate;
        previous = g;
    }
    return i;
}

unsigned long ZTG711UDecode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format) {
    return ZTG711Decode(in, inLength, out, outSpace, rate, format, decodeUTable);
}

unsigned long ZTG711ADecode(unsigned char const* in, unsigned long inLength, unsigned char* out,
                            unsigned long& outSpace, unsigned rate, ZTWaveDescr const& format) {
    return ZTG711Decode(in, inLength, out, outSpace, rate, format, decodeATable);
}

// --- format conversion ---

unsigned long ZTWaveDescr::convertFrom(unsigned char const* in, unsigned long inLength,
                                       ZTWaveDescr const& inputFormat, unsigned char* out,
                                       unsigned long& outSpace) const {
    unsigned outFrame = frameSize(), inFrame = inputFormat.frameSize();
    if (!outFrame || !inFrame || !sampleRate) return 0;
    unsigned long f = outSpace / outFrame, n = inLength / inFrame;
    // Rounded down to whole frames, so the room reported back is a multiple of the frame size as
    // well.
    outSpace = f * outFrame;
    if (!f || !n) return 0;
    bool out16 = bitsPerSample != 8, in16 = inputFormat.bitsPerSample != 8;
    // The loop writes only the first channel, so the others are preset to silence, which is 0 for
    // signed 16-bit samples and 128 for unsigned 8-bit ones.
    if (channels > 1) std::memset(out, out16 ? 0 : 128, f * outFrame);
    unsigned long i = 0;
    for (; i < f; ++i) {
        // Takes the input frame at or just before the output time, without interpolation: 8000 to
        // 16000 reads frames 0, 0, 1, 1. The product is formed in 64 bits because rate times index
        // can exceed 32.
        unsigned long j = static_cast<unsigned long>(static_cast<unsigned long long>(inputFormat.sampleRate) *
                                                     i / sampleRate);
        if (j >= n) break;
        unsigned char const* s = in + j * inFrame;
        unsigned char* o = out + i * outFrame;
        if (out16) {
            if (in16) {
                o[0] = s[0];
                o[1] = s[1];
            } else {
                // The 8-bit sample becomes the high byte once its offset of 128 is removed: 255
                // turns into 0x7F00.
                o[0] = 0;
                o[1] = static_cast<unsigned char>(s[0] - 128);
            }
        } else {
            o[0] = in16 ? static_cast<unsigned char>(s[1] + 128) : s[0];
        }
    }
    outSpace = (f - i) * outFrame;
    // Consumed up to the next frame that would have been taken, never past the frames given.
    unsigned long next =
        static_cast<unsigned long>(static_cast<unsigned long long>(inputFormat.sampleRate) * i / sampleRate);
    return (next < n ? next : n) * inFrame;
}
