#include "voice/JitterBuffer.h"

#include <algorithm>

namespace kv::mediakit::voice {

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
        queued_ -= first->second.samples16k;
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
    queued_ += packet.samples16k;
    packets_.emplace(ext, std::move(packet));
    trim();
    return true;
}

bool JitterBuffer::insert(uint16_t sequence, int kind, uint32_t samples16k, const uint8_t* payload,
                          size_t len) {
    const int64_t ext = extend(sequence);
    if (!admit(ext)) return false;
    queued_ += samples16k;
    if (spare_.empty()) {
        Packet p;
        p.sequence = sequence;
        p.kind = kind;
        p.samples16k = samples16k;
        p.payload.assign(payload, payload + len);
        packets_.emplace(ext, std::move(p));
    } else {
        auto node = std::move(spare_.back());
        spare_.pop_back();
        node.key() = ext;
        Packet& p = node.mapped();
        p.sequence = sequence;
        p.kind = kind;
        p.samples16k = samples16k;
        p.payload.assign(payload, payload + len);
        packets_.insert(std::move(node));
    }
    trim();
    return true;
}

void JitterBuffer::conceal(size_t samples) {
    // Repeat the last frame, halving it each time; after a few frames that is silence.
    ++concealed_;
    ++concealRun_;
    const float gain = concealRun_ > 4 ? 0.0f : 1.0f / float(1 << concealRun_);
    for (size_t i = 0; i < samples; ++i) {
        const int16_t s = lastFrame_.empty() ? 0 : lastFrame_[i % lastFrame_.size()];
        pcm_.push_back(int16_t(float(s) * gain));
    }
}

void JitterBuffer::pull(int16_t* out, size_t n, const DecodeFn& decode) {
    if (pcmPos_ > 0 && pcmPos_ == pcm_.size()) {
        pcm_.clear();
        pcmPos_ = 0;
    }
    while (pcm_.size() - pcmPos_ < n) {
        if (!playing_) {
            if (queued_ < targetSamples_ || packets_.empty()) break;
            playing_ = true;
            next_ = packets_.begin()->first;
        }
        if (packets_.empty()) {
            // Underrun: build the delay up again before playing on.
            playing_ = false;
            break;
        }
        auto it = packets_.begin();
        if (it->first > next_ + 50) next_ = it->first;  // the sender jumped: follow it
        if (it->first == next_) {
            auto node = packets_.extract(it);
            const Packet& p = node.mapped();
            queued_ -= p.samples16k;
            ++next_;
            const size_t before = pcm_.size();
            if (decode(p, pcm_) && pcm_.size() > before) {
                lastFrame_.assign(pcm_.begin() + long(before), pcm_.end());
                concealRun_ = 0;
            }
            recycle(std::move(node));
        } else {
            ++next_;
            conceal(lastFrame_.empty() ? 320 : lastFrame_.size());
        }
    }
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
    lastFrame_.clear();
    concealRun_ = 0;
    haveHighest_ = false;
    playing_ = false;
}

}  // namespace kv::mediakit::voice
