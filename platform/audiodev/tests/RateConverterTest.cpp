/*
 * Checks a sample-rate converter that pulls its input through a callback: level and alias
 * rejection against the sox program, state kept between calls, and the status that ends a fill.
 * Most signals go through convertAll, which calls fill until the callback reports its end status;
 * goertzel then measures single frequencies in the middle of the result. The comparison test runs
 * sox through the shell and fails when sox gives no output.
 */
#include "RateConverter.h"
#include "TestSignals.h"
#include "WavFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace kv::audiodev;
using kv::audiodev::testing::goertzel;
using kv::audiodev::testing::tone;

namespace {

// Feeds a whole signal in pieces of at most `chunk` frames, then answers `endStatus`.
struct Feeder {
    const std::vector<int16_t>& signal;
    size_t chunk;
    int32_t endStatus;
    size_t pos = 0;
    int32_t operator()(uint32_t& frames, const int16_t*& data) {
        // Three limits apply: what the converter asks for, the piece size and what is left. With
        // 100 samples, chunk 37 and larger requests, the answers are 37, 37, 26 and then 0 with
        // endStatus.
        const size_t n = std::min<size_t>({frames, chunk, signal.size() - pos});
        data = signal.data() + pos;
        pos += n;
        frames = uint32_t(n);
        return n == 0 ? endStatus : 0;
    }
};

// Collects blocks of up to outChunk samples until fill returns a status other than 0, here the
// feeder's -7777. The block of that last call is kept too, since frames then still tells how many
// samples were made.
std::vector<int16_t> convertAll(const std::vector<int16_t>& in, uint32_t from, uint32_t to, size_t inChunk,
                                uint32_t outChunk) {
    RateConverter c(from, to, 1);
    Feeder f{in, inChunk, -7777};
    std::vector<int16_t> out;
    for (;;) {
        std::vector<int16_t> block(outChunk);
        uint32_t frames = outChunk;
        // std::ref keeps one feeder, and so its read position, across the calls.
        const int32_t status = c.fill(std::ref(f), block.data(), frames);
        out.insert(out.end(), block.begin(), block.begin() + frames);
        if (status != 0) break;
    }
    return out;
}

// Gives an empty vector when sox exits with an error. The process id in the names keeps test
// processes running side by side from overwriting one another's files.
std::vector<int16_t> convertWithSox(const std::vector<int16_t>& in, int from, int to) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string inPath = (dir / ("kv_src_in_" + std::to_string(::getpid()) + ".wav")).string();
    const std::string outPath = (dir / ("kv_src_out_" + std::to_string(::getpid()) + ".wav")).string();
    writeWavFile(inPath, from, in);
    // -D turns off sox's dither, whose noise would disturb the comparison of faint aliases.
    const std::string cmd = "sox -q -D " + inPath + " -r " + std::to_string(to) + " " + outPath + " 2>&1";
    const int rc = std::system(cmd.c_str());
    std::vector<int16_t> out;
    if (rc == 0) out = readWavFile(outPath).mono;
    std::filesystem::remove(inPath);
    std::filesystem::remove(outPath);
    return out;
}

double dB(double ratio) {
    return 20.0 * std::log10(std::max(ratio, 1e-12));
}

// Cuts n samples from the centre, away from the filter's settling at both ends. s must hold at
// least n samples, because the subtraction is unsigned.
std::vector<int16_t> middle(const std::vector<int16_t>& s, size_t n) {
    const size_t start = (s.size() - n) / 2;
    return {s.begin() + std::ptrdiff_t(start), s.begin() + std::ptrdiff_t(start + n)};
}

// A 1 kHz tone that must pass and a tone above the target's Nyquist frequency whose alias
// (target rate - frequency) must not appear; judged against sox's converter on the same input.
TEST(RateConverter, KeepsTheToneAndFiltersAliasesAsSoxDoes) {
    const struct {
        uint32_t from;
        double high;  // above 4 kHz; folds to 8000 - high
    } cases[] = {{44100, 5000}, {48000, 5500}, {44100, 6500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " Hz with " + std::to_string(int(c.high)) + " Hz");
        auto in = tone(1000, 8000, int(c.from), c.from);
        const auto high = tone(c.high, 8000, int(c.from), c.from);
        for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(in[i] + high[i]);

        const auto ours = convertAll(in, c.from, 8000, 441, 160);
        const auto sox = convertWithSox(in, int(c.from), 8000);
        ASSERT_FALSE(sox.empty()) << "sox failed";
        EXPECT_NEAR(double(ours.size()), double(sox.size()), 80.0);

        // 4000 samples at 8000 Hz are half a second, in which 1000 Hz and the aliases at 3000,
        // 2500 and 1500 Hz make whole numbers of cycles, so the strong tone does not leak into the
        // alias reading.
        const auto a = middle(ours, 4000), b = middle(sox, 4000);
        const double alias = 8000 - c.high;
        const double toneOurs = goertzel(a, 1000, 8000), toneSox = goertzel(b, 1000, 8000);
        EXPECT_NEAR(dB(toneOurs / toneSox), 0.0, 0.5);
        EXPECT_NEAR(toneOurs, 4000.0, 200.0);  // amplitude 8000 kept
        EXPECT_LT(dB(goertzel(a, alias, 8000) / toneOurs), -80.0);
        EXPECT_LT(dB(goertzel(a, alias, 8000) / toneOurs), dB(goertzel(b, alias, 8000) / toneSox) + 20.0);
    }
}

TEST(RateConverter, StatefulAcrossFillsAndInputPieces) {
    auto in = tone(700, 9000, 44100, 44100);
    const auto whole = convertAll(in, 44100, 8000, in.size(), 8000);
    const auto pieces = convertAll(in, 44100, 8000, 37, 160);
    ASSERT_EQ(whole.size(), pieces.size());
    size_t differing = 0;
    for (size_t i = 0; i < whole.size(); ++i) differing += std::abs(whole[i] - pieces[i]) > 1;
    EXPECT_EQ(differing, 0u);
    // No half-filter delay at the start: the first output samples follow the input at once.
    EXPECT_GT(std::abs(whole[3]) + std::abs(whole[4]), 0);
}

TEST(RateConverter, InputStatusEndsTheFillAndIsReturnedWithTheFramesMade) {
    RateConverter c(48000, 8000, 1);
    const auto in = tone(440, 5000, 48000, 600);  // 100 output frames' worth
    int calls = 0;
    size_t given = 0;
    auto proc = [&](uint32_t& frames, const int16_t*& data) -> int32_t {
        ++calls;
        if (given >= in.size()) {
            frames = 0;
            return -7777;
        }
        frames = std::min<uint32_t>(frames, uint32_t(in.size() - given));
        data = in.data() + given;
        given += frames;
        return 0;
    };
    std::vector<int16_t> out(160);
    // Room for 160 frames is more than 600 input frames can yield (600 * 8000 / 48000 = 100), so
    // the fill has to run into the end status.
    uint32_t frames = 160;
    EXPECT_EQ(c.fill(proc, out.data(), frames), -7777);
    // Less than the input's worth: the filter holds back its length's half until more comes.
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 100u);
    // More input later continues the same stream.
    given = 0;
    // The same 600 samples again: the tail held back before comes out now and a similar tail of
    // the new input stays behind, so about 100 frames appear.
    frames = 160;
    calls = 0;
    EXPECT_EQ(c.fill(proc, out.data(), frames), -7777);
    EXPECT_NEAR(double(frames), 100.0, 2.0);
    EXPECT_GE(calls, 2);
    // An empty answer without a status also ends the fill.
    auto empty = [](uint32_t& n, const int16_t*&) -> int32_t {
        n = 0;
        return 0;
    };
    frames = 160;
    EXPECT_EQ(c.fill(empty, out.data(), frames), 0);
    EXPECT_LE(frames, 2u);
    EXPECT_THROW(RateConverter(100, 8000, 1), std::invalid_argument);
    EXPECT_THROW(RateConverter(8000, 8000, 0), std::invalid_argument);
}

TEST(RateConverter, UpsamplesForTheDevice) {
    const auto in = tone(1000, 8000, 8000, 8000);
    const auto out = convertAll(in, 8000, 44100, 80, 441);
    EXPECT_GT(out.size(), 43000u);  // all but what the filter holds back
    EXPECT_LE(out.size(), 44100u);
    // Half a second again, so 1000 Hz and its image at 8000 - 1000 = 7000 Hz both make whole
    // cycles.
    const auto m = middle(out, 22050);
    EXPECT_NEAR(goertzel(m, 1000, 44100), 4000.0, 200.0);
    EXPECT_LT(dB(goertzel(m, 7000, 44100) / goertzel(m, 1000, 44100)), -60.0);  // image of 1 kHz
}

}  // namespace
