// The H.264 receive path on packets that a network swapped, repeated or lost: which pictures come
// out and when a key frame is asked for.
#include "video/RtpReorderBuffer.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace kv::mediakit::video;

namespace {

struct Sent {
    RtpPayload payload;
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    size_t picture = 0;
};

// Pictures from the kit's encoder at a rate that cuts each into several packets; `keys` are the
// pictures sent as key pictures.
std::vector<Sent> encodeStream(size_t count, const std::vector<size_t>& keys, uint16_t firstSequence) {
    std::string error;
    GIPSVideoCodec codec = *findCodec("H264");
    codec.startBitrate = 3000;
    auto encoder = makeEncoder(codec, 352, 288, error);
    EXPECT_TRUE(encoder) << error;
    std::vector<Sent> stream;
    uint16_t sequence = firstSequence;
    for (size_t i = 0; encoder && i < count; ++i) {
        VideoFrame frame;
        frame.allocate(352, 288);
        drawPattern(frame, uint32_t(i), 7);
        // Fresh noise in every picture leaves the encoder nothing to predict.
        uint32_t noise = uint32_t(i + 1) * 2654435761u;
        for (size_t at = frame.width * 32; at < size_t(frame.width) * frame.height; ++at) {
            noise = noise * 1664525u + 1013904223u;
            frame.data[at] = uint8_t(noise >> 24);
        }
        std::vector<RtpPayload> payloads;
        const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
        EXPECT_TRUE(encoder->encode(frame, key, payloads));
        EXPECT_GE(payloads.size(), 3u) << "picture " << i << " must take several packets";
        for (auto& p : payloads) stream.push_back({std::move(p), uint32_t(3000 * (i + 1)), sequence++, i});
    }
    return stream;
}

// Indices into the stream, in the order the network delivers them.
using Arrivals = std::vector<size_t>;

Arrivals inOrder(const std::vector<Sent>& s) {
    Arrivals a(s.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = i;
    return a;
}

// Swaps the packets at `i` and `i + 1` wherever `pick` says so.
Arrivals swapped(const std::vector<Sent>& s, const std::function<bool(size_t)>& pick) {
    Arrivals a = inOrder(s);
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        if (!pick(i)) continue;
        std::swap(a[i], a[i + 1]);
        ++i;
    }
    return a;
}

// The packets from `from` on each late or early by up to 10 ms at random, and one in 20 a further
// 20 ms early, at `perMs` packets a millisecond; the same draw in every run.
Arrivals jittered(const std::vector<Sent>& s, size_t from, size_t perMs) {
    std::mt19937 random(61);
    std::uniform_real_distribution<double> jitter(-10, 10), share(0, 1);
    std::vector<std::pair<double, size_t>> times;
    for (size_t i = 0; i < s.size(); ++i) {
        double at = double(i) / double(perMs);
        if (i >= from) at += jitter(random) - (share(random) < 0.05 ? 20 : 0);
        times.emplace_back(i >= from ? std::max(at, double(from) / double(perMs)) : at, i);
    }
    std::stable_sort(times.begin(), times.end());
    Arrivals a;
    for (const auto& [at, i] : times) a.push_back(i);
    return a;
}

struct Outcome {
    std::vector<size_t> pictures;  // shown, by their index in the stream
    bool keyFrameAsked = false;    // once the first picture was shown
};

// Feeds the arrivals as the video channel does, `perMs` of them in each millisecond, the socket
// read empty after each, and lets the hold time pass at the end.
Outcome receive(const std::vector<Sent>& stream, const Arrivals& arrivals, size_t perMs) {
    Outcome out;
    std::string error;
    auto decoder = makeDecoder(kVideoCodecH264, error);
    EXPECT_TRUE(decoder) << error;
    if (!decoder) return out;
    RtpReorderBuffer reorder;
    const auto decode = [&](const RtpReorderBuffer::Packet& p) {
        VideoFrame frame;
        if (decoder->addPacket(p.payload, p.length, p.timestamp, p.sequence, p.marker, frame))
            out.pictures.push_back(frame.rtpTimestamp / 3000 - 1);
        if (!out.pictures.empty() && decoder->wantsKeyFrame()) out.keyFrameAsked = true;
    };
    uint64_t nowMs = 1000;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        const Sent& s = stream[arrivals[i]];
        if (i % perMs == 0) ++nowMs;
        reorder.insert({.sequence = s.sequence,
                        .timestamp = s.timestamp,
                        .payloadType = 96,
                        .marker = s.payload.marker,
                        .payload = s.payload.data.data(),
                        .length = s.payload.data.size()},
                       nowMs, decode);
        reorder.expire(nowMs, decode);
        EXPECT_LT(reorder.held(), size_t(RtpReorderBuffer::kSlots));
    }
    reorder.expire(nowMs + RtpReorderBuffer::kMaxHoldMs, decode);
    EXPECT_EQ(reorder.held(), 0u);
    return out;
}

std::vector<size_t> range(size_t from, size_t to) {
    std::vector<size_t> r;
    for (size_t i = from; i < to; ++i) r.push_back(i);
    return r;
}

}  // namespace

// Reordered and repeated packets lose no picture and ask for no key frame; a lost packet breaks its
// picture and those after it until the next key picture and asks for one, as before. Every case runs
// once with the sequence numbers wrapping at 65535 in the middle of the stream.
TEST(RtpReorder, PicturesShownAndKeyFramesAsked) {
    constexpr size_t kPictures = 8;
    const std::vector<size_t> keys = {0, 6};
    const auto firstOf = [](const std::vector<Sent>& s, size_t picture) {
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i].picture == picture) return i;
        return s.size();
    };
    struct Case {
        const char* what;
        std::function<Arrivals(const std::vector<Sent>&)> arrivals;
        std::vector<size_t> shown;
        bool keyFrameAsked;
        size_t perMs = 1;  // packets arriving in a millisecond
    };
    const std::vector<Case> cases = {
        {"in order", inOrder, range(0, kPictures), false},
        {"neighbours swapped inside each picture",
         [&](const std::vector<Sent>& s) {
             return swapped(s, [&](size_t i) { return s[i].picture == s[i + 1].picture && i % 3 == 1; });
         },
         range(0, kPictures), false},
        {"each picture's last packet swapped with the next one's first",
         [](const std::vector<Sent>& s) {
             return swapped(s, [&](size_t i) { return s[i].picture != s[i + 1].picture; });
         },
         range(0, kPictures), false},
        {"the stream's first packet after its second",
         [](const std::vector<Sent>& s) { return swapped(s, [](size_t i) { return i == 0; }); },
         range(0, kPictures), false},
        {"every packet repeated at once",
         [](const std::vector<Sent>& s) {
             Arrivals a;
             for (size_t i = 0; i < s.size(); ++i) a.insert(a.end(), {i, i});
             return a;
         },
         range(0, kPictures), false},
        {"packets repeated after their neighbours and swapped",
         [](const std::vector<Sent>& s) {
             Arrivals a = swapped(s, [](size_t i) { return i % 4 == 2; });
             for (size_t i = 5; i < a.size(); i += 7) a.insert(a.begin() + long(i), a[i - 3]);
             return a;
         },
         range(0, kPictures), false},
        // A sender's burst puts many packets in the few milliseconds that a network reorders by.
        {"one packet in 25 twenty places ahead of its turn, ten a millisecond",
         [](const std::vector<Sent>& s) {
             Arrivals a = inOrder(s);
             for (size_t i = 24; i < a.size(); i += 25)
                 std::rotate(a.begin() + long(i - 20), a.begin() + long(i), a.begin() + long(i + 1));
             return a;
         },
         range(0, kPictures), false, 10},
        {"a packet of each picture after the next picture's first, ten a millisecond",
         [&](const std::vector<Sent>& s) {
             Arrivals a = inOrder(s);
             for (size_t picture = 0; picture + 1 < kPictures; ++picture) {
                 const auto late = std::find(a.begin(), a.end(), firstOf(s, picture) + 1);
                 std::rotate(late, late + 1, std::find(a.begin(), a.end(), firstOf(s, picture + 1)) + 1);
             }
             return a;
         },
         range(0, kPictures), false, 10},
        {"each packet within 10 ms either side of its time and one in 20 another 20 ms early, two a "
         "millisecond",
         [&](const std::vector<Sent>& s) { return jittered(s, firstOf(s, 1), 2); }, range(0, kPictures),
         false, 2},
        {"a packet lost in the middle of a picture",
         [&](const std::vector<Sent>& s) {
             Arrivals a = inOrder(s);
             a.erase(a.begin() + long(firstOf(s, 3) + 1));
             return a;
         },
         {0, 1, 2, 6, 7},
         true},
        {"a picture's last packet lost and the next ones swapped",
         [&](const std::vector<Sent>& s) {
             Arrivals a = swapped(s, [&](size_t i) { return s[i].picture == 4 && s[i + 1].picture == 4; });
             a.erase(std::find(a.begin(), a.end(), firstOf(s, 3) - 1));
             return a;
         },
         {0, 1, 6, 7},
         true},
        {"a packet of the last picture lost: the rest waits out the hold time",
         [&](const std::vector<Sent>& s) {
             Arrivals a = inOrder(s);
             a.erase(a.begin() + long(firstOf(s, kPictures - 1) + 1));
             return a;
         },
         range(0, kPictures - 1), true},
    };
    for (const uint16_t first : {uint16_t(1000), uint16_t(65535 - 40)}) {
        const std::vector<Sent> stream = encodeStream(kPictures, keys, first);
        ASSERT_FALSE(stream.empty());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", from sequence number " + std::to_string(first));
            const Outcome out = receive(stream, c.arrivals(stream), c.perMs);
            EXPECT_EQ(out.pictures, c.shown);
            EXPECT_EQ(out.keyFrameAsked, c.keyFrameAsked);
        }
    }
}

namespace {

struct Arrival {
    uint16_t sequence = 0;
    size_t length = 0;
    uint64_t ms = 0;
};

std::vector<Arrival> numbered(const std::function<uint16_t(size_t)>& sequence, size_t count,
                              size_t length = 1200, size_t perMs = 1) {
    std::vector<Arrival> a;
    for (size_t i = 0; i < count; ++i) a.push_back({sequence(i), length, i / perMs});
    return a;
}

}  // namespace

// Streams that no network makes but a peer may send: whatever comes, what is held stays within the
// buffer's bounds, every packet let through is one that came (its own bytes), none more often than it
// came, in sequence order within a numbering, and none after it has waited the hold, nor held once the
// time has passed.
TEST(RtpReorder, HostileStreamsStayBoundedInMemoryAndTime) {
    constexpr size_t kAny = SIZE_MAX;
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        size_t delivered;  // how many are let through, or kAny
        bool inOrder = true;
    };
    std::mt19937 random(32768);
    std::vector<Arrival> randomNumbers;
    for (size_t i = 0; i < 5000; ++i)
        randomNumbers.push_back({uint16_t(random()), 10 + random() % 1400, i / 50});
    std::vector<Arrival> stopsHeld = {{0, 1200, 0}};
    for (uint16_t s = 2; s < 40; ++s) stopsHeld.push_back({s, 1200, s});
    std::vector<Arrival> jumpWhileHeld = {{0, 100, 0}, {1, 100, 0}, {2, 100, 0}};
    for (uint16_t s = 4; s < 8; ++s) jumpWhileHeld.push_back({s, 100, 1});
    for (uint16_t s = 0; s < 33; ++s) jumpWhileHeld.push_back({uint16_t(32768 + s), 100, 2});
    const std::vector<Case> cases = {
        // Each jump is followed by a packet of the other numbering, so none starts a new one.
        {"jumps of 32768 back and forth",
         numbered([](size_t i) { return uint16_t(7 + i / 2 + (i % 2) * 32768); }, 2000), 1000},
        {"a jump of 32768 with packets held", jumpWhileHeld, 40, false},
        {"every packet ten times over, neighbours swapped",
         numbered([](size_t i) { return uint16_t(i < 10 ? 65499 : (65499 + i / 10) ^ 1); }, 2000), 200},
        // Only those whose numbers, taken modulo 65536, fall within reach of the stream so far come
        // through; the others are jumps that no packet follows.
        {"a flood of packets 600 apart, all at once",
         numbered([](size_t i) { return uint16_t(i * 600); }, 1000, 1200, 1000), 18},
        {"a flood behind a packet that never comes, all at once",
         numbered([](size_t i) { return uint16_t(i ? 65001 + i : 65000); }, 3000, 1200, 3000), 3000},
        {"packets of 60000 bytes behind one that never comes",
         numbered([](size_t i) { return uint16_t(i ? 1 + i : 0); }, 400, 60000), 400},
        {"sequence numbers counting down", numbered([](size_t i) { return uint16_t(3000 - i); }, 3000), kAny,
         false},
        {"random sequence numbers and lengths", randomNumbers, kAny, false},
        {"a stream that stops with packets held", stopsHeld, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpReorderBuffer reorder;
        uint64_t nowMs = 0;
        size_t delivered = 0;
        std::vector<size_t> times(65536, 0);  // how often each sequence number came
        std::optional<uint16_t> last;
        bool ok = true;
        const auto check = [&](const RtpReorderBuffer::Packet& p) {
            ++delivered;
            if (c.inOrder && last && int16_t(uint16_t(p.sequence - *last)) <= 0) ok = false;
            last = p.sequence;
            if (times[p.sequence]-- == 0) ok = false;
            if (p.length < 10) return;
            uint64_t arrivalMs = 0;
            std::memcpy(&arrivalMs, p.payload + 2, sizeof arrivalMs);
            if (p.payload[0] != uint8_t(p.sequence >> 8) || p.payload[1] != uint8_t(p.sequence)) ok = false;
            if (nowMs > arrivalMs + RtpReorderBuffer::kMaxHoldMs) ok = false;
        };
        size_t mostHeld = 0, mostBytes = 0;
        for (const Arrival& a : c.arrivals) {
            for (; nowMs < a.ms; ++nowMs) reorder.expire(nowMs, check);
            std::vector<uint8_t> payload(a.length, 0x5a);
            if (a.length >= 10) {
                payload[0] = uint8_t(a.sequence >> 8);
                payload[1] = uint8_t(a.sequence);
                std::memcpy(payload.data() + 2, &a.ms, sizeof a.ms);
            }
            ++times[a.sequence];
            reorder.insert({.sequence = a.sequence, .payload = payload.data(), .length = payload.size()},
                           nowMs, check);
            reorder.expire(nowMs, check);
            mostHeld = std::max(mostHeld, reorder.held());
            mostBytes = std::max(mostBytes, reorder.heldBytes());
        }
        EXPECT_TRUE(ok) << "a packet let through that did not come, twice, out of order or after its hold";
        EXPECT_LT(mostHeld, size_t(RtpReorderBuffer::kSlots));
        EXPECT_LE(mostBytes, RtpReorderBuffer::kMaxHeldBytes);
        // The stream stops: the channel's tick lets the time pass.
        for (const uint64_t end = nowMs + RtpReorderBuffer::kMaxHoldMs; nowMs <= end; ++nowMs)
            reorder.expire(nowMs, check);
        EXPECT_EQ(reorder.held(), 0u);
        EXPECT_EQ(reorder.heldBytes(), 0u);
        if (c.delivered != kAny) {
            EXPECT_EQ(delivered, c.delivered);
        }
        EXPECT_LE(delivered, c.arrivals.size());
    }
}

// RFC 3550 A.1: a packet MAX_MISORDER (100) or more behind, or further ahead than the buffer
// reaches, starts a new numbering only when the next packet follows it; until then it is dropped
// as late, and the stream around it goes on as if it had never come: nothing held is given up and
// the depacketizer sees no gap. One packet a millisecond, every case once with the numbers wrapping.
TEST(RtpReorder, RestartsOnlyWhenTheNextPacketFollowsAJump) {
    using Numbers = std::vector<uint16_t>;
    // `count` numbers from `from` on, as offsets from the stream's first.
    const auto run = [](uint16_t from, size_t count) {
        Numbers n;
        for (size_t i = 0; i < count; ++i) n.push_back(uint16_t(from + i));
        return n;
    };
    const auto join = [](std::initializer_list<Numbers> parts) {
        Numbers all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* what;
        Numbers arrivals;   // offsets from the stream's first number
        Numbers delivered;  // the same, in the order let through
    };
    const std::vector<Case> cases = {
        {"a packet 115 behind, then the stream", join({run(0, 200), {85}, run(200, 100)}), run(0, 300)},
        {"a packet 100 behind, then the stream", join({run(0, 200), {100}, run(200, 100)}), run(0, 300)},
        {"a packet 99 behind is a repeat", join({run(0, 200), {101}, run(200, 100)}), run(0, 300)},
        {"a packet 600 ahead, then the stream", join({run(0, 200), {800}, run(200, 100)}), run(0, 300)},
        {"a packet 3000 ahead, then the stream", join({run(0, 200), {3200}, run(200, 100)}), run(0, 300)},
        {"two strays that do not follow each other", join({run(0, 200), {85, 900}, run(200, 100)}),
         run(0, 300)},
        {"a stray while a gap is held: the gap is still filled",
         join({run(0, 100), run(101, 10), {700}, {100}, run(111, 50)}), run(0, 161)},
        {"a stray between a jump and the packet after it",
         join({run(0, 200), {5000}, {85}, {5001}, run(200, 100)}), run(0, 300)},
        {"the sender numbers again from 115 back", join({run(0, 200), run(85, 100)}),
         join({run(0, 200), run(85, 100)})},
        {"the sender numbers again from far ahead", join({run(0, 200), run(30000, 100)}),
         join({run(0, 200), run(30000, 100)})},
        {"600 packets lost in a row", join({run(0, 200), run(800, 100)}), join({run(0, 200), run(800, 100)})},
        {"a new numbering while a gap is held: the gap is given up",
         join({run(0, 100), run(101, 10), run(20000, 50)}),
         join({run(0, 100), run(101, 10), run(20000, 50)})},
    };
    for (const uint16_t first : {uint16_t(1000), uint16_t(65535 - 150)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", from sequence number " + std::to_string(first));
            RtpReorderBuffer reorder;
            Numbers delivered;
            const auto take = [&](const RtpReorderBuffer::Packet& p) {
                delivered.push_back(uint16_t(p.sequence - first));
            };
            uint64_t nowMs = 0;
            const uint8_t payload[4] = {1, 2, 3, 4};
            for (uint16_t offset : c.arrivals) {
                reorder.insert({.sequence = uint16_t(first + offset), .payload = payload, .length = 4},
                               ++nowMs, take);
                reorder.expire(nowMs, take);
            }
            reorder.expire(nowMs + RtpReorderBuffer::kMaxHoldMs, take);
            EXPECT_EQ(delivered, c.delivered);
            EXPECT_EQ(reorder.held(), 0u);
        }
    }
}
