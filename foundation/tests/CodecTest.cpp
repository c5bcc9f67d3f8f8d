/*
 * Checks G.711 u-law and A-law coding, the codec lookup and PCM format conversion. The first
 * helpers build full input sets, all 256 codes and all 65536 samples, which two tests send through
 * the library and through an external ffmpeg for comparison. The other tests use values worked out
 * by hand. A conversion call returns the input bytes it consumed and lowers `room` by the output
 * bytes it wrote, so `room` has to be set again before the next call.
 */
#include "Oracle.h"
#include "ZTCodec.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// Bits per sample, channels, samples per second.
ZTWaveDescr const linear16{16, 1, 8000};

// One code byte becomes one 16-bit sample, so 256 codes fill the 512 bytes exactly and room must
// end at 0. The sample for code i lies at bytes 2i and 2i+1.
std::string decodeAll(bool aLaw) {
    std::string out(512, 0);
    unsigned char codes[256];
    for (unsigned i = 0; i < 256; ++i) codes[i] = static_cast<unsigned char>(i);
    unsigned long room = out.size();
    auto* f = aLaw ? ZTG711ADecode : ZTG711UDecode;
    EXPECT_EQ(f(codes, 256, reinterpret_cast<unsigned char*>(out.data()), room, 8000, linear16), 256u);
    EXPECT_EQ(room, 0u);
    return out;
}

// Sample i is stored low byte first, so the index is the bit pattern of the input: i = 32768 gives
// the bytes 00 80, which is -32768.
std::string allInputs() {
    std::string in(65536 * 2, 0);
    for (unsigned i = 0; i < 65536; ++i) {
        in[2 * i] = char(i & 0xFF);
        in[2 * i + 1] = char(i >> 8);
    }
    return in;
}

// The casts to uint8_t matter where char is signed: a low byte of 0x84 would otherwise extend its
// sign over the high byte. Bytes 84 82 give 0x8284, which is -32124.
int16_t sample(std::string const& s, unsigned i) {
    return int16_t(uint16_t(uint8_t(s[2 * i]) | (uint8_t(s[2 * i + 1]) << 8)));
}
}  // namespace

TEST(CodecRegistry, Lookup) {
    // The lookup ignores case.
    ZTCodecClass* u = ZTCodecClass::findByName("pcmu", 4);
    ASSERT_TRUE(u);
    EXPECT_EQ(u, &ZTCodecClass::uLaw);
    EXPECT_EQ(u->payloadType, 0);
    // The length bounds the name, so "/8000" is not part of the comparison.
    EXPECT_EQ(ZTCodecClass::findByName("PCMA/8000", 4), &ZTCodecClass::aLaw);
    EXPECT_EQ(ZTCodecClass::aLaw.payloadType, 8);
    // A prefix of a codec name is no match.
    EXPECT_FALSE(ZTCodecClass::findByName("PCM", 3));
    EXPECT_EQ(ZTCodecClass::findByIndex(0), &ZTCodecClass::uLaw);
    EXPECT_EQ(ZTCodecClass::findByIndex(1), &ZTCodecClass::aLaw);
    EXPECT_FALSE(ZTCodecClass::findByIndex(2));
    ZTCodec* c = u->newEncoder(16, 8000);
    EXPECT_EQ(c->classID(), ZTCodecPCM::ID.get());
    // 160 samples at 8000 per second last 20 ms.
    EXPECT_EQ(c->samplesToMilliseconds(160), 20u);
    EXPECT_EQ(c->millisecondsToSamples(20), 160u);
    EXPECT_EQ(c->fixedSamplesInBlock(), 0u);
    c->release();
}

TEST(G711, SpotValuesAndRoom) {
    struct {
        ZTCodec* (*make)(unsigned short, unsigned);
        unsigned char codes[4];
    } const encoders[] = {{ZTCodecPCM::generatePCMUEncoder, {0xFF, 0xFE, 0x80, 0x00}},
                          {ZTCodecPCM::generatePCMAEncoder, {0xD5, 0xD5, 0xAA, 0x2A}}};
    // A-law's smallest step is 16 wide, so 0 and 4 share the code 0xD5, while u-law already
    // separates them as 0xFF and 0xFE. The last two samples reach the top step of either sign.
    int16_t const in[] = {0, 4, 32764, -32768};
    for (auto const& e : encoders) {
        ZTCodec* c = e.make(16, 8000);
        unsigned char out[4];
        unsigned long room = 4;
        EXPECT_EQ(c->process(reinterpret_cast<unsigned char const*>(in), 8, out, room), 8u);
        EXPECT_EQ(room, 0u);
        EXPECT_EQ(std::memcmp(out, e.codes, 4), 0);
        std::vector<int16_t> many(160, 100);
        std::vector<unsigned char> codes(100);
        room = 100;
        // Output space decides here: 100 codes fit, so 100 of the 160 samples are taken, which is
        // 200 of the 320 bytes.
        EXPECT_EQ(c->process(reinterpret_cast<unsigned char const*>(many.data()), 320, codes.data(), room),
                  200u);
        EXPECT_EQ(room, 0u);
        room = 0;
        EXPECT_EQ(c->process(reinterpret_cast<unsigned char const*>(many.data()), 320, codes.data(), room),
                  0u);
        c->release();
    }
    EXPECT_EQ(decodeUTable[0xFF], 0);
    EXPECT_EQ(decodeUTable[0x80], 32124);
    EXPECT_EQ(decodeUTable[0x00], -32124);
    // A-law has no code for zero. 0xD5, the code for input 0, decodes to the middle of its step,
    // 8.
    EXPECT_EQ(decodeATable[0xD5], 8);
    EXPECT_EQ(decodeATable[0xAA], 32256);
    EXPECT_EQ(decodeATable[0x2A], -32256);
    ZTCodec* d = ZTCodecPCM::generatePCMUDecoder(16, 8000);
    unsigned char codes[3] = {0x80, 0x00, 0xFF};
    unsigned char out[5];
    unsigned long room = 5;
    // Five bytes hold two whole samples. The third code stays unconsumed and the odd byte stays in
    // room.
    EXPECT_EQ(d->process(codes, 3, out, room), 2u);
    EXPECT_EQ(room, 1u);
    d->release();
    ZTCodec* d8 = ZTCodecPCM::generatePCMADecoder(8, 8000);
    room = 3;
    unsigned char o8[3];
    EXPECT_EQ(d8->process(codes, 3, o8, room), 3u);
    // 8-bit PCM is unsigned around 128: the high byte of the decoded sample plus 128.
    EXPECT_EQ(o8[0], (decodeATable[0x80] >> 8) + 128);
    EXPECT_EQ(o8[1], (decodeATable[0x00] >> 8) + 128);
    // A-law 0xFF decodes to 848, whose high byte is 3, and 3 + 128 = 131.
    EXPECT_EQ(o8[2], 131);
    d8->release();
}

TEST(G711, RateConversionOnBothSides) {
    // 16 kHz input to an 8 kHz stream takes every second sample.
    int16_t in[8] = {0, 30000, 0, 30000, 0, 30000, 0, 30000};
    unsigned char codes[8];
    unsigned long room = 8;
    ZTWaveDescr wide{16, 1, 16000};
    // Samples 0, 2, 4 and 6 are kept, all of them 0. A wrong step or phase would pick up a 30000
    // and change a code. All 16 input bytes count as consumed.
    EXPECT_EQ(ZTG711UEncode(reinterpret_cast<unsigned char*>(in), 16, codes, room, 8000, wide), 16u);
    EXPECT_EQ(room, 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(codes[i], 0xFF);
    // Decoding into 16 kHz interpolates between neighbours.
    unsigned char two[2] = {0x80, 0x80};
    int16_t out[4];
    room = 8;
    EXPECT_EQ(ZTG711UDecode(two, 2, reinterpret_cast<unsigned char*>(out), room, 8000, wide), 2u);
    EXPECT_EQ(room, 0u);
    // The value before the first sample counts as 0, so the first output is (0 + 32124) / 2 =
    // 16062.
    EXPECT_EQ(out[0], 32124 / 2);
    EXPECT_EQ(out[1], 32124);
    EXPECT_EQ(out[3], 32124);
    ZTWaveDescr stereo8{8, 2, 8000};
    room = 8;
    // An 8-bit stereo target is refused by consuming nothing.
    EXPECT_EQ(ZTG711UDecode(two, 2, reinterpret_cast<unsigned char*>(out), room, 8000, stereo8), 0u);
}

TEST(G711, DecodingMatchesFfmpegBitExact) {
    if (!oracle::have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    for (bool aLaw : {false, true}) {
        std::string codes(256, 0);
        for (unsigned i = 0; i < 256; ++i) codes[i] = char(i);
        std::string theirs;
        std::string cmd = std::string("ffmpeg -loglevel error -f ") + (aLaw ? "alaw" : "mulaw") +
                          " -ar 8000 -ac 1 -i {} -f s16le -";
        ASSERT_EQ(oracle::run(cmd, codes, theirs), 0);
        std::string ours = decodeAll(aLaw);
        // Must hold before the loop indexes both strings.
        ASSERT_EQ(theirs.size(), ours.size());
        for (unsigned i = 0; i < 256; ++i)
            EXPECT_EQ(sample(ours, i), sample(theirs, i)) << (aLaw ? "A " : "u ") << i;
    }
}

TEST(G711, EncodingMatchesFfmpegForEveryInput) {
    if (!oracle::have("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string in = allInputs();
    for (bool aLaw : {false, true}) {
        std::string theirs;
        std::string cmd = std::string("ffmpeg -loglevel error -f s16le -ar 8000 -ac 1 -i {} -f ") +
                          (aLaw ? "alaw" : "mulaw") + " -";
        ASSERT_EQ(oracle::run(cmd, in, theirs), 0);
        std::string ours(65536, 0);
        unsigned long room = ours.size();
        auto* f = aLaw ? ZTG711AEncode : ZTG711UEncode;
        EXPECT_EQ(f(reinterpret_cast<unsigned char const*>(in.data()), in.size(),
                    reinterpret_cast<unsigned char*>(ours.data()), room, 8000, linear16),
                  in.size());
        ASSERT_EQ(theirs.size(), ours.size());
        unsigned mismatches = 0;
        // `mismatches` counts all differences, but the first four alone are printed, so a broken
        // table does not flood the log.
        for (unsigned i = 0; i < 65536; ++i)
            if (ours[i] != theirs[i] && ++mismatches < 5)
                ADD_FAILURE() << (aLaw ? "A" : "u") << " input " << int16_t(i) << ": ours "
                              << int(uint8_t(ours[i])) << " ffmpeg " << int(uint8_t(theirs[i]));
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST(WaveDescr, ConvertFrom) {
    ZTWaveDescr const mono8k{16, 1, 8000}, mono16k{16, 1, 16000}, mono4k{16, 1, 4000}, byte8k{8, 1, 8000},
        stereo8k{16, 2, 8000};
    int16_t in[4] = {1, 2, 3, 4};
    int16_t out[8];
    unsigned long room = sizeof out;
    // Raising the rate repeats samples here, where the G.711 decoder interpolates.
    EXPECT_EQ(mono16k.convertFrom(reinterpret_cast<unsigned char*>(in), 8, mono8k,
                                  reinterpret_cast<unsigned char*>(out), room),
              8u);
    EXPECT_EQ(room, 0u);
    int16_t const twice[8] = {1, 1, 2, 2, 3, 3, 4, 4};
    EXPECT_EQ(std::memcmp(out, twice, 16), 0);
    room = sizeof out;
    // Halving the rate keeps samples 1 and 3: 4 bytes written, 16 - 4 = 12 left.
    EXPECT_EQ(mono4k.convertFrom(reinterpret_cast<unsigned char*>(in), 8, mono8k,
                                 reinterpret_cast<unsigned char*>(out), room),
              8u);
    EXPECT_EQ(room, 12u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 3);
    unsigned char b = 0xFF;
    int16_t w = 0;
    room = 2;
    // Unsigned 8-bit to signed 16-bit: 0xFF - 0x80 = 0x7F becomes the high byte and the low byte
    // is 0.
    mono8k.convertFrom(&b, 1, byte8k, reinterpret_cast<unsigned char*>(&w), room);
    EXPECT_EQ(uint16_t(w), 0x7F00);
    int16_t x = 0x1234;
    room = 1;
    // The reverse drops the low byte: 0x12 + 0x80 = 0x92.
    byte8k.convertFrom(reinterpret_cast<unsigned char*>(&x), 2, mono8k, &b, room);
    EXPECT_EQ(b, 0x92);
    // Filled with 9 so that the zeros expected in the second channel prove that it was written.
    int16_t st[4] = {9, 9, 9, 9};
    room = 8;
    EXPECT_EQ(stereo8k.convertFrom(reinterpret_cast<unsigned char*>(in), 4, mono8k,
                                   reinterpret_cast<unsigned char*>(st), room),
              4u);
    EXPECT_EQ(st[0], 1);
    EXPECT_EQ(st[1], 0);
    EXPECT_EQ(st[2], 2);
    EXPECT_EQ(st[3], 0);
    // One byte cannot hold a 16-bit sample. Nothing is consumed, yet room drops to 0, whereas the
    // decoder above leaves its odd byte in room.
    room = 1;
    EXPECT_EQ(mono8k.convertFrom(reinterpret_cast<unsigned char*>(in), 8, mono8k,
                                 reinterpret_cast<unsigned char*>(out), room),
              0u);
    EXPECT_EQ(room, 0u);
}
