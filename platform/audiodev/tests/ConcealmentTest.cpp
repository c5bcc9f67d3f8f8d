// The concealment of lost packets against spandsp's on the same packets: a voiced sound made at 8 and
// 16 kHz alike (harmonics below 3.8 kHz only, so both rates carry the same sound), 20 ms packets,
// one, two or three in a row lost at places along it.
#include "Concealment.h"
#include "VoicedSpeech.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::audiodev {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A voice gliding between 110 and 190 Hz, two formants, the level swelling slowly.
std::vector<int16_t> voiced(unsigned rate, double seconds) {
    const auto n = size_t(seconds * rate);
    std::vector<int16_t> s(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double f = 150 + 40 * std::sin(2 * kPi * 1.3 * t);
        phase += 2 * kPi * f / rate;
        double v = 0;
        for (int h = 1; h * f < 3800; ++h) {
            const double a = (h * f - 650) / 250, b = (h * f - 1900) / 350;
            v += (1 / (1 + a * a) + 0.5 / (1 + b * b)) * std::sin(h * phase);
        }
        s[i] = int16_t(std::lround(4000 * v * (0.75 + 0.25 * std::sin(2 * kPi * 0.7 * t))));
    }
    return s;
}

// The stream as a receiver plays it: packets of 20 ms, those marked lost filled.
template <typename Good, typename Fill>
std::vector<int16_t> play(const std::vector<int16_t>& sent, size_t packet, const std::vector<bool>& lost,
                          Good good, Fill fill) {
    std::vector<int16_t> out(sent);
    for (size_t p = 0; p * packet < out.size(); ++p) {
        int16_t* at = out.data() + p * packet;
        if (lost[p]) {
            fill(at, packet);
        } else {
            good(at, packet);
        }
    }
    return out;
}

struct Judged {
    double lsd = 0;           // mean over the lost packets still sounding
    double holeMs = 0;        // the longest run of 10 ms windows silent while the fill should sound
    double worstStep = 0;     // the largest sample-to-sample change at a join, against the sound's
    bool silentAfter = true;  // nothing played past the fill's length
};

// Judges a played stream against the sent one for the losses given as (first packet, count).
Judged judge(const std::vector<int16_t>& sent, const std::vector<int16_t>& played, unsigned rate,
             size_t packet, const std::vector<std::pair<size_t, size_t>>& losses, size_t length) {
    Judged j;
    size_t packets = 0;
    const size_t ten = rate / 100;
    for (const auto& [first, count] : losses) {
        const size_t from = first * packet, to = (first + count) * packet;
        for (size_t p = 0; p < count; ++p) {
            // A packet lost past the fade's end is silent by design; it says nothing of the fill's sound.
            if (p * packet + packet > length) continue;
            j.lsd += testsupport::logSpectralDistance(played.data() + from + p * packet,
                                                      sent.data() + from + p * packet, packet, rate);
            ++packets;
        }
        // A hole: a 10 ms window at under a tenth of the sent sound's level, while the fill should still
        // sound (its first 30 ms).
        for (size_t w = from; w + ten <= std::min(to, from + 3 * ten); w += ten / 2) {
            double e = 0, es = 0;
            for (size_t i = w; i < w + ten; ++i) {
                e += double(played[i]) * played[i];
                es += double(sent[i]) * sent[i];
            }
            if (e < 0.01 * es) j.holeMs = std::max(j.holeMs, 10.0);
        }
        // Steps: how far each sample at a join falls off the line of the two before it, against the
        // farthest the sent sound ever falls off its own nearby.
        const auto bend = [](const std::vector<int16_t>& s, size_t i) {
            return std::abs(double(s[i]) - 2.0 * s[i - 1] + s[i - 2]);
        };
        double sound = 1;
        for (size_t i = from - 2 * packet; i < to + 2 * packet && i < sent.size(); ++i)
            sound = std::max(sound, bend(sent, i));
        for (size_t at : {from, to}) {
            for (size_t i = at; i < at + 3 && i < played.size(); ++i)
                j.worstStep = std::max(j.worstStep, bend(played, i) / sound);
        }
        for (size_t i = from + length; i < to; ++i)
            if (played[i] != 0) j.silentAfter = false;
    }
    j.lsd /= double(std::max<size_t>(packets, 1));
    return j;
}

struct Case {
    size_t count;  // packets lost in a row
};

std::vector<std::pair<size_t, size_t>> lossesOf(size_t count) {
    // Twelve places along the sound's swells and glides, far enough apart that each fill starts
    // from good audio.
    std::vector<std::pair<size_t, size_t>> losses;
    for (size_t k = 0; k < 12; ++k) losses.emplace_back(10 + k * 7 + k % 3, count);
    return losses;
}

std::vector<bool> markLost(size_t packets, const std::vector<std::pair<size_t, size_t>>& losses) {
    std::vector<bool> lost(packets, false);
    for (const auto& [first, count] : losses)
        for (size_t p = first; p < first + count; ++p) lost[p] = true;
    return lost;
}

Judged spandspOn(const std::vector<int16_t>& sent, size_t count) {
    const auto losses = lossesOf(count);
    plc_state_t* plc = plc_init(nullptr);
    const auto played = play(
        sent, 160, markLost(sent.size() / 160, losses), [&](int16_t* s, size_t n) { plc_rx(plc, s, int(n)); },
        [&](int16_t* s, size_t n) { plc_fillin(plc, s, int(n)); });
    plc_free(plc);
    return judge(sent, played, 8000, 160, losses, 400);
}

// At either rate the fill sounds like the audio it stands for as closely as spandsp's does at 8 kHz,
// leaves no hole and no step, and is silent past its fade.
TEST(Concealment, FillsLostPacketsAsCloselyAsSpandspWithoutHolesOrSteps) {
    const auto narrow = voiced(8000, 2.0);
    for (const unsigned rate : {8000u, 16000u}) {
        const auto sent = rate == 8000 ? narrow : voiced(rate, 2.0);
        const size_t packet = rate / 50;
        for (const Case c : {Case{1}, Case{2}, Case{3}}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(c.count) + " lost in a row");
            const auto losses = lossesOf(c.count);
            Concealment concealment(rate);
            EXPECT_EQ(concealment.length(), size_t(rate / 20));
            const auto played = play(
                sent, packet, markLost(sent.size() / packet, losses),
                [&](int16_t* s, size_t n) { concealment.good(s, n); },
                [&](int16_t* s, size_t n) { concealment.fill(s, n); });
            const Judged own = judge(sent, played, rate, packet, losses, concealment.length());
            const Judged anchor = spandspOn(narrow, c.count);
            // What silence in their place would score, for scale.
            const auto silent = play(
                sent, packet, markLost(sent.size() / packet, losses), [](int16_t*, size_t) {},
                [](int16_t* s, size_t n) { std::fill(s, s + n, int16_t(0)); });
            const Judged none = judge(sent, silent, rate, packet, losses, concealment.length());
            std::printf(
                "[ conceal  ] %u Hz, %zu lost: LSD %.2f dB (spandsp %.2f, silence %.2f), step %.2f "
                "(spandsp %.2f, silence %.2f)\n",
                rate, c.count, own.lsd, anchor.lsd, none.lsd, own.worstStep, anchor.worstStep,
                none.worstStep);
            EXPECT_LE(own.lsd, anchor.lsd + 1.0);
            EXPECT_LT(own.lsd, none.lsd - 3.0);
            EXPECT_EQ(own.holeMs, 0.0);
            EXPECT_LE(own.worstStep, 1.0);
            EXPECT_TRUE(own.silentAfter);
        }
    }
}

// A fill asked for in pieces is the fill asked for at once, down to pieces shorter than a join.
// spandsp starts its fade after the first join only when that join is in the first piece: its fill
// in pieces may stand off the whole one by that join's share of the fade.
TEST(Concealment, AFillInPiecesIsTheFillAtOnce) {
    for (const unsigned rate : {8000u, 16000u}) {
        for (const size_t piece : {size_t(7), size_t(40), size_t(rate / 50)}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz in pieces of " + std::to_string(piece));
            const auto sent = voiced(rate, 0.2);
            Concealment whole(rate), pieces(rate);
            std::vector<int16_t> a(sent), b(sent);
            const size_t before = rate / 10, gap = rate / 25;
            whole.good(a.data(), before);
            pieces.good(b.data(), before);
            whole.fill(a.data() + before, gap);
            for (size_t at = 0; at < gap; at += piece)
                pieces.fill(b.data() + before + at, std::min(piece, gap - at));
            whole.good(a.data() + before + gap, a.size() - before - gap);
            pieces.good(b.data() + before + gap, b.size() - before - gap);
            int peak = 0, off = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                peak = std::max(peak, std::abs(int(sent[i])));
                off = std::max(off, std::abs(int(a[i]) - int(b[i])));
            }
            EXPECT_LE(off, rate == 8000 ? peak / 10 : 0) << "peak " << peak;
        }
    }
}

// With no audio heard (at the start, or after the stream ran dry and the receiver reset it) a fill
// is silence, and the audio that comes after it plays as it came: there is nothing to blend into.
TEST(Concealment, NothingHeardFillsSilenceAndTheAudioAfterItStartsAsItCame) {
    for (const unsigned rate : {8000u, 16000u}) {
        for (const bool afterReset : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (afterReset ? " Hz, after a reset" : " Hz, at the start"));
            Concealment c(rate);
            if (afterReset) {
                auto before = voiced(rate, 0.1);
                c.good(before.data(), before.size());
                c.reset();
            }
            std::vector<int16_t> hole(rate / 25, 1);
            c.fill(hole.data(), hole.size());
            EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](int16_t v) { return v == 0; }));
            const auto sent = voiced(rate, 0.06);
            auto after = sent;
            c.good(after.data(), after.size());
            EXPECT_EQ(after, sent);
        }
    }
}

}  // namespace
}  // namespace kv::audiodev
