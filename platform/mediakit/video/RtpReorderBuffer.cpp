#include "video/RtpReorderBuffer.h"

namespace kv::mediakit::video {

RtpReorderBuffer::RtpReorderBuffer() : slots_(kSlots) {}

void RtpReorderBuffer::insert(const Packet& packet, uint64_t nowMs, const Deliver& deliver) {
    if (!started_) {
        started_ = true;
        next_ = packet.sequence;
    }
    const int ahead = int16_t(uint16_t(packet.sequence - next_));
    if (ahead < 0 && ahead > -kMaxMisorder) return;  // repeated, or its place was given up
    if (ahead < 0 || ahead >= kSlots) {
        // A new numbering, or a burst lost: nothing held can wait for what is missing any longer.
        flush(deliver);
        next_ = packet.sequence;
    } else if (ahead > 0) {
        Slot& slot = slotOf(packet.sequence);
        if (slot.used) return;  // repeated while held
        slot.used = true;
        slot.bytes.assign(packet.payload, packet.payload + packet.length);
        slot.packet = packet;
        slot.packet.payload = slot.bytes.data();
        slot.arrivalMs = nowMs;
        ++held_;
        expire(nowMs, deliver);
        return;
    }
    deliver(packet);
    ++next_;
    drain(deliver);
    expire(nowMs, deliver);
}

void RtpReorderBuffer::expire(uint64_t nowMs, const Deliver& deliver) {
    while (held_ && mustGiveUp(nowMs)) {
        skipGap();
        drain(deliver);
    }
}

void RtpReorderBuffer::reset() {
    for (auto& slot : slots_) slot.used = false;
    held_ = 0;
    started_ = false;
}

bool RtpReorderBuffer::mustGiveUp(uint64_t nowMs) const {
    bool markerSeen = false;
    for (uint16_t i = 1; i < kSlots; ++i) {
        const Slot& slot = slots_[uint16_t(next_ + i) % kSlots];
        if (!slot.used) continue;
        if (markerSeen || nowMs >= slot.arrivalMs + kMaxHoldMs) return true;
        markerSeen = slot.packet.marker;
    }
    return false;
}

void RtpReorderBuffer::drain(const Deliver& deliver) {
    for (Slot* slot = &slotOf(next_); slot->used; slot = &slotOf(next_)) {
        slot->used = false;
        --held_;
        ++next_;
        deliver(slot->packet);
    }
}

void RtpReorderBuffer::skipGap() {
    while (held_ && !slotOf(next_).used) ++next_;
}

void RtpReorderBuffer::flush(const Deliver& deliver) {
    while (held_) {
        skipGap();
        drain(deliver);
    }
}

}  // namespace kv::mediakit::video
