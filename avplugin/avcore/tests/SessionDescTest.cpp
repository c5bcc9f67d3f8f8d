/*
 * Exercises the in-memory session description: text forms of media types and directions, picking a
 * section by kind, attributes, codec lookups and section comparison. Small builders supply a
 * description without media, sections without codecs and plain codecs, and each test adds just the
 * parts it judges. Sections are held by shared pointer, so a test can still change one through its
 * own pointer after adding it and see the effect in the description.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "SessionDesc.h"
#include "consts.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

namespace {

// Builds a sendrecv section that starts with no codecs and no quality set. The shared default
// address means two sections differ only in what a test changes.
MediaDescPtr section(_sdp_media_type type, const std::string& protocol,
                     const std::string& address = "192.0.2.10:50000") {
    return std::make_shared<MediaDesc>(nullptr, type, MEDIA_DIRECTION_SENDRECV, protocol,
                                       SocketAddress::from(address), AV_QUALITY_NOT_SET, PayloadOrder());
}

// The empty istring leaves the codec without format parameters, so lookups and comparisons here
// rest on payload, name and rate.
CodecDescPtr codec(int payload, const std::string& name, int rate = 8000) {
    return std::make_shared<CodecDesc>(payload, name, istring(), rate, 0);
}

SessionDesc emptyDescription() {
    return SessionDesc(nullptr, SocketAddress::from("192.0.2.10"), nullptr, 7u, 1u, AV_QUALITY_NOT_SET,
                       AV_QUALITY_NOT_SET, {}, {});
}

}  // namespace

// Text forms are case-sensitive, and values outside the known set throw instead of falling back to
// a default: 1 is video but 2 is refused, and 0 is not a direction.
TEST(SdpTypes, TextForms) {
    EXPECT_STREQ(format_sdp_media_type(1), "video");
    EXPECT_EQ(parse_sdp_media_type("audio"), MEDIA_TYPE_AUDIO);
    EXPECT_THROW(parse_sdp_media_type("Audio"), std::invalid_argument);
    EXPECT_THROW(format_sdp_media_type(2), std::invalid_argument);
    EXPECT_STREQ(format_sdp_media_direction(3), "recvonly");
    EXPECT_EQ(parse_sdp_media_direction("inactive"), MEDIA_DIRECTION_INACTIVE);
    // EXPECT_THROW cannot see the message, so it is caught by hand; FAIL() covers the path where
    // nothing is thrown.
    try {
        parse_sdp_media_direction("both");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Illegal direction");
    }
    EXPECT_THROW(format_sdp_media_direction(0), std::invalid_argument);
}

TEST(SessionDesc, MediaForPicksRtpProfilesAndAddReplacesSameKindOnly) {
    SessionDesc description = emptyDescription();
    EXPECT_THROW(description.mediaFor(MEDIA_TYPE_AUDIO), std::runtime_error);
    try {
        description.mediaFor(MEDIA_TYPE_VIDEO);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No video media found");
    }
    // A kind that is neither audio nor video gives null, while a known kind without a usable
    // section throws. Callers have to handle both outcomes.
    EXPECT_EQ(description.mediaFor(5), nullptr);

    // This section is audio but not of an RTP profile, so a description holding it alone still
    // counts as having no audio.
    const auto other = section(MEDIA_TYPE_AUDIO, "UDP/TLS");
    const auto plain = section(MEDIA_TYPE_AUDIO, "RTP/AVP");
    const auto secure = section(MEDIA_TYPE_AUDIO, "RTP/SAVP");
    description.addMediaDesc(other);
    EXPECT_THROW(description.mediaFor(MEDIA_TYPE_AUDIO), std::runtime_error);
    description.addMediaDesc(plain);
    description.addMediaDesc(secure);
    EXPECT_EQ(description.mediaFor(MEDIA_TYPE_AUDIO), plain);

    // Same kind and protocol as the secure section, so adding it drops that one and leaves the
    // other two. The lists compare pointers, which shows exactly which objects stayed.
    const auto secure2 = section(MEDIA_TYPE_AUDIO, "RTP/SAVP");
    description.addMediaDesc(secure2);
    const std::list<MediaDescPtr> expected{other, plain, secure2};
    EXPECT_EQ(description.media(), expected);
}

TEST(SessionDesc, AttributesAndVersion) {
    SessionDesc description = emptyDescription();
    EXPECT_EQ(description.sessionId(), "7");
    // Putting a second attribute of the same name does not change what getAttr returns: the first
    // value, u1, wins.
    description.putAttr(std::make_shared<MediaExtraAttribute>("ice-ufrag", "u1"));
    description.putAttr(std::make_shared<MediaExtraAttribute>("ice-ufrag", "u2"));
    EXPECT_TRUE(description.hasAttr("ice-ufrag"));
    EXPECT_FALSE(description.hasAttr("ICE-UFRAG"));
    EXPECT_EQ(description.getAttr("ice-ufrag"), "u1");
    // A missing attribute reads as an empty string, so hasAttr is needed to tell it from one that
    // is present but empty.
    EXPECT_EQ(description.getAttr("ice-pwd"), "");
    // The largest 32-bit unsigned value; formatted as a signed number it would come out as -1.
    description.updateSessionVersion(4294967295u);
    EXPECT_EQ(description.sessionVersion(), "4294967295");
    EXPECT_THROW(MediaExtraAttribute(nullptr, "x"), std::runtime_error);

    EXPECT_FALSE(description.hasRtcpPing());
    auto media = section(MEDIA_TYPE_AUDIO, "RTP/AVP");
    // An empty ping string is set but counts as no ping in hasRtcpPing.
    media->setRtcpping(std::make_shared<const std::string>(""));
    description.addMediaDesc(media);
    EXPECT_FALSE(description.hasRtcpPing());
    media->setRtcpping(std::make_shared<const std::string>("KVPPING1"));
    EXPECT_TRUE(description.hasRtcpPing());
}

TEST(MediaDesc, CodecLookups) {
    auto media = section(MEDIA_TYPE_AUDIO, "RTP/AVP");
    media->addCodecDescs({codec(8, "PCMA"), codec(0, "PCMU"), codec(101, "telephone-event"),
                          codec(102, "telephone-event"), codec(356, "X")},
                         false);
    EXPECT_EQ(media->getCodecByPayload(0, "")->name, "PCMU");
    // The name can match where the payload does not: payload 0 belongs to PCMU, yet asking with
    // PCMA returns the entry with payload 8.
    EXPECT_EQ(media->getCodecByPayload(0, "PCMA")->name, "PCMA");
    EXPECT_EQ(media->getCodecByPayload(99, "ISAC"), nullptr);
    // Payload types compare as the byte that goes on the wire.
    EXPECT_EQ(media->getCodecNameByPayload(100), "X");
    // With two telephone-event entries, the one added later is returned, 102 and not 101.
    EXPECT_EQ(media->getTelephoneEvent()->payload, 102);

    auto read = section(MEDIA_TYPE_AUDIO, "RTP/AVP");
    // The telephone-event lookup is case-sensitive, so an upper-case name is not found.
    read->addCodecDesc(codec(101, "TELEPHONE-EVENT"));
    EXPECT_EQ(read->getTelephoneEvent(), nullptr);
}

TEST(MediaDesc, ExtraAttributes) {
    auto media = section(MEDIA_TYPE_AUDIO, "RTP/AVP");
    // The stale entry shows how the output list is treated: left alone when there is nothing to
    // return, replaced when there is. Otherwise the later count would be 4, not 3.
    AttributeList list{std::make_shared<MediaExtraAttribute>("stale", "")};
    EXPECT_FALSE(media->GetExtraAttributes(list));
    EXPECT_EQ(list.size(), 1u);
    // A null attribute is dropped, so it does not show in the count below.
    media->addExtraAttribute(nullptr);
    media->addExtraAttribute(std::make_shared<MediaExtraAttribute>("candidate", "a"));
    media->addExtraAttribute(std::make_shared<MediaExtraAttribute>("ptime", "20"));
    media->addExtraAttribute(std::make_shared<MediaExtraAttribute>("candidate", "b"));
    EXPECT_TRUE(media->GetExtraAttributes(list));
    EXPECT_EQ(list.size(), 3u);
    std::list<std::string> values{"old"};
    // Clears what the list held and fills in the values of that name in the order they were added,
    // passing over ptime.
    media->getAttrs("candidate", values);
    EXPECT_EQ(values, (std::list<std::string>{"a", "b"}));
}

TEST(MediaDesc, Comparisons) {
    auto a = section(MEDIA_TYPE_AUDIO, "RTP/AVP", "192.0.2.10:50000");
    auto b = section(MEDIA_TYPE_AUDIO, "RTP/SAVP", "192.0.2.10:50000");
    // A peer's section without codecs must compare unequal, not crash.
    EXPECT_FALSE(a->compare(b));
    a->addCodecDescs({codec(0, "PCMU")}, false);
    EXPECT_FALSE(a->compare(b));
    EXPECT_FALSE(b->compare(a));
    // Codec names compare without regard to case, and the sections are equal although one is
    // RTP/AVP and the other RTP/SAVP.
    b->addCodecDescs({codec(0, "pcmu")}, false);
    EXPECT_TRUE(a->compare(b));
    EXPECT_FALSE(a->compare(nullptr));

    // For compare_rtcpping an unset ping and an empty one differ, although hasRtcpPing treats both
    // as none.
    b->setRtcpping(std::make_shared<const std::string>(""));
    EXPECT_FALSE(a->compare_rtcpping(*b));
    a->setRtcpping(std::make_shared<const std::string>(""));
    EXPECT_TRUE(a->compare_rtcpping(*b));
    EXPECT_TRUE(a->compare(b));

    // The port alone, 50002 against 50000, is enough to make the sections unequal.
    b->setAddress(SocketAddress::from("192.0.2.10:50002"));
    EXPECT_FALSE(a->compare_ip_port(*b));
    EXPECT_FALSE(a->compare(b));

    auto c = section(MEDIA_TYPE_AUDIO, "RTP/AVP", "192.0.2.10:50000");
    // PCMUX starts with PCMU, so a comparison of only the shorter name's length would wrongly
    // match them.
    c->addCodecDescs({codec(0, "PCMUX")}, false);
    EXPECT_FALSE(a->compare(c));
}
