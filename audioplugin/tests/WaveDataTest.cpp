#include "VWaveData.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The channel's audio: 16-bit signed linear, one channel, 8000 Hz.
ZTWaveDescr const channelFormat{16, 1, 8000};

std::string const soundDir = std::string(KV_AUDIOPLUGIN_TEST_DATA) + "/sounds/";

using Bytes = std::vector<unsigned char>;

Bytes readBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sounds are reference-counted objects: released when the holder goes.
struct Sound {
    explicit Sound(Bytes const& bytes) {
        ZBData data(bytes.data(), bytes.size(), doCopy);
        wave = VWaveData::readFromFile(&data, error);
    }
    ~Sound() {
        if (wave) wave->release();
    }
    Sound(Sound const&) = delete;
    Sound& operator=(Sound const&) = delete;
    VWaveData* wave = nullptr;
    ZTString const* error = nullptr;
};

std::vector<int16_t> samples16(Bytes const& raw) {
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    return s;
}

void put16(Bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putBE32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}
void tag(Bytes& b, char const* id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(id[i]));
}

Bytes fmtChunk(unsigned formatTag, unsigned channels, uint32_t rate, unsigned bits, uint32_t size = 16) {
    Bytes b;
    tag(b, "fmt ");
    put32(b, size);
    put16(b, formatTag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, channels * bits / 8);
    put16(b, bits);
    b.resize(8 + size, 0);
    return b;
}

Bytes chunk(char const* id, Bytes const& body, uint32_t declared) {
    Bytes b;
    tag(b, id);
    put32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes b;
    tag(b, "RIFF");
    put32(b, 0);
    tag(b, "WAVE");
    for (auto const& c : chunks) b.insert(b.end(), c.begin(), c.end());
    return b;
}

Bytes snd(uint32_t offset, uint32_t size, uint32_t encoding, uint32_t rate, uint32_t channels,
          Bytes const& data) {
    Bytes b;
    tag(b, ".snd");
    putBE32(b, offset);
    putBE32(b, size);
    putBE32(b, encoding);
    putBE32(b, rate);
    putBE32(b, channels);
    b.resize(offset > 24 && offset < 64 ? offset : 24, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A 16-bit mono 8000 Hz sound of `ms` milliseconds whose sample n is n + 1.
Bytes ramp(unsigned ms) {
    Bytes pcm;
    for (unsigned n = 0; n < ms * 8; ++n) put16(pcm, n + 1);
    return riff({fmtChunk(1, 1, 8000, 16), chunk("data", pcm, static_cast<uint32_t>(pcm.size()))});
}

// The whole sound converted to the channel format.
std::vector<int16_t> play(VWaveData const& wave, unsigned ms) {
    Bytes out(ms * 16);
    unsigned long n = wave.readWave(out.data(), out.size(), ms, channelFormat);
    out.resize(n);
    return samples16(out);
}

TEST(WaveData, FilesMadeBySoxAndFfmpegAreReadAndConverted) {
    struct Case {
        char const* file;
        unsigned bits, channels, rate;
        int tolerance;  // mu-law sounds are kept as 8 bits: the low byte is lost
        unsigned step;  // reference samples per channel sample (the 16 kHz file is halved)
    } const cases[] = {
        {"sox-ulaw.au", 8, 1, 8000, 255, 1}, {"sox-s8.au", 8, 1, 8000, 0, 1},
        {"sox-s16be.au", 16, 1, 8000, 0, 1}, {"ffmpeg-pipe-ulaw.au", 8, 1, 8000, 255, 1},
        {"ffmpeg-u8.wav", 8, 1, 8000, 0, 1}, {"ffmpeg-s16-stereo-16k.wav", 16, 2, 16000, 0, 2},
        {"sox-s24.wav", 16, 1, 8000, 1, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        Sound s(readBytes(soundDir + c.file));
        ASSERT_NE(s.wave, nullptr) << (s.error ? s.error->getText() : "");
        ZTWaveDescr f = s.wave->format();
        EXPECT_EQ(f.bitsPerSample, c.bits);
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.sampleRate, c.rate);
        std::string name = c.file;
        std::vector<int16_t> reference =
            samples16(readBytes(soundDir + name.substr(0, name.rfind('.')) + ".raw"));
        ASSERT_EQ(reference.size(), 400u * c.step);
        EXPECT_EQ(s.wave->getRPositionMSecs(), 50);
        std::vector<int16_t> got = play(*s.wave, 50);
        ASSERT_EQ(got.size(), 400u);
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(got[i] - reference[i * c.step]));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(WaveData, UnknownSndSizeRunsToTheEndOfTheBytes) {
    Bytes file = readBytes(soundDir + "ffmpeg-pipe-ulaw.au");
    Sound s(file);
    ASSERT_NE(s.wave, nullptr);
    EXPECT_EQ(s.wave->length, file.size() - 32);  // ffmpeg writes an 8-byte annotation after the header
    Sound crafted(snd(24, 0xFFFFFFFF, 3, 8000, 1, Bytes(10, 0)));
    ASSERT_NE(crafted.wave, nullptr);
    EXPECT_EQ(crafted.wave->getPlayableLength(), 10u);
}

TEST(WaveData, RefusesWhatItCannotPlaySafely) {
    Bytes pcm(100, 0x40);
    struct Case {
        char const* name;
        Bytes bytes;
    } const cases[] = {
        {"float (ffmpeg)", readBytes(soundDir + "ffmpeg-float.wav")},
        {"extensible (ffmpeg)", readBytes(soundDir + "ffmpeg-extensible.wav")},
        {"11 bytes", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}},
        {"unknown kind", Bytes(40, 'x')},
        {"format tag 3", riff({fmtChunk(3, 1, 8000, 32), chunk("data", pcm, 100)})},
        {"fmt body of 14 bytes", riff({fmtChunk(1, 1, 8000, 16, 14), chunk("data", pcm, 100)})},
        {"no data chunk", riff({fmtChunk(1, 1, 8000, 16)})},
        {"no fmt chunk", riff({chunk("data", pcm, 100)})},
        {"data chunk longer than the file", riff({fmtChunk(1, 1, 8000, 16), chunk("data", pcm, 101)})},
        {"data size wrapping 32 bits", riff({fmtChunk(1, 1, 8000, 16), chunk("data", pcm, 0xFFFFFFF8)})},
        {"chunk size wrapping before fmt", riff({chunk("junk", pcm, 0xFFFFFFF0), fmtChunk(1, 1, 8000, 16)})},
        {"no channels", riff({fmtChunk(1, 0, 8000, 16), chunk("data", pcm, 100)})},
        {"16 channels", riff({fmtChunk(1, 16, 8000, 16), chunk("data", pcm, 100)})},
        {"rate 9", riff({fmtChunk(1, 1, 9, 16), chunk("data", pcm, 100)})},
        {"4-bit samples", riff({fmtChunk(1, 1, 8000, 4), chunk("data", pcm, 100)})},
        {"20-bit samples", riff({fmtChunk(1, 1, 8000, 20), chunk("data", pcm, 100)})},
        {".snd of 23 bytes",
         Bytes{'.', 's', 'n', 'd', 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x1F, 0x40, 0, 0, 0}},
        {".snd offset 20", snd(20, 10, 3, 8000, 1, pcm)},
        {".snd offset past the end", snd(200, 10, 3, 8000, 1, pcm)},
        {".snd size past the end", snd(24, 101, 3, 8000, 1, pcm)},
        {".snd size wrapping 32 bits", snd(24, 0xFFFFFFF0, 3, 8000, 1, pcm)},
        {".snd encoding 5", snd(24, 100, 5, 8000, 1, pcm)},
        {".snd rate 10000000", snd(24, 100, 3, 10000000, 1, pcm)},
    };
    for (auto const& c : cases) {
        Sound s(c.bytes);
        EXPECT_EQ(s.wave, nullptr) << c.name;
        EXPECT_EQ(s.error, VWaveData::WaveFileFormatError.get()) << c.name;
    }
    ZTString const* error = nullptr;
    EXPECT_EQ(VWaveData::readFromFile(nullptr, error), nullptr);
    EXPECT_STREQ(error->getText(), "WAVE file format error");
}

TEST(WaveData, ChunkOrderAndPadBytes) {
    Bytes pcm;
    for (unsigned n = 0; n < 8; ++n) put16(pcm, n * 1000);
    // The data chunk before "fmt ", and an odd-sized chunk whose pad byte must be skipped.
    Bytes odd = chunk("junk", Bytes{1, 2, 3, 0}, 3);
    Sound s(riff({chunk("data", pcm, 16), odd, fmtChunk(1, 1, 8000, 16)}));
    ASSERT_NE(s.wave, nullptr) << (s.error ? s.error->getText() : "");
    EXPECT_EQ(s.wave->getPlayableLength(), 16u);
    Sound t(riff({odd, fmtChunk(1, 1, 8000, 16), chunk("data", pcm, 16)}));
    ASSERT_NE(t.wave, nullptr);
    EXPECT_EQ(play(*t.wave, 1), (std::vector<int16_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}));
}

TEST(WaveData, WideSamplesKeepTheirMostSignificantBytes) {
    Bytes pcm24 = {0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
    Sound s24(riff({fmtChunk(1, 1, 8000, 24), chunk("data", pcm24, 9)}));
    ASSERT_NE(s24.wave, nullptr);
    EXPECT_EQ(s24.wave->format().bitsPerSample, 16);
    Bytes out(6);
    EXPECT_EQ(s24.wave->readWave(out.data(), out.size(), 1, channelFormat), 6u);
    EXPECT_EQ(samples16(out), (std::vector<int16_t>{0x1234, -32768, 32767}));
    Bytes pcm32 = {0x00, 0x00, 0xCD, 0xAB, 0xFF, 0xFF, 0x01, 0x00};
    Sound s32(riff({fmtChunk(1, 1, 8000, 32), chunk("data", pcm32, 8)}));
    ASSERT_NE(s32.wave, nullptr);
    Bytes out32(4);
    s32.wave->readWave(out32.data(), out32.size(), 1, channelFormat);
    EXPECT_EQ(samples16(out32), (std::vector<int16_t>{static_cast<int16_t>(0xABCD), 1}));
}

TEST(WaveData, SndEncodingsAreTurnedIntoTheSystemForms) {
    Sound ulaw(snd(24, 3, 1, 8000, 1, Bytes{0xFF, 0x80, 0x00}));
    ASSERT_NE(ulaw.wave, nullptr);
    EXPECT_EQ(Bytes(ulaw.wave->bytes, ulaw.wave->bytes + 3), (Bytes{128, 253, 2}));
    Sound s8(snd(24, 3, 2, 8000, 1, Bytes{0x00, 0x7F, 0x80}));
    ASSERT_NE(s8.wave, nullptr);
    EXPECT_EQ(Bytes(s8.wave->bytes, s8.wave->bytes + 3), (Bytes{128, 255, 0}));
    Sound s16(snd(24, 4, 3, 8000, 0x10001, Bytes{0x12, 0x34, 0xFF, 0xFE}));
    ASSERT_NE(s16.wave, nullptr);
    EXPECT_EQ(s16.wave->format().channels, 1);  // the low 16 bits of the channel field
    EXPECT_EQ(Bytes(s16.wave->bytes, s16.wave->bytes + 4), (Bytes{0x34, 0x12, 0xFE, 0xFF}));
}

TEST(WaveData, ReadWavePadsWithSilence) {
    Sound s(ramp(300));
    ASSERT_NE(s.wave, nullptr);
    s.wave->setPositionMSecs(295);  // 80 bytes left
    Bytes out(1000, 0xEE);
    EXPECT_EQ(s.wave->readWave(out.data(), out.size(), 20, channelFormat), 320u);
    std::vector<int16_t> got = samples16(Bytes(out.begin(), out.begin() + 320));
    EXPECT_EQ(got[0], 2361);
    EXPECT_EQ(got[39], 2400);
    for (size_t i = 40; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
    EXPECT_EQ(out[320], 0xEE);
    // 8-bit output is silent at 128.
    Bytes out8(200, 0);
    ZTWaveDescr const u8{8, 1, 8000};
    EXPECT_EQ(s.wave->readWave(out8.data(), out8.size(), 20, u8), 160u);
    EXPECT_EQ(out8[40], 128);
    // A room smaller than the slice limits the answer.
    EXPECT_EQ(s.wave->readWave(out.data(), 100, 20, channelFormat), 100u);
    s.wave->setStop(true);
    EXPECT_EQ(s.wave->readWave(out.data(), out.size(), 20, channelFormat), 0u);
    EXPECT_FALSE(s.wave->advancePosition(20));
    EXPECT_TRUE(s.wave->aboutToComplete(20));
}

TEST(WaveData, LoopsAndPositions) {
    Sound cut(ramp(300));
    ASSERT_NE(cut.wave, nullptr);
    cut.wave->setLoopMSecs(100);
    EXPECT_EQ(cut.wave->getPlayableLength(), 1600u);
    EXPECT_EQ(cut.wave->getLoopMSecs(), 0);

    Sound more(ramp(300));
    more.wave->setLoopMSecs(500);
    EXPECT_EQ(more.wave->getLoopMSecs(), 200);
    more.wave->setPositionMSecs(290);
    // The end of the first pass runs on into the start of the sound.
    std::vector<int16_t> got = play(*more.wave, 20);
    EXPECT_EQ(got[79], 2400);
    EXPECT_EQ(got[80], 1);
    int steps = 0;
    while (more.wave->advancePosition(20)) ++steps;
    EXPECT_EQ(steps, 10);  // 210 ms left of 500, in 20 ms steps

    Sound once(ramp(100));
    EXPECT_FALSE(once.wave->aboutToComplete(80));
    EXPECT_TRUE(once.wave->aboutToComplete(100));
    EXPECT_TRUE(once.wave->advancePosition(80));
    EXPECT_FALSE(once.wave->advancePosition(20));

    Sound forever(ramp(100));
    forever.wave->setLoopMSecs(-1);
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(forever.wave->aboutToComplete(20));
        ASSERT_TRUE(forever.wave->advancePosition(20));
    }
    EXPECT_EQ(play(*forever.wave, 200).back(), 800);

    Sound skipped(ramp(100));
    skipped.wave->setLoopMSecs(350);
    skipped.wave->setPositionMSecs(230);  // two whole passes skipped
    EXPECT_EQ(skipped.wave->getPositionMSecs(), 30);
    EXPECT_EQ(skipped.wave->getLoopMSecs(), 50);
    skipped.wave->setPositionMSecs(1000);
    EXPECT_EQ(skipped.wave->getRPositionMSecs(), 0);
    EXPECT_EQ(skipped.wave->getLoop(), 0);
}

// A looped sound shorter than the playing step: each step holds several passes, and the loop
// ends after the asked length, not after one step per pass.
TEST(WaveData, LoopsShorterThanAStepLastTheirLength) {
    Sound s(ramp(10));
    ASSERT_NE(s.wave, nullptr);
    s.wave->setLoopMSecs(100);
    std::vector<int16_t> got = play(*s.wave, 40);
    ASSERT_EQ(got.size(), 320u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int16_t(i % 80 + 1)) << i;
    int steps = 0;
    while (s.wave->advancePosition(40) && steps < 100) ++steps;
    EXPECT_EQ(steps, 2);  // 80 ms in two steps; the third holds the last 20 ms and ends it
}

// Hours of loop on a 44.1 kHz stereo sound are more bytes than 32 bits hold.
TEST(WaveData, LongLoopsDoNotWrap) {
    Bytes pcm(176400, 0);
    Sound s(riff({fmtChunk(1, 2, 44100, 16), chunk("data", pcm, static_cast<uint32_t>(pcm.size()))}));
    ASSERT_NE(s.wave, nullptr);
    s.wave->setLoopMSecs(INT_MAX);
    EXPECT_EQ(s.wave->getLoop(), INT32_MAX);
    EXPECT_EQ(s.wave->getPlayableLength(), 176400u);
    EXPECT_FALSE(s.wave->aboutToComplete(1000000));
    EXPECT_TRUE(s.wave->aboutToComplete(UINT_MAX));
    EXPECT_TRUE(s.wave->advancePosition(3000000));
}

// At the lowest rates a 20 ms step is less than one frame: played once, the sound still ends.
TEST(WaveData, SlowSoundsPlayedOnceEnd) {
    for (uint32_t rate : {10u, 49u, 99u}) {
        Sound s(snd(24, 8, 1, rate, 1, Bytes(8, 0x7F)));
        ASSERT_NE(s.wave, nullptr) << rate;
        // 8 frames, taken 20 ms (at least a whole frame) at a time.
        int steps = 0;
        while (s.wave->advancePosition(20) && steps < 100) ++steps;
        EXPECT_LE(steps, 8) << rate << " Hz";
    }
}

}  // namespace
