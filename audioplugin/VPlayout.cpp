#include "VPlayout.h"

#include "VQuiet.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// What the reading keeps ahead of it beyond the jitter (ms), as the delay is measured (from the
// packet the network delayed least, with the read about to be played): the read (20 ms), the time
// the newest packet may have come before it (a packet's, 20 ms), a slow sender's packet time
// passing a read by (a packet's worth of delay gone at once, 20 ms) and the measure's tolerance.
// Below that the reading runs dry before it can take the delay up again, and a lost packet is
// reached before the one after it came. None of it is jitter: a path that starts to jitter asks
// for its jitter on top of it, not in its place.
constexpr unsigned kMarginMs = 65;
// Beyond the jitter, what the reading keeps ahead of it (ms): the read, the packet it ends in and a
// device's period. The margin holds more only for a path that hardly jitters: through jitter the
// delay is measured from a packet that came early by it, which leaves the newest packet's time and
// a slow sender's packet time inside the jitter rather than on top of it.
constexpr unsigned kBeyondJitterMs = 50;
// The jitter the target holds is the lateness only this share of the packets exceeds (percent):
// the few later ones are waited for with the sound before them drawn out, which costs far less
// than holding the whole spread for all of them.
constexpr unsigned kJitterPercentile = 95;
// A window's jitter is measured from the lateness this share of its packets came earlier than
// (percent): about where the least delayed packet of the last half second stands, which the delay
// is measured from. From the window's earliest packet, the jitter moved a step each time a rarely
// early packet fell in a window or not (a clock that hands packets on in steps carries few at
// once), and the target with it: the delay given back with one step and taken up with the next.
constexpr unsigned kEarlyPercentile = 5;
// The speed follows the delay off its target over this long (ms): a drift of a hundredth is
// followed 15 ms off the target.
constexpr double kFollowMs = 1500;
// Below its target the delay is taken up three times as fast: the margin is all there is before the
// reading runs dry, and a slow sender takes a packet's worth at once.
constexpr double kFollowBelowMs = 500;
// In sound, at least this much and at most that much faster or slower (a few percent, more only
// for a long delay: over this many ms, so that a stall's second just short of a re-sync is given
// back within ten seconds of music that never pauses). Time-scaled speech and music stay natural
// at these speeds and keep their pitch.
constexpr double kFewInSound = 0.05;
constexpr double kMostInSound = 0.12;
constexpr double kInSoundOverMs = 4000;
// Less than this is never asked: a period dropped or repeated every few seconds would follow the
// delay more slowly than a sender a hundredth fast or slow moves it.
constexpr double kLeastChange = 0.02;
// Sound is time-scaled only once it has gone a second without a quiet stretch: speech gives its
// delay back (or takes one up) in its pauses, unheard.
constexpr unsigned kSoundAloneMs = 1000;
// The delay off its target by less than this (ms, or a quarter of the target) is left as it is:
// jitter moves the measure that much from read to read.
constexpr unsigned kToleranceMs = 10;
// Below the target the delay is taken up at once: the margin is all there is before the reading
// runs dry.
constexpr unsigned kBelowToleranceMs = 1;
// How much the reading takes in at a time (ms).
constexpr unsigned kFeedMs = 5;
// A window of the jitter's measure lasts this long (ms).
constexpr unsigned kWindowMs = 1000;
// The packet the network delayed least is looked for among those of the last this long (ms): long
// enough to hold one that came early through the jitter, short enough that a sender whose clock
// runs slow does not have it stand far from the newest.
constexpr unsigned kLeastOverMs = 500;
// Audio missing at the reading may still come this long (ms) beyond the jitter after the audio
// behind it came: a packet's time, for where the reads fall.
constexpr unsigned kReorderSlackMs = 20;
// A stretch missing with audio after it that is no longer than this (ms) is a loss inside sound:
// the concealment still sounds over most of it (it fades out 50 ms into a loss), so it is filled
// where it stands and the reading goes on through it. A longer one is a pause (a hold, a muted
// peer, silence suppression, a dropout): it is passed over as far as the delay is longer than its
// target.
constexpr unsigned kLossInSoundMs = 60;
// Pitch periods are looked for between these frequencies (Hz).
constexpr unsigned kLowestPitch = 65;
constexpr unsigned kHighestPitch = 400;

bool quiet(int16_t const* samples, unsigned n) {
    return std::all_of(samples, samples + n, [](int16_t v) { return quietSample(v); });
}

int64_t lowerMedian(uint32_t const* values, unsigned n) {
    uint32_t sorted[16];
    std::copy(values, values + n, sorted);
    std::nth_element(sorted, sorted + (n - 1) / 2, sorted + n);
    return sorted[(n - 1) / 2];
}

// The value `percent` of the n values lie at or below, n > 0 (the values are reordered).
int32_t percentile(int32_t* values, unsigned n, unsigned percent) {
    unsigned const at = std::min(n - 1, n * percent / 100);
    std::nth_element(values, values + at, values + n);
    return values[at];
}

}  // namespace

VPlayout::VPlayout(unsigned sampleRate)
    : rate(sampleRate ? sampleRate : 8000),
      historySize(2 * (rate / kLowestPitch) + 2),
      history(2 * historySize, int16_t(0)),
      concealment(rate) {
    target_ = kMarginMs * rate / 1000;
}

void VPlayout::restart(uint32_t position) {
    started_ = true;
    fed = position;
    arrivalCount = 0;
    nextFor = position;
    nextRank = 0;
    windowOpen = false;
    delay_ = 0;
    speed_ = 1;
    steering = 0;
    loudFor = 0;
    owed = 0;
    sinceStep = 0;
    made.clear();
    heard = 0;
    stood = 0;
    concealment.reset();
    priming = true;
}

void VPlayout::moveTo(uint32_t position) {
    fed = position;
    // What was made came before the move: it is played no more, nor is a period of it repeated.
    made.clear();
    heard = 0;
    stood = 0;
}

int64_t VPlayout::lateness(Arrival const& a, Arrival const& reference) const {
    return int64_t(static_cast<int32_t>(a.atMs - reference.atMs)) * rate / 1000 -
           int64_t(static_cast<int32_t>(a.to - reference.to));
}

void VPlayout::arrived(uint32_t from, uint32_t to, uint32_t nowMs) {
    if (!started_ || static_cast<int32_t>(to - from) <= 0) return;
    Arrival const a{from, to, nowMs};
    record(a);
    // Each second any packet came in is a window of the measure: a span nothing was sent for (a hold,
    // a muted peer) ends one and leaves no trace in it.
    if (windowOpen && static_cast<int32_t>(nowMs - windowFirst.atMs) >= int32_t(kWindowMs)) {
        unsigned const w = windows++ % kWindows;
        spreads[w] = uint32_t(std::min<int64_t>(windowMost - windowLeast, INT32_MAX));
        highs[w] = windowHigh();
        windowOpen = false;
    }
    if (!windowOpen) {
        windowOpen = true;
        windowFirst = a;
        windowLeast = windowMost = 0;
        windowLateCount = 0;
    }
    int64_t const late = lateness(a, windowFirst);
    windowLeast = std::min(windowLeast, late);
    windowMost = std::max(windowMost, late);
    windowLates[windowLateCount++ % kWindowLates] =
        int32_t(std::clamp<int64_t>(late, INT32_MIN / 2, INT32_MAX / 2));
    // Before a window is whole, what this one has seen so far. A packet reordered is waited for as
    // long as the window under way shows packets coming apart, at once: the target follows only
    // whole windows, so that a stall does not hold its delay as jitter.
    unsigned const whole = std::min(windows, kWindows);
    unsigned const spread = unsigned(windowMost - windowLeast);
    jitter_ = windows ? unsigned(lowerMedian(highs, whole)) : windowHigh();
    reorderWait = std::max(windows ? unsigned(lowerMedian(spreads, whole)) : spread, spread);
    target_ = std::max(kMarginMs * rate / 1000, jitter_ + kBeyondJitterMs * rate / 1000);
}

uint32_t VPlayout::windowHigh() const {
    unsigned const n = std::min(windowLateCount, kWindowLates);
    if (n == 0) return 0;
    int32_t lates[kWindowLates];
    std::copy(windowLates, windowLates + n, lates);
    int64_t const early = percentile(lates, n, kEarlyPercentile);
    return uint32_t(std::max<int64_t>(0, int64_t(percentile(lates, n, kJitterPercentile)) - early));
}

VPlayout::Arrival const* VPlayout::leastDelayed() const {
    if (arrivalCount == 0) return nullptr;
    unsigned const n = std::min(arrivalCount, kArrivals);
    Arrival const& newest = arrivals[(arrivalCount - 1) % kArrivals];
    Arrival const* least = &newest;
    int64_t leastLate = 0;
    for (unsigned i = 0; i < n; ++i) {
        Arrival const& a = arrivals[i];
        if (static_cast<int32_t>(newest.atMs - a.atMs) > int32_t(kLeastOverMs)) continue;
        int64_t const late = lateness(a, newest);
        if (late < leastLate) {
            leastLate = late;
            least = &a;
        }
    }
    return least;
}

void VPlayout::record(Arrival const& a) {
    unsigned const slot = arrivalCount % kArrivals;
    unsigned n = std::min(arrivalCount, kArrivals);
    if (n == kArrivals) {
        // The oldest packet's slot is taken: it leaves the order, mostly from its front.
        unsigned const at = unsigned(std::find(byPosition, byPosition + n, slot) - byPosition);
        std::copy(byPosition + at + 1, byPosition + n, byPosition + at);
        --n;
        if (at < nextRank) --nextRank;
    }
    arrivals[slot] = a;
    ++arrivalCount;
    // Positions compare across the clock's wrap: the packets kept lie far less than half its range
    // apart, or a restart forgot the older ones.
    auto const earlier = [this](unsigned x, unsigned y) {
        auto const d = static_cast<int32_t>(arrivals[x].from - arrivals[y].from);
        return d < 0 || (d == 0 && x < y);
    };
    // Packets mostly come in order: the place is found from the back.
    unsigned at = n;
    while (at > 0 && earlier(slot, byPosition[at - 1])) --at;
    std::copy_backward(byPosition + at, byPosition + n, byPosition + n + 1);
    byPosition[at] = uint8_t(slot);
    // A packet placed among those the reading has passed is the next one if it holds audio after it.
    if (at <= nextRank) nextRank = static_cast<int32_t>(a.to - nextFor) > 0 ? at : nextRank + 1;
}

bool VPlayout::cameAtItsTime(Arrival const& a) const {
    Arrival const* least = leastDelayed();
    return least && lateness(a, *least) <= int64_t(jitter_) + int64_t(kReorderSlackMs * rate / 1000);
}

VPlayout::Arrival const* VPlayout::nextAfter(uint32_t position) {
    if (static_cast<int32_t>(position - nextFor) < 0) nextRank = 0;
    nextFor = position;
    unsigned const n = std::min(arrivalCount, kArrivals);
    while (nextRank < n && static_cast<int32_t>(arrivals[byPosition[nextRank]].to - position) <= 0)
        ++nextRank;
    return nextRank < n ? &arrivals[byPosition[nextRank]] : nullptr;
}

void VPlayout::measure(uint32_t nowMs) {
    Arrival const* least = leastDelayed();
    if (!least) return;
    int64_t const sinceCame = int64_t(static_cast<int32_t>(nowMs - least->atMs)) * rate / 1000;
    int64_t const delay = sinceCame + static_cast<int32_t>(least->to - fed) + int64_t(made.size());
    delay_ = int(std::clamp<int64_t>(delay, INT32_MIN / 2, INT32_MAX / 2));
}

void VPlayout::steer() {
    int64_t const excess = int64_t(delay_) - int64_t(target_);
    int64_t const tolerance = std::max<int64_t>(kToleranceMs * rate / 1000, target_ / 4);
    // Once begun, the reading goes on until the delay reaches its target, so that it does not
    // start and stop at the tolerance's edge with every packet's jitter.
    if ((steering > 0 && excess <= 0) || (steering < 0 && excess >= 0)) steering = 0;
    if (steering == 0 && excess > tolerance) steering = 1;
    if (steering == 0 && excess < -int64_t(kBelowToleranceMs * rate / 1000)) steering = -1;
}

double VPlayout::chooseChange(int speakerSurplus) const {
    if (steering == 0 || loudFor < kSoundAloneMs * rate / 1000) return 0;
    // What the speaker holds beyond its lead came at once (a stall of the client) and is counted
    // sample for sample, not measured through the packets' jitter: it is given back at the most
    // speed sound is played at, not followed ever more slowly as it shrinks, or stalls a few seconds
    // apart add up faster than it goes.
    if (steering > 0 && speakerSurplus > int(kToleranceMs * rate / 1000)) return kMostInSound;
    double const excess = std::abs(double(delay_) - double(target_));
    double const most = std::clamp(excess / (kInSoundOverMs * rate / 1000), kFewInSound, kMostInSound);
    double const follow = steering > 0 ? kFollowMs : kFollowBelowMs;
    return std::clamp(excess / (follow * rate / 1000), kLeastChange, most);
}

unsigned VPlayout::findPeriod() const {
    // The lag at which the last period made is most like the one before it.
    unsigned const least = std::max(4u, rate / kHighestPitch), most = rate / kLowestPitch;
    unsigned const n = historySize;
    int16_t const* h = history.data() + historyAt;
    double best = -2;
    unsigned period = most;
    for (unsigned t = least; t <= most && 2 * t <= n; ++t) {
        double xy = 0, xx = 0, yy = 0;
        for (unsigned k = n - t; k < n; ++k) {
            double const x = h[k], y = h[k - t];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        double const c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : -1;
        if (c > best) {
            best = c;
            period = t;
        }
    }
    return period;
}

void VPlayout::make(int16_t const* samples, unsigned n, bool came) {
    size_t const from = made.size();
    made.insert(made.end(), samples, samples + n);
    int16_t* const added = made.data() + from;
    if (came) {
        concealment.good(added, n);
        stood = 0;
    } else {
        concealment.fill(added, n);
    }
    for (unsigned k = n > historySize ? n - historySize : 0; k < n; ++k) {
        history[historyAt] = history[historyAt + historySize] = added[k];
        historyAt = historyAt + 1 == historySize ? 0 : historyAt + 1;
    }
    heard = std::min(heard + n, historySize);
}

unsigned VPlayout::read(VPlayoutSource const& source, int16_t* out, unsigned count, uint32_t nowMs,
                        int speakerSurplus, unsigned room) {
    std::memset(out, 0, count * sizeof *out);
    produced_ = count;
    if (!started_ || count == 0) return 0;
    uint32_t const end = source.filled();
    measure(nowMs);
    // A stream starts once the first audio has been held the target delay: silence before its first
    // sound splices nothing, and sound could not be played slower to build that delay up later.
    if (priming && (arrivalCount == 0 || delay_ < int(target_))) return 0;
    priming = false;
    // The speaker's surplus is delay heard like the reading's: one target for both, one steering.
    // Each move goes to the speaker's part while that stands the move's way, by making less (or
    // more) than asked; to the reading's otherwise. The reading's part alone decides how far a
    // stretch nothing was sent for is passed over.
    int speaker = speakerSurplus;
    delay_ += speaker;
    unsigned want = count;
    unsigned const fewest = count - count / 2, most = std::max(count, std::min(room, count + count / 2));
    auto const charge = [&](int moved) {
        if (moved > 0 && speaker > 0) {
            auto const n = std::min({moved, speaker, int(want - fewest)});
            want -= unsigned(n);
            speaker -= n;
        } else if (moved < 0 && speaker < 0) {
            auto const n = std::min({-moved, -speaker, int(most - want)});
            want += unsigned(n);
            speaker += n;
        }
    };
    steer();
    double const change = chooseChange(speaker);
    // What the delay is owed is kept while it stands at its target between the jumps a packet's
    // jitter makes of it, and dropped when it is to move the other way. It grows only with sound
    // played, by at most a period beyond one step; each period dropped or repeated lies between
    // sound played as it came, a period's worth of it at least.
    if (steering == 0 && owed > 0) owed = 0;
    if (steering > 0) owed = std::max(owed, 0.0);
    if (steering < 0) owed = std::min(owed, 0.0);
    speed_ = 1 + steering * change;
    unsigned lost = 0, quietMoved = 0;
    unsigned const chunk = std::max(1u, rate * kFeedMs / 1000);
    int16_t buffer[2048];
    int16_t run[1024];
    unsigned const longest = std::min<unsigned>(rate / kLowestPitch, sizeof run / sizeof *run);
    while (made.size() < want) {
        auto const ahead = static_cast<int32_t>(end - fed);
        if (ahead <= 0) break;  // dry: the audio due has not come
        // In sound that has not paused for a second a whole pitch period is dropped or repeated,
        // faded into the sound around it over one period, so the pitch stays and nothing is cut.
        // A repeat needs only a period of what comes next: the delay can be taken up from a margin
        // no longer than a read and a packet.
        if (sinceStep >= longest && change > 0 && heard == historySize && std::abs(owed) >= longest / 4.0) {
            unsigned const period = std::min(findPeriod(), longest);
            unsigned const wanted = owed > 0 ? 2 * period : period;
            bool const due = std::abs(owed) >= period;
            if (due && ahead >= int32_t(wanted) + int32_t(want) - int32_t(made.size()) - int32_t(period) &&
                ahead >= int32_t(wanted) && wanted <= sizeof buffer / sizeof *buffer &&
                source.came(fed, wanted)) {
                source.pull(fed, wanted, buffer);
                int16_t const* into =
                    owed > 0 ? buffer + period : history.data() + historyAt + historySize - period;
                for (unsigned k = 0; k < period; ++k) {
                    double const t = double(k) / period;
                    run[k] = int16_t(std::lround(buffer[k] * (1 - t) + into[k] * t));
                }
                make(run, period);
                if (owed < 0) make(buffer, period);
                fed += wanted;
                loudFor += wanted;
                delay_ += owed > 0 ? -int(period) : int(period);
                charge(owed > 0 ? int(period) : -int(period));
                owed += owed > 0 ? -double(period) : double(period);
                sinceStep = 0;
                continue;
            }
        }
        unsigned n = std::min({chunk, unsigned(ahead), unsigned(sizeof buffer / sizeof *buffer)});
        // A feed does not straddle where a packet's audio begins or ends, so that what came is taken
        // whole and a hole is met at its start.
        Arrival const* next = nextAfter(fed);
        if (next) {
            auto const edge = static_cast<int32_t>(next->from - fed) > 0 ? next->from - fed : next->to - fed;
            n = std::min<unsigned>(n, edge);
        }
        unsigned const got = source.pull(fed, n, buffer);
        if (got < n) {
            // Audio missing at the reading may still come within the jitter of the audio after it
            // (reordered, or the rest of a stall's burst): it is waited for that long and no longer.
            // Past that it is lost, or was never sent, and costs no more than its own length. Where
            // the audio after it came at its time (not in a stall's burst, whose packets come out of
            // it in any order), the audio missing would have come that packet's time before it.
            if (next && static_cast<int32_t>(next->from - fed) >= 0 &&
                int64_t(static_cast<int32_t>(nowMs - next->atMs)) * rate / 1000 <
                    int64_t(reorderWait) + kReorderSlackMs * rate / 1000 -
                        (cameAtItsTime(*next) ? int64_t(next->to - next->from) : 0))
                break;
            uint32_t skip = 0;
            bool const after = next && static_cast<int32_t>(next->from - fed) > 0;
            uint32_t const missing = after ? next->from - fed : n;
            if (got == 0 && after && missing <= kLossInSoundMs * rate / 1000) {
                // A loss inside sound: concealed where it stands, the reading going through it. What
                // was played while the reading stood still at it (waiting for it, or run dry) stood in
                // for its start: only that much of it is passed over, so the audio after it plays at
                // the delay it had. The delay is given back by the playout's own moves, never here.
                skip = std::min<uint32_t>(stood, missing);
                stood -= skip;
            } else if (got == 0 && delay_ - speaker > int(target_)) {
                // Nothing came for this stretch and the delay is longer than its target: passing
                // over it cuts nothing and brings the audio after it to the delay the target asks
                // for, however long nothing came (a hold, a muted peer, a dropout). The rest is
                // concealed in its place; the wait at it is counted in the delay.
                skip = std::min<uint32_t>(uint32_t(delay_ - speaker - int(target_)), missing);
                stood = 0;
            }
            skip = std::min<uint32_t>(skip, uint32_t(ahead));
            if (skip > 0) {
                fed += skip;
                delay_ -= int(skip);
                continue;
            }
        }
        bool const still = got == n && quiet(buffer, n);
        loudFor = still ? 0 : loudFor + n;
        // In quiet the delay moves unheard, up to half of each read so that a pause stays one.
        bool const moves = still && steering != 0 && quietMoved + n <= count / 2;
        if (moves && steering > 0) {
            fed += n;
            delay_ -= int(n);
            charge(int(n));
            quietMoved += n;
            continue;
        }
        lost += n - got;
        make(buffer, n, got > 0);
        sinceStep += n;
        if (moves) {
            make(buffer, n);
            delay_ += int(n);
            charge(-int(n));
            quietMoved += n;
        }
        fed += n;
    }
    if (change > 0 && made.size() >= want)
        owed = std::clamp(owed + steering * double(count) * change, -2.0 * longest, 2.0 * longest);
    auto const got = static_cast<unsigned>(std::min<size_t>(want, made.size()));
    std::copy(made.begin(), made.begin() + got, out);
    made.erase(made.begin(), made.begin() + got);
    // The reading stood still for the rest of the read: the audio due had not come (run dry), or it
    // is waited for. Either way it is played as the start of a loss, as any concealing receiver
    // plays it: the fill, fading to silence 50 ms in, never a cut to silence. Should the audio after
    // it come, what was played here stood in for the loss's start (`stood`), so the reading passes
    // over only that much of it and the fill goes on into it, joined to the audio after it; should
    // the audio waited for come, it is blended into the fill; a stream's end, a hold or a stall is
    // heard as a fade after the last audio. Past the fill's reach there is nothing to go on from:
    // silence until audio comes.
    if (got < want) {
        stood += want - got;
        // The audio that comes after it is blended into the fill: a period dropped or repeated there
        // would fade the blend, heard as neither. The next step waits as it does after a step.
        sinceStep = 0;
        concealment.fill(out + got, want - got);
        if (stood > concealment.length()) concealment.reset();
    }
    produced_ = want;
    return got > lost ? got - lost : 0;
}
