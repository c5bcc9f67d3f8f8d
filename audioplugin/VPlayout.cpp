#include "VPlayout.h"

#include <sonic.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// What the reading keeps ahead of it beyond the jitter (ms), as the delay is measured (with the read
// about to be played): sonic looks two of its longest pitch periods ahead (31 ms at 65 Hz) before it
// plays a period faster or slower, the read being played and the one sonic is to put out must have
// come behind them (40 ms), and the rest is room for a slow sender's packet time passing a read by
// (a packet's worth of delay gone at once, 20 ms) and for the measure's tolerance below the target.
// Below that the reading could no longer play slower in sound that does not pause, only run dry.
constexpr unsigned kMarginMs = 100;
// The speed follows the delay off its target over this long (ms): a drift of a hundredth is
// followed 15 ms off the target.
constexpr double kFollowMs = 1500;
// Below its target the delay is taken up three times as fast: the margin is all there is before the
// reading runs short of sonic's look-ahead, and a slow sender takes a packet's worth at once.
constexpr double kFollowBelowMs = 500;
// In sound, at least this much and at most that much faster or slower (a few percent, more only
// for a long delay: over this many ms, so that a stall's second just short of a re-sync is given
// back within ten seconds of music that never pauses). Time-scaled speech and music stay natural
// at these speeds and keep their pitch.
constexpr double kFewInSound = 0.05;
constexpr double kMostInSound = 0.12;
constexpr double kInSoundOverMs = 4000;
// Less than this is never asked of sonic: after dropping or repeating a period it plays on
// unchanged for a stretch that grows as the speed nears its own (a few hundred ms here), and
// would not take up a new speed before that stretch ends.
constexpr double kLeastChange = 0.02;
// Sound is time-scaled only once it has gone a second without a quiet stretch: speech gives its
// delay back (or takes one up) in its pauses, unheard.
constexpr unsigned kSoundAloneMs = 1000;
// Quiet enough to skip or repeat unheard: about -36 dBFS, below speech and above a microphone's hiss.
constexpr int kQuietPeak = 512;
// The delay off its target by less than this (ms, or a quarter of the target) is left as it is:
// jitter moves the measure that much from read to read.
constexpr unsigned kToleranceMs = 10;
// Below the target the delay is taken up sooner: the margin is all there is before the reading
// runs dry.
constexpr unsigned kBelowToleranceMs = 5;
// How much the reading feeds the scaler at a time (ms).
constexpr unsigned kFeedMs = 5;

bool quiet(int16_t const* samples, unsigned n) {
    return std::all_of(samples, samples + n, [](int16_t v) { return std::abs(int(v)) <= kQuietPeak; });
}

int64_t lowerMedian(uint32_t const* values, unsigned n) {
    uint32_t sorted[16];
    std::copy(values, values + n, sorted);
    std::nth_element(sorted, sorted + (n - 1) / 2, sorted + n);
    return sorted[(n - 1) / 2];
}

}  // namespace

// Owns one sonic stream; the speed is set before each read.
struct VPlayout::Scaler {
    Scaler() = default;
    ~Scaler() { close(); }
    Scaler(Scaler const&) = delete;
    Scaler& operator=(Scaler const&) = delete;
    // A new stream, nothing held.
    void open(unsigned rate) {
        close();
        stream = sonicCreateStream(int(rate), 1);
        // Quality 1 searches the pitch at the full rate: at 8 kHz the halved rate of 0 blurs it.
        if (stream) sonicSetQuality(stream, 1);
    }
    void close() {
        if (stream) sonicDestroyStream(stream);
        stream = nullptr;
    }
    sonicStream stream = nullptr;
};

VPlayout::VPlayout(unsigned sampleRate)
    : scaler(std::make_unique<Scaler>()), rate(sampleRate ? sampleRate : 8000) {
    restart(0);
    started_ = false;
}

VPlayout::~VPlayout() = default;

void VPlayout::restart(uint32_t position) {
    scaler->open(rate);
    started_ = true;
    fed = position;
    played = taken = 0;
    reads = windows = 0;
    windowLeast = windowMost = 0;
    jitter_ = 0;
    target_ = kMarginMs * rate / 1000;
    delay_ = 0;
    speed_ = 1;
    steering = 0;
    loudFor = 0;
    priming = true;
    holeKnown = false;
}

void VPlayout::moveTo(uint32_t position) {
    auto const moved = static_cast<int32_t>(position - fed);
    fed = position;
    taken = uint64_t(int64_t(taken) + moved);
    release();
    if (scaler->stream) {
        // What the scaler still held came before the move: it is played no more.
        int16_t drop[256];
        while (sonicReadShortFromStream(scaler->stream, drop, 256) > 0) {
        }
    }
    holeKnown = false;
}

void VPlayout::measure(uint32_t end) {
    auto const streamEnd = int64_t(taken) + static_cast<int32_t>(end - fed);
    int64_t const e = streamEnd - int64_t(played);
    if (reads % kReads == 0) {
        if (reads > 0) {
            spreads[windows % kWindows] = uint32_t(std::min<int64_t>(windowMost - windowLeast, INT32_MAX));
            ++windows;
        }
        windowLeast = windowMost = e;
    }
    windowLeast = std::min(windowLeast, e);
    windowMost = std::max(windowMost, e);
    ends[reads % kReads] = e;
    ++reads;
    unsigned const n = std::min(reads, kReads);
    int64_t const most = *std::max_element(ends, ends + n);
    // Before a window is whole, what this one has seen so far.
    int64_t const jitter =
        windows ? lowerMedian(spreads, std::min(windows, kWindows)) : windowMost - windowLeast;
    jitter_ = unsigned(jitter);
    target_ = jitter_ + kMarginMs * rate / 1000;
    // The audio held ahead of what is played when the packet the network delayed least came. Of
    // what sonic holds, its output not yet read counts, exactly; the input it keeps to look ahead
    // while it scales, up to two periods and a feed, it does not tell, and that counts as played:
    // the delay as the reading knows it is then never longer than the real one, so it gives back
    // no delay that is not there and starts to play slower in time; at worst it holds the delay
    // that much longer than its target while sonic scales.
    delay_ = int(most - (int64_t(taken) - int64_t(played)) + int64_t(putOut()));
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

double VPlayout::chooseSpeed() const {
    if (steering == 0 || loudFor < kSoundAloneMs * rate / 1000) return 1;
    double const excess = std::abs(double(delay_) - double(target_));
    double const most = std::clamp(excess / (kInSoundOverMs * rate / 1000), kFewInSound, kMostInSound);
    double const follow = steering > 0 ? kFollowMs : kFollowBelowMs;
    double const change = std::clamp(excess / (follow * rate / 1000), kLeastChange, most);
    return steering > 0 ? 1 + change : 1 - change;
}

unsigned VPlayout::putOut() const {
    return scaler->stream ? unsigned(sonicSamplesAvailable(scaler->stream)) : 0;
}

void VPlayout::release() {
    if (!scaler->stream) return;
    // At its own speed sonic hands over everything it holds.
    sonicSetSpeed(scaler->stream, 1.0f);
    sonicWriteShortToStream(scaler->stream, nullptr, 0);
    speed_ = 1;
}

unsigned VPlayout::read(VPlayoutSource const& source, int16_t* out, unsigned count) {
    std::memset(out, 0, count * sizeof *out);
    if (!started_ || count == 0) return 0;
    uint32_t const end = source.filled();
    auto const available = static_cast<int32_t>(end - fed);
    // A stream starts once the delay the margin asks for has come: silence before its first sound
    // splices nothing, and sound could not be played slower to build that delay up later. Nothing
    // is measured meanwhile: the silence played before the stream's start is no delay of it, and
    // counted as one it would have the reading give back delay it never had.
    if (priming && available < int32_t(target_)) return 0;
    priming = false;
    // While the newest the stream has is a span that stands for audio never sent, its packets say
    // nothing of the network's delay (a telephone event goes out as its sender pleases): the measure
    // waits for the audio after it.
    if (static_cast<int32_t>(end - source.end()) <= 0) measure(end);
    steer();
    // Sonic scales only with the two periods it looks at come and, behind them, what the read still
    // needs of it beyond what it has put out already: short of them it would hold sound back and
    // the read would end in silence. What of them it kept from its last scaling cannot be told, so
    // the store alone must hold them; sonic's own go out at its own speed meanwhile.
    double const wanted = chooseSpeed();
    unsigned const ready = scaler->stream ? putOut() : count;
    auto const lookAhead =
        static_cast<int32_t>(2 * rate / 65 + std::ceil((count > ready ? count - ready : 0) * wanted));
    double const speed = available >= lookAhead ? wanted : 1;
    if (speed != speed_ && scaler->stream) sonicSetSpeed(scaler->stream, float(speed));
    speed_ = speed;
    unsigned lost = 0, quietMoved = 0;
    unsigned const chunk = std::max(1u, rate * kFeedMs / 1000);
    int16_t buffer[512];
    while (scaler->stream && putOut() < count) {
        auto const ahead = static_cast<int32_t>(end - fed);
        if (ahead <= 0) break;  // dry: the audio due has not come
        unsigned const n = std::min({chunk, unsigned(ahead), unsigned(sizeof buffer / sizeof *buffer)});
        unsigned const got = source.pull(fed, n, buffer);
        // Audio missing at the reading may still come while the newest is no further on than the
        // jitter and a packet, or, in a burst (a stall's end, whose packets the network reorders
        // among themselves), for as long as the jitter and a packet: the reading waits for it, as
        // for a stall.
        if (got < n) {
            // One stretch of missing audio is waited for once, not again at each of its parts.
            // How long is the jitter as it stood then: while the reading waits and nothing more
            // comes (the sender stopped), the measure of it grows with the wait.
            if (!holeKnown || holeAt != fed) {
                holeKnown = true;
                holeSince = played;
                holeWait = jitter_ + rate / 50;
            }
            holeAt = fed;
            if (ahead <= int32_t(holeWait + n) || played - holeSince <= holeWait) break;
            holeAt = fed + n;
        } else {
            holeKnown = false;
        }
        if (got == 0 && delay_ > int(target_)) {
            // Nothing was sent for this stretch, or it was lost (it is later than the jitter says),
            // and the delay is long: skipping it cuts nothing.
            fed += n;
            taken += n;
            delay_ -= int(n);
            continue;
        }
        bool const still = got == n && quiet(buffer, n);
        loudFor = still ? 0 : loudFor + n;
        // In quiet the delay moves unheard, up to half of each read so that a pause stays one.
        bool const moves = still && steering != 0 && quietMoved + n <= count / 2;
        if (moves && steering > 0) {
            fed += n;
            taken += n;
            delay_ -= int(n);
            quietMoved += n;
            continue;
        }
        lost += n - got;
        sonicWriteShortToStream(scaler->stream, buffer, int(n));
        if (moves) {
            sonicWriteShortToStream(scaler->stream, buffer, int(n));
            delay_ += int(n);
            quietMoved += n;
        }
        fed += n;
        taken += n;
    }
    if (scaler->stream && putOut() < count) release();
    int const got = scaler->stream ? sonicReadShortFromStream(scaler->stream, out, int(count)) : 0;
    played += count;
    return unsigned(got) > lost ? unsigned(got) - lost : 0;
}
