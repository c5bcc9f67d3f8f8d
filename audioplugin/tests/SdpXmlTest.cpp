/*
 * Checks how a session description turns into XML and back, and what the reader makes of odd or
 * malformed XML. The helpers form two paths: toXMLText goes from a VSDP through an element tree to
 * text, and fromXMLText goes from text through a tree to a VSDP. Results are compared as flat
 * strings, taken from carried for what the XML keeps and from composeSDP for the SDP lines written
 * afterwards. Where a test compares pointers instead of text, a recognised value must come back as
 * the shared constant itself and not as an equal copy.
 */
#include "support/LegSupport.h"

#include "VSDP.h"
#include "ZTXML.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The build must define the macro as a string literal naming the test data directory; the corpus
// is read from its sdp subdirectory.
std::string const xmlDataDir = KV_AUDIOPLUGIN_TEST_DATA;

// Binary mode keeps the CR LF line ends as they are on disk. A file that can't be opened gives an
// empty string, not a failure.
std::string readXmlFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using legtest::parseSDP;
using legtest::Ref;

// The way the media client writes: compact, no declaration.
std::string toXMLText(VSDP const* sdp, ZBInetAddr const* replacement = nullptr) {
    Ref<ZTXML> element(sdp->convertToXML(replacement));
    ZBMutableData out;
    element->convertToText(out, nullptr, 0);
    return std::string(out.chars(), out.length);
}

// The way the media client reads; NULL with `error` set when the XML is malformed.
VSDP* fromXMLText(std::string const& text, ZTString const*& error) {
    // Cleared first, so a null result with no error means the XML was read but the conversion
    // returned nothing.
    error = nullptr;
    Ref<ZTXML> element(ZTXML::parseText(text.data(), text.size(), true, error));
    return element.get() ? VSDP::convertFromXML(element.get()) : nullptr;
}

// For XML that is expected to be readable. A null result is recorded as a non-fatal failure and
// still returned, so callers need their own ASSERT_NE before they use the pointer.
VSDP* fromXMLText(std::string const& text) {
    ZTString const* error = nullptr;
    VSDP* sdp = fromXMLText(text, error);
    EXPECT_NE(sdp, nullptr) << (error ? error->getText() : "") << "\n" << text;
    return sdp;
}

// Gives the SDP text and not the XML, so a test can see which values read from XML end up on SDP
// lines.
std::string composeSDP(VSDP const* sdp) {
    ZBMutableData out;
    sdp->composeText(out, nullptr, 0);
    return std::string(out.chars(), out.length);
}

// Stands in for a null string, so an absent value differs from an empty one and a failed
// comparison prints something readable.
std::string text(ZTString const* s) {
    return s ? s->getText() : "<none>";
}

// The length comes from the returned end pointer, so the text need not be zero-terminated.
std::string xmlAddressText(ZBInetV6 const& a) {
    char buffer[64];
    char* end = a.writeToText(buffer, sizeof buffer, false);
    return std::string(buffer, static_cast<size_t>(end - buffer));
}

// The foundation's text of an address with a port, as XML attributes hold it.
std::string pairText(unsigned ipv4, uint16_t port) {
    ZBInetPair pair;
    pair.address.setIPv4(ipv4);
    pair.port = port;
    char buffer[64];
    pair.writeToText(buffer, sizeof buffer);
    // Converted as a C string, so this relies on writeToText having ended the text with a zero.
    return buffer;
}

// The id is held as a number and the other fields as strings, and the casts are unchecked. The id
// is recognised by pointer, so pass the key constants themselves: an equal copy of the id key
// would lead to the string cast.
std::string codecField(VSDPMedia const* m, unsigned i, ZTString const* key) {
    auto const* codec = static_cast<ZTSDictionary const*>(m->codecs.objectAtIndex(i));
    ZTObject const* value = codec->objectForKey(key->getText());
    if (!value) return "<none>";
    if (key == VSDPMedia::keyCodecID.get()) return std::to_string(value->intValue());
    return static_cast<ZTString const*>(value)->getText();
}

// What the XML form carries of a description, one field per line, for comparing two of them.
std::string carried(VSDP const* sdp) {
    std::ostringstream s;
    s << "origin " << text(sdp->getOriginUser()) << ' ' << sdp->sessionID << ' ' << sdp->sessionVersion
      << '\n';
    // The origin address is compared only when the origin has no host name.
    if (!sdp->getOriginHostName()) s << "origIP " << xmlAddressText(sdp->originAddress) << '\n';
    // A subject of "-" counts as none. The writer leaves it out of the XML, so an original with
    // "-" and its copy with no subject must give the same text here.
    ZTString const* subject = sdp->getSubject();
    if (subject && !subject->isEqualToCStringNoCase("-")) s << "subject " << text(subject) << '\n';
    s << "connection " << sdp->connectionPresent << ' ' << xmlAddressText(sdp->connectionAddress) << '\n';
    s << "nat " << xmlAddressText(sdp->natAddress) << '\n';
    for (unsigned i = 0; i < sdp->media.count(); ++i) {
        VSDPMedia const* m = sdp->mediaAt(i);
        s << "media " << text(m->getMediaType()) << ' ' << xmlAddressText(m->addressPort.address) << ' '
          << m->addressPort.port << ' ' << text(m->getProtocol()) << ' ' << text(m->getDirection()) << '\n';
        for (unsigned c = 0; c < m->codecs.count(); ++c)
            s << "  codec " << codecField(m, c, VSDPMedia::keyCodecID) << ' '
              << codecField(m, c, VSDPMedia::keyCodecName) << ' '
              << codecField(m, c, VSDPMedia::keyCodecFormat) << '\n';
    }
    return s.str();
}

// libxml2's own reader judges whether our text is well-formed XML.
void expectWellFormed(std::string const& xml) {
    // GTEST_SKIP returns from this helper only, so the caller's remaining checks still run.
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // The process id keeps test processes that run at the same time from overwriting each other's
    // file.
    std::string path = ::testing::TempDir() + "sdp-xml-" + std::to_string(getpid()) + ".xml";
    {
        // The inner block closes the stream, and so flushes it, before xmllint opens the file.
        std::ofstream out(path, std::ios::binary);
        out << xml;
    }
    // popen captures standard output only, so standard error is joined to it to get xmllint's
    // messages into the failure text.
    std::string command = "/usr/bin/xmllint --noout '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    // The pipe is read to its end before pclose, which waits for the child; a child blocked on a
    // full pipe would never exit.
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose returns a wait status, not an exit code. WEXITSTATUS has meaning only after WIFEXITED
    // has confirmed a normal exit.
    int status = pclose(pipe);
    std::remove(path.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\n" << xml;
}

TEST(SdpXml, CorpusSurvivesARoundTripThroughWellFormedXML) {
    std::vector<std::string> files;
    for (auto const& entry : std::filesystem::directory_iterator(xmlDataDir + "/sdp"))
        if (entry.path().extension() == ".sdp") files.push_back(entry.path().string());
    // An empty directory would otherwise let the loop pass without testing anything.
    ASSERT_FALSE(files.empty());
    unsigned read = 0;
    for (std::string const& file : files) {
        SCOPED_TRACE(file);
        std::string sdpText = readXmlFile(file);
        ZTString const* error = nullptr;
        Ref<VSDP> sdp(VSDP::parse(sdpText.data(), sdpText.size(), error));
        if (!sdp.get()) continue;  // texts the SDP reader refuses have their own test
        ++read;
        std::string xml = toXMLText(sdp.get());
        expectWellFormed(xml);
        Ref<VSDP> back(fromXMLText(xml));
        ASSERT_NE(back.get(), nullptr);
        // Compares only the fields that carried lists, since the XML drops others, such as
        // bandwidth lines.
        EXPECT_EQ(carried(back.get()), carried(sdp.get())) << xml;
        // Texts that name a constant come back as that very constant.
        for (unsigned i = 0; i < back->media.count(); ++i) {
            // These compare pointers, which is stricter than the text comparison above.
            EXPECT_EQ(back->mediaAt(i)->getMediaType(), sdp->mediaAt(i)->getMediaType());
            EXPECT_EQ(back->mediaAt(i)->getDirection(), sdp->mediaAt(i)->getDirection());
        }
        // The second writing is the same text as the first.
        EXPECT_EQ(toXMLText(back.get()), xml);
    }
    // Limits how much the skipping above may hide: at least half the files, rounded down, must
    // have been read. With 5 files that means 2.
    EXPECT_GE(read, files.size() / 2);
}

// The input mixes kept and dropped parts. The i=, b=, t= and ptime lines vanish, as does the "/2"
// after the audio port. The session's sendonly is not written, not even on the image section,
// which has no direction of its own. Payload 0 has no rtpmap line, yet gets the name PCMU/8000.
TEST(SdpXml, WritesAttributesInCaseInsensitiveOrderAndLeavesTheRestBehind) {
    Ref<VSDP> sdp(
        parseSDP("v=0\r\n"
                 "o=alice 7 9 IN IP4 192.0.2.10\r\n"
                 "s=Call\r\n"
                 "i=not carried\r\n"
                 "c=IN IP4 192.0.2.20\r\n"
                 "b=AS:64\r\n"
                 "t=0 0\r\n"
                 "a=sendonly\r\n"
                 "a=natedgateway:198.51.100.1\r\n"
                 "m=audio 4000/2 RTP/AVP 0 101\r\n"
                 "a=rtpmap:101 telephone-event/8000\r\n"
                 "a=fmtp:101 0-15\r\n"
                 "a=ptime:30\r\n"
                 "a=recvonly\r\n"
                 "m=image 5000 udptl t38\r\n"));
    ASSERT_NE(sdp.get(), nullptr);
    // Set directly, so the expected realip does not depend on how the parser treats the
    // natedgateway line. The bytes C6, 33, 64 and 01 are 198, 51, 100 and 1.
    sdp->natAddress.setIPv4(0xC6336401);
    // Neither section has a c= line, so both take the session's connection address and add their
    // own port. An element without children, like the image section, closes itself.
    EXPECT_EQ(toXMLText(sdp.get()),
              "<sdp ip=\"192.0.2.20\" origIP=\"192.0.2.10\" origUser=\"alice\" realip=\"198.51.100.1\" "
              "sessionID=\"7\" sessionVersion=\"9\" subject=\"Call\">"
              "<media direction=\"recvonly\" ip=\"" +
                  pairText(0xC0000214, 4000) +
                  "\" media=\"audio\" protocol=\"RTP/AVP\">"
                  "<codec id=\"0\" name=\"PCMU/8000\" /><codec format=\"0-15\" id=\"101\" "
                  "name=\"telephone-event/8000\" />"
                  "</media><media ip=\"" +
                  pairText(0xC0000214, 5000) + "\" media=\"image\" protocol=\"udptl t38\" /></sdp>");
    expectWellFormed(toXMLText(sdp.get()));
}

// The values sit at the edges of narrower types: 4294967296 is 2^32 and would become 0 if cut to
// 32 bits, and 2147483648 is 2^31, too big for a signed 32-bit number. A value that isn't wholly
// digits, or exceeds 2^64 - 1, is read as 0 and does not fail the description; "12x" gives 0, not
// 12.
TEST(SdpXml, SessionNumbersAreUnsigned64Bit) {
    struct Case {
        char const* attribute;
        uint64_t expected;
    } const cases[] = {
        {"4294967296", 4294967296ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"2147483648", 2147483648ull},
        {"0", 0},
        {"18446744073709551616", 0},  // does not fit
        {"-1", 0},
        {"12x", 0},
        {"", 0},
        {" 5", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.attribute);
        Ref<VSDP> sdp(fromXMLText(std::string("<sdp sessionID=\"") + c.attribute + "\" sessionVersion=\"" +
                                  c.attribute + "\" />"));
        ASSERT_NE(sdp.get(), nullptr);
        EXPECT_EQ(sdp->sessionID, c.expected);
        EXPECT_EQ(sdp->sessionVersion, c.expected);
    }
    // Takes the large numbers through the writer too, then on to the o= line.
    Ref<VSDP> sdp(VSDP::createNew("u", 4294967296ull, 18446744073709551615ull));
    Ref<VSDP> back(fromXMLText(toXMLText(sdp.get())));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(back->sessionID, 4294967296ull);
    EXPECT_EQ(back->sessionVersion, 18446744073709551615ull);
    EXPECT_NE(composeSDP(back.get()).find("o=u 4294967296 18446744073709551615 "), std::string::npos);
}

// The session has an IPv4 loopback address and the audio section an IPv6 one. Both must become the
// replacement, while the section keeps its port 4000.
TEST(SdpXml, LoopbackAddressesTakeTheReplacement) {
    Ref<VSDP> sdp(
        parseSDP("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\n"
                 "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 ::1\r\n"));
    ASSERT_NE(sdp.get(), nullptr);
    ZBInetAddr replacement;
    // The bytes CB, 00, 71 and 05 are 203, 0, 113 and 5.
    replacement.setIPv4(0xCB007105);
    std::string with = toXMLText(sdp.get(), &replacement);
    // In the written order ip is the first attribute, so including the tag in the search ties the
    // match to the session's address and not to a section's.
    EXPECT_NE(with.find("<sdp ip=\"203.0.113.5\""), std::string::npos) << with;
    EXPECT_NE(with.find("ip=\"" + pairText(0xCB007105, 4000) + "\""), std::string::npos) << with;
    // Writing again without a replacement also shows that the first call left the description
    // itself unchanged.
    std::string without = toXMLText(sdp.get());
    EXPECT_NE(without.find("<sdp ip=\"127.0.0.1\""), std::string::npos) << without;
    EXPECT_EQ(without.find("203.0.113.5"), std::string::npos) << without;
    Ref<VSDP> back(fromXMLText(without));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(xmlAddressText(back->mediaAt(0)->addressPort.address),
              xmlAddressText(sdp->mediaAt(0)->addressPort.address));
}

// The root's name is not checked, and the unknown child is passed over, so three sections remain.
// Unreadable or missing attributes fall back to defaults and do not reject the description.
TEST(SdpXml, ReaderDefaultsAndConstants) {
    Ref<VSDP> sdp(
        fromXMLText("<notsdp subject=\"-\" ip=\"nowhere\" realip=\"bad\" origIP=\"2001:db8::1\">"
                    "<media media=\"Audio\" ip=\"garbage\" direction=\"SENDONLY\"><codec /><codec id=\"8\" "
                    "name=\"PCMA/8000\" /></media>"
                    "<other />"
                    "<media direction=\"sideways\" />"
                    "<media media=\"audio\" protocol=\"rtp/avp\" ip=\"192.0.2.1:7078\" />"
                    "</notsdp>"));
    ASSERT_NE(sdp.get(), nullptr);
    EXPECT_EQ(text(sdp->getOriginUser()), "KVP");
    EXPECT_EQ(xmlAddressText(sdp->originAddress), "2001:db8::1");
    EXPECT_FALSE(sdp->connectionPresent);
    EXPECT_TRUE(sdp->natAddress.isZero());
    // The reader keeps "-" as a real subject, whereas the writer omits it, as the end of this test
    // shows.
    EXPECT_EQ(text(sdp->getSubject()), "-");
    EXPECT_NE(composeSDP(sdp.get()).find("\r\ns=-\r\n"), std::string::npos);
    ASSERT_EQ(sdp->media.count(), 3u);

    VSDPMedia const* first = sdp->mediaAt(0);
    EXPECT_NE(first->getMediaType(), VSDPConst::audio.get());  // "Audio" is not the constant
    EXPECT_EQ(text(first->getMediaType()), "Audio");
    // A missing protocol becomes the RTP/AVP constant, but the third section's lower-case
    // "rtp/avp" keeps its own spelling.
    EXPECT_EQ(first->getProtocol(), VSDPConst::rtpAVP.get());
    // Direction matches without regard to case, unlike the media type above.
    EXPECT_EQ(first->getDirection(), VSDPConst::sendonly.get());
    EXPECT_EQ(first->addressPort.port, 0);
    EXPECT_TRUE(static_cast<ZBInetAddr const&>(first->addressPort.address).isZero());
    ASSERT_EQ(first->codecs.count(), 2u);
    EXPECT_EQ(codecField(first, 0, VSDPMedia::keyCodecID), "0");
    EXPECT_EQ(codecField(first, 0, VSDPMedia::keyCodecName), "<none>");  // no default names here
    EXPECT_EQ(codecField(first, 1, VSDPMedia::keyCodecName), "PCMA/8000");

    // A section without a media attribute is taken as audio. Its unknown direction becomes null
    // and does not cost the section.
    EXPECT_EQ(sdp->mediaAt(1)->getMediaType(), VSDPConst::audio.get());
    EXPECT_EQ(sdp->mediaAt(1)->getDirection(), nullptr);
    EXPECT_EQ(sdp->mediaAt(2)->getMediaType(), VSDPConst::audio.get());
    EXPECT_EQ(text(sdp->mediaAt(2)->getProtocol()), "rtp/avp");
    EXPECT_EQ(sdp->mediaAt(2)->addressPort.port, 7078);
    EXPECT_EQ(VSDP::convertFromXML(nullptr), nullptr);

    Ref<VSDP> written(parseSDP("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n"));
    ASSERT_NE(written.get(), nullptr);
    EXPECT_EQ(toXMLText(written.get()).find("subject"), std::string::npos);
}

// Each row breaks one rule of the syntax, for example a name that starts with a digit, a blank
// between "/" and ">", or a double hyphen inside a comment. The error must be the one for that
// rule, not just some failure.
TEST(SdpXml, MalformedXMLFailsInTheXMLReader) {
    struct Case {
        char const* xml;
        ZTErrorConst const* error;
    } const cases[] = {
        {"", &XMLSyntaxError},
        {"sdp", &XMLSyntaxError},
        {"<sdp", &XMLTagEndSyntaxError},
        {"<sdp><media></sdp>", &XMLNestingError},
        {"<sdp ip=\"1.2.3.4 />", &XMLStringError},
        {"<sdp><media / ></sdp>", &XMLTagEndSyntaxError},
        {"<sdp><1media /></sdp>", &XMLSyntaxError},
        {"<sdp><![CDATA(x]]></sdp>", &XMLCDATAError},
        {"<sdp><!-- a -- b --></sdp>", &XMLSyntaxError},
        {"<sdp>", &XMLUnexpectedEndError},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.xml);
        ZTString const* error = nullptr;
        Ref<VSDP> sdp(fromXMLText(c.xml, error));
        EXPECT_EQ(sdp.get(), nullptr);
        EXPECT_EQ(text(error), text(c.error->get()));
    }
    // The 31 open tags are never closed, so the nesting limit must trip before the end of the text
    // is reached. Otherwise the error would be the unexpected end, as for "<sdp>" above.
    std::string deep;
    for (int i = 0; i < 31; ++i) deep += "<media>";
    ZTString const* error = nullptr;
    Ref<VSDP> sdp(fromXMLText(deep, error));
    EXPECT_EQ(sdp.get(), nullptr);
    EXPECT_EQ(text(error), text(XMLNestingLimitError.get()));
}

// A peer's XML must not be able to add lines of its own to the SDP text written from it.
TEST(SdpXml, RefusesValuesThatWouldInjectSDPLines) {
    struct Case {
        char const* xml;
        // Number of sections left after reading. A bad media type or protocol drops its whole
        // section but not its neighbours, so the last row keeps 2 of 3. An empty media type is
        // refused too, although a missing one would default to audio.
        unsigned sections;
    } const cases[] = {
        {"<sdp><media media=\"audio&#13;&#10;a=x\" /></sdp>", 0},
        {"<sdp><media media=\"au dio\" /></sdp>", 0},
        {"<sdp><media media=\"audio&#9;\" /></sdp>", 0},
        {"<sdp><media media=\"\" /></sdp>", 0},
        {"<sdp><media protocol=\"RTP/AVP&#10;a=x\" /></sdp>", 0},
        {"<sdp><media protocol=\"RTP/AVP 0\" /></sdp>", 0},
        {"<sdp><media protocol=\"RTP/AVP&#127;\" /></sdp>", 0},
        {"<sdp><media protocol=\"udptl t38\" /><media protocol=\"UDPTL T38\" /></sdp>", 2},
        {"<sdp><media media=\"audio\" /><media media=\"x&#13;y\" /><media media=\"video\" /></sdp>", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.xml);
        Ref<VSDP> sdp(fromXMLText(c.xml));
        ASSERT_NE(sdp.get(), nullptr);
        EXPECT_EQ(sdp->media.count(), c.sections);
        EXPECT_EQ(composeSDP(sdp.get()).find("a=x"), std::string::npos);
        for (unsigned i = 0; i < sdp->media.count(); ++i)
            if (text(sdp->mediaAt(i)->getProtocol()).find(' ') != std::string::npos) {
                // The one protocol that may contain a blank is "udptl t38", and it must be the
                // constant, even when it arrived in capitals.
                EXPECT_EQ(sdp->mediaAt(i)->getProtocol(), VSDPConst::udptlT38.get());
            }
    }

    // Free texts keep their blanks but lose a value with line ends in it.
    Ref<VSDP> sdp(
        fromXMLText("<sdp origUser=\"bob&#10;a=x\" subject=\"Hi&#13;&#10;a=x\">"
                    "<media><codec id=\"0\" name=\"PCMU/8000&#10;a=x\" format=\"a&#13;a=x\" />"
                    "<codec id=\"8\" name=\"PCMA/8000\" format=\"mode 1\" /></media></sdp>"));
    ASSERT_NE(sdp.get(), nullptr);
    // A refused user name falls back to the default, while a refused subject becomes null.
    EXPECT_EQ(text(sdp->getOriginUser()), "KVP");
    EXPECT_EQ(sdp->getSubject(), nullptr);
    VSDPMedia const* m = sdp->mediaAt(0);
    ASSERT_NE(m, nullptr);
    // The codec entry itself stays; only its name and format are lost.
    EXPECT_EQ(codecField(m, 0, VSDPMedia::keyCodecName), "<none>");
    EXPECT_EQ(codecField(m, 0, VSDPMedia::keyCodecFormat), "<none>");
    EXPECT_EQ(codecField(m, 1, VSDPMedia::keyCodecFormat), "mode 1");
    std::string sdpText = composeSDP(sdp.get());
    EXPECT_EQ(sdpText.find("a=x"), std::string::npos) << sdpText;
    // The blank inside "mode 1" must reach the fmtp line unchanged.
    EXPECT_NE(sdpText.find("a=fmtp:8 mode 1\r\n"), std::string::npos) << sdpText;

    // The user name is one field among several parted by blanks on the o= line, so a blank in it
    // is refused. The subject has the s= line to itself and may keep both its tab and its blank.
    Ref<VSDP> spaced(fromXMLText("<sdp origUser=\"bob smith\" subject=\"a&#9;b c\" />"));
    ASSERT_NE(spaced.get(), nullptr);
    EXPECT_EQ(text(spaced->getOriginUser()), "KVP");
    EXPECT_EQ(text(spaced->getSubject()), "a\tb c");
}

}  // namespace
