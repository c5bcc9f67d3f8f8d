#include "voice/JitterBuffer.h"

#include "voice/Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kv::mediakit::voice {
namespace {

// Half a second of pulls between judgements of the delay, and a judgement on the last two
// seconds: long enough to have seen the stream's hiccups, short enough that a call settles
// while its first words are spoken. The first cut needs a second of playing behind it.
constexpr int kWindowPulls = 50;
constexpr size_t kMinWindows = 2;
// Added to the margin by each underrun after a cut, so that a stream whose hiccups outrun the
// window stops being cut close.
constexpr size_t kUnderrunMarginMs = 5;
// Surplus below this is left alone: not worth a cut.
constexpr size_t kHysteresisMs = 2;
// A cut blends over up to 5 ms, and only where the audio is this quiet (about -30 dBFS).
constexpr size_t kFadeMs = 5;
constexpr int kQuiet = 1000;
// What a lost packet is taken to have held when nothing was played yet to measure it by.
constexpr size_t kLostPacketMs = 20;

}  // namespace

int64_t JitterBuffer::extend(uint16_t seq) {
    if (!haveHighest_) {
        haveHighest_ = true;
        highest_ = seq;
        return seq;
    }
    const int16_t delta = int16_t(uint16_t(seq - uint16_t(highest_)));
    const int64_t ext = highest_ + delta;
    if (ext > highest_) highest_ = ext;
    return ext;
}

bool JitterBuffer::admit(int64_t ext) {
    if (playing_ && ext < next_) {
        ++late_;
        return false;
    }
    return !packets_.count(ext);
}

void JitterBuffer::trim() {
    // A peer that sends faster than we play (or a burst after a stall) must not grow the delay
    // without bound: drop the oldest audio beyond the ceiling.
    while (queued_ > maxSamples_ && packets_.size() > 1) {
        auto first = packets_.begin();
        queued_ -= first->second.samples;
        if (playing_) next_ = first->first + 1;
        recycle(packets_.extract(first));
    }
}

void JitterBuffer::recycle(Queue::node_type&& node) {
    // A handful covers the packets in flight of a steady stream; more would only hold memory.
    constexpr size_t kSpares = 32;
    if (spare_.size() < kSpares) spare_.push_back(std::move(node));
}

bool JitterBuffer::insert(Packet&& packet) {
    const int64_t ext = extend(packet.sequence);
    if (!admit(ext)) return false;
    queued_ += packet.samples;
    packets_.emplace(ext, std::move(packet));
    trim();
    return true;
}

bool JitterBuffer::insert(uint16_t sequence, int kind, uint32_t samples, const uint8_t* payload, size_t len) {
    const int64_t ext = extend(sequence);
    if (!admit(ext)) return false;
    queued_ += samples;
    if (spare_.empty()) {
        Packet p;
        p.sequence = sequence;
        p.kind = kind;
        p.samples = samples;
        p.payload.assign(payload, payload + len);
        packets_.emplace(ext, std::move(p));
    } else {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = ext;
        Packet& p = node.mapped();
        p.sequence = sequence;
        p.kind = kind;
        p.samples = samples;
        p.payload.assign(payload, payload + len);
        packets_.insert(std::move(node));
    }
    trim();
    return true;
}

void JitterBuffer::conceal(size_t samples) {
    const size_t at = pcm_.size();
    pcm_.resize(at + samples);
    concealment_.fill(pcm_.data() + at, samples);
}

bool JitterBuffer::concealEmpty() {
    if (lastSamples_ == 0 || concealment_.missing() >= concealment_.length()) return false;
    if (guessed_ == 0) guessedFrom_ = next_;
    ++guessed_;
    ++next_;
    conceal(lastSamples_);
    return true;
}

void JitterBuffer::judgeDelay(size_t n) {
    lean_ = std::min(lean_, bufferedSamples());
    if (++windowPulls_ < kWindowPulls) return;
    windowLean_[windowPos_] = lean_;
    windowPos_ = (windowPos_ + 1) % kWindows;
    windowCount_ = std::min(windowCount_ + 1, kWindows);
    windowPulls_ = 0;
    lean_ = SIZE_MAX;
    toShed_ = 0;
    if (windowCount_ < kMinWindows) return;
    const size_t lean = *std::min_element(windowLean_, windowLean_ + windowCount_);
    if (lean > n + margin_ + ms(kHysteresisMs)) toShed_ = lean - n - margin_;
}

// The levels seen while playing at the old delay say nothing about the next start's.
void JitterBuffer::forgetLean() {
    lean_ = SIZE_MAX;
    windowPulls_ = 0;
    windowCount_ = windowPos_ = 0;
    toShed_ = 0;
}

void JitterBuffer::decodeFront(const DecodeFn& decode) {
    auto node = packets_.extract(packets_.begin());
    const Packet& p = node.mapped();
    queued_ -= p.samples;
    ++next_;
    const size_t before = pcm_.size();
    if (decode(p, pcm_) && pcm_.size() > before) {
        lastSamples_ = pcm_.size() - before;
        concealment_.good(pcm_.data() + before, lastSamples_);
    }
    // Audio after the slots concealed with nothing queued: they were lost.
    concealed_ += guessed_;
    guessed_ = 0;
    recycle(std::move(node));
}

void JitterBuffer::shed(size_t n, const DecodeFn& decode) {
    // Only packets in sequence: a gap may still fill, and concealing it early would lose it.
    while (pcm_.size() - pcmPos_ < n + toShed_ && !packets_.empty() && packets_.begin()->first == next_)
        decodeFront(decode);
    const size_t avail = pcm_.size() - pcmPos_;
    if (avail <= n) return;
    const size_t drop = std::min(toShed_, avail - n);
    const size_t fade = std::min(drop, ms(kFadeMs));
    int16_t* at = pcm_.data() + pcmPos_;
    // A cut is heard in speech or a tone, not in a pause: wait for one.
    for (size_t i = 0; i < drop + fade; ++i) {
        if (std::abs(int(at[i])) > kQuiet) return;
    }
    for (size_t i = 0; i < fade; ++i) {
        const float w = float(i + 1) / float(fade + 1);
        at[drop + i] = int16_t(std::lround((1.0f - w) * float(at[i]) + w * float(at[drop + i])));
    }
    pcmPos_ += drop;
    toShed_ -= drop;
    shedTotal_ += drop;
    // Every pull from now on finds that much less, as if it had been cut all along.
    for (size_t i = 0; i < windowCount_; ++i) windowLean_[i] -= std::min(windowLean_[i], drop);
    if (lean_ != SIZE_MAX) lean_ -= std::min(lean_, drop);
}

void JitterBuffer::pull(int16_t* out, size_t n, const DecodeFn& decode) {
    if (pcmPos_ > 0 && pcmPos_ == pcm_.size()) {
        pcm_.clear();
        pcmPos_ = 0;
    } else if (pcmPos_ >= 4 * n) {
        // A cut leaves the decoded audio out of step with the pulls; drop what was played.
        pcm_.erase(pcm_.begin(), pcm_.begin() + long(pcmPos_));
        pcmPos_ = 0;
    }
    if (playing_) judgeDelay(n);
    while (pcm_.size() - pcmPos_ < n) {
        if (!playing_) {
            if (packets_.empty() || queued_ + waited_ < targetSamples_) break;
            playing_ = true;
            waited_ = 0;
            // The slots concealed before the underrun were lost only as far as this audio comes
            // after them; those it fills were a pause.
            const int64_t first = packets_.begin()->first;
            if (guessed_ && first > guessedFrom_)
                concealed_ += std::min<uint64_t>(guessed_, uint64_t(first - guessedFrom_));
            guessed_ = 0;
            next_ = first;
        }
        if (packets_.empty() && concealEmpty()) continue;
        if (packets_.empty()) {
            // Underrun: build the delay up again before playing on. The concealment has faded by
            // now, and the audio that comes next starts a talk of its own, as it came.
            playing_ = false;
            concealment_.reset();
            if (shedTotal_) margin_ = std::min(margin_ + ms(kUnderrunMarginMs), targetSamples_);
            forgetLean();
            break;
        }
        auto it = packets_.begin();
        if (it->first > next_ + 50) next_ = it->first;  // the sender jumped: follow it
        if (it->first == next_) {
            decodeFront(decode);
        } else {
            ++next_;
            ++concealed_;
            conceal(lastSamples_ ? lastSamples_ : ms(kLostPacketMs));
        }
    }
    if (!playing_ && !packets_.empty()) waited_ += n;
    if (toShed_ && playing_) shed(n, decode);
    const size_t have = std::min(n, pcm_.size() - pcmPos_);
    std::copy(pcm_.begin() + long(pcmPos_), pcm_.begin() + long(pcmPos_ + have), out);
    std::fill(out + have, out + n, int16_t(0));
    pcmPos_ += have;
}

void JitterBuffer::reset() {
    packets_.clear();
    queued_ = 0;
    pcm_.clear();
    pcmPos_ = 0;
    concealment_.reset();
    lastSamples_ = 0;
    guessed_ = 0;
    haveHighest_ = false;
    playing_ = false;
    waited_ = 0;
    margin_ = ms(kStartMarginMs);
    forgetLean();
}

size_t JitterBuffer::doubleRate() {
    if (perMs_ != 8) return 0;
    perMs_ = 16;
    // From a standing start: the audio played so far is finished by the filter that brought it
    // to 16 kHz, and the two add up to the stream converted in one.
    const size_t carried = pcm_.size() - pcmPos_;
    std::vector<int16_t> wide;
    upsampleAudio(pcm_.data() + pcmPos_, carried, 0, wide);
    pcm_ = std::move(wide);
    pcmPos_ = 0;
    // A loss right after the change is concealed from the audio carried over.
    concealment_ = audiodev::Concealment(16000);
    std::vector<int16_t> seen(pcm_);
    concealment_.good(seen.data(), seen.size());
    lastSamples_ *= 2;
    for (auto& [ext, p] : packets_) p.samples *= 2;
    queued_ *= 2;
    targetSamples_ *= 2;
    maxSamples_ *= 2;
    waited_ *= 2;
    margin_ *= 2;
    if (lean_ != SIZE_MAX) lean_ *= 2;
    for (size_t& lean : windowLean_) lean *= 2;
    toShed_ *= 2;
    shedTotal_ *= 2;
    return carried;
}

}  // namespace kv::mediakit::voice
