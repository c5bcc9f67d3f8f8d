#include "video/RtpReorderBuffer.h"

namespace kv::mediakit::video {

namespace {

// A slot keeps the storage of the largest packet it held, up to a datagram's; one that held a
// larger packet gives its storage back, so that what stays allocated is bounded when nothing is held.
constexpr size_t kKeptCapacity = 2048;

}  // namespace

RtpReorderBuffer::RtpReorderBuffer() : slots_(kSlots) {}

void RtpReorderBuffer::insert(const Packet& packet, uint64_t nowMs, const Deliver& deliver) {
    if (started_ && isJump(packet.sequence)) {
        if (!straying_ || packet.sequence != uint16_t(stray_.sequence + 1)) {
            straying_ = true;
            strayBytes_.assign(packet.payload, packet.payload + packet.length);
            stray_ = packet;
            stray_.payload = strayBytes_.data();
            strayArrivalMs_ = nowMs;
            return;
        }
        restart(nowMs, deliver);
    }
    admit(packet, nowMs, deliver);
}

void RtpReorderBuffer::admit(const Packet& packet, uint64_t arrivalMs, const Deliver& deliver) {
    straying_ = false;
    int ahead = int16_t(uint16_t(packet.sequence - next_));
    if (started_ && ahead < 0) return;  // repeated, or its place was given up
    if (!started_) {
        // A stream's start, or a new numbering: the first packet to come need not be the first
        // sent. It waits the hold too, for those sent before it (a key picture's first fragments,
        // its parameter sets).
        started_ = true;
        next_ = uint16_t(packet.sequence - (kMaxMisorder - 1));
        newestSequence_ = packet.sequence;
        ahead = kMaxMisorder - 1;
    }
    if (int16_t(uint16_t(packet.sequence - newestSequence_)) > 0) newestSequence_ = packet.sequence;
    // A packet beyond the window (a burst lost), or one that would take more memory than is left:
    // the gaps before it are given up, oldest first, as if their hold had passed.
    while (ahead > 0 && held_ && (ahead >= kSlots || heldBytes_ + packet.length > kMaxHeldBytes)) {
        giveUpGap(packet.sequence, deliver);
        ahead = int16_t(uint16_t(packet.sequence - next_));
    }
    if (ahead < 0) return;  // a packet held in its place came out as the gap closed: a repeat
    if (ahead >= kSlots || (ahead > 0 && packet.length > kMaxHeldBytes)) {
        next_ = packet.sequence;  // nothing is held: the stream goes on from here
        ahead = 0;
    }
    if (ahead > 0) {
        if (!slotOf(packet.sequence).used) hold(packet, arrivalMs);  // else repeated while held
        return;
    }
    deliver(packet);
    ++next_;
    drain(deliver);
}

bool RtpReorderBuffer::due(uint64_t nowMs, uint64_t holdMs) const {
    return oldest_ != kNone && nowMs >= slots_[oldest_].arrivalMs + holdMs;
}

void RtpReorderBuffer::expire(uint64_t nowMs, const Deliver& deliver, uint64_t holdMs) {
    while (due(nowMs, holdMs)) giveUpGap(uint16_t(next_ + kSlots - 1), deliver);
}

void RtpReorderBuffer::reset() {
    for (auto& slot : slots_) slot.used = false;
    held_ = heldBytes_ = 0;
    oldest_ = newest_ = kNone;
    started_ = straying_ = false;
}

bool RtpReorderBuffer::isJump(uint16_t sequence) const {
    // The window runs from kMaxMisorder - 1 behind the next expected to kSlots - 1 beyond the
    // newest; it is far shorter than half the numbers, so where a packet falls is never in doubt.
    const uint16_t lowest = uint16_t(next_ - (kMaxMisorder - 1));
    const int width = int(uint16_t(newestSequence_ - lowest)) + kSlots;
    return int(uint16_t(sequence - lowest)) >= width;
}

void RtpReorderBuffer::restart(uint64_t nowMs, const Deliver& deliver) {
    // Nothing held can wait for what is missing of the old numbering any longer.
    flush(deliver);
    started_ = false;
    // The jump opens the new numbering, unless it has waited longer than any packet may be held.
    if (nowMs <= strayArrivalMs_ + kMaxHoldMs) admit(stray_, strayArrivalMs_, deliver);
}

void RtpReorderBuffer::hold(const Packet& packet, uint64_t nowMs) {
    const uint16_t index = indexOf(packet.sequence);
    Slot& slot = slots_[index];
    slot.used = true;
    slot.bytes.assign(packet.payload, packet.payload + packet.length);
    slot.packet = packet;
    slot.packet.payload = slot.bytes.data();
    slot.arrivalMs = nowMs;
    slot.older = newest_;
    slot.newer = kNone;
    (newest_ == kNone ? oldest_ : slots_[newest_].newer) = index;
    newest_ = index;
    ++held_;
    heldBytes_ += packet.length;
}

void RtpReorderBuffer::release(Slot& slot) {
    (slot.older == kNone ? oldest_ : slots_[slot.older].newer) = slot.newer;
    (slot.newer == kNone ? newest_ : slots_[slot.newer].older) = slot.older;
    slot.used = false;
    --held_;
    heldBytes_ -= slot.packet.length;
}

void RtpReorderBuffer::drain(const Deliver& deliver) {
    for (Slot* slot = &slotOf(next_); slot->used; slot = &slotOf(next_)) {
        release(*slot);
        ++next_;
        deliver(slot->packet);
        if (slot->bytes.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(slot->bytes);
    }
}

void RtpReorderBuffer::giveUpGap(uint16_t limit, const Deliver& deliver) {
    while (held_ && next_ != limit && !slotOf(next_).used) ++next_;
    drain(deliver);
}

void RtpReorderBuffer::flush(const Deliver& deliver) {
    while (held_) giveUpGap(uint16_t(next_ + kSlots - 1), deliver);
}

}  // namespace kv::mediakit::video
