/*
 * Checks the XML form of a session description in both directions: what SessionDesc::asXML writes
 * and what SessionDesc::fromString accepts, defaults or refuses. Descriptions are built in code or
 * read through the parse helper, then inspected through their sections, codecs and attributes.
 * Written text is compared literally and also given to xmllint, so an error shared by our own
 * writer and reader does not go unnoticed. Refused texts must all end in the same exception with
 * the same message, whichever stage turns them down.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "SessionDesc.h"
#include "TiXmlWrapper.h"
#include "consts.h"

using namespace quorvant::avcore;
using quorvant::util::SocketAddress;

namespace {

// xmllint from libxml2-utils, an XML parser we did not write.
bool wellFormed(const std::string& xml) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/avcore-sdp-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    // Only the reserved name is needed from here on; the stream below opens the file again by its
    // path.
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint reads it.
    std::ofstream(path) << xml;
    const std::string command = std::string("xmllint --noout ") + path + " 2>/dev/null";
    // Any status but 0 counts as not well formed, so the tests using this helper also fail on a
    // machine without xmllint.
    const int rc = std::system(command.c_str());
    std::remove(path);
    return rc == 0;
}

// Faulty text is reported by sdp_parsing_exception, so callers use the result without testing it
// for null.
SessionDescPtr parse(const std::string& xml) {
    return SessionDesc::fromString(nullptr, xml, SDP_FORMAT_XML);
}

}  // namespace

TEST(XmlForm, LocalDescriptionIsWrittenInTheFixedLayout) {
    SessionDesc description(nullptr, SocketAddress::from("192.0.2.10"), nullptr, 1234u, 2u, AV_QUALITY_HIGH,
                            AV_QUALITY_HIGH, {}, {});
    description.putAttr(MediaExtraAttribute::CreateIceUfrag("uf"));
    description.putAttr(std::make_shared<MediaExtraAttribute>("empty", ""));
    auto audio = std::make_shared<MediaDesc>(nullptr, MEDIA_TYPE_AUDIO, MEDIA_DIRECTION_SENDRECV,
                                             MEDIA_PROTOCOL, SocketAddress::from("192.0.2.10:50000"),
                                             std::make_shared<const std::string>("KVPPING"), AV_QUALITY_HIGH,
                                             PayloadOrder());
    // The entries go in as 0, 101, 18 and are written as 0, 18, 101: telephone-event moves behind
    // the audio codecs. G729 has rate 0 and so gets no "/rate" suffix. The empty format of
    // telephone-event is written as the event list "0-16,32-49,64-89", while the other two get no
    // format attribute at all.
    audio->addCodecDescs({std::make_shared<CodecDesc>(0, "PCMU", istring(), 8000, 0),
                          std::make_shared<CodecDesc>(101, "telephone-event", istring(), 8000, 1),
                          std::make_shared<CodecDesc>(18, "G729", istring(), 0, 2)},
                         true);
    // The double quote in the name makes the writer put that attribute in single quotes, and the
    // value holds characters that must be escaped. Both have to come back unchanged from the
    // reader below.
    audio->addExtraAttribute(std::make_shared<MediaExtraAttribute>("x\"y", "a<b & 'c'"));
    description.addMediaDesc(audio);

    const std::string xml = description.asXML();
    // The comparison is literal, so attribute order, quoting and the blank before "/>" are all
    // part of the fixed layout.
    EXPECT_EQ(xml,
              "<sdp ip=\"[192.0.2.10]\" origIP=\"\" sessionID=\"1234\" sessionVersion=\"2\">"
              "<attr name=\"ice-ufrag\">uf</attr><attr name=\"empty\"></attr>"
              "<media media=\"audio\" protocol=\"RTP/AVP\" direction=\"sendrecv\" "
              "ip=\"[192.0.2.10]:50000\" rtcpping=\"KVPPING\">"
              "<codec id=\"0\" name=\"PCMU/8000\" /><codec id=\"18\" name=\"G729\" />"
              "<codec id=\"101\" name=\"telephone-event/8000\" format=\"0-16,32-49,64-89\" />"
              "<attr name='x&quot;y'>a&lt;b &amp; &apos;c&apos;</attr></media></sdp>");
    EXPECT_TRUE(wellFormed(xml));

    const auto back = parse(xml);
    EXPECT_EQ(back->getAttr("empty"), "");
    EXPECT_EQ(back->mediaFor(MEDIA_TYPE_AUDIO)->extraAttributes().front()->name(), "x\"y");
    EXPECT_EQ(back->mediaFor(MEDIA_TYPE_AUDIO)->extraAttributes().front()->value(), "a<b & 'c'");
    EXPECT_EQ(*back->mediaFor(MEDIA_TYPE_AUDIO)->rtcpping(), "KVPPING");
    // Names come back upper-cased, so the writer's text differs only there.
    std::string upper = xml;
    // The 15 characters replaced are the name alone; the slash in the search text is left in
    // place, and so is the rate after it.
    upper.replace(upper.find("telephone-event/"), 15, "TELEPHONE-EVENT");
    EXPECT_EQ(back->asXML(), upper);
}

TEST(XmlForm, ReaderDefaultsAndCodecNames) {
    // The session has no addresses and no version, and the section names no media type, direction
    // or protocol, so the checks below show what the reader fills in for each.
    const auto description = parse(
        "<sdp sessionID=\"9\"><media ip=\"192.0.2.1:4000\" rtcpping=\"\">"
        "<codec id=\"0\" name=\"pcmu/8000\"/><codec id=\"18\" name=\"G729\"/>"
        "<codec id=\"103\" name=\"ISAC/16000/x\" format=\"a=b\"/><codec id=\"96\" name=\"V/x1\"/>"
        "</media></sdp>");
    EXPECT_EQ(description->ip()->format(), "[0.0.0.0]");
    EXPECT_EQ(description->origIP(), nullptr);
    EXPECT_EQ(description->sessionId(), "9");
    EXPECT_EQ(description->sessionVersion(), "");
    // Without a protocol the section is kept but is no RTP section.
    EXPECT_THROW(description->mediaFor(MEDIA_TYPE_AUDIO), std::runtime_error);
    // The section has to be taken from the plain list, because mediaFor has just refused it for
    // its missing protocol.
    const auto media = description->media().front();
    EXPECT_EQ(media->type(), MEDIA_TYPE_AUDIO);
    EXPECT_EQ(media->direction(), MEDIA_DIRECTION_SENDRECV);
    EXPECT_EQ(media->protocol(), "");
    ASSERT_TRUE(media->rtcpping());
    EXPECT_EQ(*media->rtcpping(), "");
    struct Expected {
        int payload;
        std::string name;
        int rate;
    };
    // The name is upper-cased and cut at the first slash, and the number after it is the rate.
    // "ISAC/16000/x" gives 16000 and drops the rest; a missing rate, as in "G729", or an
    // unreadable one, as in "V/x1", gives 0.
    const std::vector<Expected> expected = {
        {0, "PCMU", 8000}, {18, "G729", 0}, {103, "ISAC", 16000}, {96, "V", 0}};
    ASSERT_EQ(media->codecs().size(), expected.size());
    auto it = media->codecs().begin();
    for (const auto& e : expected) {
        EXPECT_EQ((*it)->payload, e.payload);
        EXPECT_EQ((*it)->name, e.name);
        EXPECT_EQ((*it)->rate, e.rate);
        ++it;
    }
    EXPECT_TRUE(media->codecs().front()->format.empty());
    EXPECT_EQ(std::next(media->codecs().begin(), 2)->get()->format, "A=B");

    // Empty rtcpping is present but not written back; the session address has no port.
    const std::string written = description->asXML();
    EXPECT_EQ(written.find("rtcpping"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(written.rfind("<sdp ip=\"[0.0.0.0]\" origIP=\"\" ", 0), 0u);
    EXPECT_TRUE(wellFormed(written));
}

// A peer's sections are all kept in its order, two of one kind among them: the answer needs one
// for each; the first of a kind is the one used.
TEST(XmlForm, EverySectionIsKeptInOrder) {
    // Addresses are given both with and without brackets, and both forms must be read. Only the
    // first video section is "recvonly", which tells it from the second when mediaFor picks one.
    const auto description = parse(
        "<sdp ip=\"[198.51.100.1]:1\" origIP=\"198.51.100.2\">"
        "<media media=\"audio\" protocol=\"RTP/AVP\" ip=\"198.51.100.1:1000\"/>"
        "<media media=\"video\" protocol=\"RTP/AVP\" direction=\"recvonly\" ip=\"[198.51.100.1]:2000\"/>"
        "<media media=\"audio\" protocol=\"RTP/AVP\" ip=\"198.51.100.1:3000\"/>"
        "<media media=\"video\" protocol=\"RTP/AVP\" ip=\"[198.51.100.1]:4000\"/></sdp>");
    std::vector<int> ports;
    for (const auto& section : description->media()) ports.push_back(section->address()->port());
    EXPECT_EQ(ports, (std::vector<int>{1000, 2000, 3000, 4000}));
    EXPECT_EQ(description->mediaFor(MEDIA_TYPE_AUDIO)->address()->port(), 1000);
    EXPECT_EQ(description->mediaFor(MEDIA_TYPE_VIDEO)->direction(), MEDIA_DIRECTION_RECVONLY);
    EXPECT_EQ(description->origIP()->format(), "[198.51.100.2]");
    EXPECT_EQ(description->ip()->port(), 1);
}

TEST(XmlForm, FaultyTextsAllFailAlike) {
    const std::vector<std::string> bad = {
        "",
        "<sdp",
        "<notsdp/>",
        "<sdp><media/></sdp>",                                                // no "ip"
        "<sdp><media ip=\"host.example:1\"/></sdp>",                          // names are not resolved
        "<sdp><media ip=\"1.2.3.4:1\"><codec name=\"PCMU\"/></media></sdp>",  // no id
        "<sdp><media ip=\"1.2.3.4:1\"><codec id=\"x\" name=\"PCMU\"/></media></sdp>",
        "<sdp><media media=\"text\" ip=\"1.2.3.4:1\"/></sdp>",
        "<sdp><media direction=\"both\" ip=\"1.2.3.4:1\"/></sdp>",
        "<sdp><attr>v</attr></sdp>",
        "<sdp><attr name=\"\">v</attr></sdp>",
        "<sdp><media ip=\"1.2.3.4:1\"><attr>v</attr></media></sdp>",
        "<sdp ip=\"[::1\"/>",
    };
    for (const auto& text : bad) {
        // The message is checked as well as the type, hence no EXPECT_THROW. An exception of
        // another type is not caught here and fails the test.
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const sdp_parsing_exception& e) {
            EXPECT_STREQ(e.what(), "Error parsing SDP");
        }
    }
    // The same text passes on the next line, so it is the format number 1 that is refused here.
    EXPECT_THROW(SessionDesc::fromString(nullptr, "<sdp/>", 1), sdp_parsing_exception);
    EXPECT_NO_THROW(parse("<sdp/>"));
}

// A peer's description is bounded before the XML parser sees it: its parser recurses once per
// element level, and a deep enough text would end the process on the stack's guard page.
TEST(XmlForm, OverDeepAndOverLargeTextsAreRefusedBeforeParsing) {
    const auto repeated = [](const std::string& piece, std::size_t times) {
        std::string all;
        for (std::size_t i = 0; i < times; ++i) all += piece;
        return all;
    };
    // "sdp" and below it levels - 1 elements, whose attribute looks like the end of an empty one.
    const auto nested = [&](std::size_t levels, bool closed) {
        // "sdp" is itself one level: nested(30, true) opens it and 29 "x" elements. The "/>"
        // stands inside a quoted attribute, so a depth count that ignored quotes would take each
        // element for an empty one and miss the nesting.
        const std::string opened = "<sdp>" + repeated("<x a=\"/>\">", levels - 1);
        return closed ? opened + repeated("</x>", levels - 1) + "</sdp>" : opened;
    };
    const std::string media = "<media ip=\"1.2.3.4:1\"><codec id=\"0\" name=\"PCMU/8000\"/></media>";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    };
    // The depth limit lies between 30 and 31. In the comment case 29 levels are open, the two end
    // tags in the comment do not count, and two more elements make 31; counting those tags would
    // give only 29. The 1,100 pairs are just two levels deep, so their number is what gets them
    // refused.
    const std::vector<Case> cases = {
        {"30 levels", nested(30, true), true},
        {"31 levels", nested(31, true), false},
        {"100,000 levels closed", nested(100000, true), false},
        {"100,000 levels never closed", nested(100000, false), false},
        {"deep inside a comment", "<sdp><!--" + nested(40, false) + "-->" + media + "</sdp>", true},
        {"deep inside character data", "<sdp><![CDATA[" + nested(40, false) + "]]>" + media + "</sdp>", true},
        {"end tags inside a comment close nothing", nested(29, false) + "<!--</x></x>--><x><x>", false},
        {"empty elements do not nest", "<sdp>" + repeated("<x a=\">\"/>", 1000) + media + "</sdp>", true},
        {"longer than the limit", "<sdp>" + std::string(ticpp::Document::kMaxTextSize, ' ') + "</sdp>",
         false},
        {"more markup than the limit", "<sdp>" + repeated("<x></x>", 1100) + "</sdp>", false},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            // Failures are labelled with the short description, as the text itself can hold
            // 100,000 elements.
            EXPECT_NO_THROW(parse(c.text)) << c.what;
            continue;
        }
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const sdp_parsing_exception& e) {
            EXPECT_STREQ(e.what(), "Error parsing SDP") << c.what;
        }
    }
}

TEST(XmlForm, CryptoAttributesSetTheSectionsSrtpState) {
    // 30 bytes "0123456789abcdefghijklmnopqrst" in Base64.
    const std::string key = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";
    // The audio section takes its state from its fourth crypto attribute. Those before it are
    // empty, name F8_128 or lack "inline:" before the key, and none of them makes the parse fail.
    const auto description = parse(
        "<sdp><media ip=\"1.2.3.4:1\" protocol=\"RTP/AVP\">"
        "<attr name=\"crypto\"></attr><attr name=\"crypto\">1 F8_128 inline:" +
        key +
        "</attr>"
        "<attr name=\"crypto\">1 AES_CM_128_HMAC_SHA1_80 " +
        key +
        "</attr>"
        "<attr name=\"crypto\">1 AES_CM_128_HMAC_SHA1_32 inline:" +
        key +
        "</attr>"
        "</media><media media=\"video\" protocol=\"RTP/SAVP\" ip=\"1.2.3.4:2\">"
        "<attr name=\"crypto\">1 AES_CM_128_HMAC_SHA1_80 inline:</attr>"
        "<attr name=\"ptime\">20</attr></media></sdp>");
    const auto audio = description->mediaFor(MEDIA_TYPE_AUDIO);
    EXPECT_TRUE(audio->isEnableSRTP());
    EXPECT_EQ(audio->getSRTPFormat(), AES_CM_128_HMAC_SHA1_32);
    // The key is held decoded: 40 Base64 characters become 30 bytes, which for AES_CM_128 are a
    // 16-byte master key and a 14-byte salt.
    EXPECT_EQ(audio->getSRTPKey(), "0123456789abcdefghijklmnopqrst");
    // The protocol follows the SRTP state and not the text: this section came in as "RTP/AVP", and
    // the video section below goes the other way because nothing follows its "inline:".
    EXPECT_EQ(audio->protocol(), "RTP/SAVP");

    const auto video = description->mediaFor(MEDIA_TYPE_VIDEO);
    EXPECT_FALSE(video->isEnableSRTP());
    EXPECT_EQ(video->protocol(), "RTP/AVP");
    std::list<std::string> crypto;
    video->getAttrs("crypto", crypto);
    EXPECT_TRUE(crypto.empty());
    // The one attribute left is "ptime"; crypto lines are not kept among the extra attributes.
    EXPECT_EQ(video->extraAttributes().size(), 1u);
}

// Packet time travels as an "attr" named "ptime"; a bare "ptime" element is no reason to refuse a
// peer's description and adds nothing.
TEST(XmlForm, PtimeElementIsIgnored) {
    // The element says 30 and the attribute 20, so the value read back shows which of the two was
    // used.
    const auto description = parse(
        "<sdp><media protocol=\"RTP/AVP\" ip=\"1.2.3.4:1\">"
        "<codec id=\"0\" name=\"PCMU/8000\"/><ptime>30</ptime>"
        "<attr name=\"ptime\">20</attr></media></sdp>");
    const auto audio = description->mediaFor(MEDIA_TYPE_AUDIO);
    std::list<std::string> values;
    audio->getAttrs("ptime", values);
    EXPECT_EQ(values, std::list<std::string>{"20"});
    EXPECT_EQ(audio->extraAttributes().size(), 1u);
}
