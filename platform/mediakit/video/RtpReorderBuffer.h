#pragma once
// Puts a stream's RTP packets back in sequence order before they reach the depacketizer, which
// takes every sequence number it misses for a lost packet and asks the sender for a key picture.
// Networks with parallel paths and jittery links reorder packets; without this a swap of two
// packets cost every picture up to the next key picture and a request for one, which brings a
// large key picture that is reordered in its turn. A packet that comes ahead of its turn waits
// for the one missing before it, but only briefly: a real loss must still be told soon, since only
// a key picture mends it.
//
// The missing packet is given up for lost once the earliest packet held behind it has waited
// kMaxHoldMs, told by expire(): its owner calls it when it has read what the network delivered, so
// that a packet that only waited to be read is not taken for lost. Nothing else hurries the hold:
// a sender's burst (a 720p key picture's fragments leave within two milliseconds) puts packets far
// ahead of a swapped one, and a picture's end and the next picture's start come within a
// millisecond of each other, so neither a distance nor a picture boundary says the network is done
// reordering. Only memory does: what is held stays within kSlots - 1 packets and kMaxHeldBytes,
// and a packet that needs more makes the oldest gap be given up early.
//
// A stream's first packet, and the first of a new numbering, wait the hold as well: the first to
// come need not be the first sent, and the depacketizer cannot use a key picture whose parameter
// sets or first fragments were dropped for coming after it.
//
// A packet kMaxMisorder or more behind the next expected, or kSlots or more ahead of the newest
// that came, is a jump. Networks deliver such strays (a packet that a path held for a second, one
// from an earlier life of the stream), and a sender that starts its numbering again sends one: as
// RFC 3550 A.1 does, the numbering is started again from the jump only when the next packet to come
// follows it; until then the stray is kept aside, out of the stream, and dropped when something else
// comes. A stray taken for a new numbering would give up what is held, reach the depacketizer as a
// gap and cost a key picture each time.
//
// Repeated packets, and those that come after their place was given up, are dropped. Sequence
// numbers are compared modulo 2^16, so a stream goes on across 65535 as it does anywhere else.
// Reordering happens after SRTP has unprotected the packets: its replay window takes packets in any
// order within 128 of the newest, and a packet further behind than that is late past any hold here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::mediakit::video {

class RtpReorderBuffer {
  public:
    // Room for what a hold can gather at the rates the plug-in negotiates: at level 3.1's 14 Mbit/s,
    // 50 ms of the stream (some 75 packets of 1200 bytes) with a 720p key picture arriving in it
    // (60 to 150 fragments), several times over. A power of two, so that slots follow 65535 round
    // to 0.
    static constexpr uint16_t kSlots = 512;
    static constexpr size_t kMaxHeldBytes = 512 * 1200;
    static constexpr uint64_t kMaxHoldMs = 50;
    // A packet this far behind the next expected, or further, is a jump (RFC 3550 A.1's
    // MAX_MISORDER), as is one kSlots or more ahead of the newest: it starts a new numbering only
    // when the packet after it follows it.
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
    // Whether a gap has been waited for `holdMs` by `nowMs`: expire() would give it up.
    bool due(uint64_t nowMs, uint64_t holdMs = kMaxHoldMs) const;
    // Gives up every gap waited for `holdMs`, letting through what waited behind it.
    void expire(uint64_t nowMs, const Deliver& deliver, uint64_t holdMs = kMaxHoldMs);
    // Forgets what is held and the position in the stream (a new source).
    void reset();

    size_t held() const { return held_; }
    size_t heldBytes() const { return heldBytes_; }

  private:
    static constexpr uint16_t kNone = kSlots;
    struct Slot {
        bool used = false;
        Packet packet;
        std::vector<uint8_t> bytes;
        uint64_t arrivalMs = 0;
        // The slots held just before and after this one, in the order they came.
        uint16_t older = kNone, newer = kNone;
    };
    uint16_t indexOf(uint16_t sequence) const { return sequence % kSlots; }
    Slot& slotOf(uint16_t sequence) { return slots_[indexOf(sequence)]; }
    // insert() for a packet that is no jump, or one that starts a numbering.
    void admit(const Packet& packet, uint64_t arrivalMs, const Deliver& deliver);
    void hold(const Packet& packet, uint64_t nowMs);
    void release(Slot& slot);
    void drain(const Deliver& deliver);
    // Skips the missing packets at the front, but not past `limit`, and lets through what follows.
    void giveUpGap(uint16_t limit, const Deliver& deliver);
    void flush(const Deliver& deliver);
    bool isJump(uint16_t sequence) const;
    // A packet after a jump that follows it: the stream starts again from the jump.
    void restart(uint64_t nowMs, const Deliver& deliver);

    std::vector<Slot> slots_;
    size_t held_ = 0;
    size_t heldBytes_ = 0;
    uint16_t oldest_ = kNone, newest_ = kNone;
    bool started_ = false;
    uint16_t next_ = 0;            // the sequence number to let through next
    uint16_t newestSequence_ = 0;  // the newest that came
    // The last jump, kept aside until the next packet says whether it starts a new numbering.
    bool straying_ = false;
    Packet stray_;
    std::vector<uint8_t> strayBytes_;
    uint64_t strayArrivalMs_ = 0;
};

}  // namespace kv::mediakit::video
