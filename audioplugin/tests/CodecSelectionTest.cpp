// Which codecs a leg takes from a peer's description (SDP text and the XML form), in which order,
// and the descriptions it composes in answer or as an offer.
#include "support/LegSupport.h"

#include "ZTString.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace legtest;

// Writes each format as number:name, joined by commas in array order, so one string comparison
// checks payload numbers, names and preference order together. An empty array gives an empty
// string, and an entry without a name shows as "?".
std::string formatList(ZBArray const& formats) {
    std::ostringstream s;
    for (unsigned i = 0; i < formats.count(); ++i) {
        ZTSDictionary const* f = formats.sDictionaryAtIndex(i);
        char const* name = f->cStringForCKey(VSDPMedia::keyCodecName->getText());
        s << (i ? "," : "") << f->numberValueForCKey(VSDPMedia::keyCodecID->getText()) << ':'
          << (name ? name : "?");
    }
    return s.str();
}

// A peer's description in SDP text, which the leg must take.
void takeDescription(VMediaLeg& leg, std::string const& text) {
    Ref<VSDP> sdp(parseSDP(text));
    unsigned short samples = 0;
    ASSERT_EQ(leg.processRemoteSDP(sdp.get(), true, samples), nullptr);
}

// knownCodecs() runs before every test, after the fixture's own leg has been constructed. The
// reference is declared after held because it binds to a member of it.
class CodecSelection : public ::testing::Test {
  protected:
    void SetUp() override { knownCodecs(); }
    Leg held;
    VMediaLeg& leg = held.leg;
};

// A name is split at the slashes: "PCMU/8000/2" gives the class for PCMU, rate 8000 and rest "2".
// The codec name matches in any case but must match whole, so PCMUX finds nothing. A missing rate
// gives 0, while an empty one, one with trailing characters, or one such as 5 or 100000 refuses
// the whole name; 10 and 99999 still pass.
TEST_F(CodecSelection, CodecNamesWithRatesAndRests) {
    struct Row {
        char const* name;
        ZTCodecClass const* expected;
        unsigned rate;
        char const* rest;
    } const rows[] = {
        {"PCMU/8000", &ZTCodecClass::uLaw, 8000, nullptr},
        {"PCMU/8000/2", &ZTCodecClass::uLaw, 8000, "2"},
        {"pcma/8000", &ZTCodecClass::aLaw, 8000, nullptr},
        {"PCMA", &ZTCodecClass::aLaw, 0, nullptr},
        {"PCMU/10", &ZTCodecClass::uLaw, 10, nullptr},
        {"PCMU/99999", &ZTCodecClass::uLaw, 99999, nullptr},
        {"PCMU/5", nullptr, 0, nullptr},
        {"PCMU/100000", nullptr, 0, nullptr},
        {"PCMU/8000x", nullptr, 0, nullptr},
        {"PCMU/", nullptr, 0, nullptr},
        {"PCMUX/8000", nullptr, 0, nullptr},
        {"G729/8000", nullptr, 0, nullptr},
        {"telephone-event/8000", nullptr, 0, nullptr},
    };
    for (Row const& row : rows) {
        Ref<ZTString const> name(ZTString::newString(row.name));
        Ref<ZTSDictionary> format(VSDPMedia::createFormat(96, name.get(), nullptr));
        // Both start values differ from everything the table expects, so a match that leaves an
        // output unwritten fails the checks below.
        unsigned rate = 12345;
        char const* rest = "unset";
        ZTCodecClass const* found = FindCodecClass(format.get(), &rate, &rest);
        EXPECT_EQ(found, row.expected) << row.name;
        // For a refused name only the null result counts. The rate and rest in those rows are
        // fillers.
        if (!row.expected) continue;
        EXPECT_EQ(rate, row.rate) << row.name;
        EXPECT_STREQ(rest, row.rest) << row.name;
    }
    // A null format and a format without a name both count as not found, here with null output
    // pointers as well.
    EXPECT_EQ(FindCodecClass(nullptr, nullptr, nullptr), nullptr);
    Ref<ZTSDictionary> nameless(VSDPMedia::createFormat(0, nullptr, nullptr));
    EXPECT_EQ(FindCodecClass(nameless.get(), nullptr, nullptr), nullptr);
}

struct OfferRow {
    char const* what;
    std::string description;  // SDP text, or XML when it starts with '<'
    char const* formats;      // what the leg lists, best first
    // -1 when the description has no telephone-event. The event payload is reported here and does
    // not appear in the formats list.
    int eventPayload;
    // Null when the description must be accepted.
    char const* error;
};

// The first character chooses the parser; empty text goes to the SDP one, since text[0] is then
// the terminating zero. The caller puts the result in a Ref.
VSDP* readDescription(std::string const& text) {
    return text[0] == '<' ? parseXML(text) : parseSDP(text);
}

TEST_F(CodecSelection, PeerDescriptionsInBothForms) {
    // Left open on purpose: each XML row appends its media elements and the closing tag.
    std::string const xmlHead =
        "<sdp ip=\"127.0.0.1\" origUser=\"peer\" sessionID=\"1\" sessionVersion=\"1\">";
    // Payloads without an rtpmap line, such as "0 8 101", get their names from defaults.
    // Duplicates are judged by codec and rate, not by number: in "0 96 97" all three are PCMU at
    // 8000, so only 0 stays, and the "/1" after the last rate makes no difference. Names keep the
    // peer's spelling, which is why "PCMU" without a rate is listed as "100:PCMU".
    OfferRow const rows[] = {
        {"static payloads, telephone-event by default name", offer(4000, "0 8 101"),
         "0:PCMU/8000,8:PCMA/8000", 101, nullptr},
        {"the peer's order within a priority group", offer(4000, "8 0"), "8:PCMA/8000,0:PCMU/8000", -1,
         nullptr},
        {"dynamic payload",
         offer(4000, "96 0 97", "a=rtpmap:96 PCMA/8000\r\na=rtpmap:97 telephone-event/8000\r\n"),
         "96:PCMA/8000,0:PCMU/8000", 97, nullptr},
        {"the last telephone-event, any case",
         offer(4000, "0 97 98",
               "a=rtpmap:97 TELEPHONE-EVENT/8000\r\n"
               "a=rtpmap:98 telephone-event/8000\r\n"),
         "0:PCMU/8000", 98, nullptr},
        {"a look-alike is no telephone-event", offer(4000, "0 97", "a=rtpmap:97 telephone-events/8000\r\n"),
         "0:PCMU/8000", -1, nullptr},
        {"a second payload of one codec and rate is left out",
         offer(4000, "0 96 97", "a=rtpmap:96 PCMU/8000\r\na=rtpmap:97 PCMU/8000/1\r\n"), "0:PCMU/8000", -1,
         nullptr},
        {"unsupported codecs only", offer(4000, "18 4 101"), "", 101, "No supported audio codec found"},
        {"a clock rate out of range", offer(4000, "96", "a=rtpmap:96 PCMU/5\r\n"), "", -1,
         "No supported audio codec found"},
        {"no audio section",
         "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 4002 RTP/AVP "
         "31\r\n",
         "", -1, "No audio media is found"},
        {"XML: static payloads in the peer's order",
         xmlHead + "<media ip=\"127.0.0.1:4000\"><codec id=\"8\" name=\"PCMA/8000\" /><codec id=\"0\" "
                   "name=\"PCMU/8000\" />"
                   "<codec id=\"101\" name=\"telephone-event/8000\" format=\"0-15\" /></media></sdp>",
         "8:PCMA/8000,0:PCMU/8000", 101, nullptr},
        {"XML: dynamic payload, names without a rate",
         xmlHead + "<media ip=\"127.0.0.1:4000\"><codec id=\"100\" name=\"PCMU\" /><codec id=\"96\" "
                   "name=\"telephone-event\" "
                   "/></media></sdp>",
         "100:PCMU", 96, nullptr},
        {"XML: unknown codec only",
         xmlHead + "<media ip=\"127.0.0.1:4000\"><codec id=\"18\" name=\"G729/8000\" /></media></sdp>", "",
         -1, "No supported audio codec found"},
        {"XML: no audio section", xmlHead + "<media media=\"video\" ip=\"127.0.0.1:4002\" /></sdp>", "", -1,
         "No audio media is found"},
    };
    for (OfferRow const& row : rows) {
        SCOPED_TRACE(row.what);
        // A new leg for each row, so that formats or an event payload taken from one description
        // cannot satisfy the checks of the next.
        Leg fresh;
        VMediaLeg& answering = fresh.leg;
        Ref<VSDP> sdp(readDescription(row.description));
        ASSERT_NE(sdp.get(), nullptr);
        // Starts at 99 to show that the call sets it to 0, also when it returns an error.
        unsigned short samples = 99;
        ZTString const* error = answering.processRemoteSDP(sdp.get(), true, samples);
        EXPECT_EQ(samples, 0u);
        if (row.error) {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error->getText(), row.error);
            // Without an audio section the checks on formats and events are skipped. The other
            // error falls through to them: "18 4 101" lists no codec, yet event payload 101 is
            // still recorded.
            if (std::string(row.error) == "No audio media is found") continue;
        } else {
            // The message is evaluated only when the check fails, and error is then not null.
            EXPECT_EQ(error, nullptr) << error->getText();
        }
        EXPECT_EQ(formatList(answering.local.formats), row.formats);
        EXPECT_EQ(answering.remote.options.eventPayload, row.eventPayload);
        EXPECT_EQ(answering.supportsRTPDTMF(), row.eventPayload >= 0);
        if (row.error) continue;
        short payload = -1;
        ZTWaveDescr const linear{16, 1, 8000};
        ZTCodec* encoder = answering.getAudioEncoder(payload, linear);
        ASSERT_NE(encoder, nullptr);
        // stoi stops at the colon, so "96:PCMA/8000,0:PCMU/8000" yields 96: the encoder must be
        // the one for the first format listed.
        EXPECT_EQ(payload, std::stoi(row.formats));
        EXPECT_EQ(encoder->sampleRate, 8000u);  // G.711 whatever rate the description named or left out
    }
}

// With PCMU at 120 the answer still holds it, behind PCMA, but our own offer drops it because 120
// is not above 199. With 0 it is gone from both lists.
TEST_F(CodecSelection, PrioritiesOrderGroupsAndDropLowOnes) {
    // G.711 variants in the lowest group would come after PCMA; priorities at or below 0 are not
    // offered, and our own offer takes only codecs above 199.
    struct Row {
        int pcmu;
        char const* answer;
        char const* offer;
    } const rows[] = {
        {120, "8:PCMA/8000,0:PCMU/8000", "8:PCMA/8000"},
        {0, "8:PCMA/8000", "8:PCMA/8000"},
    };
    Ref<ZTSDictionary> table(new ZTSDictionary);
    for (Row const& row : rows) {
        SCOPED_TRACE(row.pcmu);
        // The table names PCMU alone, and PCMA is still expected in each list, so a codec the
        // table leaves out stays available.
        table->setNumberForCKey(row.pcmu, "PCMU");
        VMediaLeg::setKnownCodecs(table.get());
        Leg fresh;
        takeDescription(fresh.leg, offer(4000, "0 8"));
        EXPECT_EQ(formatList(fresh.leg.local.formats), row.answer);
        // Rebuilds the same leg's list as for an offer of our own, replacing the one made from the
        // peer's description.
        fresh.leg.local.selectCodec(nullptr, true);
        EXPECT_EQ(formatList(fresh.leg.local.formats), row.offer);
    }
    // The priorities belong to the class and not to a leg, so they outlast this test. PCMU is put
    // back above the limit for offers.
    table->setNumberForCKey(505, "PCMU");
    VMediaLeg::setKnownCodecs(table.get());
}

// Each generated description raises the session version by one, and init(1) adds 256 while the
// session ID stays. From version v the three descriptions carry v+1, v+2 and v+259.
TEST_F(CodecSelection, OurOfferBeforeAnyPeerDescription) {
    ZBInetPair local;
    local.port = 50000;
    uint64_t const version = leg.local.sessionVersion;
    Ref<VSDP> first(leg.local.generateSDP(local, leg.remote, false));
    Ref<VSDP> second(leg.local.generateSDP(local, leg.remote, false));
    EXPECT_EQ(first->sessionVersion, version + 1);
    EXPECT_EQ(second->sessionVersion, version + 2);
    leg.init(1);
    Ref<VSDP> third(leg.local.generateSDP(local, leg.remote, false));
    EXPECT_EQ(third->sessionVersion, version + 2 + 256 + 1);
    EXPECT_EQ(first->sessionID, third->sessionID);
    std::string const text = composeSDP(first.get());
    EXPECT_NE(text.find("o=KVanePro "), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 127.0.0.1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=audio 50000 RTP/AVP 0 8 101\r\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find("a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                  "a=fmtp:101 0-16,32-49,64-89\r\na=sendrecv\r\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("a=ptime"), std::string::npos) << text;
    // What we write, we read back the same.
    Ref<VSDP> again(parseSDP(text));
    // Comparing the composed texts covers everything the composer writes, including the order of
    // lines and payloads.
    EXPECT_EQ(composeSDP(again.get()), text);
}

// An answer must have as many media sections as the offer, in the same order. Sections we do not
// take stay in place with port 0 and their own formats and protocol, which is how SDP declines a
// stream; only the audio section gets our port.
TEST_F(CodecSelection, AnswerMirrorsTheOfferedSections) {
    takeDescription(leg,
                    "v=0\r\no=peer 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n"
                    "m=video 4002 RTP/AVP 31 34\r\nm=audio 4000 RTP/AVP 8 0\r\na=sendonly\r\n"
                    "m=application 4004 udp wb\r\n");
    EXPECT_TRUE(leg.local.options.receives);
    EXPECT_FALSE(leg.local.options.sends);  // the peer only sends
    ZBInetPair local;
    // The highest byte is the first octet: C0 is 192, then 00, 02 and 05.
    local.address.setIPv4(0xC0000205);  // 192.0.2.5
    local.port = 50002;
    Ref<VSDP> answer(leg.local.generateSDP(local, leg.remote, false));
    std::string const text = composeSDP(answer.get());
    ASSERT_EQ(answer->media.count(), 3u) << text;
    EXPECT_NE(text.find("c=IN IP4 192.0.2.5\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=video 0 RTP/AVP 31 34\r\nc=IN IP4 0.0.0.0\r\nm=audio 50002 RTP/AVP 8 0 101\r\n"),
              std::string::npos)
        << text;
    // The peer's sendonly comes back as its mirror image.
    EXPECT_NE(text.find("a=recvonly\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("m=application 0 udp wb\r\n"), std::string::npos) << text;
    // The peer named no telephone-event: we still offer ours, under 101.
    EXPECT_EQ(leg.local.options.eventPayload, -1);
    EXPECT_NE(text.find("a=rtpmap:101 telephone-event/8000"), std::string::npos) << text;
}

TEST_F(CodecSelection, HoldByZeroAddressKeepsTheOldAddress) {
    // The leg needs a known address and port first, or there would be nothing for the hold to
    // keep.
    pointAtPeer(leg, 4000, "0");
    EXPECT_TRUE(leg.remote.address.isKnown());
    EXPECT_TRUE(leg.local.options.sends && leg.local.options.receives);
    takeDescription(leg,
                    "v=0\r\no=peer 1 2 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                    "m=audio 4000 RTP/AVP 0\r\n");
    // Zero address with the unchanged port 4000 means hold: the stored address survives, while
    // sending and receiving are switched off on both the remote and the local side.
    EXPECT_EQ(leg.remote.address.rtpPort, 4000);
    EXPECT_FALSE(leg.remote.address.address.isZero());
    EXPECT_FALSE(leg.remote.options.sends || leg.remote.options.receives);
    EXPECT_FALSE(leg.local.options.sends || leg.local.options.receives);
    // Another port with the zero address forgets the address.
    takeDescription(leg,
                    "v=0\r\no=peer 1 3 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                    "m=audio 4010 RTP/AVP 0\r\n");
    EXPECT_FALSE(leg.remote.address.isKnown());
    // Local hold leaves sending alone and stops receiving; a second call changes nothing.
    pointAtPeer(leg, 4000, "0");
    // The result tells whether the hold state changed.
    EXPECT_TRUE(leg.setLocalHold(true));
    EXPECT_FALSE(leg.setLocalHold(true));
    // A new description sets the directions afresh. Receiving must stay off all the same, so the
    // local hold has to outlive it.
    pointAtPeer(leg, 4000, "0");
    EXPECT_TRUE(leg.local.options.sends);
    EXPECT_FALSE(leg.local.options.receives);
}

// With the gateway attribute the leg latches, and the stored port is 0 instead of the 4000 in the
// description. isKnown() is nevertheless true, so it does not promise a usable port.
TEST_F(CodecSelection, NatedGatewayIsLearntFromPackets) {
    takeDescription(leg,
                    "v=0\r\no=peer 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\n"
                    "a=natedgateway:198.51.100.9\r\nm=audio 4000 RTP/AVP 0\r\n");
    EXPECT_TRUE(leg.remote.address.latching);
    EXPECT_EQ(leg.remote.address.rtpPort, 0);
    EXPECT_TRUE(leg.remote.address.isKnown());
}

TEST_F(CodecSelection, DirectionsBothWays) {
    struct Row {
        ZTString const* direction;
        bool sends, receives;
    } const rows[] = {{VSDPConst::sendrecv, true, true},
                      {VSDPConst::sendonly, true, false},
                      {VSDPConst::recvonly, false, true},
                      {VSDPConst::inactive, false, false},
                      {nullptr, true, true}};
    for (Row const& row : rows) {
        RTPOptions o;
        o.setDirection(row.direction);
        EXPECT_EQ(o.sends, row.sends);
        EXPECT_EQ(o.receives, row.receives);
        // These are pointer comparisons, so getDirection has to return the shared constants
        // themselves, not equal strings. A null direction reads back as sendrecv.
        EXPECT_EQ(o.getDirection(nullptr), row.direction ? row.direction : VSDPConst::sendrecv.get());
    }
    RTPOptions us, peer;
    peer.setDirection(VSDPConst::recvonly);
    // Given the peer's options, the result is limited by what the peer does: it only receives, so
    // we only send.
    EXPECT_EQ(us.getDirection(&peer), VSDPConst::sendonly.get());
}

// A re-offer that gives a dynamic payload number to another codec is decoded with the new one.
TEST_F(CodecSelection, ReofferRemapsDynamicPayloads) {
    ZTWaveDescr const linear{16, 1, 8000};
    pointAtPeer(leg, 4000, "96", "a=rtpmap:96 PCMU/8000\r\n");
    ZTCodec* first = leg.remote.getDecoderByCodecNum(96, linear);
    ASSERT_NE(first, nullptr);
    // The cast is unchecked. It relies on both G.711 variants being decoded by ZTCodecPCM, with
    // isALaw telling them apart.
    EXPECT_FALSE(static_cast<ZTCodecPCM*>(first)->isALaw);
    pointAtPeer(leg, 4000, "96", "a=rtpmap:96 PCMA/8000\r\n");
    // Same number and same output format as before, so a decoder kept from the first description
    // would show up here as the wrong variant.
    ZTCodec* second = leg.remote.getDecoderByCodecNum(96, linear);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(static_cast<ZTCodecPCM*>(second)->isALaw);
    // A number the description did not name has no decoder.
    EXPECT_EQ(leg.remote.getDecoderByCodecNum(97, linear), nullptr);
}

}  // namespace
