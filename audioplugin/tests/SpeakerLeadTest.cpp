// The speaker fed as the media client feeds it, on a stepped clock: a 20 ms slice of received audio
// each time the recorder reads one. A client thread the machine did not run for a while finds the
// recorder's backlog when it runs again and hands it over at once; the speaker, which went on
// meanwhile, ran dry. Each sample sent carries its own index, so each played sample tells which one
// it is and how long after it was due it played.
#include "AudioDevice.h"
#include "AudioOutMacOSX.h"
#include "VLog.h"
#include "WavFile.h"
#include "support/DeviceSupport.h"
#include "support/LogSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace speakertest {

using namespace std::chrono_literals;

constexpr unsigned kSliceMs = 20;
constexpr unsigned kSamplesPerMs = 8;
constexpr unsigned kCallMs = 4000;  // 32000 samples: each value once
constexpr unsigned kDelayJudgedFromMs = 200;

struct Miss {
    unsigned atMs;
    unsigned ms;
};

struct SpeakerRow {
    char const* what;
    std::vector<Miss> misses;  // the client stands still; what came meanwhile lands at the end at once
    unsigned mostLateMs;       // slices land up to this much after they are due, sweeping
    unsigned wordMs, pauseMs;  // sound and the silences the recorder leaves out; pauseMs 0: no pause
    // The pauses are sent, as the quiet between words that the recorder keeps.
    bool pausesSent = false;
    // How long the call lasts; past kCallMs the samples no longer tell which one they are.
    unsigned callMs = kCallMs;
};

// Sample n of the call: its index plus one, or 0 in a pause (which is never sent, unless the row
// says so).
int16_t sampleAt(SpeakerRow const& row, unsigned n) {
    unsigned const ms = n / kSamplesPerMs;
    if (row.pauseMs && ms % (row.wordMs + row.pauseMs) >= row.wordMs) return 0;
    return static_cast<int16_t>(n + 1);
}

bool inMiss(SpeakerRow const& row, unsigned ms, unsigned beforeMs = 0) {
    for (Miss const& m : row.misses)
        if (ms + beforeMs >= m.atMs && ms < m.atMs + m.ms) return true;
    return false;
}

struct SpeakerVerdict {
    unsigned playedTwice = 0;
    unsigned cut = 0;          // sent samples never played, beyond what a miss may take
    unsigned cutInMisses = 0;  // sent samples never played that were due in a miss
    unsigned spliced = 0;      // silent samples played inside a word, beyond what a miss explains
    unsigned splicedInMisses = 0;
    unsigned silentInSound = 0;  // silent samples played inside a word, whatever of it went missing
    double delayBeforeMs = 0;    // before the first miss
    double worstOffMs = 0;       // largest difference from it after the last miss
};

// `played`: what the device played, sample i in the period that ends (i / 80 + 1) x 10 ms after
// the start; sample n of the call was due at n / 8 ms, plus the slices' phase.
SpeakerVerdict judgeSpeaker(SpeakerRow const& row, std::vector<int16_t> const& played) {
    SpeakerVerdict v;
    std::vector<int> times(kCallMs * kSamplesPerMs, 0);
    std::vector<int64_t> before;
    unsigned const firstMiss = row.misses.empty() ? kCallMs : row.misses.front().atMs;
    unsigned lastMissEnd = 0;
    for (Miss const& m : row.misses) lastMissEnd = std::max(lastMissEnd, m.atMs + m.ms);
    for (size_t i = 0; i < played.size(); ++i) {
        if (played[i] <= 0) continue;
        auto const n = size_t(played[i] - 1);
        if (++times[n] == 2) ++v.playedTwice;
        int64_t const delay = int64_t(i) - int64_t(n);
        unsigned const dueMs = unsigned(n / kSamplesPerMs);
        if (dueMs >= kDelayJudgedFromMs && dueMs < firstMiss) before.push_back(delay);
    }
    std::sort(before.begin(), before.end());
    v.delayBeforeMs = before.empty() ? 0 : double(before[before.size() / 2]) / kSamplesPerMs;
    for (size_t i = 0; i < played.size(); ++i) {
        if (played[i] <= 0) continue;
        auto const n = unsigned(played[i] - 1);
        if (n / kSamplesPerMs < std::max(lastMissEnd, kDelayJudgedFromMs) + kDelayJudgedFromMs) continue;
        double const off = std::abs(double(int64_t(i) - int64_t(n)) / kSamplesPerMs - v.delayBeforeMs);
        v.worstOffMs = std::max(v.worstOffMs, off);
    }
    // The last slices may still wait in the ring when the call ends.
    unsigned const lastPlayed = [&] {
        unsigned last = 0;
        for (int16_t s : played) last = std::max<unsigned>(last, s > 0 ? unsigned(s) : 0);
        return last;
    }();
    for (unsigned n = 0; n < lastPlayed; ++n) {
        if (sampleAt(row, n) == 0 || times[n]) continue;
        // A slice landing late at the end of a miss may also lose the lead's worth before the miss.
        if (inMiss(row, n / kSamplesPerMs, AudioOutMacOSX::kLeadMs + kSliceMs))
            ++v.cutInMisses;
        else
            ++v.cut;
    }
    // Zeros between two played samples of one word stand for fewer samples than the word has there.
    for (size_t i = 1; i < played.size(); ++i) {
        if (played[i] != 0 || played[i - 1] <= 0) continue;
        size_t end = i;
        while (end < played.size() && played[end] == 0) ++end;
        if (end == played.size()) break;
        unsigned const p = unsigned(played[i - 1] - 1), q = unsigned(played[end] - 1);
        bool oneWord = q > p;
        for (unsigned n = p; oneWord && n <= q; ++n) oneWord = sampleAt(row, n) != 0;
        auto const inserted = int64_t(end - i) - (int64_t(q) - int64_t(p) - 1);
        if (oneWord) v.silentInSound += unsigned(end - i);
        if (oneWord && inserted > 0) {
            bool const atMiss = inMiss(row, p / kSamplesPerMs, AudioOutMacOSX::kLeadMs + kSliceMs);
            (atMiss ? v.splicedInMisses : v.spliced) += unsigned(inserted);
        }
        i = end;
    }
    return v;
}

// Each played sample's delay (ms) by when it was due: the median over [fromMs, toMs).
double delay(std::vector<int16_t> const& played, unsigned fromMs, unsigned toMs) {
    std::vector<int64_t> d;
    for (size_t i = 0; i < played.size(); ++i) {
        if (played[i] <= 0) continue;
        auto const n = size_t(played[i] - 1);
        if (n / kSamplesPerMs >= fromMs && n / kSamplesPerMs < toMs) d.push_back(int64_t(i) - int64_t(n));
    }
    std::sort(d.begin(), d.end());
    return d.empty() ? NAN : double(d[d.size() / 2]) / kSamplesPerMs;
}

class SpeakerLead : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(files.dir.empty());
        VLog::initMain();
        globalLogLevel = 3;
        std::string const devices = "Lead Speaker|8000||file:" + files.dir + "/speaker.wav";
        ::setenv("KV_AUDIO_DEVICES", devices.c_str(), 1);
        kv::audiodev::AudioHardware::reload();
        AudioDevices::setUnitClock(&clock);
    }
    void TearDown() override { devicetest::giveBackDevices(); }

    // Plays one call of the row with the slices `phaseMs` off the device's periods; answers what
    // the device played.
    // `deviceLate`: stretches during which the device's thread is not run, as one the machine did not
    // schedule; it then runs the periods it missed back to back, as a real device's thread does.
    // `localSounds`: sounds played on the speaker from these moments for this long.
    std::vector<int16_t> play(SpeakerRow const& row, unsigned phaseMs,
                              std::vector<Miss> const& deviceLate = {},
                              std::vector<Miss> const& localSounds = {}) {
        struct LocalSound {
            unsigned atMs, ms, sentMs;
        };
        std::vector<LocalSound> sounds;
        for (Miss const& m : localSounds) sounds.push_back({m.atMs, m.ms, 0});
        auto const inSound = [&](unsigned ms) {
            return std::any_of(sounds.begin(), sounds.end(),
                               [&](LocalSound const& l) { return ms >= l.atMs && l.sentMs < l.ms; });
        };
        std::filesystem::remove(files.dir + "/speaker.wav");
        ZTString const* error = nullptr;
        AudioOut* out = AudioOut::createChannel("Lead Speaker", ZTWaveDescr{16, 1, 8000}, error);
        EXPECT_NE(out, nullptr);
        if (!out) return {};
        EXPECT_EQ(out->startPlaying(), nullptr);
        EXPECT_TRUE(clock.settle());
        unsigned const slices = row.callMs / kSliceMs;
        std::vector<unsigned> landing(slices);
        for (unsigned k = 0; k < slices; ++k) {
            unsigned const due = k * kSliceMs + phaseMs;
            unsigned const sweep = k % 50 < 25 ? k % 50 : 50 - k % 50;
            landing[k] = due + row.mostLateMs * sweep / 25;
            for (Miss const& m : row.misses)
                if (landing[k] >= m.atMs && landing[k] < m.atMs + m.ms) landing[k] = m.atMs + m.ms;
        }
        std::vector<int16_t> slice(kSliceMs * kSamplesPerMs);
        std::chrono::milliseconds heldMs{0};
        for (unsigned ms = 0; ms < landing.back() + 200; ++ms) {
            for (unsigned k = 0; k < slices; ++k) {
                if (landing[k] != ms) continue;
                bool sound = false;
                for (unsigned j = 0; j < slice.size(); ++j) {
                    slice[j] = sampleAt(row, unsigned(k * slice.size() + j));
                    sound = sound || slice[j] != 0;
                }
                if (inSound(ms)) continue;  // a local sound replaces what is received while it plays
                // A playout that gives the reported surplus back makes that much less (here by dropping
                // the slice's last samples), at most half a slice at a time.
                size_t const made =
                    slice.size() -
                    (givesBack ? std::min<size_t>(size_t(out->surplusBytes()) / 2, slice.size() / 2) : 0);
                if (sound || row.pausesSent) out->sendReceived(slice.data(), made * 2);
            }
            // A local sound is handed over as the media client does: from 60 ms behind the clock, a
            // step of 40 ms whenever one is due. Its samples are negative: they are no sample of the call.
            for (LocalSound& l : sounds) {
                if (ms < l.atMs) continue;
                while (l.sentMs < l.ms && int(ms) - int(l.atMs - 60 + l.sentMs) >= 40) {
                    std::vector<int16_t> wave(40 * kSamplesPerMs, int16_t(-8000));
                    out->sendWave(wave.data(), wave.size() * 2);
                    l.sentMs += 40;
                }
            }
            if (ms >= surplusFromMs)
                mostSurplusMs = std::max(mostSurplusMs, double(out->surplusBytes()) / 2 / kSamplesPerMs);
            bool held = false;
            for (Miss const& m : deviceLate) held = held || (ms >= m.atMs && ms + 1 < m.atMs + m.ms);
            if (held) {
                heldMs += 1ms;
                continue;
            }
            if (!clock.advance(1ms + heldMs)) {
                ADD_FAILURE() << "the device did not run its period at " << ms << " ms";
                break;
            }
            heldMs = 0ms;
        }
        out->release();
        return kv::audiodev::readWavFile(files.dir + "/speaker.wav").mono;
    }

    // The most the ring reported as surplus (its delay beyond its lead, the playout's to give back)
    // from `surplusFromMs` on.
    unsigned surplusFromMs = 0;
    double mostSurplusMs = 0;
    // Whether the slices stand for a playout's reads that give the ring's surplus back.
    bool givesBack = false;
    kv::audiodev::ManualUnitClock clock;
    logtest::TempLogFiles files{"kvspeaker", "media.log", "media-old.log"};
};

// Judged: nothing played twice; nothing cut, not even what was due during a miss; no silence inside
// a word but at a miss, and no more than it lasted; and from 200 ms after the last miss on, every
// sample plays within 20 ms of the delay before the first, beyond what the ring reports as surplus
// for the playout to give back (the ring alone cannot give back delay in sound without a cut).
TEST_F(SpeakerLead, DelayGainedWhileTheClientStoodStillIsReportedAndNothingIsCut) {
    std::vector<SpeakerRow> const rows = {
        {"sound throughout, slices on time", {}, 0, 0, 0},
        {"sound throughout, slices up to 12 ms late", {}, 12, 0, 0},
        {"words and pauses", {}, 6, 300, 200},
        {"a miss of 150 ms in sound", {{1000, 150}}, 0, 0, 0},
        {"a miss of 150 ms while slices land up to 12 ms late", {{1000, 150}}, 12, 0, 0},
        {"misses of 60 and 150 ms", {{800, 60}, {2000, 150}}, 0, 0, 0},
        {"a miss of 150 ms in a word", {{1540, 150}}, 0, 400, 100},
    };
    for (unsigned phaseMs : {0u, 7u}) {
        for (SpeakerRow const& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", slices " + std::to_string(phaseMs) +
                         " ms off the device");
            unsigned missedMs = 0;
            surplusFromMs = 0;
            for (Miss const& m : row.misses) {
                missedMs += m.ms;
                surplusFromMs = std::max(surplusFromMs, m.atMs + m.ms + kSliceMs);
            }
            mostSurplusMs = 0;
            SpeakerVerdict const v = judgeSpeaker(row, play(row, phaseMs));
            std::printf(
                "[ speaker  ] %s (+%u ms): %u played twice, %u cut, %u cut in misses, %u spliced, %u spliced "
                "in "
                "misses, delay %.1f ms before, off by up to %.1f ms after, %.1f ms reported surplus\n",
                row.what, phaseMs, v.playedTwice, v.cut, v.cutInMisses, v.spliced, v.splicedInMisses,
                v.delayBeforeMs, v.worstOffMs, mostSurplusMs);
            EXPECT_EQ(v.playedTwice, 0u);
            EXPECT_EQ(v.cut, 0u);
            EXPECT_EQ(v.cutInMisses, 0u);
            EXPECT_EQ(v.spliced, 0u);
            EXPECT_LE(v.splicedInMisses, missedMs * kSamplesPerMs);
            EXPECT_LE(v.worstOffMs, mostSurplusMs + 20.0);
        }
    }
}

// A client that stands still for less than the ring holds hands over a lump the speaker never
// missed, and a device thread that runs late plays the periods it missed back to back, finding more
// queued than it would on time: none of it may go. A client that stands still longer lets the
// speaker run dry: what was due while it played silence plays late, and the delay it gained is
// reported as surplus for the playout to give back. Judged over the whole call: nothing cut, and
// the delay off its start by no more than the surplus reported.
TEST_F(SpeakerLead, NothingIsDroppedAndWhatTheSpeakerMissedIsReported) {
    struct Row {
        SpeakerRow call;
        std::vector<Miss> deviceLate;
    };
    std::vector<Row> const rows = {
        {{"a stand-still of 25 ms", {{1000, 25}}, 0, 0, 0}, {}},
        {{"stand-stills of 30 ms", {{700, 30}, {1500, 30}, {2300, 30}, {3100, 30}}, 0, 0, 0}, {}},
        {{"stand-stills of 35 ms while slices land up to 12 ms late", {{900, 35}, {2100, 35}}, 12, 0, 0}, {}},
        {{"stand-stills of 40 and 45 ms", {{1000, 40}, {2500, 45}}, 0, 0, 0}, {}},
        {{"a stand-still of 80 ms", {{1200, 80}}, 0, 0, 0}, {}},
        {{"a stand-still of 300 ms in words", {{1540, 300}}, 0, 400, 100}, {}},
        {{"the device 40 ms late", {}, 0, 0, 0}, {{1000, 40}}},
        {{"the device 30, 60 and 90 ms late", {}, 0, 0, 0}, {{700, 30}, {1500, 60}, {2600, 90}}},
        {{"the device 50 ms late in words, slices up to 12 ms late", {}, 12, 300, 200},
         {{1050, 50}, {2200, 50}}},
    };
    for (unsigned phaseMs : {0u, 3u, 7u, 13u}) {
        for (Row const& r : rows) {
            SpeakerRow const& row = r.call;
            SCOPED_TRACE(std::string(row.what) + ", slices " + std::to_string(phaseMs) +
                         " ms off the device");
            surplusFromMs = 0;
            for (std::vector<Miss> const* misses : {&row.misses, &r.deviceLate})
                for (Miss const& m : *misses)
                    surplusFromMs = std::max(surplusFromMs, m.atMs + m.ms + kSliceMs);
            mostSurplusMs = 0;
            SpeakerVerdict const v = judgeSpeaker(row, play(row, phaseMs, r.deviceLate));
            unsigned const cut = v.cut + v.cutInMisses, silence = v.silentInSound;
            std::printf(
                "[ speaker  ] %s (+%u ms): %u cut, %u silent in sound, off by up to %.1f ms after, %.1f ms "
                "reported surplus\n",
                row.what, phaseMs, cut, silence, v.worstOffMs, mostSurplusMs);
            EXPECT_EQ(v.playedTwice, 0u);
            EXPECT_EQ(cut, 0u) << "audio dropped";
            EXPECT_LE(v.worstOffMs, mostSurplusMs + 20.0);
        }
    }
}

// A client the machine keeps from running for 50 ms every 300 ms (no real-time priority, a loaded
// machine): each stand-still outlasts a lead of one refill, and the speaker runs dry each time. Rather
// than play a gap and drop what it missed again and again, it widens its lead after repeated
// underruns until the stand-stills fit in it: the last ones play without a gap and without a cut.
TEST_F(SpeakerLead, RepeatedUnderrunsWidenTheLead) {
    std::vector<Miss> standStills;
    for (unsigned at = 300; at < kCallMs - 200; at += 300) standStills.push_back({at, 50});
    SpeakerRow const row{"stand-stills of 50 ms every 300 ms", standStills, 0, 0, 0};
    constexpr unsigned kJudgedFromMs = 2800;
    for (unsigned phaseMs : {0u, 7u, 13u}) {
        SCOPED_TRACE("slices " + std::to_string(phaseMs) + " ms off the device");
        std::vector<int16_t> const played = play(row, phaseMs);
        SpeakerVerdict const v = judgeSpeaker(row, played);
        unsigned const cut = v.cut + v.cutInMisses;
        // Silence played, and sent samples never played, among those due from kJudgedFromMs on.
        unsigned lateSilence = 0, lateCut = 0;
        std::vector<bool> heard(kCallMs * kSamplesPerMs, false);
        size_t first = played.size(), last = 0;
        for (size_t i = 0; i < played.size(); ++i) {
            if (played[i] <= 0) continue;
            heard[size_t(played[i] - 1)] = true;
            first = std::min(first, i);
            last = i;
            if (unsigned(played[i] - 1) < kJudgedFromMs * kSamplesPerMs) continue;
            size_t gap = i;
            while (gap > first && played[gap - 1] == 0) --gap;
            lateSilence += unsigned(i - gap);
        }
        for (unsigned n = kJudgedFromMs * kSamplesPerMs; n < unsigned(played[last]); ++n)
            lateCut += !heard[n];
        std::printf(
            "[ speaker  ] %s (+%u ms): %u cut, %u silent in sound; from %u ms on: %u cut, %u silent\n",
            row.what, phaseMs, cut, v.silentInSound, kJudgedFromMs, lateCut, lateSilence);
        EXPECT_EQ(v.playedTwice, 0u);
        EXPECT_LE(cut, v.silentInSound);
        EXPECT_EQ(lateSilence, 0u);
        EXPECT_EQ(lateCut, 0u);
    }
}

// What the ring holds beyond its lead is delay it made, not the network: a local sound queued ahead
// of the clock to play whole, or a lump a client that stood still for a second hands over. It goes
// in the next quiet moment, or is reported for the playout to give back: from a word and a pause
// after the event on, every sample of the call plays within 20 ms of the delay it had before,
// beyond what the ring reports.
TEST_F(SpeakerLead, DelayTheRingMadeGoesInTheNextQuietMoment) {
    struct Row {
        char const* what;
        std::vector<Miss> standStills, sounds;
        unsigned mostLateMs;
    };
    std::vector<Row> const rows = {
        {"two local sounds", {}, {{900, 300}, {1900, 300}}, 0},
        {"two local sounds, slices up to 12 ms late", {}, {{900, 300}, {1900, 300}}, 12},
        {"the client still for 1100 ms", {{1000, 1100}}, {}, 0},
    };
    for (unsigned phaseMs : {0u, 7u, 13u}) {
        for (Row const& r : rows) {
            SCOPED_TRACE(std::string(r.what) + ", slices " + std::to_string(phaseMs) + " ms off the device");
            SpeakerRow row{r.what, r.standStills, r.mostLateMs, 300, 200, true};
            surplusFromMs = 0;
            for (std::vector<Miss> const* misses : {&r.standStills, &r.sounds})
                for (Miss const& m : *misses) surplusFromMs = std::max(surplusFromMs, m.atMs + m.ms + 300);
            mostSurplusMs = 0;
            std::vector<int16_t> const played = play(row, phaseMs, {}, r.sounds);
            // What a sound replaced is judged as a miss; the delay from a word and a pause after.
            SpeakerRow judged = row;
            for (Miss& m : judged.misses) m.ms += 300;
            for (Miss const& m : r.sounds) judged.misses.push_back({m.atMs, m.ms + 300});
            SpeakerVerdict const v = judgeSpeaker(judged, played);
            std::printf(
                "[ speaker  ] %s (+%u ms): %u played twice, %u cut, delay %.1f ms before, off by up to "
                "%.1f ms from a second after, %.1f ms reported surplus\n",
                r.what, phaseMs, v.playedTwice, v.cut, v.delayBeforeMs, v.worstOffMs, mostSurplusMs);
            EXPECT_EQ(v.playedTwice, 0u);
            EXPECT_EQ(v.cut, 0u);
            EXPECT_LE(v.worstOffMs, mostSurplusMs + 20.0);
        }
    }
}

}  // namespace speakertest

namespace speakertest {

// Wherever its first refills fall against the device's periods, and whether the client hands the
// first two over at once (as it does when its cycle starts just after the recorder's second
// slice), the ring settles on the level it settles on after an event that left it a surplus: a
// call is heard at the same delay after a local sound as before it, to less than a period, and the
// ring never runs dry to get there.
TEST_F(SpeakerLead, TheDelayAfterALocalSoundIsTheDelayTheCallStartedWith) {
    for (unsigned phaseMs = 0; phaseMs < 20; phaseMs += 3)
        for (unsigned firstTwoAtOnce : {0u, 1u}) {
            SpeakerRow row{"words, a local sound at 2 s", {}, 0, 300, 200, true};
            if (firstTwoAtOnce) row.misses.push_back({0, phaseMs + kSliceMs + 1});
            SCOPED_TRACE("slices " + std::to_string(phaseMs) + " ms off the device" +
                         (firstTwoAtOnce ? ", the first two at once" : ""));
            std::vector<int16_t> const played = play(row, phaseMs, {}, {{2000, 300}});
            double const before = delay(played, 1500, 2000), after = delay(played, 3500, kCallMs);
            std::printf("[ speaker  ] local sound, slices +%u ms%s: delay %.1f ms before, %.1f after\n",
                        phaseMs, firstTwoAtOnce ? ", the first two at once" : "", before, after);
            EXPECT_LT(std::abs(after - before), 10.0);
            EXPECT_EQ(files.text().find("ran dry"), std::string::npos);
        }
}

// A machine that kept the client from running again and again widened the speaker's lead; once it
// keeps pace again for some seconds the lead comes back down a refill at a time, and what the ring
// then holds beyond it goes (here in the quiet between words; in sound, by the playout): the delay
// the stalls added does not stay for the rest of the call. Past four seconds a sample's value is its
// index modulo 65536, told apart by when it played.
TEST_F(SpeakerLead, AWidenedLeadComesBackDownOnceTheMachineKeepsPace) {
    std::vector<Miss> standStills;
    for (unsigned at = 600; at < 2400; at += 300) standStills.push_back({at, 50});
    for (unsigned phaseMs : {0u, 7u, 13u}) {
        SCOPED_TRACE("slices " + std::to_string(phaseMs) + " ms off the device");
        // Short words and sent pauses: the quiet gives each stand-still's lump back before the next.
        SpeakerRow row{"stand-stills of 50 ms every 300 ms, then none", standStills, 0, 100, 150, true};
        row.callMs = 12000;
        std::vector<int16_t> const played = play(row, phaseMs);
        std::vector<double> first, last;  // delays (ms) of what was due in the first and last stretch
        for (size_t i = 0; i < played.size(); ++i) {
            if (played[i] <= 0) continue;
            int64_t n = played[i] - 1;
            while (int64_t(i) - n > 40000) n += 65536;
            double const delayMs = double(int64_t(i) - n) / kSamplesPerMs;
            if (n < 600 * kSamplesPerMs) first.push_back(delayMs);
            if (n >= int64_t(row.callMs - 2000) * kSamplesPerMs) last.push_back(delayMs);
        }
        std::sort(first.begin(), first.end());
        std::sort(last.begin(), last.end());
        ASSERT_FALSE(first.empty() || last.empty());
        double const before = first[first.size() / 2], after = last[last.size() / 2];
        std::string const log = files.text();
        auto const widened = log.find("lead widened"), narrowed = log.rfind("lead narrowed");
        std::printf("[ speaker  ] %s (+%u ms): %s, %s; delay %.1f ms at the start, %.1f at the end\n",
                    row.what, phaseMs, widened == std::string::npos ? "never widened" : "widened",
                    narrowed == std::string::npos ? "never narrowed" : "narrowed", before, after);
        EXPECT_NE(widened, std::string::npos);
        EXPECT_GT(narrowed + 1, widened + 1) << "the lead never came back down";
        // Silence added in a quiet moment is never dropped again in the same moment.
        unsigned padsUndone = 0;
        for (size_t at = log.find("padding quiet front. Pos="); at != std::string::npos;
             at = log.find("padding quiet front. Pos=", at + 1)) {
            auto const front = std::stoul(log.substr(at + 25));
            auto const drop = log.find("dropping quiet surplus. Pos=", at);
            if (drop != std::string::npos && std::stoul(log.substr(drop + 28)) == front) ++padsUndone;
        }
        EXPECT_EQ(padsUndone, 0u);
        // The device plays whole periods: within one of where the call started.
        EXPECT_LE(std::abs(after - before), 10.0);
    }
}

// Sound that never pauses (music): the ring's surplus goes only by the playout making less. A
// client that stood still hands over a lump, the playout gives back what the ring reports, and the
// ring settles where it settled at the start, wherever its first refills fell against the device's
// periods: the call is heard at the delay it started with, to less than a period.
TEST_F(SpeakerLead, SoundThatNeverPausesComesBackToItsStartingDelayAfterAStall) {
    givesBack = true;
    for (unsigned phaseMs = 0; phaseMs < 20; phaseMs += 3)
        for (unsigned firstTwoAtOnce : {0u, 1u}) {
            SpeakerRow row{"sound throughout, the client still 150 ms at 2 s", {{2000, 150}}, 0, 0, 0};
            if (firstTwoAtOnce) row.misses.insert(row.misses.begin(), Miss{0, phaseMs + kSliceMs + 1});
            SCOPED_TRACE("slices " + std::to_string(phaseMs) + " ms off the device" +
                         (firstTwoAtOnce ? ", the first two at once" : ""));
            std::vector<int16_t> const played = play(row, phaseMs);
            // Before: from the ring's first surplus measure over its spans on; after: once the lump
            // went, half a second after the stall.
            double const before = delay(played, 1500, 2000), after = delay(played, 3000, kCallMs);
            std::printf("[ speaker  ] stall in sound, slices +%u ms%s: delay %.1f ms before, %.1f after\n",
                        phaseMs, firstTwoAtOnce ? ", the first two at once" : "", before, after);
            EXPECT_LT(std::abs(after - before), 5.0);
        }
}

}  // namespace speakertest
