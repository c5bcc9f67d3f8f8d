/*
 * Checks which codecs a MediaDesc keeps and in what sequence. The table test passes each row
 * through a helper that builds a fresh MediaDesc, adds the row's codecs in one call and reads the
 * resulting list back. The other two tests add a single codec or call the stripping step directly,
 * so a failure there points at one step rather than at the whole path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodecOrders.h"
#include "MediaDesc.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

namespace {

struct Codec {
    int payload;
    std::string name;
};

struct SortCase {
    const char* label;
    _sdp_media_type type;
    AVQuality quality;
    // Payload types in the user's preferred sequence; empty braces mean no preference.
    PayloadOrder order;
    std::vector<Codec> given;
    // The complete list after adding, which can be shorter than the given one because codecs may
    // be dropped.
    std::vector<Codec> expected;
};

// Only payload and name vary between codecs; format, rate and the last argument are fixed, so a
// row's outcome cannot depend on them.
std::vector<Codec> sorted(const SortCase& c) {
    MediaDesc media(nullptr, c.type, MEDIA_DIRECTION_SENDRECV, "RTP/AVP", SocketAddress::from("192.0.2.1:1"),
                    c.quality, c.order);
    CodecList list;
    for (const auto& codec : c.given)
        list.push_back(std::make_shared<CodecDesc>(codec.payload, codec.name, istring(), 8000, 0));
    media.addCodecDescs(list, true);
    std::vector<Codec> out;
    for (const auto& codec : media.codecs()) out.push_back({codec->payload, codec->name});
    return out;
}

// EXPECT_EQ on the vectors needs this, and PrintTo below makes a mismatch readable; both sit in
// Codec's own namespace so that argument-dependent lookup finds them.
bool operator==(const Codec& a, const Codec& b) {
    return a.payload == b.payload && a.name == b.name;
}

void PrintTo(const Codec& c, std::ostream* os) {
    *os << c.name << " " << c.payload;
}

// Six codecs go in and five come out: iLBC 102 is missing from kOffer, while ISAC 103 stays ahead
// of 104.
const std::vector<Codec> kEngineAudio = {
    {0, "PCMU"}, {103, "ISAC"}, {104, "ISAC"}, {102, "iLBC"}, {101, "telephone-event"}, {9, "G722"}};
const std::vector<Codec> kOffer = {
    {103, "ISAC"}, {104, "ISAC"}, {9, "G722"}, {0, "PCMU"}, {101, "telephone-event"}};

}  // namespace

TEST(CodecOrder, SortingTable) {
    // Quality decides the ranking: at low audio quality 8, 18, 0 becomes 0, 8, 18. A user order of
    // {34} moves H263 from last to first, yet {0, 104, 103} gives the same audio list as no user
    // order.
    const std::vector<SortCase> cases = {
        {"audio high", MEDIA_TYPE_AUDIO, AV_QUALITY_HIGH, {}, kEngineAudio, kOffer},
        {"audio user order regrouped",
         MEDIA_TYPE_AUDIO,
         AV_QUALITY_HIGH,
         {0, 104, 103},
         kEngineAudio,
         kOffer},
        {"audio low",
         MEDIA_TYPE_AUDIO,
         AV_QUALITY_LOW,
         {},
         {{8, "PCMA"}, {18, "G729"}, {0, "PCMU"}},
         {{0, "PCMU"}, {8, "PCMA"}, {18, "G729"}}},
        {"video low",
         MEDIA_TYPE_VIDEO,
         AV_QUALITY_LOW,
         {},
         {{97, "H264"}, {34, "H263"}, {98, "I420"}},
         {{34, "H263"}, {97, "H264"}, {98, "I420"}}},
        {"video best with user order",
         MEDIA_TYPE_VIDEO,
         AV_QUALITY_BEST,
         {34},
         {{98, "I420"}, {96, "H263-1998"}, {97, "H264"}, {99, "LSVX"}, {34, "H263"}},
         {{34, "H263"}, {99, "LSVX"}, {97, "H264"}, {96, "H263-1998"}, {98, "I420"}}},
        {"video unknown codecs go last",
         MEDIA_TYPE_VIDEO,
         AV_QUALITY_NORMAL,
         {},
         {{100, "VP8"}, {97, "H264"}, {34, "H263"}},
         {{34, "H263"}, {97, "H264"}, {100, "VP8"}}},
        {"quality not set keeps order",
         MEDIA_TYPE_AUDIO,
         AV_QUALITY_NOT_SET,
         {},
         {{101, "telephone-event"}, {0, "PCMU"}},
         {{101, "telephone-event"}, {0, "PCMU"}}},
        {"nothing offerable keeps list",
         MEDIA_TYPE_AUDIO,
         AV_QUALITY_NORMAL,
         {},
         {{13, "CN"}, {117, "red"}},
         {{13, "CN"}, {117, "red"}}},
        {"second telephone-event dropped by stripping",
         MEDIA_TYPE_AUDIO,
         AV_QUALITY_NORMAL,
         {},
         {{101, "telephone-event"}, {0, "PCMU"}, {100, "telephone-event"}},
         {{0, "PCMU"}, {100, "telephone-event"}, {101, "telephone-event"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(c), c.expected) << c.label;
}

TEST(CodecOrder, TelephoneEventGetsTheEventListOnlyWhenSorted) {
    MediaDesc sortedMedia(nullptr, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                          SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NORMAL, {});
    // The test keeps its own pointer to the codec, because the format is rewritten in the shared
    // object.
    auto event = std::make_shared<CodecDesc>(101, "telephone-event", istring(), 8000, 0);
    sortedMedia.addCodecDesc(event);
    EXPECT_EQ(event->format, "0-16,32-49,64-89");

    MediaDesc unsorted(nullptr, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                       SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NOT_SET, {});
    // Starts with a non-empty format, so an overwrite would show.
    auto other = std::make_shared<CodecDesc>(101, "telephone-event", istring("0-15"), 8000, 0);
    unsorted.addCodecDesc(other);
    EXPECT_EQ(other->format, "0-15");
}

TEST(CodecOrder, StripKeepsOfferOrderAndLeavesVideoAlone) {
    MediaDesc audio(nullptr, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                    SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NORMAL, {});
    CodecList list;
    // Every payload is 0, so only names can tell these codecs apart. The list is edited in place:
    // iLBC goes and telephone-event moves from first to last.
    for (const char* name : {"telephone-event", "PCMA", "iLBC", "G729", "ISAC", "AMRWB"})
        list.push_back(std::make_shared<CodecDesc>(0, name, istring(), 0, 0));
    audio.StripOutgoingCodecs(list);
    std::vector<std::string> names;
    for (const auto& codec : list) names.push_back(codec->name);
    EXPECT_EQ(names, (std::vector<std::string>{"ISAC", "AMRWB", "PCMA", "G729", "telephone-event"}));

    MediaDesc video(nullptr, MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV, "RTP/AVP",
                    SocketAddress::from("192.0.2.1:1"), AV_QUALITY_NORMAL, {});
    // Reuses the five audio names left above; the video description must remove none of them.
    video.StripOutgoingCodecs(list);
    EXPECT_EQ(list.size(), 5u);
    EXPECT_EQ(INITIAL_CODECS.size(), 7u);
    EXPECT_STREQ(QUALITY_ORDER_LOW[2], "G729");
    // No row of the sorting table uses high video quality, so this pins its first choice.
    EXPECT_STREQ(VQUALITY_ORDER_HIGHT[0], "H264");
}
