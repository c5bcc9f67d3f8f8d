// The playout alone, sample by sample, on a clock stepped a millisecond at a time: a sender's 20 ms
// packets through a network that stalls, jitters or carries a sender whose clock runs fast or slow,
// into a store the playout reads in 20 ms reads. Judged: what it takes in from the stream (no loud
// sample skipped or taken twice but what a re-sync drops), what it plays (no silence spliced into
// sound that had come, a tone's pitch kept) and the delay from the sender (back within twice its
// target ten seconds after the event, found by matching what is played against what was sent).
#include "VPlayout.h"
#include "VoicedSpeech.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr unsigned kRate = 8000;
constexpr unsigned kPacket = 160;
constexpr unsigned kRead = 160;
constexpr int kLoud = 512;  // the leg's quiet threshold
constexpr unsigned kNetworkMs = 5;
// The leg's re-sync: a packet a second late drops the store and reads on from the burst's newest.
constexpr unsigned kResyncMs = 1000;
// The leg's store holds two seconds.
constexpr uint32_t kStoreSamples = 16384;
// Positions start close to the top so that the stream wraps.
constexpr uint32_t kFirstPosition = 0xFFFF0000u;
constexpr double kPi = 3.14159265358979323846;

enum class Sound { speech, music, noise, tone };

char const* nameOf(Sound s) {
    switch (s) {
        case Sound::speech:
            return "speech";
        case Sound::music:
            return "music";
        case Sound::noise:
            return "noise";
        case Sound::tone:
            return "tone";
    }
    return "?";
}

// Words of 120-450 ms (a voice gliding between 100 and 260 Hz, two formants) between pauses of
// 80-600 ms of hiss that is never exactly zero.
std::vector<int16_t> speech(unsigned n, std::mt19937& random) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int16_t> s(n);
    double phase = 0;
    unsigned i = 0;
    while (i < n) {
        auto const word = unsigned((0.12 + 0.33 * u(random)) * kRate);
        auto const pause = unsigned((0.08 + 0.52 * u(random)) * kRate);
        double const f0 = 100 + 160 * u(random), f1 = 100 + 160 * u(random);
        for (unsigned k = 0; k < word && i < n; ++k, ++i) {
            double const f = f0 + (f1 - f0) * k / word;
            phase += 2 * kPi * f / kRate;
            double v = 0;
            for (int h = 1; h * f < 3800; ++h) {
                double const hf = h * f;
                double const a = (hf - 700) / 200, b = (hf - 1800) / 300;
                v += (1 / (1 + a * a) + 0.5 / (1 + b * b)) * std::sin(h * phase);
            }
            s[i] = int16_t(std::clamp(5000 * v * std::sin(kPi * k / word), -30000.0, 30000.0));
        }
        for (unsigned k = 0; k < pause && i < n; ++k, ++i) s[i] = 0;
    }
    // A microphone's hiss throughout, never exactly zero: a run of zeros played is silence spliced in.
    for (int16_t& v : s) v = int16_t(v + (u(random) < 0.5 ? -20 - 40 * u(random) : 20 + 40 * u(random)));
    return s;
}

// Chords of three voices with harmonics and a vibrato, a new one every 200-500 ms: never quiet.
std::vector<int16_t> music(unsigned n, std::mt19937& random) {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<int16_t> s(n);
    double phases[3] = {};
    unsigned i = 0;
    while (i < n) {
        auto const length = unsigned((0.2 + 0.3 * u(random)) * kRate);
        double const root = 150 + 200 * u(random);
        double const voices[3] = {root, root * 1.26, root * 1.5};
        for (unsigned k = 0; k < length && i < n; ++k, ++i) {
            double v = 0;
            for (int j = 0; j < 3; ++j) {
                phases[j] += 2 * kPi * voices[j] * (1 + 0.004 * std::sin(2 * kPi * 5 * i / kRate)) / kRate;
                for (int h = 1; h <= 4; ++h) v += std::sin(h * phases[j]) / h;
            }
            s[i] = int16_t(2500 * v);
        }
    }
    return s;
}

// Pink-ish noise at an RMS of about 1500: loud throughout, no stretch quiet.
std::vector<int16_t> noise(unsigned n, std::mt19937& random) {
    std::normal_distribution<double> g(0, 1);
    std::vector<int16_t> s(n);
    double b0 = 0, b1 = 0, b2 = 0;
    for (unsigned i = 0; i < n; ++i) {
        double const w = g(random);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        s[i] = int16_t(std::clamp((b0 + b1 + b2 + w * 0.1848) * 900, -30000.0, 30000.0));
    }
    return s;
}

std::vector<int16_t> tone(unsigned n) {
    std::vector<int16_t> s(n);
    for (unsigned i = 0; i < n; ++i) s[i] = int16_t(8000 * std::sin(2 * kPi * 440 * i / kRate));
    return s;
}

// The leg's store as the playout sees it: what has come, by stream position, for two seconds.
struct Store : VPlayoutSource {
    std::vector<int16_t> const* sent = nullptr;
    std::vector<uint8_t> present;        // which samples came
    mutable std::vector<uint8_t> taken;  // how often the playout took each sample in
    uint32_t newest = kFirstPosition;
    unsigned pull(uint32_t position, unsigned count, int16_t* out) const override {
        unsigned got = 0;
        for (unsigned k = 0; k < count; ++k) {
            uint32_t const index = position + k - kFirstPosition;
            bool const held = index < present.size() && present[index] &&
                              uint32_t(newest - (position + k)) <= kStoreSamples;
            out[k] = held ? (*sent)[index] : 0;
            if (held) {
                ++got;
                taken[index] = uint8_t(std::min(taken[index] + 1, 255));
            }
        }
        return got;
    }
    bool came(uint32_t position, unsigned count) const override {
        for (unsigned k = 0; k < count; ++k) {
            uint32_t const index = position + k - kFirstPosition;
            if (index >= present.size() || !present[index] ||
                uint32_t(newest - (position + k)) > kStoreSamples)
                return false;
        }
        return true;
    }
    uint32_t end() const override { return newest; }
};

struct Row {
    char const* what;
    Sound sound;
    unsigned stallAtMs = 0, stallMs = 0;
    double drift = 0;  // how much faster the sender's clock runs
    unsigned jitterMs = 0;
    unsigned ms = 20000;
    // One packet in `spikeEvery` comes `spikeMs` later still (a path that is mostly even, now and
    // then a packet held up).
    unsigned spikeEvery = 0, spikeMs = 0;
    bool burstReordered = false;  // the stall's packets come out of it in the jitter's order
    // Where in a packet's 20 ms the reads fall: it sets how far the delay stands from the target when
    // a slow sender's packet time first passes a read by.
    unsigned readPhaseMs = 7;
    // Packets the network loses (a percentage), and a span in which the sender sends nothing, or
    // only one packet in `gapKeepEvery` (a hold, a muted microphone's keep-alives, a dropout).
    double lossPercent = 0;
    unsigned gapAtMs = 0, gapMs = 0, gapKeepEvery = 0;
    // The sender stops right after a lost packet: the packet after it is its last.
    bool stopsAfterALoss = false;
};

struct Outcome {
    unsigned skipped = 0, twice = 0, spliced = 0, offPitch = 0, pitchBlocks = 0;
    unsigned lateBlocks = 0, judgedBlocks = 0;
    double worstDelayMs = 0, targetMs = 0;
    // The delay from the sender over the three seconds before the event (median), and how far from
    // it the delay stood one to five seconds after it (most); the silence played beyond what never
    // came (samples).
    double delayBeforeMs = 0, offAfterMs = 0, medianDelayMs = 0;
    // The 95th percentile of how much later than the least delayed packet a packet came (ms), from
    // the arrivals.
    double jitter95Ms = 0;
    unsigned afterBlocks = 0;
    long silenceBeyondLost = 0;
    bool lastPacketPlayed = true;
    std::string firsts;
};

double sendMsOf(Row const& row, uint64_t sample) {
    return double(sample) * 1000 / kRate / (1 + row.drift);
}

Outcome run(Row const& row) {
    unsigned const seed =
        unsigned(row.ms + row.stallMs + row.jitterMs) + unsigned(int(row.drift * 1e5)) + unsigned(row.sound);
    auto const total = unsigned(double(row.ms) * (1 + row.drift) * kRate / 1000) / kPacket * kPacket;
    // Rows that differ only in where the reads fall or what the network does hear the same sound:
    // it is made once (most of a row's time, ten times that under a sanitizer).
    struct Made {
        std::vector<int16_t> sound;
        std::mt19937 after;
    };
    static std::map<std::tuple<int, unsigned, unsigned>, Made> madeBefore;
    auto const key = std::make_tuple(int(row.sound), total, seed);
    if (madeBefore.find(key) == madeBefore.end()) {
        std::mt19937 fresh(seed);
        std::vector<int16_t> sound = row.sound == Sound::speech  ? speech(total, fresh)
                                     : row.sound == Sound::music ? music(total, fresh)
                                     : row.sound == Sound::noise ? noise(total, fresh)
                                                                 : tone(total);
        madeBefore.emplace(key, Made{std::move(sound), fresh});
    }
    Made const& made = madeBefore.at(key);
    std::vector<int16_t> const& sent = made.sound;
    std::mt19937 random = made.after;
    unsigned const packets = total / kPacket;
    Outcome o;
    // When each packet arrives: sent on the sender's clock, jittered, held through the stall.
    std::uniform_int_distribution<unsigned> jitter(0, row.jitterMs);
    std::vector<unsigned> arrival(packets);
    for (unsigned p = 0; p < packets; ++p) {
        auto at = unsigned(std::ceil(sendMsOf(row, uint64_t(p) * kPacket))) + kNetworkMs + jitter(random);
        if (row.spikeEvery && p % row.spikeEvery == row.spikeEvery / 2) at += row.spikeMs;
        if (row.stallMs && at >= row.stallAtMs && at < row.stallAtMs + row.stallMs)
            at = row.stallAtMs + row.stallMs + (row.burstReordered ? jitter(random) : 0);
        arrival[p] = at;
    }
    // What never arrives: lost, or never sent.
    unsigned const never = UINT32_MAX;
    std::uniform_real_distribution<double> lossDraw(0, 100);
    for (unsigned p = 0; p < packets; ++p) {
        auto const sentMs = unsigned(sendMsOf(row, uint64_t(p) * kPacket));
        bool const inGap = row.gapMs && sentMs >= row.gapAtMs && sentMs < row.gapAtMs + row.gapMs;
        if (inGap && (row.gapKeepEvery == 0 || p % row.gapKeepEvery != 0)) arrival[p] = never;
        if (row.lossPercent > 0 && sentMs >= 1000 && lossDraw(random) < row.lossPercent) arrival[p] = never;
    }
    if (row.stopsAfterALoss && packets > 2) {
        arrival[packets - 2] = never;
    }
    {
        std::vector<double> lateness;
        for (unsigned p = 0; p < packets; ++p)
            if (arrival[p] != never) lateness.push_back(arrival[p] - sendMsOf(row, uint64_t(p) * kPacket));
        if (!lateness.empty()) {
            std::sort(lateness.begin(), lateness.end());
            o.jitter95Ms = lateness[lateness.size() * 95 / 100] - lateness.front();
        }
    }
    // A packet that comes later than the jitter and a packet time after audio sent after it (a stall
    // that held it and not them) is lost to the reading, which goes on.
    std::vector<uint8_t> tooLate(packets, 0);
    for (unsigned p = packets, earliestAfter = never; p-- > 0;) {
        if (arrival[p] != never && earliestAfter != never && arrival[p] > earliestAfter + row.jitterMs + 40)
            tooLate[p] = 1;
        earliestAfter = std::min(earliestAfter, arrival[p]);
    }
    // The packets in the order they arrive.
    std::vector<unsigned> order(packets);
    for (unsigned p = 0; p < packets; ++p) order[p] = p;
    std::sort(order.begin(), order.end(), [&](unsigned x, unsigned y) {
        return arrival[x] < arrival[y] || (arrival[x] == arrival[y] && x < y);
    });
    unsigned next = 0;
    Store store;
    store.sent = &sent;
    store.present.assign(total, 0);
    store.taken.assign(total, 0);
    std::vector<uint8_t> dropped(total, 0);  // what a re-sync dropped
    uint32_t firstRead = 0;                  // audio before the packet that came first is not judged
    bool sounding = false;                   // sound was played since the last (re)start
    VPlayout playout(kRate);
    unsigned lastArrival = 0;
    for (unsigned const a : arrival)
        if (a != never) lastArrival = std::max(lastArrival, a);
    // Where packets go missing the silence in their place is judged against what never came.
    bool const spoilt = row.lossPercent > 0 || row.gapAtMs > 0 || row.stopsAfterALoss;
    std::vector<int16_t> played;
    struct Read {
        unsigned atMs;
        uint32_t fedAfter;
        bool hadAudio;  // a read's worth of audio had come ahead of the reading
        unsigned targetMs;
    };
    std::vector<Read> readsDone;
    auto const note = [&](char const* what, double ms) {
        if (o.firsts.find(what) == std::string::npos)
            o.firsts += std::string(" ") + what + "@" + std::to_string(int(ms)) + "ms";
    };
    for (unsigned now = 0; now < row.ms + 1500; ++now) {
        bool resync = false;
        for (; next < packets && arrival[order[next]] == now; ++next) {
            unsigned const p = order[next];
            uint32_t const at = kFirstPosition + p * kPacket;
            std::fill(store.present.begin() + p * kPacket, store.present.begin() + (p + 1) * kPacket,
                      uint8_t(1));
            if (int32_t(at + kPacket - store.newest) > 0) store.newest = at + kPacket;
            if (!playout.started()) {
                playout.restart(at);
                firstRead = at - kFirstPosition;
            }
            playout.arrived(at, at + kPacket, now);
            if (now - unsigned(sendMsOf(row, uint64_t(p) * kPacket)) - kNetworkMs >= kResyncMs) resync = true;
        }
        if (resync) {
            // As the leg does: the burst's newest packet is where the reading goes on.
            uint32_t const from = playout.position(), to = store.newest - kPacket;
            for (uint32_t pos = from; int32_t(to - pos) > 0; ++pos) dropped[pos - kFirstPosition] = 1;
            playout.restart(to);
            sounding = false;
        }
        if (now % 20 != row.readPhaseMs || now < 100) continue;
        // Whether the audio the read is due to play had all come, and the next read's too.
        bool hadAudio = playout.started();
        for (uint32_t k = 0; k < 2 * kRead && hadAudio; ++k) {
            uint32_t const index = playout.position() + k - kFirstPosition;
            hadAudio = index < total && store.present[index];
        }
        int16_t out[kRead];
        playout.read(store, out, kRead, now);
        played.insert(played.end(), out, out + kRead);
        readsDone.push_back({now, playout.position(), hadAudio, playout.target() * 1000 / kRate});
        // The silence a stream starts with (or starts again with after a re-sync) is the stall's.
        if (!sounding) sounding = std::any_of(out, out + kRead, [](int16_t v) { return v != 0; });
        // Silence is spliced in where the audio due had come, or where no stall held it once the
        // playout had two seconds to learn the jitter.
        bool const stalled = row.stallMs && now >= row.stallAtMs && now < row.stallAtMs + row.stallMs + 200;
        bool const sending = now < lastArrival;
        if (!spoilt && sounding && (hadAudio || (!stalled && sending && now >= 2000))) {
            unsigned zeros = 0;
            for (unsigned k = 0; k < kRead; ++k) {
                zeros = out[k] == 0 ? zeros + 1 : 0;
                if (zeros == 4) {
                    ++o.spliced;
                    note("spliced", now);
                }
            }
        }
    }
    // Taken in: every loud sample that came, once, but what a re-sync dropped; the stream's last
    // second may still be unread.
    uint32_t const readTo = readsDone.back().fedAfter - kFirstPosition;
    for (uint32_t a = firstRead; a < total && a < readTo; ++a) {
        if (std::abs(sent[a]) <= kLoud || !store.present[a]) continue;
        if (store.taken[a] == 0 && !dropped[a] && !tooLate[a / kPacket]) {
            ++o.skipped;
            note("skipped", sendMsOf(row, a));
        }
        if (store.taken[a] > 1) {
            ++o.twice;
            note("twice", sendMsOf(row, a));
        }
    }
    // The pitch: a tone's frequency over each 100 ms played without silence.
    if (row.sound == Sound::tone) {
        for (size_t from = 0; from + 800 <= played.size(); from += 800) {
            if (std::count(played.begin() + long(from), played.begin() + long(from + 800), 0) > 8) continue;
            double first = -1, last = -1;
            int crossings = 0;
            for (size_t i = from + 1; i < from + 800; ++i)
                if (played[i - 1] < 0 && played[i] >= 0) {
                    double const at =
                        double(i - 1) + double(-played[i - 1]) / double(played[i] - played[i - 1]);
                    if (first < 0) first = at;
                    last = at;
                    ++crossings;
                }
            if (crossings < 10) continue;
            double const hz = (crossings - 1) * double(kRate) / (last - first);
            ++o.pitchBlocks;
            if (std::abs(hz / 440 - 1) > 0.01) {
                ++o.offPitch;
                note("off pitch", double(from) / 8);
            }
        }
        return o;
    }
    // The delay from the sender: each 256 samples played every 500 ms, matched against what was sent
    // near where the reading stood; judged from ten seconds after the event on.
    unsigned const eventEnd = row.stallMs ? row.stallAtMs + row.stallMs : 0;
    std::vector<std::pair<unsigned, double>> delays;  // read's time, delay
    for (size_t r = 0; r < readsDone.size(); r += 25) {
        Read const& read = readsDone[r];
        if ((!spoilt && read.atMs < eventEnd + 10000) || r * kRead + 256 > played.size()) continue;
        int16_t const* block = played.data() + r * kRead;
        double energy = 0;
        for (int k = 0; k < 256; ++k) energy += double(block[k]) * block[k];
        if (energy / 256 < 300.0 * 300.0) continue;  // a pause says nothing of where the stream stands
        auto const guess = int64_t(read.fedAfter - kFirstPosition) - int64_t(kRead);
        double best = -2;
        int64_t bestAt = -1;
        for (int64_t a = guess - 560; a <= guess + 160; ++a) {
            if (a < 0 || a + 256 > int64_t(total)) continue;
            double xy = 0, yy = 0;
            for (int k = 0; k < 256; ++k) {
                double const y = sent[size_t(a + k)];
                xy += block[k] * y;
                yy += y * y;
            }
            double const c = yy > 0 ? xy / std::sqrt(energy * yy) : -1;
            if (c > best + 1e-3 || (c > best - 1e-3 && std::abs(a - guess) < std::abs(bestAt - guess))) {
                best = std::max(best, c);
                bestAt = a;
            }
        }
        if (best < 0.5) continue;
        double const delayMs = read.atMs - sendMsOf(row, uint64_t(bestAt)) - kNetworkMs;
        delays.push_back({read.atMs, delayMs});
        if (read.atMs < eventEnd + 10000) continue;
        ++o.judgedBlocks;
        o.worstDelayMs = std::max(o.worstDelayMs, delayMs);
        o.targetMs = read.targetMs;
        if (delayMs > 2.0 * read.targetMs) {
            ++o.lateBlocks;
            note("late", read.atMs);
        }
    }
    auto const median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    {
        std::vector<double> all;
        for (auto const& [at, d] : delays) all.push_back(d);
        o.medianDelayMs = median(all);
    }
    if (spoilt) {
        // Silence played (runs of four zeros and more, once sound began) against the audio that never
        // came in what was read: lost audio is played as silence or skipped, and nothing more.
        size_t first = 0, last = played.size();
        while (first < last && played[first] == 0) ++first;
        while (last > first && played[last - 1] == 0) --last;
        long zeros = 0;
        for (size_t k = first, run = 0; k < last; ++k) {
            run = played[k] == 0 ? run + 1 : 0;
            if (run == 4) zeros += 4;
            if (run > 4) ++zeros;
        }
        long missing = 0;
        for (uint32_t a = firstRead; a < total && a < readTo; ++a) missing += store.present[a] ? 0 : 1;
        o.silenceBeyondLost = zeros - missing;
        // The last packet is played however it ended.
        for (uint32_t a = total - kPacket; a < total; ++a)
            if (store.present[a] && std::abs(sent[a]) > kLoud && store.taken[a] == 0)
                o.lastPacketPlayed = false;
        std::vector<double> before;
        unsigned const eventAt = row.gapMs ? row.gapAtMs : 3000;
        unsigned const eventTo = row.gapAtMs + row.gapMs;
        unsigned const afterFrom = row.lossPercent > 0 ? eventAt + 1000 : eventTo + 1000;
        for (auto const& [at, d] : delays)
            if (at + 3000 >= eventAt && at < eventAt) before.push_back(d);
        o.delayBeforeMs = median(before);
        // Music that repeats a chord may match a block a period or two away: the one block furthest
        // off is not counted.
        std::vector<std::pair<double, unsigned>> offs;
        for (auto const& [at, d] : delays)
            if (at >= afterFrom && at <= eventTo + 5000) offs.push_back({std::abs(d - o.delayBeforeMs), at});
        std::sort(offs.begin(), offs.end());
        o.afterBlocks = unsigned(offs.size());
        if (offs.size() >= 2) {
            o.offAfterMs = offs[offs.size() - 2].first;
            if (o.offAfterMs > 40) note("off", offs[offs.size() - 2].second);
        }
    }
    return o;
}

std::vector<Row> rowsFor(std::vector<Row> const& events, std::vector<Sound> const& sounds) {
    std::vector<Row> rows;
    for (Sound const s : sounds)
        for (Row r : events) {
            r.sound = s;
            rows.push_back(r);
        }
    return rows;
}

void judge(Row const& row, bool judgeDelay) {
    SCOPED_TRACE(std::string(row.what) + " in " + nameOf(row.sound));
    Outcome const o = run(row);
    std::printf(
        "[ playout  ] %s in %s (drift %+.1f%%, jitter %u ms): worst delay %.0f ms from 10 s after on, target "
        "%.0f ms\n",
        row.what, nameOf(row.sound), row.drift * 100, row.jitterMs, o.worstDelayMs, o.targetMs);
    EXPECT_EQ(o.skipped, 0u) << o.firsts;
    EXPECT_EQ(o.twice, 0u) << o.firsts;
    EXPECT_EQ(o.spliced, 0u) << o.firsts;
    if (row.sound == Sound::tone) {
        EXPECT_GT(o.pitchBlocks, 50u);
        EXPECT_EQ(o.offPitch, 0u) << o.firsts;
    } else if (judgeDelay) {
        EXPECT_GT(o.judgedBlocks, 3u);
        EXPECT_EQ(o.lateBlocks, 0u) << o.firsts << " worst " << o.worstDelayMs << " ms, target " << o.targetMs
                                    << " ms";
    }
}

std::vector<Sound> const kSounds = {Sound::speech, Sound::music, Sound::noise};

TEST(Playout, StallsAreGivenBackWithoutACutOrASplice) {
    std::vector<Row> const events = {
        {"a 200 ms stall", Sound::noise, 3000, 200}, {"a 500 ms stall", Sound::noise, 3000, 500},
        {"a 700 ms stall", Sound::noise, 3000, 700}, {"a 950 ms stall", Sound::noise, 3000, 950},
        {"a 1.5 s stall", Sound::noise, 3000, 1500}, {"a 3 s stall", Sound::noise, 3000, 3000},
    };
    for (Row row : rowsFor(events, kSounds)) {
        row.ms = row.stallAtMs + row.stallMs + 16000;
        judge(row, true);
    }
}

TEST(Playout, ASenderFastOrSlowIsFollowedInAnySound) {
    std::vector<Row> events;
    for (double const drift : {0.001, 0.005, 0.01, -0.001, -0.005, -0.01}) {
        Row r{"drift", Sound::noise};
        r.drift = drift;
        r.ms = 40000;
        events.push_back(r);
        // A slow sender's packet time passes a read by every few seconds, taking a packet's worth of
        // delay at once: wherever that finds the delay, the reading must still be able to slow down.
        for (unsigned const phase : {1u, 4u, 10u, 13u, 16u, 19u}) {
            r.readPhaseMs = phase;
            if (drift <= -0.005) events.push_back(r);
        }
    }
    for (Row const& row : rowsFor(events, kSounds)) {
        SCOPED_TRACE("drift " + std::to_string(row.drift) + ", reads at " + std::to_string(row.readPhaseMs) +
                     " ms");
        judge(row, true);
    }
}

TEST(Playout, JitterIsHeldWithoutSplices) {
    std::vector<Row> events;
    for (unsigned const j : {20u, 40u, 80u}) {
        Row r{"jitter", Sound::noise};
        r.jitterMs = j;
        r.ms = 30000;
        events.push_back(r);
    }
    Row stalled{"80 ms jitter and a 500 ms stall", Sound::noise, 5000, 500, 0, 80, 20000};
    events.push_back(stalled);
    // The burst a stall ends in, reordered within the jitter: what of it comes last is still waited for.
    Row burst{"30 ms jitter and a 200 ms stall", Sound::noise, 5000, 200, 0, 30, 20000, true};
    events.push_back(burst);
    for (Row const& row : rowsFor(events, kSounds)) {
        SCOPED_TRACE(row.jitterMs);
        judge(row, true);
    }
}

// The delay held through jitter is what the jitter's 95th percentile asks for and the margin an
// even path needs, not the whole spread: a path mostly within 10 ms that now and then holds a packet
// up 70 ms (one in 25 of them) has the few late ones waited for with the sound before them drawn
// out, and the delay given back after them, rather than all the audio held as late as they come.
// Jitter spread evenly asks for about all of its spread either way. On top of the percentile only a
// packet and a device's period are held (a quarter more allowed), or the margin a quiet call is held
// at where that is longer: not the margin on top of the jitter.
TEST(Playout, JitterIsHeldAtItsHighPercentile) {
    std::vector<Row> events;
    for (auto const& [jitter, every, spike] : {std::tuple{40u, 0u, 0u}, {80u, 0u, 0u}, {10u, 25u, 70u}}) {
        Row r{"jitter", Sound::noise};
        r.jitterMs = jitter;
        r.spikeEvery = every;
        r.spikeMs = spike;
        r.ms = 30000;
        events.push_back(r);
    }
    constexpr double kQuietMs = 65;            // the read, a packet, a slow sender's packet and a tolerance
    constexpr double kPacketAndPeriodMs = 30;  // a packet and the device's period
    for (Row const& row : rowsFor(events, {Sound::speech, Sound::noise})) {
        SCOPED_TRACE(std::string(nameOf(row.sound)) + ", jitter " + std::to_string(row.jitterMs) +
                     ", spikes " + std::to_string(row.spikeMs));
        Outcome const o = run(row);
        double const most = 1.25 * std::max(o.jitter95Ms + kPacketAndPeriodMs, kQuietMs);
        std::printf(
            "[ playout  ] %u ms jitter, one in %u %u ms later, in %s: 95th percentile %.0f ms, "
            "delay held %.0f ms (at most %.0f)\n",
            row.jitterMs, row.spikeEvery, row.spikeMs, nameOf(row.sound), o.jitter95Ms, o.medianDelayMs,
            most);
        EXPECT_EQ(o.skipped, 0u) << o.firsts;
        EXPECT_EQ(o.twice, 0u) << o.firsts;
        EXPECT_EQ(o.spliced, 0u) << o.firsts;
        EXPECT_GT(o.judgedBlocks, 3u);
        EXPECT_GE(o.medianDelayMs, o.jitter95Ms);
        EXPECT_LE(o.medianDelayMs, most) << o.firsts;
    }
}

TEST(Playout, ATonesPitchIsKeptWhileTheDelayMoves) {
    std::vector<Row> const rows = {
        {"a 950 ms stall", Sound::tone, 3000, 950, 0, 0, 16000},
        {"sender 1% fast", Sound::tone, 0, 0, 0.01, 0, 30000},
        {"sender 1% slow", Sound::tone, 0, 0, -0.01, 0, 30000},
    };
    for (Row const& row : rows) judge(row, false);
}

// A call's everyday events leave the delay where it was: a lost packet is played as the silence it
// leaves or skipped, never waited for past the jitter; audio that resumes after nothing (or one
// packet in ten) came plays at the delay it had before; a sender that stops right after a lost
// packet has its last packet played.
TEST(Playout, TheDelayBeforeAnEventIsTheDelayAfterIt) {
    struct Event {
        char const* what;
        unsigned gapMs, keepEvery;
        double lossPercent;
        unsigned ms;
        bool stops;
    };
    std::vector<Event> const events = {
        {"5% loss for 30 s", 30000, 0, 5, 42000, false},
        {"nothing for 10 s (a hold)", 10000, 0, 0, 22000, false},
        {"one packet in ten for 10 s", 10000, 10, 0, 22000, false},
        {"nothing for 3 s", 3000, 0, 0, 15000, false},
        {"a sender that stops right after a lost packet", 0, 0, 0, 6000, true},
    };
    std::vector<Row> rows;
    for (Sound const s : {Sound::speech, Sound::music})
        for (Event const& e : events) {
            Row row{e.what, s};
            row.gapAtMs = e.gapMs ? 5000 : 0;
            row.gapMs = e.gapMs;
            row.gapKeepEvery = e.keepEvery;
            row.lossPercent = e.lossPercent;
            row.ms = e.ms;
            row.stopsAfterALoss = e.stops;
            rows.push_back(row);
        }
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " in " + nameOf(row.sound));
        Outcome const o = run(row);
        std::printf(
            "[ playout  ] %s in %s: delay %.0f ms before, off by up to %.0f ms after (%u blocks), "
            "%ld samples of silence beyond what never came\n",
            row.what, nameOf(row.sound), o.delayBeforeMs, o.offAfterMs, o.afterBlocks, o.silenceBeyondLost);
        EXPECT_EQ(o.skipped, 0u) << o.firsts;
        EXPECT_EQ(o.twice, 0u) << o.firsts;
        EXPECT_TRUE(o.lastPacketPlayed);
        // A packet's worth at most, for where the reads fall against the holes.
        EXPECT_LE(o.silenceBeyondLost, long(kPacket)) << o.firsts;
        if (!row.stopsAfterALoss) {
            EXPECT_GT(o.afterBlocks, 2u);
            EXPECT_LE(o.offAfterMs, 40) << o.firsts;
        }
    }
}

// A sender's 20 ms packets on an even path (each comes 5 ms after it is sent) but those `lost`, into
// a store the playout reads 20 ms at a time: `onRead` is handed each read's time, what it played, how
// much of it came from received audio and the playout.
template <typename OnRead>
void playEvenPath(std::vector<int16_t> const& sent, std::vector<uint8_t> const& lost, unsigned ms,
                  OnRead onRead) {
    unsigned const packets = unsigned(sent.size()) / kPacket;
    Store store;
    store.sent = &sent;
    store.present.assign(sent.size(), 0);
    store.taken.assign(sent.size(), 0);
    VPlayout playout(kRate);
    for (unsigned now = 0; now < ms; ++now) {
        unsigned const p = (now - kNetworkMs) / 20;
        if (now >= kNetworkMs && (now - kNetworkMs) % 20 == 0 && p < packets && !lost[p]) {
            uint32_t const at = kFirstPosition + p * kPacket;
            std::fill(store.present.begin() + p * kPacket, store.present.begin() + (p + 1) * kPacket,
                      uint8_t(1));
            store.newest = at + kPacket;
            if (!playout.started()) playout.restart(at);
            playout.arrived(at, at + kPacket, now);
        }
        if (now % 20 != 7) continue;
        int16_t out[kRead];
        unsigned const came = playout.read(store, out, kRead, now);
        onRead(now, out, came, playout);
    }
}

// A voiced sound on an even path, one or two packets in a row lost once the delay has settled: the
// playout conceals the loss, so no silence is heard but the wait for the audio missing before it is
// found lost, and the reading never falls behind for it: every read takes in a read's worth or more
// (a stretch that did not come is passed over as far as the delay is longer than its target).
TEST(Playout, ALostPacketIsConcealedNotPlayedAsSilence) {
    struct Case {
        unsigned lost;     // packets in a row
        bool waits;        // the audio after the loss comes late enough that the reading waits for it
        unsigned silence;  // the longest run of zeros allowed (the sound crosses zero)
    };
    for (Case const c : {Case{1, false, 2}, Case{2, true, 160}}) {
        SCOPED_TRACE(std::to_string(c.lost) + " lost");
        // The delay the playout starts with is given back over the first three seconds.
        constexpr unsigned kMs = 7000, kFirstLost = 200, kJudgedFromMs = 3500;
        unsigned const total = kMs * kRate / 1000;
        std::vector<int16_t> sent(total);
        double phase = 0;
        for (unsigned i = 0; i < total; ++i) {
            phase += 2 * kPi * (140 + 30 * std::sin(2 * kPi * i / (kRate * 0.9))) / kRate;
            sent[i] =
                int16_t(6000 * std::sin(phase) + 3000 * std::sin(3 * phase) + 1500 * std::sin(5 * phase));
        }
        std::vector<uint8_t> lost(total / kPacket, 0);
        std::fill(lost.begin() + kFirstLost, lost.begin() + kFirstLost + c.lost, uint8_t(1));
        std::vector<int16_t> played;
        std::vector<uint32_t> positions;  // after each read judged
        playEvenPath(sent, lost, kMs,
                     [&](unsigned now, int16_t const* out, unsigned, VPlayout const& playout) {
                         if (now < kJudgedFromMs) return;
                         played.insert(played.end(), out, out + kRead);
                         positions.push_back(playout.position());
                     });
        ASSERT_GT(positions.size(), 100u);
        size_t run = 0, longest = 0;
        for (int16_t const v : played) {
            run = v == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, c.silence);
        for (size_t r = 1; r < positions.size() && !c.waits; ++r)
            ASSERT_GE(positions[r] - positions[r - 1], kRead) << "read " << r;
    }
}

// Two or three packets in a row lost inside a voiced word, on an even path once the delay has
// settled: the loss is concealed where it stands (the sound before it drawn out over it and joined to
// the sound after it), so no hole is heard, and the reading is not moved by it: what plays after it
// is as far behind the sender as what played before it. The packet after a burst of three comes
// after the reading has run dry at the loss: the fill sounds there all the same, not silence while
// the stream stands dry.
TEST(Playout, ABurstLostInsideSpeechIsConcealedInPlace) {
    constexpr unsigned kMs = 40000, kFirstMs = 4000;
    unsigned const total = kMs * kRate / 1000, packets = total / kPacket;
    std::vector<int16_t> const sent = kv::testsupport::voicedSpeech(kRate, total, 7);
    auto const voiced = [&](unsigned p) {
        double energy = 0;
        for (unsigned k = p * kPacket; k < (p + 1) * kPacket; ++k) energy += double(sent[k]) * sent[k];
        return energy / kPacket > 1000.0 * 1000.0;
    };
    // Bursts of two and three in turn, each with voice for 100 ms before it and 160 ms after it.
    struct Burst {
        unsigned first, length;
    };
    std::vector<Burst> bursts;
    std::vector<uint8_t> lost(packets, 0);
    for (unsigned p = kFirstMs / 20; p + 12 < packets; ++p) {
        unsigned const length = 2 + unsigned(bursts.size() % 2);
        bool inWord = true;
        for (unsigned q = p - 5; q < p + length + 8 && inWord; ++q) inWord = voiced(q);
        if (!inWord) continue;
        bursts.push_back({p, length});
        for (unsigned k = 0; k < length; ++k) lost[p + k] = 1;
        p += 50;
    }
    ASSERT_GE(bursts.size(), 10u);
    std::vector<int16_t> played;
    std::vector<int64_t> behind;  // after each read: how far the reading stands behind the sender
    std::vector<std::pair<unsigned, uint32_t>> reads;  // each read's time, where the reading stood after it
    playEvenPath(sent, lost, kMs, [&](unsigned now, int16_t const* out, unsigned, VPlayout const& playout) {
        played.insert(played.end(), out, out + kRead);
        behind.push_back(int64_t(now) * kRate / 1000 - int64_t(playout.position() - kFirstPosition));
        reads.push_back({now, playout.position() - kFirstPosition});
    });
    // Around each burst: the longest run at digital silence (the speech's pauses keep a microphone's
    // hiss, the voice crosses zero for a sample or two) is no longer than the part of the loss the
    // concealment cannot sound (it fades out 50 ms into a loss, its last 2 ms below the hiss), nor are
    // all the runs of 10 ms and more together: the fill sounds from the loss's start, whether the
    // audio after it had come or not. The reading stands as far behind the sender 160 ms after it as
    // 100 ms before it.
    kv::audiodev::Concealment const concealment(kRate);
    unsigned ranDry = 0;
    for (Burst const& b : bursts) {
        SCOPED_TRACE("burst of " + std::to_string(b.length) + " sent at " + std::to_string(b.first * 20) +
                     " ms");
        size_t const before = b.first - 5, after = b.first + b.length + 8;
        ASSERT_LT(after, behind.size());
        size_t longest = 0, holes = 0;
        for (size_t i = before * kRead, run = 0; i < (after + 1) * kRead; ++i) {
            run = std::abs(played[i]) <= 8 ? run + 1 : 0;
            longest = std::max(longest, run);
            if (run == kRate / 100) holes += run;
            if (run > kRate / 100) ++holes;
        }
        // Run dry: a read left the reading at the loss before the packet after it came.
        unsigned const nextComesMs = (b.first + b.length) * 20 + kNetworkMs;
        ranDry += std::any_of(reads.begin(), reads.end(), [&](auto const& r) {
            return r.first < nextComesMs && r.second == b.first * kPacket;
        });
        size_t const loss = b.length * kPacket, reach = concealment.length();
        size_t const unsounded = (loss > reach ? loss - reach + kRate / 500 : 0) + 8;
        EXPECT_LE(longest, unsounded);
        EXPECT_LE(holes, unsounded);
        EXPECT_EQ(behind[after], behind[before]);
    }
    std::printf("[ playout  ] bursts in speech: the reading ran dry at %u of %zu\n", ranDry, bursts.size());
    EXPECT_GT(ranDry, 0u);
}

// Packets that come as sent and on time are played soon: the delay is the margin the reading needs
// to play slower in sound that never pauses, and no more.
TEST(Playout, AQuietCallIsPlayedSoon) {
    for (Sound const s : {Sound::speech, Sound::music}) {
        Row row{"a quiet call", s};
        row.ms = 10000;
        row.lossPercent = 0;
        row.gapAtMs = 20000;  // judged as an event that never comes: the delay over the whole call
        SCOPED_TRACE(nameOf(s));
        Outcome const o = run(row);
        std::printf("[ playout  ] a quiet call in %s: delay %.0f ms\n", nameOf(s), o.medianDelayMs);
        EXPECT_GT(o.medianDelayMs, 0);
        EXPECT_LE(o.medianDelayMs, 70);
    }
}

// The client's thread stands still for a while now and then, the speaker's ring behind the playout
// going on meanwhile: it plays silence, and the slices the recorder made in the stand-still come in
// a lump after it. The ring cuts none of it and reports what it holds beyond its lead; the playout
// gives that back by making shorter slices (quiet passed over, pitch periods dropped in sound).
// Judged: no loud sample never taken in, none taken twice; the delay heard (the reading's and the
// ring's) over the last two seconds within 20 ms of what it was before the first stand-still.
TEST(Playout, WhatAStallLeftInTheSpeakerIsGivenBackWithoutACut) {
    struct StallRow {
        Sound sound;
        unsigned stallMs, everyMs;
    };
    constexpr unsigned kPeriod = 80;  // the device takes 10 ms at a time
    // As the ring: audio that finds it empty waits a lead of one refill; before a refill it holds
    // the lead and a period at most.
    constexpr unsigned kLead = kRead, kSteady = kLead + kPeriod;
    constexpr unsigned kFirstStallMs = 3000, kStallsEndMs = 20000, kCallMs = 30000;
    for (StallRow const r : {StallRow{Sound::speech, 150, 3000}, StallRow{Sound::music, 150, 3000},
                             StallRow{Sound::speech, 50, 1000}, StallRow{Sound::music, 200, 5000},
                             StallRow{Sound::speech, 200, 2000}}) {
        SCOPED_TRACE(std::string(nameOf(r.sound)) + ", " + std::to_string(r.stallMs) + " ms every " +
                     std::to_string(r.everyMs) + " ms");
        std::mt19937 random(r.stallMs + r.everyMs);
        unsigned const total = kCallMs * kRate / 1000;
        std::vector<int16_t> const sent =
            r.sound == Sound::speech ? speech(total, random) : music(total, random);
        Store store;
        store.sent = &sent;
        store.present.assign(total, 0);
        store.taken.assign(total, 0);
        VPlayout playout(kRate);
        std::vector<int16_t> ring, held;  // the speaker's queue; the slices the stalled client holds
        size_t ringFront = 0;
        bool flowing = false;
        std::vector<double> before, after;
        unsigned ranDry = 0;
        auto const stalled = [&](unsigned ms) {
            return ms >= kFirstStallMs && ms < kStallsEndMs && (ms - kFirstStallMs) % r.everyMs < r.stallMs;
        };
        for (unsigned now = 0; now < kCallMs; ++now) {
            // Packets of 20 ms, each 5 ms after its last sample was made.
            if (now >= 25 && (now - 5) % 20 == 0 && (now - 5) * kRate / 1000 <= total) {
                uint32_t const p = (now - 5) * kRate / 1000 - kPacket;
                std::fill(store.present.begin() + p, store.present.begin() + p + kPacket, uint8_t(1));
                store.newest = kFirstPosition + p + kPacket;
                if (!playout.started()) playout.restart(kFirstPosition + p);
                playout.arrived(kFirstPosition + p, kFirstPosition + p + kPacket, now);
            }
            if (now % 10 == 0 && now > 0) {
                size_t const level = ring.size() - ringFront;
                flowing = flowing || level >= kLead + kPeriod;
                if (flowing && level < kPeriod) {
                    ++ranDry;
                    flowing = false;
                }
                if (flowing) ringFront += kPeriod;
            }
            if (now % 20 != 7 || now < 100) continue;
            bool const still = stalled(now);
            // What the ring holds beyond what refills need, as the client tells it once all it held
            // is in the ring; the slices made since count what they moved.
            if (!still && !held.empty()) {
                ring.insert(ring.end(), held.begin(), held.end());
                held.clear();
            }
            auto const level = int(ring.size() - ringFront);
            int const surplus = std::max(0, level - int(kSteady));
            int16_t out[2 * kRead];
            playout.read(store, out, kRead, now, still ? 0 : surplus, 2 * kRead);
            std::vector<int16_t>& into = still ? held : ring;
            into.insert(into.end(), out, out + playout.produced());
            // The delay heard: from when the sample the reading takes next was made to now, and what
            // waits for the speaker.
            double const sentMs = double(playout.position() - kFirstPosition) * 1000 / kRate;
            double const heardMs =
                now - sentMs + double(ring.size() - ringFront + held.size()) * 1000 / kRate;
            if (now >= 1500 && now < kFirstStallMs) before.push_back(heardMs);
            if (now >= kCallMs - 2000) after.push_back(heardMs);
        }
        unsigned neverTaken = 0, twice = 0;
        uint32_t const read = playout.position() - kFirstPosition;
        for (uint32_t i = kPacket; i < read && i < total; ++i) {
            if (std::abs(sent[i]) >= kLoud && store.taken[i] == 0) ++neverTaken;
            if (store.taken[i] > 1) ++twice;
        }
        auto const median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? NAN : v[v.size() / 2];
        };
        double const delayBefore = median(before), delayAfter = median(after);
        std::printf(
            "[ playout  ] %s, client still %u ms every %u ms: delay %.0f ms before, %.0f after; "
            "%u loud never taken in, %u taken twice, %u dry\n",
            nameOf(r.sound), r.stallMs, r.everyMs, delayBefore, delayAfter, neverTaken, twice, ranDry);
        EXPECT_EQ(neverTaken, 0u);
        EXPECT_EQ(twice, 0u);
        EXPECT_LE(std::abs(delayAfter - delayBefore), 20.0);
    }
}

}  // namespace
