// The video channel's codec choice: the peer's preferred codec among ours, the local format texts,
// and the engine records filled from a section's format text, on the kit's real video engine.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "CVideoHome.h"
#include "GIPSVideoEngine.h"
#include "VideoCodecChoice.h"
#include "consts.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

namespace {

// Shorthand for one codec line of a description. The defaults give the common case, an entry
// without a format text at the 90000 Hz video clock, so {96, "H264"} is complete; the cases that
// need a mismatch set the rate to 8000.
struct Entry {
    int payload;
    std::string name;
    std::string format = "";
    int rate = 90000;
};

// Makes new descriptor objects on each call, so a test that reorders or rewrites a list cannot
// affect another case. The format goes through pointer and length because istring is a different
// type from std::string; format() below makes the opposite copy. The order of the entries is kept,
// and it is what states a preference.
CodecList codecList(const std::vector<Entry>& entries) {
    CodecList list;
    for (const auto& e : entries)
        list.push_back(std::make_shared<CodecDesc>(e.payload, e.name,
                                                   istring(e.format.data(), e.format.size()), e.rate, 0));
    return list;
}

// Reduces a list to its names in order, so that one comparison checks both which codecs are there
// and how they are ranked.
std::vector<std::string> names(const CodecList& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c->name);
    return out;
}

std::string format(const CodecDescPtr& c) {
    return std::string(c->format.data(), c->format.size());
}

// The kit's engine offers H264 96, I420 97, RED 116 and ULPFEC 117.
class VideoCodecChoice : public ::testing::Test {
  protected:
    // Every test gets its own initialized engine and a copy of each codec record it offers. The
    // asserts here end the set-up at the first failure, since every test reads engineCodecs or the
    // codec interface.
    void SetUp() override {
        engine = GIPSVideoEngine::Create();
        ASSERT_EQ(GIPSViEBase::GIPSViE_GetInterface(engine)->GIPSViE_Init(), 0);
        codecs = ViECodecPtr(engine);
        for (int i = 0; i < codecs->GIPSViE_NumberOfCodecs(); ++i) {
            GIPSVideoCodec record;
            // The whole record is zeroed before the engine fills it, so whatever the call leaves
            // alone reads as zero and not as stack contents, also when a test compares records
            // byte by byte.
            std::memset(&record, 0, sizeof record);
            ASSERT_EQ(codecs->GIPSViE_GetCodec(static_cast<unsigned char>(i), record), 0);
            engineCodecs.push_back(record);
        }
    }
    void TearDown() override { GIPSVideoEngine::Delete(engine); }

    // A peer's or our own video section with the given entries in the given order. It is given the
    // engine's codec interface because the tests also ask the section itself for an engine record,
    // through GetCodec. The address only completes the section; these tests send nothing to it.
    MediaDescPtr section(const std::vector<Entry>& entries) {
        auto media = std::make_shared<MediaDesc>(codecs, MEDIA_TYPE_VIDEO, MEDIA_DIRECTION_SENDRECV,
                                                 MEDIA_PROTOCOL, SocketAddress::from("127.0.0.1:50002"),
                                                 AV_QUALITY_NOT_SET, PayloadOrder());
        media->addCodecDescs(codecList(entries), false);
        return media;
    }
    // Returns a copy, so a test may change the record without touching engineCodecs. An unknown
    // name is reported with ADD_FAILURE, because the ASSERT macros cannot be used in a function
    // that returns a value; the test then goes on with a zeroed record.
    GIPSVideoCodec engineRecord(const std::string& name) {
        for (const auto& r : engineCodecs)
            if (CodecName(r) == name) return r;
        ADD_FAILURE() << "no engine codec " << name;
        return {};
    }

    // Created in SetUp and deleted in TearDown; the codec interface below is taken from it.
    GIPSVideoEngine* engine = nullptr;
    ViECodecPtr codecs;
    // The engine's offer, as MatchEngineCodec takes it. It holds real engine records only, so H263
    // is missing from it and a peer's H263 entry finds no match there.
    std::list<GIPSVideoCodec> engineCodecs;
};

// The first peer entry that matches one of ours by name, whatever the case, and by clock rate
// moves to the front of our list; the rest keep their relative order. With ours H264, H263, I420
// and a peer offering h263 then I420, the result is H263, H264, I420. The return value tells
// whether the order changed, so a peer whose first choice is already our first gives false.
TEST_F(VideoCodecChoice, PeersPreferredCommonCodecGoesFirst) {
    struct Case {
        const char* what;
        std::vector<Entry> peer;
        bool changed;
        std::vector<std::string> order;
    } cases[] = {
        {"peer prefers our first", {{96, "H264"}, {34, "H263"}}, false, {"H264", "H263", "I420"}},
        {"peer without H.264", {{34, "h263"}, {97, "I420"}}, true, {"H263", "H264", "I420"}},
        {"unknown codecs skipped",
         {{100, "VP8"}, {97, "I420"}, {96, "H264"}},
         true,
         {"I420", "H263", "H264"}},
        {"same name at another clock rate does not count",
         {{34, "H263", "", 8000}, {97, "I420"}},
         true,
         {"I420", "H263", "H264"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for every case, because the call reorders the list it is given.
        auto local = codecList({{96, "H264"}, {34, "H263"}, {97, "I420"}});
        auto peer = section(c.peer);
        EXPECT_EQ(updateCodecsFromRemoteSDP(peer.get(), local), c.changed);
        EXPECT_EQ(names(local), c.order);
    }
    // No peer section at all is not an error and reports no change, while a section that shares no
    // codec with ours throws. The second peer in the loop below has the right name but an 8000 Hz
    // clock, which counts as no match.
    auto local = codecList({{96, "H264"}});
    EXPECT_FALSE(updateCodecsFromRemoteSDP(nullptr, local));
    for (const auto& peer : {std::vector<Entry>{{100, "VP8"}}, std::vector<Entry>{{96, "H264", "", 8000}}}) {
        try {
            updateCodecsFromRemoteSDP(section(peer).get(), local);
            ADD_FAILURE() << "no common codec accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot match available codec for remote SDP");
        }
    }
}

// The last two hex digits of profile-level-id are the level times ten: 0D is 13 (level 1.3) for
// QVGA, 14 is 20 for CIF, 1E is 30 for VGA and 1F is 31 for WHD. The H.263 text lists picture
// sizes only from a CIF capture upwards, and CIF4 only for WHD.
TEST_F(VideoCodecChoice, LocalFormatsFollowTheCaptureSize) {
    const auto available =
        codecList({{96, "H264", "engine"}, {34, "H263"}, {31, "H261"}, {97, "I420", "keep"}});
    struct Case {
        GIPSVideoSize size;
        std::string h263;
        std::string h264;
    } cases[] = {
        {kViEQVGA, "MaxBR=3932", "profile-level-id=42A00D;packetization-mode=0;"},
        {kViECIF, "CIF=1;QCIF=1;SQCIF=1;MaxBR=3932", "profile-level-id=42A014;packetization-mode=0;"},
        {kViEVGA, "CIF=1;QCIF=1;SQCIF=1;MaxBR=3932", "profile-level-id=42A01E;packetization-mode=0;"},
        {kViEWHD, "CIF4=1;CIF=1;QCIF=1;SQCIF=1;MaxBR=3932", "profile-level-id=42A01F;packetization-mode=0;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto local = WithLocalVideoFormats(available, c.size);
        // The iterator below is dereferenced four times without a check, so a shorter list must
        // end the test here.
        ASSERT_EQ(local.size(), 4u);
        auto it = local.begin();
        EXPECT_EQ(format(*it++), c.h264);
        EXPECT_EQ(format(*it++), c.h263);
        // The third entry is H261, which gets the same text as H263. The I420 entry after it has
        // no size-dependent text and keeps the one it came with.
        EXPECT_EQ(format(*it++), c.h263);
        EXPECT_EQ(format(*it++), "keep");
    }
    // The facade's list is shared: it must keep its own texts.
    EXPECT_EQ(format(available.front()), "engine");
    // With no capture size the H.264 text names level 5.1 (33 hex is 51) and the H.263 text is
    // empty. The list returned is a temporary that lives to the end of the full expression, and
    // format() returns a copy, so reading its entries inside the call is valid.
    EXPECT_EQ(format(WithLocalVideoFormats(available, kViESizeNone).front()),
              "profile-level-id=42A033;packetization-mode=0;");
    EXPECT_EQ(format(*std::next(WithLocalVideoFormats(available, kViESizeNone).begin())), "");
}

// MaxBR counts units of 100 bit/s: 3932 is 393200 bit/s, and divided by 1024 and rounded down that
// gives the expected 383. A text without MaxBR gives 0. Empty pieces between semicolons are
// skipped, and CIF=100 still makes a descriptor, but one that offers no frame size. For H.264 the
// frames and the bit rate come from the level, so 3.1 gives 14000 and 1.0 gives 64.
TEST_F(VideoCodecChoice, FormatTextsGiveDescriptorsOnlyForKnownCodecs) {
    struct Case {
        const char* name;
        const char* format;
        bool made;
        size_t frames;
        int maxBitrate;
    } cases[] = {
        {"H263", "CIF=1;QCIF=2;SQCIF=3;MaxBR=3932", true, 3, 383},
        // Spaces split only a text without any other piece: this reads as CIF only.
        {"H263-1998", "CIF=1 QCIF=1", true, 1, 0},
        {"H263", "CIF=1", true, 1, 0},
        {"H261", ";;QCIF=1;;", true, 1, 0},
        {"H263", "CIF=100", true, 0, 0},
        {"H264", "profile-level-id=42E01F;packetization-mode=1", true, 25, 14000},
        // An H.264 entry without a text declares level 1.0 (RFC 6184 8.1).
        {"H264", "", true, 3, 64},
        {"I420", "CIF=1", false, 0, 0},
        {"H263", "", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.format);
        const auto d = VideoDescFromFormat(c.name, c.format);
        // Must come before the calls on d: a null descriptor is the expected result for I420 and
        // for H.263 without a text, and those cases end at the next line.
        ASSERT_EQ(d != nullptr, c.made);
        if (!d) continue;
        std::list<CVideoFrameDescriptor> frames;
        d->GetAvailableFrameSize(frames);
        EXPECT_EQ(frames.size(), c.frames);
        EXPECT_EQ(d->GetMaxBitrate(), c.maxBitrate);
    }
}

// A frame fits only if it lies within the limit in its dimensions. CIF4 is 704x576 and does not
// fit VGA's 640x480, so CIF (352x288) is taken; under QVGA's 320x240 CIF is too large as well and
// QCIF (176x144) remains.
TEST_F(VideoCodecChoice, LargestFrameWithinTheLimit) {
    const std::list<CVideoFrameDescriptor> large{
        {kViECIF4, 15}, {kViECIF, 15}, {kViEQCIF, 10}, {kViESQCIF, 5}};
    struct Case {
        std::optional<GIPSVideoSize> limit;
        GIPSVideoSize expected;
    } cases[] = {
        {kViEVGA, kViECIF},     {kViECIF, kViECIF},       {kViEQVGA, kViEQCIF},
        {kViESQCIF, kViESQCIF}, {std::nullopt, kViECIF4}, {kViEWHD, kViECIF4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit ? int(*c.limit) : -1);
        const auto frame = GetMaxPossibleSize(large, c.limit);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetVideoSize(), c.expected);
    }
    // kViESizeNone is a limit that nothing fits, unlike std::nullopt, which means no limit. An
    // empty list gives no frame even without a limit.
    EXPECT_FALSE(GetMaxPossibleSize(large, kViESizeNone));
    EXPECT_FALSE(GetMaxPossibleSize({}, std::nullopt));
    // Without a limit the largest wins whatever the order; a custom frame is taken by dimensions.
    const std::list<CVideoFrameDescriptor> small{{kViESQCIF, 5}, {400, 300, 10}, {kViEQCIF, 10}};
    // 400x300 is 120000 pixels against 25344 for QCIF, so it wins from the middle of the list.
    // Such a frame is checked by its pixel size, as it was made from dimensions and not from a
    // named size.
    const auto frame = GetMaxPossibleSize(small, std::nullopt);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetPixelSize(), std::make_pair(400, 300));
}

TEST_F(VideoCodecChoice, RecordsFollowThePeersFormatText) {
    // H.263 is not the kit's, but a peer's H.263 text must still size an H.263 record.
    GIPSVideoCodec h263{};
    std::strcpy(h263.plName, "H263");
    h263.plType = 34;
    auto peer = section({{34, "H263", "CIF=1;QCIF=1;SQCIF=1;MaxBR=3932"}});
    // CIF=1 allows the full picture rate of 29.97 a second, stored as the whole number 29. The
    // third argument decides whether the camera's size limits the choice: for the same QVGA camera
    // the two calls further down give QCIF with true and CIF with false.
    EXPECT_EQ(UpdateCodecInfo(*peer, h263, true, kViEVGA), kViECIF);
    EXPECT_EQ(h263.width, 352);
    EXPECT_EQ(h263.height, 288);
    EXPECT_EQ(h263.maxFramerate, 29);
    EXPECT_EQ(h263.maxBitrate, 383u);
    EXPECT_EQ(UpdateCodecInfo(*peer, h263, true, kViEQVGA), kViEQCIF);
    EXPECT_EQ(UpdateCodecInfo(*peer, h263, false, kViEQVGA), kViECIF);

    // H.264: the largest picture of the camera's shape that the level carries (a 4:3 camera at
    // level 1.0 sends 176x132, which has no name); the level's bit rate; the peer's packetization
    // mode; no parameter sets.
    struct H264Case {
        const char* text;
        GIPSVideoSize camera;
        GIPSVideoSize size;
        int width, height, fps;
        unsigned maxBitrate;
        int level, packetization;
    };
    // The level bounds macroblocks per picture and per second. At level 1.0, 176x132 takes 11 by 9
    // blocks, exactly the 99 allowed, and 1485 blocks a second give 15 fps. For 42f00b, which is
    // level 1b, 200x112 takes 13 by 7, or 91 blocks, and 1485 / 91 gives 16 fps. At level 1.3 a
    // QVGA picture of 300 blocks could run at 39 fps, but the rate stops at 30. An empty or
    // unreadable text counts as level 1.0.
    for (const H264Case& c : std::vector<H264Case>{
             {"profile-level-id=42e00a;packetization-mode=1", kViEVGA, kViESizeNone, 176, 132, 15, 64, 10, 1},
             {"profile-level-id=42e01e", kViEWHD, kViEW432P, 768, 432, 30, 10000, 30, 0},
             {"profile-level-id=42f00b", kViEWHD, kViESizeNone, 200, 112, 16, 128, 10, 0},
             {"profile-level-id=42E01F", kViEVGA, kViEVGA, 640, 480, 30, 14000, 31, 0},
             {"profile-level-id=42A00D;packetization-mode=0;", kViEQVGA, kViEQVGA, 320, 240, 30, 768, 13, 0},
             {"", kViEQVGA, kViESizeNone, 176, 132, 15, 64, 10, 0},
             {"garbage", kViECIF, kViEQCIF, 176, 144, 15, 64, 10, 0},
         }) {
        SCOPED_TRACE(std::string(c.text) + " camera " + std::to_string(c.camera));
        auto h264Peer = section({{100, "H264", c.text}});
        GIPSVideoCodec record;
        // The section gives the engine's H264 record under the peer's payload type, 100 here,
        // whereas the engine's own record has 96.
        ASSERT_TRUE(h264Peer->GetCodec(record));
        EXPECT_EQ(record.plType, 100);
        // Filled with a visible pattern first, so that the zeros checked below can only come from
        // UpdateCodecInfo clearing the parameter sets.
        std::memset(record.codecSpecific.H264.configParameters, 0xAB, 16);
        record.codecSpecific.H264.configParametersSize = 16;
        EXPECT_EQ(UpdateCodecInfo(*h264Peer, record, true, c.camera), c.size);
        EXPECT_EQ(record.width, c.width);
        EXPECT_EQ(record.height, c.height);
        EXPECT_EQ(record.maxFramerate, c.fps);
        EXPECT_EQ(record.maxBitrate, c.maxBitrate);
        EXPECT_EQ(record.codecSpecific.H264.level, c.level);
        EXPECT_EQ(record.codecSpecific.H264.packetization, c.packetization);
        EXPECT_EQ(record.codecSpecific.H264.configParametersSize, 0);
        EXPECT_EQ(record.codecSpecific.H264.configParameters[0], 0);
    }

    // I420 has no descriptor; a record of no section codec is left alone.
    auto i420Peer = section({{97, "I420", "whatever"}});
    GIPSVideoCodec i420 = engineRecord("I420");
    const GIPSVideoCodec before = i420;
    // kViESizeNone alone does not tell whether the record was changed: here it stays as it was,
    // but the 176x132 H.264 cases above and LSVX below return the same value with the record
    // filled in.
    EXPECT_EQ(UpdateCodecInfo(*i420Peer, i420, true, kViEVGA), kViESizeNone);
    EXPECT_EQ(std::memcmp(&i420, &before, sizeof i420), 0);
    GIPSVideoCodec other{};
    std::strcpy(other.plName, "VP8");
    other.plType = 120;
    EXPECT_EQ(UpdateCodecInfo(*i420Peer, other, true, kViEVGA), kViESizeNone);
    EXPECT_EQ(other.width, 0);

    GIPSVideoCodec lsvx{};
    std::strcpy(lsvx.plName, "LSVX");
    lsvx.plType = 122;
    auto lsvxPeer = section({{122, "LSVX"}});
    // LSVX has no format text to read, so the record takes the camera's size, 320x240 here, at 30
    // fps, and the second generic word is set.
    EXPECT_EQ(UpdateCodecInfo(*lsvxPeer, lsvx, false, kViEQVGA), kViESizeNone);
    EXPECT_EQ(lsvx.width, 320);
    EXPECT_EQ(lsvx.height, 240);
    EXPECT_EQ(lsvx.maxFramerate, 30);
    EXPECT_EQ(lsvx.codecSpecific.generic.word[1], 2);
}

// The peer's order decides, but only among codecs the engine has: with H263 first and i420 second,
// H263 is passed over and I420 is chosen. Names compare without regard to case and in full, so H26
// and H2640 do not pass for H264.
TEST_F(VideoCodecChoice, EngineCodecOfThePeersFirstKnownCodec) {
    struct Case {
        const char* what;
        std::vector<Entry> peer;
        const char* chosen;
    } cases[] = {
        {"H.264 before H.263", {{96, "H264"}, {34, "H263"}}, "H264"},
        {"peer without H.264", {{34, "H263"}, {97, "i420"}}, "I420"},
        {"lower-case name", {{100, "h264"}}, "H264"},
        {"no common codec", {{34, "H263"}, {100, "VP8"}}, nullptr},
        {"a name is matched whole", {{100, "H26"}, {101, "H2640"}}, nullptr},
        {"redundancy and FEC carry no pictures", {{116, "red"}, {117, "ulpfec"}, {97, "I420"}}, "I420"},
        {"only redundancy and FEC", {{116, "RED"}, {117, "ULPFEC"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto match = MatchEngineCodec(*section(c.peer), engineCodecs);
        ASSERT_EQ(match.has_value(), c.chosen != nullptr);
        if (!match) continue;
        // A match holds two things: the engine's record, with the engine's spelling of the name,
        // and the peer's own entry, which keeps the peer's spelling and payload type. That is why
        // the second comparison ignores case.
        EXPECT_EQ(CodecName(match->record), c.chosen);
        EXPECT_TRUE(::strcasecmp(match->remote->name.c_str(), c.chosen) == 0);
    }
}

// Our entry for a peer's: an H.264 text names the level of what we send within the peer's, with the
// peer's profile and packetization mode and nothing else of its text; other codecs keep theirs.
TEST_F(VideoCodecChoice, NegotiatedEntryNamesTheLevelWeSend) {
    // The level is lowered to what the picture needs. A QVGA picture is 300 macroblocks, so 30 fps
    // needs 9000 a second; level 1.2 allows 6000 and level 1.3 allows 11880, hence 42e01f becomes
    // 42E00D. In 42f01f the flag for 1b has no use at level 3.1, so F0 becomes E0, while 42f00b
    // keeps it. The entry with profile 00 is still written out here, since refusing a profile is
    // the work of MatchEngineCodec and GetCodec.
    struct Case {
        const char* name;
        const char* peer;
        GIPSVideoSize camera;
        const char* ours;
    } cases[] = {
        {"H264", "profile-level-id=42e00a;packetization-mode=1", kViECIF,
         "profile-level-id=42E00A;packetization-mode=1;"},
        {"H264", "profile-level-id=42e01f", kViEQVGA, "profile-level-id=42E00D;packetization-mode=0;"},
        {"H264", "profile-level-id=42A01E;packetization-mode=0;", kViEVGA,
         "profile-level-id=42A01E;packetization-mode=0;"},
        {"H264", "profile-level-id=42A00D;packetization-mode=0;", kViEQVGA,
         "profile-level-id=42A00D;packetization-mode=0;"},
        {"H264", "", kViEQVGA, "profile-level-id=42000A;packetization-mode=0;"},
        // Level 1b in Baseline is level_idc 11 with constraint_set3_flag; with 10 the flag is reserved.
        {"H264", "profile-level-id=42f00b", kViEQVGA, "profile-level-id=42F00B;packetization-mode=0;"},
        {"H264", "profile-level-id=42f01f;packetization-mode=1", kViEWHD,
         "profile-level-id=42E01F;packetization-mode=1;"},
        {"H264", "profile-level-id=42e01e", kViEWHD, "profile-level-id=42E01E;packetization-mode=0;"},
        {"H264", "profile-level-id=00e01f", kViEQVGA, "profile-level-id=00E00D;packetization-mode=0;"},
        {"H264", "profile-level-id=640c1f;sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==", kViEWHD,
         "profile-level-id=640C1F;packetization-mode=0;"},
        {"I420", "x=1", kViEVGA, "x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.peer);
        const CodecDesc peer(126, c.name, istring(c.peer, c.peer + std::strlen(c.peer)), 90000, 0);
        const CodecDescPtr ours = NegotiatedEntry(peer, c.camera);
        EXPECT_EQ(format(ours), c.ours);
        // The answer must use the peer's payload number, name and clock rate, or the peer could
        // not relate it to its own entry.
        EXPECT_EQ(ours->payload, 126);
        EXPECT_EQ(ours->name, c.name);
        EXPECT_EQ(ours->rate, 90000);
        EXPECT_EQ(std::string(peer.format.data(), peer.format.size()), c.peer) << "the peer's entry stays";
    }
}

// RFC 6184 8.2.2: a payload type is answered in its own packetization mode or not at all, and the
// engine carries modes 0 and 1 only: an interleaved (2) or unknown mode passes to the next entry,
// in the choice, in the engine record and in the format text the record is filled from.
TEST_F(VideoCodecChoice, OnlyPacketizationModesTheEngineCarriesAreChosen) {
    struct Case {
        const char* what;
        std::vector<Entry> peer;
        int payload;  // 0: none
        int packetization;
    } cases[] = {
        {"mode 2 alone", {{97, "H264", "profile-level-id=42e01f;packetization-mode=2"}}, 0, 0},
        {"mode 2 then mode 1",
         {{97, "H264", "profile-level-id=42e01f;packetization-mode=2"},
          {96, "H264", "profile-level-id=42e01f;packetization-mode=1"}},
         96,
         1},
        {"mode 0 then mode 1",
         {{97, "H264", "profile-level-id=42e01f;packetization-mode=0"},
          {96, "H264", "profile-level-id=42e01f;packetization-mode=1"}},
         97,
         0},
        {"an unknown mode, then I420", {{98, "h264", "packetization-mode=x"}, {99, "I420"}}, 99, 0},
        {"mode 2 written with blanks",
         {{98, "H264", "packetization-mode=2 ; profile-level-id=42e01f"}},
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto peer = section(c.peer);
        const auto match = MatchEngineCodec(*peer, engineCodecs);
        // The choice and the section's GetCodec each walk the peer's entries, and both must stop
        // at the same one. If they disagreed, the answer would name one payload type while the
        // record that is sent with carried another.
        GIPSVideoCodec record;
        const bool found = peer->GetCodec(record);
        ASSERT_EQ(match.has_value(), c.payload != 0);
        ASSERT_EQ(found, c.payload != 0);
        if (!match) continue;
        EXPECT_EQ(match->remote->payload, c.payload);
        EXPECT_EQ(record.plType, c.payload);
        UpdateCodecInfo(*peer, record, false, kViEQVGA);
        if (CodecName(record) == "H264") {
            EXPECT_EQ(record.codecSpecific.H264.packetization, c.packetization);
            // For a QVGA camera the level comes out as 1.3 in each H.264 case, so the mode is the
            // only part of the text that varies.
            EXPECT_EQ(format(NegotiatedEntry(*match->remote, kViEQVGA)),
                      "profile-level-id=42E00D;packetization-mode=" + std::to_string(c.packetization) + ";");
        }
    }
}

// RFC 6184 8.2.2: a profile is answered as offered or the payload type is refused. The engine sends
// Constrained Baseline, which decoders of Baseline, Main, Extended and the High profiles take; a
// profile it knows nothing of (profile_idc 0 or 255) or one whose decoders take intra pictures alone
// passes to the next entry, in the choice and in the engine record.
TEST_F(VideoCodecChoice, OnlyProfilesWhoseDecodersTakeOurPicturesAreChosen) {
    // The second byte holds the constraint flags, and 10 hex in it is constraint_set3. With 6e, 7a
    // and f4 that flag marks the intra-only variant, so 6e001f is taken and 6e101f is not. Profile
    // 2c is intra-only by itself and is refused without the flag.
    struct Case {
        const char* profileLevelId;
        bool chosen;
    } cases[] = {
        {"42e01f", true},  {"42001f", true},  {"4d401f", true},  {"58a01f", true},  {"64001f", true},
        {"640c1f", true},  {"6e001f", true},  {"7a001f", true},  {"f4001f", true},  {"ffffff", false},
        {"ffe01f", false}, {"00e01f", false}, {"6e101f", false}, {"7a101f", false}, {"f4101f", false},
        {"2c001f", false}, {"4e001f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profileLevelId);
        const std::string text =
            std::string("profile-level-id=") + c.profileLevelId + ";packetization-mode=1";
        // I420 stands behind the H.264 entry so that a refused profile still yields a match, with
        // payload 99; the two asserts below hold in every case and the payload tells which entry
        // was taken.
        const auto peer = section({{97, "H264", text.c_str()}, {99, "I420"}});
        const auto match = MatchEngineCodec(*peer, engineCodecs);
        GIPSVideoCodec record;
        ASSERT_TRUE(peer->GetCodec(record));
        ASSERT_TRUE(match);
        EXPECT_EQ(match->remote->payload, c.chosen ? 97 : 99);
        EXPECT_EQ(record.plType, c.chosen ? 97 : 99);
    }
}

// Whatever the peer's level and the camera's shape, the level an answer names carries the very
// picture chosen under the peer's: the send record is filled from our answered entry.
TEST_F(VideoCodecChoice, AnsweredLevelCarriesThePictureChosenUnderThePeers) {
    // Crosses 12 peer levels with 6 camera sizes, 72 combinations, among them level 1b and cameras
    // much larger than the level carries.
    for (const char* id : {"42e00a", "42f00b", "42e00b", "42e00c", "42e00d", "42e015", "42e016", "42e01e",
                           "42e01f", "42e020", "42e028", "64001f"}) {
        for (const GIPSVideoSize camera : {kViEQVGA, kViECIF, kViEVGA, kViEW432P, kViEWHD, kViEWFULL_HD}) {
            SCOPED_TRACE(std::string(id) + " camera " + std::to_string(camera));
            const std::string text = std::string("profile-level-id=") + id;
            const auto peer = section({{96, "H264", text}});
            const auto ours = section({});
            // Our section holds just the answered entry, so the second record below depends on
            // nothing but the text NegotiatedEntry wrote.
            ours->addCodecDesc(NegotiatedEntry(*peer->codecs().front(), camera));
            GIPSVideoCodec underPeer = engineRecord("H264"), underOurs = engineRecord("H264");
            UpdateCodecInfo(*peer, underPeer, true, camera);
            UpdateCodecInfo(*ours, underOurs, true, camera);
            EXPECT_EQ(underOurs.width, underPeer.width);
            EXPECT_EQ(underOurs.height, underPeer.height);
            EXPECT_EQ(underOurs.maxFramerate, underPeer.maxFramerate);
            // The answer may name a lower level than the peer's but not a higher one: 42e01f with
            // a QVGA camera is answered with level 13 against 31. A level lowered too far would
            // show above as a smaller picture or a lower rate.
            EXPECT_LE(underOurs.codecSpecific.H264.level, underPeer.codecSpecific.H264.level);
        }
    }
}

TEST_F(VideoCodecChoice, SendRecordTakesTheCaptureSizeForH264AndLsvx) {
    const auto h264 = SendRecordFor(engineRecord("H264"), kViEQVGA);
    EXPECT_EQ(h264.width, 320);
    EXPECT_EQ(h264.height, 240);
    const GIPSVideoCodec i420Engine = engineRecord("I420");
    const auto i420 = SendRecordFor(i420Engine, kViEQVGA);
    // The I420 record must come back identical in every byte, without the capture size that H264
    // and LSVX receive.
    EXPECT_EQ(std::memcmp(&i420, &i420Engine, sizeof i420), 0);
    GIPSVideoCodec lsvxEngine{};
    std::strcpy(lsvxEngine.plName, "LSVX");
    // A value that is not zero, so the check below shows that the first generic word is reset and
    // not just left at zero.
    lsvxEngine.codecSpecific.generic.word[0] = 7;
    const auto lsvx = SendRecordFor(lsvxEngine, kViECIF);
    EXPECT_EQ(lsvx.codecSpecific.generic.word[0], 0);
    EXPECT_EQ(lsvx.codecSpecific.generic.word[1], 2);
    EXPECT_EQ(lsvx.width, 352);
}

}  // namespace

namespace {

TEST(VideoHomeCodecList, RefusedWhileVideoIsOff) {
    // One element to start with, so that a list cleared or filled before the exception would show
    // in the size checked after it.
    std::list<GIPSVideoCodec> list(1);
    try {
        CVideoHome::GetInstance()->GetVideoCodecList(list);
        ADD_FAILURE() << "codec list given while video is off";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), ERR_VIDEO_DOES_NOT_INIT_YET);
    }
    EXPECT_EQ(list.size(), 1u);
    // The home is one shared instance for the process; destroying it keeps the one used here from
    // reaching a later test.
    CVideoHome::Destroy();
}

}  // namespace
