// The in-memory sound stream against WAV images written by sox, the way the engine reads it, and
// against hostile bytes from a page.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "RingBufferInStream.h"
#include "SoundFixtures.h"

using namespace quorvant::avcore;
using avcore_test::soxWav;

namespace {

// Reads the stream as the engine does: fixed-size reads, and a Rewind at the end of each pass.
struct Played {
    int64_t sampleBytes = 0;
    int passes = 0;
};
Played playAll(RingBufferInStream& s, int readSize = 4096) {
    Played p;
    std::vector<uint8_t> buf(static_cast<size_t>(readSize));
    for (int guard = 0; guard < 100000; ++guard) {
        int64_t before = 0;
        int n;
        // The header first, as it is in the image.
        while (before < s.SamplesStart() && (n = s.Read(buf.data(), readSize)) > 0) before += n;
        ++p.passes;
        while ((n = s.Read(buf.data(), readSize)) > 0) p.sampleBytes += n;
        if (s.Rewind() != 0) break;
    }
    return p;
}

class SoundStream : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!kvsupport::HaveProgram("sox")) GTEST_SKIP() << "sox not installed";
    }
};

}  // namespace

TEST_F(SoundStream, FormatOfSoxImagesGivesBytesPerMillisecondAndDuration) {
    struct Row {
        int rate, channels, bits;
        double seconds;
        int bytesPerMs, durationMs;
    };
    const Row rows[] = {
        {16000, 1, 16, 2.0, 32, 2000},
        {8000, 2, 8, 1.0, 16, 1000},
        {8000, 1, 16, 0.5, 16, 500},
        {44100, 2, 16, 0.25, 176, 250},  // 44 whole samples per millisecond
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.rate) + "/" + std::to_string(r.channels) + "/" +
                     std::to_string(r.bits));
        const auto wav = soxWav(r.rate, r.channels, r.bits, r.seconds);
        RingBufferInStream s(wav.data(), int(wav.size()), 0);
        EXPECT_EQ(s.FileFormat(), FILE_WAV);
        EXPECT_EQ(s.BytesPerMs(), r.bytesPerMs);
        EXPECT_NEAR(s.DurationMs(), r.durationMs * (r.rate == 44100 ? 44100.0 / 44000.0 : 1.0), 1.0);
        EXPECT_EQ(s.SamplesStart() + s.SampleBytes(), int64_t(wav.size()));
    }
}

TEST_F(SoundStream, PlayTimeRepeatsWholePassesOrCutsTheFirstOne) {
    const auto wav = soxWav(16000, 1, 16, 2.0);  // 64000 sample bytes, 2000 ms
    struct Row {
        int playTimeMs;
        int passes;
        int64_t sampleBytes;
        int64_t totalMs;
    };
    const Row rows[] = {
        {0, 1, 64000, 2000},
        {5000, 3, 3 * 64000, 6000},
        {2000, 1, 64000, 2000},
        {500, 1, 500 * 32, 500},
    };
    // Reads shorter than a millisecond's 32 bytes must add up to the play time just the same.
    for (const int readSize : {4096, 7}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::to_string(r.playTimeMs) + " ms in reads of " + std::to_string(readSize));
            RingBufferInStream s(wav.data(), int(wav.size()), r.playTimeMs);
            const Played p = playAll(s, readSize);
            EXPECT_EQ(p.passes, r.passes);
            EXPECT_EQ(p.sampleBytes, r.sampleBytes);
            EXPECT_EQ(s.TotalMs(), r.totalMs);
            EXPECT_EQ(s.Rewind(), -1);
        }
    }
}

TEST_F(SoundStream, HeaderComesFirstAsItIsInTheImage) {
    const auto wav = soxWav(8000, 1, 16, 0.1);
    RingBufferInStream s(wav.data(), int(wav.size()), 0);
    std::vector<uint8_t> got;
    uint8_t buf[7];  // an odd size walks across the header's end
    int n;
    while ((n = s.Read(buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    EXPECT_EQ(got, wav);
    EXPECT_EQ(s.Read(nullptr, 10), 0);
    EXPECT_EQ(s.Read(buf, 0), 0);
}

namespace {

void put32(std::vector<uint8_t>& w, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A canonical 44-byte header for 8 kHz mono 16-bit with `samples` bytes of silence.
std::vector<uint8_t> wavImage(uint32_t samples) {
    std::vector<uint8_t> w(44 + samples, 0);
    std::memcpy(w.data(), "RIFF", 4);
    put32(w, 4, 36 + samples);
    std::memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(w, 16, 16);
    put32(w, 20, 1 | (1 << 16));
    put32(w, 24, 8000);
    put32(w, 28, 16000);
    put32(w, 32, 2 | (16 << 16));
    std::memcpy(w.data() + 36, "data", 4);
    put32(w, 40, samples);
    return w;
}

}  // namespace

TEST(SoundStreamBytes, HostileImagesAreRefused) {
    const std::string unsupported = "Unsupported sound file format (only WAV supported)";
    const std::string noRate =
        "Invalid RIFF/WAVE header: SamplesPerSec is zero or channels is zero or BitPerSample is "
        "zero. Waveform can't be played";
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<Row> rows;
    {
        auto w = wavImage(0);
        w.resize(40);
        rows.push_back({"40 bytes", w, unsupported});
    }
    {
        auto w = wavImage(160);
        std::memcpy(w.data(), "RIFX", 4);
        rows.push_back({"other tag than RIFF", w, unsupported});
    }
    {
        auto w = wavImage(160);
        std::memcpy(w.data() + 8, "AVI ", 4);
        rows.push_back({"not WAVE", w, unsupported});
    }
    {
        auto w = wavImage(160);
        put32(w, 40, 161);
        rows.push_back({"data size one byte past the end", w, unsupported});
    }
    {
        auto w = wavImage(160);
        put32(w, 40, 0xFFFFFFFFu);
        rows.push_back({"data size 4 GiB", w, unsupported});
    }
    {
        // The only data tag sits in the last bytes: its size field is cut off.
        auto w = wavImage(0);
        std::memcpy(w.data() + 36, "LIST", 4);
        w.insert(w.end(), {'d', 'a', 't', 'a', 0x10, 0});
        rows.push_back({"data tag at the end", w, unsupported});
    }
    {
        // The only fmt tag sits near the end: its rate and bits would be read past it.
        auto w = wavImage(0);
        std::memcpy(w.data() + 12, "junk", 4);
        w.insert(w.end(), {'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1f});
        rows.push_back({"fmt tag at the end", w, unsupported});
    }
    {
        auto w = wavImage(160);
        put32(w, 24, 999);  // below one sample per millisecond
        rows.push_back({"rate below 1000", w, noRate});
    }
    {
        auto w = wavImage(160);
        put32(w, 32, 2 | (7 << 16));  // below one byte per sample
        rows.push_back({"7 bits", w, noRate});
    }
    {
        auto w = wavImage(160);
        put32(w, 20, 1 | (0xFFFFu << 16));
        put32(w, 24, 0xFFFFFFFFu);
        put32(w, 32, 2 | (0xFFF8u << 16));
        rows.push_back({"bytes per millisecond beyond int", w, unsupported});
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        try {
            RingBufferInStream s(r.bytes.data(), int(r.bytes.size()), 0);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.error);
        }
    }
    EXPECT_THROW(RingBufferInStream(nullptr, 100, 0), std::runtime_error);
}

TEST(SoundStreamBytes, ZeroFieldsTakeTheirDefaultsAndNoDataChunkPlaysNothing) {
    auto w = wavImage(320);
    put32(w, 20, 1);  // channel count 0 counts as 1
    put32(w, 32, 2);  // bits per sample 0 count as 16
    RingBufferInStream s(w.data(), int(w.size()), 0);
    EXPECT_EQ(s.BytesPerMs(), 16);
    EXPECT_EQ(s.DurationMs(), 20);

    auto n = wavImage(320);
    std::memcpy(n.data() + 36, "LIST", 4);
    RingBufferInStream none(n.data(), int(n.size()), 1000);
    EXPECT_EQ(none.DurationMs(), 0);
    EXPECT_EQ(playAll(none).sampleBytes, 0);
}

TEST_F(SoundStream, EnginePlaysTheSoundForItsPlayTime) {
    const auto wav = soxWav(8000, 2, 8, 0.2);
    kvtest::Engine e{"silence"};
    const int ch = e.base->GIPSVE_CreateChannel();
    ASSERT_EQ(e.base->GIPSVE_StartPlayout(ch), 0);
    RingBufferInStream s(wav.data(), int(wav.size()), 1000);
    auto file = e.get<GIPSVEFile>();
    ASSERT_EQ(file->GIPSVE_StartPlayingFileLocally(ch, &s, s.FileFormat(), 1.0f, 0, 0), 0);
    EXPECT_TRUE(
        kvtest::waitUntil([&] { return kv::mediakit::probe::toneLevel(e.engine, -1, 440, 100) > 1000; }));
    // Five passes of 200 ms, then the engine finds the sound ended.
    EXPECT_TRUE(kvtest::waitUntil([&] { return file->GIPSVE_IsPlayingFileLocally(ch) == 0; }, 10000));
    EXPECT_EQ(s.TotalMs(), 1000);
    EXPECT_EQ(e.base->GIPSVE_DeleteChannel(ch), 0);
}
