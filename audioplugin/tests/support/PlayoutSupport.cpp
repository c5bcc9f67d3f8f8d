#include "PlayoutSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

namespace playouttest {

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

namespace {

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

double sendMsOf(Row const& row, uint64_t sample) {
    return double(sample) * 1000 / kRate / (1 + row.drift);
}

}  // namespace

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

}  // namespace playouttest
