#pragma once
// Puts a stream's RTP packets back in sequence order before they reach the depacketizer, which
// takes every sequence number it misses for a lost packet and asks the sender for a key picture.
// Networks with parallel paths swap neighbouring packets now and then; without this a swap of two
// packets cost every picture up to the next key picture and a request for one. A packet that
// comes ahead of its turn waits for the one missing before it, but only briefly: a real loss must
// still be told soon, since only a key picture mends it. The missing packet is given up for lost
// once it is the longest a network reorders late by any of these:
//  - kMaxHoldMs since the earliest packet held behind it came, told by the next packet or, for a
//    stream that went quiet, by the channel's 100 ms tick calling expire();
//  - a picture's end (marker) held behind it with a packet of the next picture after that: the
//    packet missing belongs to the ended picture or an earlier one, and the sender has moved on;
//  - a packet kSlots or more ahead of it, which also bounds what is held to kSlots - 1 packets.
// Repeated packets, and those that come after their place was given up, are dropped. Sequence
// numbers are compared modulo 2^16, so a stream goes on across 65535 as it does anywhere else.
// Reordering happens after SRTP has unprotected the packets: its replay window takes packets in any
// order within 128 of the newest, far more than is ever held here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::mediakit::video {

class RtpReorderBuffer {
  public:
    static constexpr uint16_t kSlots = 16;  // a power of two, so that slots follow 65535 round to 0
    static constexpr uint64_t kMaxHoldMs = 50;
    // A packet this far behind the next expected, or further, comes from a sender that started its
    // numbering again (RFC 3550 A.1's MAX_MISORDER): the stream goes on from it.
    static constexpr int kMaxMisorder = 100;

    struct Packet {
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        uint8_t payloadType = 0;
        bool marker = false;
        const uint8_t* payload = nullptr;
        size_t length = 0;
    };
    // Takes each packet let through, in sequence order; the packet is valid during the call.
    using Deliver = std::function<void(const Packet&)>;

    RtpReorderBuffer();

    // Lets through the packet and what waited for it, or holds it (copied) until its turn.
    void insert(const Packet& packet, uint64_t nowMs, const Deliver& deliver);
    // Lets through what has waited kMaxHoldMs or longer.
    void expire(uint64_t nowMs, const Deliver& deliver);
    // Forgets what is held and the position in the stream (a new source).
    void reset();

    size_t held() const { return held_; }

  private:
    struct Slot {
        bool used = false;
        Packet packet;
        std::vector<uint8_t> bytes;
        uint64_t arrivalMs = 0;
    };
    Slot& slotOf(uint16_t sequence) { return slots_[sequence % kSlots]; }
    bool mustGiveUp(uint64_t nowMs) const;
    void drain(const Deliver& deliver);
    void skipGap();
    void flush(const Deliver& deliver);

    std::vector<Slot> slots_;
    size_t held_ = 0;
    bool started_ = false;
    uint16_t next_ = 0;  // the sequence number to let through next
};

}  // namespace kv::mediakit::video
