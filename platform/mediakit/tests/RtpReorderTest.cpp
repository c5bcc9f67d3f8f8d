// The H.264 receive path on packets that a network swapped, repeated or lost: which pictures come
// out and when a key frame is asked for.
#include "video/RtpReorderBuffer.h"
#include "video/TestPattern.h"
#include "video/VideoCodecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

struct Outcome {
    std::vector<size_t> pictures;  // shown, by their index in the stream
    bool keyFrameAsked = false;    // once the first picture was shown
};

// Feeds the arrivals as the video channel does, each a millisecond after the one before, and lets
// the hold time pass at the end.
Outcome receive(const std::vector<Sent>& stream, const Arrivals& arrivals) {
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
    for (size_t at : arrivals) {
        const Sent& s = stream[at];
        reorder.insert({.sequence = s.sequence,
                        .timestamp = s.timestamp,
                        .payloadType = 96,
                        .marker = s.payload.marker,
                        .payload = s.payload.data.data(),
                        .length = s.payload.data.size()},
                       ++nowMs, decode);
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
            const Outcome out = receive(stream, c.arrivals(stream));
            EXPECT_EQ(out.pictures, c.shown);
            EXPECT_EQ(out.keyFrameAsked, c.keyFrameAsked);
        }
    }
}
