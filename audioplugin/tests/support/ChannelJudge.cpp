#include "ChannelJudge.h"

#include "ZTCodec.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

namespace chantest {

namespace {

// How alike (normalised correlation) a block of 64 recorded samples and the wire must be to count as
// the wire played a little faster or slower.
constexpr double kSoundsAlike = 0.65;

double median(std::vector<int64_t> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return double(v[v.size() / 2]);
}

double medianOf(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Whether recorded samples [from, to), between the wire samples p and q, play wire samples
// p + 1 .. q - 1 a little faster or slower (a receiver taking up a clock difference resamples):
// about as many samples, no silence in them, and the same sound.
bool isStretch(std::vector<int16_t> const& heard, std::vector<int> const& w, int64_t from, int64_t to,
               int64_t p, int64_t q) {
    int64_t const length = to - from, span = q - p - 1;
    if (span <= 0 || std::abs(length - span) > std::max<int64_t>(2, length / 12)) return false;
    int zeros = 0;
    double xy = 0, xx = 0, yy = 0;
    int loudest = 0;
    for (int64_t k = 0; k < length; ++k) {
        int const x = heard[size_t(from + k)];
        zeros = x == 0 ? zeros + 1 : 0;
        if (zeros >= 4) return false;
        int64_t const a = p + 1 + (k * span + length / 2) / length;
        if (a >= int64_t(w.size()) || w[size_t(a)] == kNone) return false;
        int const y = w[size_t(a)];
        xy += double(x) * y;
        xx += double(x) * x;
        yy += double(y) * y;
        loudest = std::max({loudest, std::abs(x), std::abs(y)});
    }
    return loudest <= kQuiet || (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) >= 0.7);
}

// The longest pitch period the receiver's time-scaling drops or repeats (65 Hz), and how much faster
// or slower than the wire it plays sound at most: its 12%, and a little for where periods fall.
constexpr int64_t kLongestPeriod = kRate / 65 + 1;
constexpr double kMostScaled = 0.14;

// Whether recorded samples [from, to), between the wire samples p and q, drop a pitch period of the
// wire (q - p - 1 is a period more than the run) or repeat one (a period less) as a time-scaling
// that keeps the pitch does: over one period the sound fades from the wire going on after p into the
// wire leading up to q. The fade's first samples are the wire's going on and its last the wire's
// leading up to q, to the sample where the two are alike: those lie in the runs around. Answers the
// period (positive: dropped), or 0 where the run is no such step.
int64_t periodStep(std::vector<int16_t> const& heard, std::vector<int> const& w, int64_t from, int64_t to,
                   int64_t p, int64_t q) {
    int64_t const length = to - from, step = (q - p - 1) - length, period = std::abs(step);
    if (step == 0 || period > kLongestPeriod || length > period || length < 4) return 0;
    auto const size = static_cast<int64_t>(w.size());
    for (int64_t r = from; r < to; ++r) {
        int64_t const a = p + 1 + (r - from), b = q - (to - r);
        if (a < 0 || b < 0 || a >= size || b >= size || w[size_t(a)] == kNone || w[size_t(b)] == kNone)
            return 0;
    }
    // Where the fade begins, before the run by as many samples as its first ones equal the wire's.
    for (int64_t before = 0; before <= period - length; ++before) {
        double xy = 0, xx = 0, yy = 0;
        for (int64_t r = from; r < to; ++r) {
            double const t = double(r - (from - before)) / double(period);
            double const x = heard[size_t(r)];
            double const y = w[size_t(p + 1 + (r - from))] * (1 - t) + w[size_t(q - (to - r))] * t;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if ((xx == 0 && yy == 0) || (xx > 0 && yy > 0 && xy / std::sqrt(xx * yy) >= 0.9)) return step;
    }
    return 0;
}

}  // namespace

void Hop::expect(unsigned ms) {
    // A sender a hundredth fast and a burst after the last stall stay within the few percent more.
    size_t const samples = size_t(ms) * kRate / 1000 * 105 / 100 + kRate;
    wire.reserve(samples);
    heldMs.reserve(samples);
    sentMs.reserve(samples);
    carriedMs.reserve(samples);
}

void Hop::take(std::vector<unsigned char> datagram, unsigned atMs) {
    if (dropped(datagram, atMs)) return;
    unsigned leave = atMs;
    for (Stall const& s : stalls)
        if (atMs >= s.atMs && atMs < s.atMs + s.ms) leave = s.atMs + s.ms;
    unsigned const stallLeave = leave;
    unsigned const delay = jitterMs && atMs >= jitterFromMs
                               ? unsigned(std::max(20, jitterMs) +
                                          std::uniform_int_distribution<int>(-jitterMs, jitterMs)(random))
                               : 0;
    RTPHeader h;
    bool const parsed = readRTP(datagram, h);
    if (parsed && drift != 0) {
        if (!paced) {
            paced = true;
            paceFromMs = atMs;
            paceFromTimestamp = h.timestamp;
        }
        double const senderMs = double(int32_t(h.timestamp - paceFromTimestamp)) / (kRate / 1000);
        leave = std::max(leave, paceFromMs + driftHoldMs + unsigned(std::max(0.0, senderMs / (1 + drift))));
    }
    if (parsed && h.payloadType == 0) note(h, stallLeave - atMs, atMs);
    inFlight.push_back({std::move(datagram), leave + delay, leave - atMs, taken++});
}

bool Hop::dropped(std::vector<unsigned char> const& datagram, unsigned atMs) {
    RTPHeader h;
    if (!readRTP(datagram, h) || h.payloadType != 0) return false;
    for (Gap const& g : gaps) {
        if (atMs < g.atMs || atMs >= g.atMs + g.ms) continue;
        if (g.lossPercent > 0) return std::uniform_real_distribution<double>(0, 100)(random) < g.lossPercent;
        return g.keepEvery == 0 || gapDatagrams++ % g.keepEvery != 0;
    }
    return false;
}

void Hop::note(RTPHeader const& h, unsigned held, unsigned atMs) {
    if (!started) {
        started = true;
        firstTimestamp = h.timestamp;
    }
    auto const from = static_cast<int32_t>(h.timestamp - firstTimestamp);
    if (from < 0) return;
    // From the second second on while the microphone speaks: before, it may still be
    // starting, and after, the timer stands still.
    int const lead = from / int(kRate / 1000) - int(atMs);
    if (atMs >= 1000 && atMs < speakingUntilMs) {
        leadLeast = std::min(leadLeast, lead);
        leadMost = std::max(leadMost, lead);
    }
    size_t const end = size_t(from) + h.payload.size();
    if (wire.size() < end) {
        wire.resize(end, kNone);
        heldMs.resize(end, 0);
        sentMs.resize(end, 0);
        carriedMs.resize(end, 0);
    }
    for (size_t k = 0; k < h.payload.size(); ++k) {
        wire[size_t(from) + k] = decodeUTable[h.payload[k]];
        heldMs[size_t(from) + k] = static_cast<uint16_t>(held);
        sentMs[size_t(from) + k] = atMs;
    }
}

std::vector<Hop::InFlight> Hop::due(unsigned nowMs) {
    std::vector<InFlight> out, left;
    for (InFlight& p : inFlight) (p.dueMs <= nowMs ? out : left).push_back(std::move(p));
    inFlight = std::move(left);
    std::sort(out.begin(), out.end(), [](InFlight const& x, InFlight const& y) {
        return x.dueMs != y.dueMs ? x.dueMs < y.dueMs : x.order < y.order;
    });
    for (InFlight const& p : out) {
        RTPHeader h;
        if (!started || !readRTP(p.datagram, h) || h.payloadType != 0) continue;
        auto const from = static_cast<int32_t>(h.timestamp - firstTimestamp);
        for (size_t k = 0; from >= 0 && k < h.payload.size() && size_t(from) + k < carriedMs.size(); ++k)
            carriedMs[size_t(from) + k] = nowMs;
    }
    return out;
}

bool Hop::inResyncingStall(unsigned atMs) const {
    for (Stall const& s : stalls)
        if (s.ms >= kResyncMs && atMs >= s.atMs && atMs <= s.atMs + s.ms) return true;
    return false;
}

unsigned Hop::lastStallEndMs() const {
    unsigned end = 0;
    for (Stall const& s : stalls) end = std::max(end, s.atMs + s.ms);
    return end;
}

// Finds, for each recorded sample, the wire sample it is, and counts what a listener would hear
// wrong. `judgeDelay`: the signal has quiet stretches in which the delay can be given back.
Verdict judge(std::vector<int16_t> const& heard, Hop const& hop, bool judgeDelay, Moments moments) {
    Verdict v;
    v.senderSlip = hop.leadMost - hop.leadLeast;
    auto const& w = hop.wire;
    auto const n = static_cast<int64_t>(heard.size());
    auto const size = static_cast<int64_t>(w.size());
    auto const note = [&](char const* what, int64_t i) {
        if (v.firsts.find(what) == std::string::npos)
            v.firsts += std::string(" ") + what + "@" + std::to_string(i * 1000 / kRate) + "ms";
    };
    // A window of 32 samples from recorded sample i matches the wire from wire sample i + base.
    auto const windowMatches = [&](int64_t i, int64_t base) {
        int loud = 0;
        for (int64_t j = i; j < i + 32 && j < n; ++j) {
            int64_t const at = j + base;
            if (at < 0 || at >= size || w[size_t(at)] == kNone || w[size_t(at)] != heard[size_t(j)])
                return false;
            loud += heard[size_t(j)] != 0;
        }
        return loud >= 16;
    };
    std::vector<int64_t> at(heard.size(), -1);
    int64_t base = 0;
    bool known = false;
    // Where the wire holds each run of four samples: a recorded sample that is not the next wire
    // sample is looked up there, the place nearest to the last one first.
    auto const keyOf = [](auto const& samples, int64_t from) {
        uint64_t key = 0;
        for (int64_t k = from; k < from + 4; ++k) key = key << 16 | uint16_t(int16_t(samples[size_t(k)]));
        return key;
    };
    // One sorted table rather than a list per run: a call of a minute holds half a million runs,
    // and a block of memory for each made the judging longer than the call.
    std::vector<std::pair<uint64_t, int64_t>> places;
    places.reserve(size_t(std::max<int64_t>(size, 0)));
    for (int64_t a = 0; a + 4 <= size; ++a) {
        bool const sent = w[size_t(a)] != kNone && w[size_t(a + 1)] != kNone && w[size_t(a + 2)] != kNone &&
                          w[size_t(a + 3)] != kNone;
        if (sent) places.emplace_back(keyOf(w, a), a);
    }
    std::sort(places.begin(), places.end());
    for (int64_t i = 0; i < n; ++i) {
        int64_t const here = i + base;
        // The wire goes on from the last sample placed; after a sample that is none (a period faded
        // into the next), a G.711 value that equals the wire there by chance is no anchor: the
        // recording is looked up afresh.
        if (known && here >= 0 && here < size && w[size_t(here)] != kNone &&
            w[size_t(here)] == heard[size_t(i)] && i > 0 && at[size_t(i - 1)] == here - 1) {
            at[size_t(i)] = here;
            continue;
        }
        if (heard[size_t(i)] == 0 || i + 4 > n) continue;
        uint64_t const key = keyOf(heard, i);
        auto const found =
            std::equal_range(places.begin(), places.end(), std::pair<uint64_t, int64_t>(key, INT64_MIN),
                             [](auto const& x, auto const& y) { return x.first < y.first; });
        int64_t best = -1;
        for (auto p = found.first; p != found.second; ++p) {
            int64_t const a = p->second;
            if ((best < 0 || std::abs(a - i - base) < std::abs(best - i - base)) && windowMatches(i, a - i))
                best = a;
        }
        if (best >= 0) {
            base = best - i;
            known = true;
            at[size_t(i)] = best;
        }
    }
    // A few samples that match by chance (a G.711 sample has 256 values) inside a stretch are no
    // anchor: matches count in runs of 8 or more.
    for (int64_t i = 0; i < n;) {
        int64_t end = i + 1;
        if (at[size_t(i)] < 0) {
            i = end;
            continue;
        }
        while (end < n && at[size_t(end)] == at[size_t(end - 1)] + 1) ++end;
        if (end - i < 8)
            for (int64_t j = i; j < end; ++j) at[size_t(j)] = -1;
        i = end;
    }
    int64_t first = -1, last = -1;
    std::vector<uint8_t> times(w.size(), 0);
    // Loud wire samples played a second time, and those a repeated pitch period's fade plays again
    // at its ends as the wire's own.
    std::vector<int64_t> twice;
    std::vector<uint8_t> faded(w.size(), 0);
    // The wire sample a recorded sample that is none plays, where it plays a stretch of the wire
    // resampled: its delay counts with the others.
    std::vector<int64_t> near(heard.size(), -1);
    // Where the recording drops or repeats a pitch period, and how long that period is.
    struct Step {
        int64_t at;
        int64_t period;
    };
    std::vector<Step> steps;
    for (int64_t i = 0; i < n; ++i) {
        int64_t const a = at[size_t(i)];
        if (a < 0) continue;
        if (first < 0 || a < first) first = a;
        last = std::max(last, a);
        if (times[size_t(a)]++ == 1 && std::abs(w[size_t(a)]) > kQuiet) twice.push_back(a);
    }
    // A run of recorded samples that are no wire sample, between two that are: a stretch of the wire
    // played a little faster or slower, or samples inserted beyond the wire samples it stands for. In
    // quiet, or where the stall held the audio that was due, inserted samples are unheard or
    // unavoidable.
    auto const judged = [&](int64_t a) {
        return a < 0 || a >= size || hop.sentMs[size_t(a)] >= moments.splicesFromMs;
    };
    auto const loudAround = [&](int64_t from, int64_t to) {
        for (int64_t a = std::max<int64_t>(from, 0); a < std::min(to, size); ++a)
            if (w[size_t(a)] != kNone && std::abs(w[size_t(a)]) > kQuiet) return true;
        return false;
    };
    // Sound between wire samples p and the next that is no wire sample, block by block: a block of
    // 32 that sounds like the wire near where the last one left off (within 6 ms, or as far as the
    // silence before it) is a stretch of it played a little faster or slower; silence in it is
    // inserted, unless a stall held the audio that was due.
    auto const judgeStretches = [&](int64_t from, int64_t to, int64_t p, bool trailing) {
        // Quiet blocks say nothing of where the wire stands, and the reading may skip a quarter of
        // them: the search widens by that much.
        int64_t offset = p - (from - 1), lastWire = p, silence = 0, slack = 0;
        for (int64_t j = from; j < to;) {
            // Sound resampled up to the end of the recording is judged until the wire ends.
            if (trailing && j + offset + 128 >= size) break;
            if (heard[size_t(j)] == 0) {
                int64_t z = j;
                while (z < to && heard[size_t(z)] == 0) ++z;
                if (z - j >= 4) {
                    bool const held = lastWire + 1 < size && hop.heldMs[size_t(lastWire + 1)] > 0;
                    if (!held && judged(lastWire) && loudAround(lastWire - 80, lastWire + 81)) {
                        note("spliced", lastWire);
                        v.spliced += unsigned(z - j);
                    }
                    silence += z - j;
                }
                j = z;
                continue;
            }
            int64_t const blockEnd = std::min(to, j + 64);
            int loudest = 0;
            for (int64_t k = j; k < blockEnd; ++k)
                loudest = std::max(loudest, std::abs(int(heard[size_t(k)])));
            // The block may play the wire up to a hundredth faster or slower. Sound that goes on
            // resampled goes on within a sample or two of where the last block left off; only where
            // it does not is it looked for further away (a period of music away sounds alike too).
            double best = -1, bestRate = 0;
            int64_t bestOffset = offset;
            for (int64_t const radius : {int64_t(3), 48 + silence + slack}) {
                if (best >= kSoundsAlike) break;
                for (double const rate : {-0.01, -0.005, 0.0, 0.005, 0.01}) {
                    for (int64_t o = offset - silence - radius; o <= offset - silence + radius; ++o) {
                        double xy = 0, xx = 0, yy = 0;
                        bool valid = true;
                        for (int64_t k = j; k < blockEnd && valid; ++k) {
                            int64_t const a = j + o + std::llround(double(k - j) * (1 + rate));
                            valid = a >= 0 && a < size && w[size_t(a)] != kNone;
                            if (!valid) break;
                            double const x = heard[size_t(k)], y = w[size_t(a)];
                            xy += x * y;
                            xx += x * x;
                            yy += y * y;
                        }
                        if (!valid || xx <= 0 || yy <= 0) continue;
                        double const c =
                            xy / std::sqrt(xx * yy) - 0.00002 * double(std::abs(o - (offset - silence)));
                        if (c > best) {
                            best = c;
                            bestOffset = o;
                            bestRate = rate;
                        }
                    }
                }
            }
            if (best >= kSoundsAlike || loudest <= kQuiet) {
                if (best >= kSoundsAlike) {
                    int64_t const span = std::llround(double(blockEnd - j) * (1 + bestRate));
                    // A sample or two between blocks is the rounding of their rates, not a cut.
                    int64_t const gap = j + bestOffset - lastWire - 1;
                    int64_t const fromWire = gap > 0 && gap <= 4 ? lastWire + 1 : j + bestOffset;
                    for (int64_t a = std::max<int64_t>(fromWire, 0); a < j + bestOffset + span && a < size;
                         ++a)
                        times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
                    for (int64_t k = j; k < blockEnd; ++k)
                        near[size_t(k)] = j + bestOffset + std::llround(double(k - j) * (1 + bestRate));
                    offset = bestOffset + span - (blockEnd - j);
                    lastWire = j + bestOffset + span - 1;
                    silence = slack = 0;
                } else {
                    slack += (blockEnd - j) / 4;
                }
                v.stretched += unsigned(blockEnd - j);
            } else {
                for (int64_t k = j; k < blockEnd; ++k)
                    if (heard[size_t(k)] != 0) {
                        ++v.unmatched;
                        note("unmatched in the recording", k);
                    }
            }
            j = blockEnd;
        }
    };
    // A receiver's fill for audio that did not come, recorded samples [i, end) after wire sample p
    // (and before q): it starts where the wire has nothing after p or holds no more than the blend
    // into the audio after it (a quarter of the longest period, the reading having waited), or
    // after the last audio; it sounds for no more than the fill's 50 ms (a wait may break it) and
    // the blend. Where the reading ran dry or waited and then went on past the wire after p (a
    // re-sync after a stall), the fill is the fade out of the last audio heard: it sounds only in
    // its first 50 ms, and it stood for none of the wire samples passed over.
    auto const inPlace = [&](int64_t p, int64_t q, bool between) {
        bool const nothingAfter = p + 1 >= size || w[size_t(p + 1)] == kNone;
        return !between || nothingAfter || q - p - 1 <= kLongestPeriod / 4 + 1;
    };
    auto const concealment = [&](int64_t i, int64_t end, int64_t p, int64_t q, bool between) {
        int64_t const blend = kLongestPeriod / 4 + 1;
        int64_t sounding = 0, lastSounding = i;
        for (int64_t k = i; k < end - (between ? blend : 0); ++k)
            if (heard[size_t(k)] != 0) {
                ++sounding;
                lastSounding = k;
            }
        if (inPlace(p, q, between)) return sounding <= kRate / 20 + 1;
        return lastSounding - i <= kRate / 20;
    };
    for (int64_t i = 0; i < n; ++i) {
        if (at[size_t(i)] >= 0) continue;
        int64_t end = i;
        while (end < n && at[size_t(end)] < 0) ++end;
        bool const between = i > 0 && end < n;
        int64_t const p = i > 0 ? at[size_t(i - 1)] : 0, q = between ? at[size_t(end)] : 0;
        bool const sounds =
            std::any_of(heard.begin() + i, heard.begin() + end, [](int16_t x) { return x != 0; });
        // Sound after silence: where the reading waited for audio (a stall) and then went on
        // time-scaled, the silence stands for no wire sample and the sound after it for the step.
        int64_t resumed = end;
        while (resumed > i && heard[size_t(resumed - 1)] != 0) --resumed;
        bool const waited =
            between && resumed - i >= 4 && resumed < end &&
            std::all_of(heard.begin() + i, heard.begin() + resumed, [](int16_t x) { return x == 0; });
        int64_t const step = !between                             ? 0
                             : periodStep(heard, w, i, end, p, q) ? periodStep(heard, w, i, end, p, q)
                             : waited                             ? periodStep(heard, w, resumed, end, p, q)
                                                                  : 0;
        if (step != 0) {
            int64_t const from = periodStep(heard, w, i, end, p, q) ? i : resumed;
            // A period dropped is time-scaled away, not skipped; one repeated is faded into the
            // next, not played twice sample for sample.
            for (int64_t a = p + 1; a < q; ++a) times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
            for (int64_t k = from; k < end; ++k) near[size_t(k)] = p + 1 + (k - from);
            steps.push_back({from, std::abs(step)});
            for (int64_t a = std::max<int64_t>(q, 0); step < 0 && a <= p; ++a) faded[size_t(a)] = 1;
            v.scaled += unsigned(std::abs(step));
            bool const held = p + 1 < size && hop.heldMs[size_t(p + 1)] > 0;
            if (from > i && !held && judged(p) && (loudAround(p - 80, p + 1) || loudAround(q, q + 80))) {
                note("spliced", p);
                v.spliced += unsigned(from - i);
            }
        } else if (between && isStretch(heard, w, i, end, p, q)) {
            for (int64_t a = p + 1; a < q; ++a) times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
            for (int64_t k = i; k < end; ++k)
                near[size_t(k)] = p + 1 + ((k - i) * (q - p - 1) + (end - i) / 2) / (end - i);
            v.stretched += unsigned(end - i);
        } else if (i > 0 && sounds && concealment(i, end, p, q, between)) {
            // Audio that never came (lost, never sent, or waited for) is filled from the sound before
            // it, the fill fading out; the wire samples the audio after it is blended in over are
            // played, and silence counts only where the fill is inserted into sound.
            for (int64_t a = p + 1; between && inPlace(p, q, between) && a < q; ++a)
                times[size_t(a)] = std::max<uint8_t>(times[size_t(a)], 1);
            for (int64_t k = i; k < end; ++k) v.concealed += heard[size_t(k)] != 0 ? 1 : 0;
            int64_t const inserted = between ? (end - i) - (q - p - 1) : 0;
            bool const held = p + 1 < size && hop.heldMs[size_t(p + 1)] > 0;
            if (inserted > 0 && !held && judged(p) && (loudAround(p - 80, p + 1) || loudAround(q, q + 80))) {
                note("spliced", p);
                v.spliced += unsigned(inserted);
            }
        } else if (i > 0 && sounds) {
            judgeStretches(i, end, p, !between);
        } else {
            for (int64_t j = i; j < end; ++j)
                if (heard[size_t(j)] != 0) {
                    ++v.unmatched;
                    note("unmatched in the recording", j);
                }
            int64_t const inserted = (end - i) - (q - p - 1);
            bool const held = p + 1 < size && hop.heldMs[size_t(p + 1)] > 0;
            if (between && inserted > 0 && !held && judged(p) &&
                (loudAround(p - 80, p + 1) || loudAround(q, q + 80))) {
                note("spliced", p);
                v.spliced += unsigned(inserted);
            }
        }
        i = end;
    }
    for (int64_t const a : twice) {
        if (faded[size_t(a)]) continue;
        ++v.playedTwice;
        note("twice", a);
    }
    // The periods time-scaled in any second of the recording: more than the most the receiver plays
    // sound faster or slower is a stretch of sound lost or played twice.
    for (size_t k = 0; k < steps.size(); ++k) {
        int64_t sum = 0;
        for (size_t e = k; e < steps.size() && steps[e].at < steps[k].at + kRate; ++e) sum += steps[e].period;
        auto const most = static_cast<int64_t>(kMostScaled * kRate) + kLongestPeriod;
        if (sum > most && unsigned(sum - most) > v.overScaled) {
            v.overScaled = unsigned(sum - most);
            note("over-scaled", steps[k].at);
        }
    }
    for (int64_t a = first; a >= 0 && a <= last; ++a) {
        if (w[size_t(a)] == kNone || std::abs(w[size_t(a)]) <= kQuiet || times[size_t(a)]) continue;
        if (hop.heldMs[size_t(a)] > kDroppableHeldMs || hop.inResyncingStall(hop.sentMs[size_t(a)])) continue;
        ++v.skipped;
        note("skipped", a);
    }
    std::vector<double> earBefore, earEnd;
    for (int64_t i = 0; i < n; ++i) {
        int64_t const a = at[size_t(i)] >= 0 ? at[size_t(i)] : near[size_t(i)];
        if (a >= size) continue;
        if (a < 0) continue;
        // Through jitter the delay from the sender counts: the relay's own varies.
        double const ear =
            double(i) * 1000 / kRate - (hop.jitterMs ? hop.sentMs[size_t(a)] : hop.carriedMs[size_t(a)]);
        uint32_t const sent = hop.sentMs[size_t(a)];
        if (sent + 1000 >= moments.firstFaultMs && sent < moments.firstFaultMs) earBefore.push_back(ear);
        if (sent >= moments.endFromMs) earEnd.push_back(ear);
    }
    v.earBeforeMs = medianOf(earBefore);
    v.earEndMs = medianOf(earEnd);
    if (judgeDelay) {
        unsigned const firstStall = moments.jitterLearntMs ? moments.firstFaultMs
                                    : hop.stalls.empty()   ? 1500
                                                           : hop.stalls.front().atMs;
        unsigned const judgedFrom = moments.jitterLearntMs ? moments.jitterLearntMs
                                    : hop.stalls.empty()   ? 1500
                                                           : hop.lastStallEndMs() + 5000;
        std::vector<int64_t> before;
        for (int64_t i = 0; i < n; ++i) {
            int64_t const a = at[size_t(i)];
            if (a >= 0 && hop.sentMs[size_t(a)] + 1000 >= firstStall && hop.sentMs[size_t(a)] < firstStall)
                before.push_back(i - a);
        }
        v.delayBeforeMs = median(before) * 1000 / kRate;
        for (int64_t i = 0; i < n; ++i) {
            int64_t const a = at[size_t(i)];
            if (a < 0 || hop.sentMs[size_t(a)] < judgedFrom) continue;
            double const off =
                std::abs(double(i - a) * 1000 / kRate - v.delayBeforeMs - moments.jitterMoreMs);
            if (off > v.worstAfterMs) v.worstAfterMs = off;
        }
    }
    return v;
}

}  // namespace chantest
