/*
 * Checks the voice codecs and the 2:1 resamplers against a reference or against themselves. The
 * G.711 conversions are compared with spandsp over their whole domain. Codec tests send sine tones
 * at 16 kHz through an encoder and decoder pair and measure what is left at chosen frequencies.
 * Resampler tests demand bit-exact output instead, because filter history has to carry over
 * between blocks and between encoders that share one filter.
 */
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"
#include "voice/AudioCodec.h"
#include "voice/G711.h"
#include "voice/Resampler.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace kv::mediakit::voice;
using kv::mediakit::probe::toneLevel;

TEST(G711, AgreesWithSpandspForEveryInputAndCode) {
    int ulawDiff = 0, alawDiff = 0;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end. Mismatches are summed, so a broken table gives one failure rather than thousands.
    for (int x = -32768; x <= 32767; ++x) {
        ulawDiff += linearToUlaw(int16_t(x)) != linear_to_ulaw(x);
        alawDiff += linearToAlaw(int16_t(x)) != linear_to_alaw(x);
    }
    EXPECT_EQ(ulawDiff, 0);
    EXPECT_EQ(alawDiff, 0);
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(ulawToLinear(uint8_t(c)), ulaw_to_linear(uint8_t(c))) << c;
        EXPECT_EQ(alawToLinear(uint8_t(c)), alaw_to_linear(uint8_t(c))) << c;
    }
}

namespace {

std::vector<int16_t> tone(double hz, size_t n, double amp = 10000) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = int16_t(amp * std::sin(2 * M_PI * hz * double(i) / 16000));
    return v;
}

// Feeds 20 ms blocks (320 samples at 16 kHz) through one encoder and one decoder, so their state
// runs on from block to block. decode() appends to `out`; a last block shorter than 320 samples is
// dropped. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::vector<int16_t> roundTrip(CodecKind kind, const std::vector<int16_t>& in) {
    auto enc = makeEncoder(kind);
    auto dec = makeDecoder(kind);
    std::vector<int16_t> out;
    uint8_t payload[1000];
    for (size_t i = 0; i + 320 <= in.size(); i += 320) {
        const size_t n = enc->encode(in.data() + i, 320, payload);
        EXPECT_EQ(dec->samplesIn(n), 320u);
        EXPECT_TRUE(dec->decode(payload, n, out));
    }
    return out;
}

}  // namespace

class CodecRoundTrip : public ::testing::TestWithParam<CodecKind> {};

TEST_P(CodecRoundTrip, KeepsAToneAndItsLevel) {
    const auto out = roundTrip(GetParam(), tone(1000, 16000));
    ASSERT_EQ(out.size(), 16000u);
    // The first quarter second is left out so that filter and predictor start-up does not count in
    // the level.
    const std::vector<int16_t> tail(out.begin() + 4000, out.end());
    EXPECT_NEAR(toneLevel(tail, 1000, 16000), 10000, 1000);
    // 3 kHz is the third harmonic, where clipping or a wrong companding curve would show.
    EXPECT_LT(toneLevel(tail, 3000, 16000), 200);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
                         ::testing::Values(CodecKind::PCMU, CodecKind::PCMA, CodecKind::G722));

TEST(CodecRoundTripBand, NarrowbandPathDoesNotFoldHighContentIntoTheBand) {
    // 6 kHz cannot pass 8 kHz sampling; without the low-pass it would come back at 2 kHz.
    const auto out = roundTrip(CodecKind::PCMU, tone(6000, 16000));
    const std::vector<int16_t> tail(out.begin() + 4000, out.end());
    EXPECT_LT(toneLevel(tail, 2000, 16000), 200);
    EXPECT_LT(toneLevel(tail, 6000, 16000), 1000);
    // G.722 is wideband and keeps it.
    const auto wide = roundTrip(CodecKind::G722, tone(6000, 16000));
    // 6 kHz lies in the upper of G.722's two sub-bands, so this fails if that band is lost.
    EXPECT_GT(toneLevel(std::vector<int16_t>(wide.begin() + 4000, wide.end()), 6000, 16000), 5000);
}

TEST(Resampler, HowTheInputIsCutIntoBlocksDoesNotChangeASample) {
    // The filters work several outputs at a time with a shorter path for what is left over and
    // carry their history from block to block: any cut must give the output of one long block.
    std::vector<int16_t> in(1920);
    uint32_t seed = 12345;
    for (auto& s : in) {
        seed = seed * 1664525u + 1013904223u;
        // The high half is used because the low bits of such a generator repeat after short
        // periods.
        s = int16_t(seed >> 16);
    }
    Downsampler2 wholeDown;
    std::vector<int16_t> down(960);
    wholeDown.process(in.data(), in.size(), down.data());
    Upsampler2 wholeUp;
    std::vector<int16_t> up(1920);
    wholeUp.process(in.data(), 960, up.data());

    // Each row must add up to 1920, and each size must be even, since two input samples make one
    // output and `pos / 2` has to be exact.
    const std::vector<std::vector<size_t>> cuts = {
        {2, 4, 6, 8, 10, 30, 32, 34, 36, 64, 160, 320, 1214},
        {160, 160, 160, 160, 160, 160, 160, 160, 160, 160, 160, 160},
        {1918, 2},
        {34, 1886},
    };
    for (const auto& sizes : cuts) {
        Downsampler2 d;
        Upsampler2 u;
        std::vector<int16_t> gotDown(960), gotUp(1920);
        size_t pos = 0;
        for (size_t n : sizes) {
            d.process(in.data() + pos, n, gotDown.data() + pos / 2);
            if (pos < 960) {
                // The upsampler gets only the first 960 samples, so the block that crosses that
                // point is trimmed: in the first row the last block starts at 706 and gives 254 of
                // its 1214.
                const size_t m = std::min(n, 960 - pos);
                u.process(in.data() + pos, m, gotUp.data() + 2 * pos);
            }
            pos += n;
        }
        ASSERT_EQ(pos, in.size());
        EXPECT_EQ(gotDown, down) << "cut into " << sizes.size() << " blocks";
        EXPECT_EQ(gotUp, up) << "cut into " << sizes.size() << " blocks";
    }
}

TEST(Resampler, AHalfMadeByAnotherFilterIsTakenOnlyWhereItIsTheSameToTheByte) {
    // One filter halves the "microphone" for every G.711 encoder; an encoder takes its output
    // only while its own filter would have given the same. Packets 5 and 9 send something else
    // (a mix, silence), which leaves the encoder's filter elsewhere for the packet after.
    auto noise = [seed = 99u](std::vector<int16_t>& v) mutable {
        for (auto& s : v) {
            seed = seed * 1664525u + 1013904223u;
            s = int16_t(seed >> 17);
        }
    };
    for (auto kind : {CodecKind::PCMU, CodecKind::PCMA, CodecKind::G722}) {
        Downsampler2 shared;
        auto own = makeEncoder(kind), halved = makeEncoder(kind);
        int taken = 0;
        for (int packet = 0; packet < 12; ++packet) {
            std::vector<int16_t> mic(320), other(320);
            noise(mic);
            noise(other);
            // Copied before process() moves the filter on: the encoder has to compare its own
            // state with the one `half` was made from.
            const Downsampler2 before = shared;
            int16_t half[160];
            shared.process(mic.data(), mic.size(), half);
            const bool micSent = packet != 5 && packet != 9;
            const auto& in = micSent ? mic : other;
            uint8_t want[320], got[320];
            const size_t wantLen = own->encode(in.data(), in.size(), want);
            size_t gotLen = micSent ? halved->encodeHalved(in.data(), half, in.size(), before, got) : 0;
            taken += gotLen != 0;
            // A result of 0 means the half was refused. The same packet is then encoded in full,
            // which matches `own` only if the refusal left the encoder's state alone.
            if (gotLen == 0) gotLen = halved->encode(in.data(), in.size(), got);
            ASSERT_EQ(std::vector<uint8_t>(got, got + gotLen), std::vector<uint8_t>(want, want + wantLen))
                << int(kind) << " packet " << packet;
        }
        // After packet 5 the encoder's history holds `other`, so packet 6 is refused; encoding it
        // in full brings the history back in step, and 7 is taken. The same happens at 9 and 10,
        // leaving 12 - 4 = 8. G.722 codes the 16 kHz signal itself and has no use for a half.
        EXPECT_EQ(taken, kind == CodecKind::G722 ? 0 : 8) << int(kind) << ": all but 5, 6, 9 and 10";
    }
}
