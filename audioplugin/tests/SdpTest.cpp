/*
 * Checks how session descriptions are read from text, written back, copied, compared and changed.
 * The inline texts and the corpus files go through Parsed, which keeps either the description or
 * the error text, and compose turns a description back into text for comparison. The corpus tests
 * take their file names and expected outcomes from expected.txt; one writes and reads each
 * accepted text again, the other compares its summary with what a Python script using GStreamer
 * prints. The remaining tests use short texts, many built on kSession, to pin down single rules of
 * the reader, the writer and the model.
 */
#include "VSDP.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string const dataDir = KV_AUDIOPLUGIN_TEST_DATA;

// Descriptions are reference-counted: released when the holder goes.
struct Parsed {
    // The member initializers below run before this body, so the error is null when the parser
    // gets it. A refused text leaves sdp null, so tests check it before they use it.
    explicit Parsed(std::string const& text) { sdp = VSDP::parse(text.data(), text.size(), error); }
    ~Parsed() {
        if (sdp) sdp->release();
    }
    // A copied holder would release the same reference a second time.
    Parsed(Parsed const&) = delete;
    Parsed& operator=(Parsed const&) = delete;
    // An accepted text gives an empty string, so this can be streamed into a failure message
    // without a check.
    std::string errorText() const { return error ? error->getText() : ""; }
    VSDP* sdp = nullptr;
    ZTString const* error = nullptr;
};

// The default mode writes connection lines for both the session and its sections;
// ConnectionModesAndLoopbackReplacement shows what the other modes leave out. The string is built
// from the length, not up to a terminator.
std::string compose(VSDP const* sdp, ZBInetAddr const* replacement = nullptr, int mode = 0) {
    ZBMutableData out;
    sdp->composeText(out, replacement, mode);
    return std::string(out.chars(), out.length);
}

// Puts a CR before each LF, so "v=0\n" becomes "v=0\r\n". Pass it text with bare LF only, since an
// existing CR would be doubled.
std::string crlf(std::string const& lines) {
    std::string out;
    for (char c : lines) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Opened as binary so that the line ends in the corpus reach the parser unchanged. A file that
// cannot be opened gives an empty text, which the parser refuses with the o-line error.
std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The writer returns the end of what it wrote, and the length comes from that. The longest IPv6
// text has 45 characters, so 64 bytes are enough.
std::string addressText(ZBInetV6 const& a) {
    char text[64];
    char* end = a.writeToText(text, sizeof text, false);
    return std::string(text, static_cast<size_t>(end - text));
}

// Our reading of a description in the oracle's summary form (sdp_oracle.py).
std::string summary(VSDP const* sdp) {
    std::ostringstream s;
    // The result is compared with the script's output character by character, so each blank and
    // line break here must match sdp_oracle.py. An origin given as a host name is printed as that
    // name, otherwise the numeric address is used.
    s << "origin " << (sdp->getOriginUser() ? sdp->getOriginUser()->getText() : "") << ' ' << sdp->sessionID
      << ' ' << sdp->sessionVersion << ' '
      << (sdp->getOriginHostName() ? sdp->getOriginHostName()->getText() : addressText(sdp->originAddress));
    for (unsigned i = 0; i < sdp->media.count(); ++i) {
        VSDPMedia const* m = sdp->mediaAt(i);
        s << "\nmedia " << m->getMediaType()->getText() << ' ' << m->addressPort.port << ' '
          << m->getProtocol()->getText() << ' ';
        // Sections with payload numbers list those; others, such as "webrtc-datachannel", have no
        // codecs and print their format text as it was read.
        if (m->codecs.count()) {
            for (unsigned k = 0; k < m->codecs.count(); ++k)
                s << (k ? " " : "") << m->codecs.sDictionaryAtIndex(k)->numberValueForCKey("id");
        } else if (m->getFormatText()) {
            s << m->getFormatText()->getText();
        }
        s << "\n conn " << addressText(m->addressPort.address);
        for (unsigned k = 0; k < m->codecs.count(); ++k) {
            ZTSDictionary const* c = m->codecs.sDictionaryAtIndex(k);
            if (char const* name = c->cStringForCKey("name"))
                s << "\n rtpmap " << c->numberValueForCKey("id") << ' ' << name;
        }
        // A null direction is printed as "none", so a description that states no direction still
        // has a line to compare.
        ZTString const* dir = m->getEffectiveDirection(sdp);
        s << "\n dir " << (dir ? dir->getText() : "none");
    }
    return s.str();
}

struct CorpusEntry {
    std::string file;
    std::string expected;  // "ok" or an error text
};

// Each line is a file name, one space and the expected outcome. Only the first space splits, so an
// error text may contain blanks but a file name may not. Empty lines and lines starting with # are
// skipped. A missing list gives no entries, which the counts checked by both corpus tests turn
// into a failure.
std::vector<CorpusEntry> corpus() {
    std::vector<CorpusEntry> entries;
    std::ifstream in(dataDir + "/sdp/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.find(' ');
        entries.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return entries;
}

TEST(SdpCorpus, RealWorldTextsReadAsExpectedAndSurviveARoundTrip) {
    auto entries = corpus();
    ASSERT_GE(entries.size(), 8u);
    for (auto const& e : entries) {
        SCOPED_TRACE(e.file);
        Parsed p(readFile(dataDir + "/sdp/" + e.file));
        // A refused text has no description to write back, so only its error is compared.
        if (e.expected != "ok") {
            EXPECT_EQ(p.errorText(), e.expected);
            continue;
        }
        ASSERT_NE(p.sdp, nullptr) << p.errorText();
        // What we write we read back as the same description.
        std::string text = compose(p.sdp);
        Parsed again(text);
        ASSERT_NE(again.sdp, nullptr) << again.errorText() << "\n" << text;
        // Equality is the model's own judgement; the summary on the next line checks the same
        // fields independently and shows in its output where they differ.
        EXPECT_TRUE(again.sdp->isEqualTo(p.sdp)) << text;
        EXPECT_EQ(summary(again.sdp), summary(p.sdp));
    }
}

// GStreamer's reader is the oracle. Intended differences: static audio payloads without rtpmap get
// their names here (the oracle script applies the same rule), and texts with an empty "s=" line or a
// host name on a "c=" line are refused here (see expected.txt).
TEST(SdpCorpus, AgreesWithGStreamerOnOriginConnectionMediaRtpmapAndDirection) {
    std::string const script = std::string(KV_AUDIOPLUGIN_TEST_SOURCE) + "/sdp_oracle.py";
    // Counts the files really compared, so that a short or missing list cannot pass as agreement.
    int checked = 0;
    for (auto const& e : corpus()) {
        if (e.expected != "ok") continue;
        SCOPED_TRACE(e.file);
        std::string command = "/usr/bin/python3 " + script + " " + dataDir + "/sdp/" + e.file;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string oracle;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) oracle.append(buffer, n);
        int status = pclose(pipe);
        // The script's exit status 77 means that the bindings are missing, and the whole test is
        // then skipped. Any other nonzero status is a failure, shown with whatever the script
        // printed.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "GStreamer SDP bindings (python3-gi) missing";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << oracle;
        while (!oracle.empty() && oracle.back() == '\n') oracle.pop_back();
        Parsed p(readFile(dataDir + "/sdp/" + e.file));
        ASSERT_NE(p.sdp, nullptr);
        // The script's trailing line breaks were removed above because the summary ends without
        // one.
        EXPECT_EQ(summary(p.sdp), oracle);
        ++checked;
    }
    EXPECT_GE(checked, 6);
}

// A complete session part with its own connection address, which sections without a c= line take
// over. It ends with a line break, so tests can append further lines directly.
std::string const kSession = "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n";

TEST(SdpReader, RefusesMalformedTexts) {
    // The error text shows which rule refused the input. Two of the numbers are chosen to look
    // valid if they overflowed: 4294971296 is 2^32 + 4000 and would become port 4000 in 32 bits,
    // and 256 would become payload 0 in 8 bits. Both must be refused by their real value.
    struct Case {
        char const* name;
        std::string text;
        char const* error;
    } const cases[] = {
        {"only a version line", "v=0\r\n", "SDP o-line syntax error"},
        {"empty text", "", "SDP o-line syntax error"},
        {"empty subject", "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=\nt=0 0\n", "SDP syntax error"},
        {"no equals sign", "v=0\nxyz\n", "SDP syntax error"},
        {"origin without space", "v=0\no=alice\n", "SDP o-line syntax error"},
        {"origin without address", "v=0\no=- 1 2 XX IP4 1.2.3.4\n", "SDP syntax error"},
        {"host name on c=", "v=0\no=- 1 2 IN IP4 192.0.2.1\nc=IN IP4 host.example.com\n", "SDP syntax error"},
        {"bandwidth without colon", kSession + "b=AS64\n", "SDP bandwidth syntax error"},
        {"media without space", kSession + "m=audio\n", "SDP m-line syntax error"},
        {"payload list with a letter", kSession + "m=audio 4000 RTP/AVP 0 x\n", "SDP m-line syntax error"},
        {"no protocol", kSession + "m=audio 4000\n", "SDP m-line syntax error"},
        {"port above 65535", kSession + "m=audio 65536 RTP/AVP 0\n", "SDP m-line syntax error"},
        {"port far above 65535", kSession + "m=audio 4294971296 RTP/AVP 0\n", "SDP m-line syntax error"},
        {"payload above 127", kSession + "m=audio 4000 RTP/AVP 0 128\n", "SDP m-line syntax error"},
        {"payload wrapping to 0", kSession + "m=audio 4000 RTP/AVP 256\n", "SDP m-line syntax error"},
        {"rtpmap for an unlisted payload", kSession + "m=audio 4000 RTP/AVP 0\na=rtpmap:96 opus/48000\n",
         "unspecified SDP format"},
        {"rtpmap without number", kSession + "m=audio 4000 RTP/AVP 0\na=rtpmap:PCMU/8000\n",
         "SDP 'rtpmap' syntax error"},
        {"rtpmap without space", kSession + "m=audio 4000 RTP/AVP 0\na=rtpmap:0\n",
         "SDP 'rtpmap' syntax error"},
        {"fmtp without number", kSession + "m=audio 4000 RTP/AVP 101\na=fmtp:x 0-15\n",
         "SDP 'fmtp' syntax error"},
        {"time line inside a section", kSession + "m=audio 4000 RTP/AVP 0\nt=0 0\n", "unknown SDP line type"},
        {"section bandwidth", kSession + "m=audio 4000 RTP/AVP 0\nb=x\n", "SDP bandwidth syntax error"},
        {"section host name", kSession + "m=audio 4000 RTP/AVP 0\nc=IN IP4 gw.example.com\n",
         "SDP syntax error"},
        {"error in a later section", kSession + "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 31 y\n",
         "SDP m-line syntax error"},
    };
    for (auto const& c : cases) {
        Parsed p(c.text);
        // A refusal must give no partial description, even when the error comes after sections
        // that were read without trouble.
        EXPECT_EQ(p.sdp, nullptr) << c.name;
        EXPECT_EQ(p.errorText(), c.error) << c.name;
    }
}

TEST(SdpReader, LastLineWithoutLineEndIsRead) {
    Parsed p(kSession + "m=audio 4000 RTP/AVP 0\na=sendonly");
    ASSERT_NE(p.sdp, nullptr);
    // Known words are read as shared constants, so this compares pointers, not characters. A
    // direction held as a separate string with the same text would fail here.
    EXPECT_EQ(p.sdp->mediaAt(0)->getDirection(), VSDPConst::sendonly.get());
    // The v= and o= lines alone are enough; the subject, time and media lines may be missing.
    Parsed originOnly("v=0\no=- 1 2 IN IP4 192.0.2.1");
    EXPECT_NE(originOnly.sdp, nullptr) << originOnly.errorText();
    // Bare CR ends a line as well.
    Parsed crOnly("v=0\ro=- 1 2 IN IP4 192.0.2.1\rs=-\rm=audio 4000 RTP/AVP 8\ra=recvonly\r");
    ASSERT_NE(crOnly.sdp, nullptr) << crOnly.errorText();
    EXPECT_EQ(crOnly.sdp->mediaAt(0)->getDirection(), VSDPConst::recvonly.get());
}

TEST(SdpReader, ReadsSessionFields) {
    // Mixes what the reader must tolerate: an empty line, an unknown line type, attribute names in
    // mixed case, and blanks around the colon. Repeated lines are there to show which values are
    // replaced and which are collected.
    Parsed p(crlf(
        "v=0\n\no=alice 18446744073709551615 7 IN IP4 atlanta_1.example\ns=Call\ni=info\nu=http://x/\n"
        "e=a@example.com\np=+1 555\nc=IN IP4 192.0.2.1/127\nb=AS:64\nb=AS:128\nb=CT:1000\nt=1 2\nr=7d 1h 0\n"
        "k=clear:secret\na=natedgateway: 198.51.100.9\na=needsproxy:\na=collapsed: one\n"
        "a=mediagateway:gw1\na=MediaGateway :  gw2\na=altaddress:[198.51.100.1] "
        "[2001:db8::1]\na=SendOnly\na=b:2\na=a:1\na=a:3\n"
        "a=flag\nx=ignored\n"));
    ASSERT_NE(p.sdp, nullptr) << p.errorText();
    VSDP const& s = *p.sdp;
    EXPECT_STREQ(s.getOriginUser()->getText(), "alice");
    // This is 2^64 - 1, the largest value an unsigned 64-bit number holds, so reading through a
    // signed or narrower type would show.
    EXPECT_EQ(s.sessionID, 18446744073709551615ull);
    EXPECT_EQ(s.sessionVersion, 7u);
    EXPECT_STREQ(s.getOriginHostName()->getText(), "atlanta_1.example");
    EXPECT_STREQ(s.getSubject()->getText(), "Call");
    // The "/127" after the address is not part of it and is dropped.
    EXPECT_EQ(addressText(s.connectionAddress), "192.0.2.1");
    EXPECT_TRUE(s.connectionPresent);
    // A later bandwidth of the same type replaces the earlier one, so 128 wins over 64, while CT
    // is kept beside it.
    EXPECT_STREQ(s.bandwidths.cStringForCKey("AS"), "128");
    // The time and repeat lines are kept as text in their order, each ended with CR LF.
    EXPECT_EQ(std::string(s.timeLines.chars(), s.timeLines.length), "t=1 2\r\nr=7d 1h 0\r\n");
    // Here the blank after the colon is skipped, unlike in the two attributes checked below.
    EXPECT_EQ(addressText(s.natAddress), "198.51.100.9");
    EXPECT_TRUE(s.needsProxy);
    // These two keep the rest of the line as it is, leading blanks included.
    EXPECT_STREQ(s.collapsed.cStringAtIndex(0), " one");
    EXPECT_STREQ(s.mediaGateways.cStringAtIndex(0), "gw1");
    EXPECT_STREQ(s.mediaGateways.cStringAtIndex(1), "  gw2");
    // The bracketed addresses are sorted into one field per family.
    EXPECT_EQ(addressText(s.altAddressV4), "198.51.100.1");
    EXPECT_EQ(addressText(s.altAddressV6), "2001:db8::1");
    EXPECT_EQ(s.getDirection(), VSDPConst::sendonly.get());
    std::string text = compose(&s);
    // Generic attributes come out in key order; a repeated name gives one line per value.
    EXPECT_NE(text.find("a=sendonly\r\na=a:1\r\na=a:3\r\na=b:2\r\na=flag\r\na=needsproxy\r\n"
                        "a=natedgateway:198.51.100.9\r\n"),
              std::string::npos)
        << text;
    // The 64-bit session number and the origin's host name must both come back unchanged.
    EXPECT_NE(text.find("o=alice 18446744073709551615 7 IN IP4 atlanta_1.example\r\n"), std::string::npos);
    EXPECT_NE(text.find("b=AS:128\r\nb=CT:1000\r\nt=1 2\r\nr=7d 1h 0\r\nk=clear:secret\r\n"
                        "a=mediagateway:gw1\r\na=mediagateway:  gw2\r\na=collapsed: one\r\n"),
              std::string::npos)
        << text;
}

TEST(SdpReader, AltAddressWithOnlyIPv6) {
    Parsed p(kSession + "a=altaddress:[2001:db8::7]\n");
    ASSERT_NE(p.sdp, nullptr);
    // A zero address stands for a family the line did not give.
    EXPECT_TRUE(p.sdp->altAddressV4.isZero());
    EXPECT_EQ(addressText(p.sdp->altAddressV6), "2001:db8::7");
}

TEST(SdpReader, NeedsProxyWithoutColonStaysAGenericAttribute) {
    Parsed p(kSession + "a=needsproxy\n");
    ASSERT_NE(p.sdp, nullptr);
    // Only the form with a colon sets the flag. Without it the name lands among the generic
    // attributes, and the writer brings it back from there.
    EXPECT_FALSE(p.sdp->needsProxy);
    EXPECT_NE(p.sdp->attributes.objectForKey("needsproxy"), nullptr);
    EXPECT_NE(compose(p.sdp).find("a=needsproxy\r\n"), std::string::npos);
}

TEST(SdpReader, ReadsSections) {
    // The first section holds the special cases: a port count, a lower-case protocol, a repeated
    // payload, two blanks after an rtpmap number, and payloads without an rtpmap. The three that
    // follow show what differs outside audio.
    Parsed p(kSession +
             "m=audio 4000/2 rtp/avp 0 8 0 101\ni=voice\nc=IN IP4 "
             "198.51.100.2\nb=AS:80\nk=prompt\na=rtpmap:8  PCMA/8000\n"
             "a=fmtp:101 0-15\na=ptime:30\na=Inactive\na=x-moh:yes\n"
             "m=video 4002 RTP/AVP 0 31\n"
             "m=image 4004 udptl t38\n"
             "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n");
    ASSERT_NE(p.sdp, nullptr) << p.errorText();
    ASSERT_EQ(p.sdp->media.count(), 4u);
    VSDPMedia const* a = p.sdp->mediaAt(0);
    EXPECT_EQ(a->getMediaType(), VSDPConst::audio.get());
    EXPECT_EQ(a->getProtocol(), VSDPConst::rtpAVP.get());
    EXPECT_EQ(a->portCount, 2);
    ASSERT_EQ(a->codecs.count(), 3u);  // the repeated 0 is skipped
    // Payload 0 has no rtpmap line in the text, so it gets its default name. Payload 101 is
    // treated likewise, although it has an fmtp line.
    EXPECT_EQ(a->findCodec(0)->objectForKey("name"), VSDPConst::PCMU.get());
    EXPECT_STREQ(a->findCodec(8)->cStringForCKey("name"), "PCMA/8000");
    EXPECT_EQ(a->findCodec(101)->objectForKey("name"), VSDPConst::telephoneEvent.get());
    EXPECT_STREQ(a->findCodec(101)->cStringForCKey("format"), "0-15");
    EXPECT_EQ(addressText(a->addressPort.address), "198.51.100.2");
    EXPECT_EQ(a->packetTime, 30);
    EXPECT_EQ(a->getDirection(), VSDPConst::inactive.get());
    EXPECT_STREQ(a->getAttribute("x-moh", 0)->getText(), "yes");
    EXPECT_STREQ(a->getInformation()->getText(), "voice");
    EXPECT_STREQ(a->getKey()->getText(), "prompt");
    VSDPMedia const* v = p.sdp->mediaAt(1);
    EXPECT_EQ(v->findCodec(0)->objectForKey("name"), nullptr);  // no default names outside audio
    EXPECT_EQ(addressText(v->addressPort.address), "192.0.2.1");
    EXPECT_EQ(p.sdp->mediaAt(2)->getProtocol(), VSDPConst::udptlT38.get());
    // A format that is not a payload number is kept as plain text under this protocol.
    EXPECT_STREQ(p.sdp->mediaAt(3)->getFormatText()->getText(), "webrtc-datachannel");
    std::string text = compose(p.sdp);
    // The writer uses its own order: all rtpmap lines, then fmtp, direction, ptime and the generic
    // attributes. Default names are written out with their rate, and the protocol appears in upper
    // case.
    EXPECT_NE(
        text.find(
            "m=audio 4000/2 RTP/AVP 0 8 101\r\ni=voice\r\nc=IN IP4 198.51.100.2\r\nb=AS:80\r\nk=prompt\r\n"
            "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
            "a=fmtp:101 0-15\r\na=inactive\r\na=ptime:30\r\na=x-moh:yes\r\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("m=image 4004 udptl t38\r\n"), std::string::npos);
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
}

TEST(SdpWriter, SubjectDashAndHostNameComeBack) {
    Parsed p("v=0\no=- 1 2 IN IP4 gw.example.com\ns=-\n");
    ASSERT_NE(p.sdp, nullptr);
    // A dash means that there is no subject, so it is read as null and written as a dash again.
    // The missing time line comes back as "t=0 0".
    EXPECT_EQ(p.sdp->getSubject(), nullptr);
    EXPECT_EQ(compose(p.sdp), "v=0\r\no=- 1 2 IN IP4 gw.example.com\r\ns=-\r\nt=0 0\r\n");
}

TEST(SdpWriter, ConnectionModesAndLoopbackReplacement) {
    Parsed p("v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    ASSERT_NE(p.sdp, nullptr);
    ZBInetAddr replacement;
    ASSERT_TRUE(replacement.readFromString("203.0.113.5"));
    struct Case {
        int mode;
        ZBInetAddr const* replacement;
        char const* text;
    } const cases[] = {
        {0, nullptr,
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
         "c=IN IP4 127.0.0.1\r\na=rtpmap:0 PCMU/8000\r\n"},
        {1, &replacement,
         "v=0\r\no=- 1 2 IN IP4 203.0.113.5\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
         "c=IN IP4 203.0.113.5\r\na=rtpmap:0 PCMU/8000\r\n"},
        {-1, nullptr,
         "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
         "a=rtpmap:0 PCMU/8000\r\n"},
    };
    for (auto const& c : cases) EXPECT_EQ(compose(p.sdp, c.replacement, c.mode), c.text) << c.mode;
    ZBInetAddr v6;
    ASSERT_TRUE(v6.readFromString("2001:db8::9"));
    // Only the session's address changes, and its c= line must switch from IP4 to IP6 to suit it.
    // The section keeps its IPv4 address.
    p.sdp->connectionAddress = v6;
    EXPECT_NE(compose(p.sdp).find("c=IN IP6 2001:db8::9\r\n"), std::string::npos);
}

TEST(SdpModel, FactoriesAndDump) {
    VSDP* dummy = VSDP::createDummy();
    EXPECT_EQ(
        compose(dummy),
        "v=0\r\no=origin 777777 888888 IN IP4 77.77.77.77\r\ns=-\r\nt=0 0\r\nm=audio 7777 RTP/AVP 0 8\r\n"
        "c=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=inactive\r\n");
    ZBMutableData dump;
    dummy->dumpAsText(dump);
    std::string d(dump.chars(), dump.length);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The dump is a quoted literal in which CR and LF appear as \r and \e.
    EXPECT_EQ(d.rfind("#SDP(\"v=0\\r\\eo=origin 777777", 0), 0u) << d;
    std::string const tail = "a=inactive\\r\\e\")";
    ASSERT_GE(d.size(), tail.size());
    EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
    // The media type is taken from the description passed in, here audio. With null, as further
    // below, it is message, and the result counts as instant messaging.
    VSDP* msim = VSDP::createMSIM(dummy);
    EXPECT_STREQ(msim->getOriginUser()->getText(), "ZADID");
    EXPECT_EQ(msim->mediaAt(0)->getMediaType(), VSDPConst::audio.get());
    EXPECT_EQ(msim->mediaAt(0)->getProtocol(), VSDPConst::sip.get());
    EXPECT_EQ(msim->mediaAt(0)->addressPort.port, 5060);
    VSDP* plain = VSDP::createMSIM(nullptr);
    EXPECT_EQ(plain->mediaAt(0)->getMediaType(), VSDPConst::message.get());
    EXPECT_TRUE(plain->isIMMedia());
    VSDP* fresh = VSDP::createNew(nullptr, 1, 2);
    EXPECT_STREQ(fresh->getOriginUser()->getText(), "KVP");
    // The name and the rate are joined into one value, "iLBC/8000", the form an rtpmap line uses.
    ZTSDictionary* f = VSDPMedia::createFormat(97, ZTString::newConstant("iLBC"), 8000, "mode=30");
    EXPECT_STREQ(f->cStringForCKey("name"), "iLBC/8000");
    EXPECT_STREQ(f->cStringForCKey("format"), "mode=30");
    // Each factory hands its caller a reference, so all five objects are released here.
    for (ZTObject* o : std::initializer_list<ZTObject*>{dummy, msim, plain, fresh, f}) o->release();
}

TEST(SdpModel, CopyCompareAndUpdate) {
    Parsed p(kSession + "a=sendrecv\nm=audio 4000 RTP/AVP 0 101\na=ptime:20\nm=video 4002 RTP/AVP 31\n");
    ASSERT_NE(p.sdp, nullptr);
    VSDP* copy = p.sdp->makeCopy();
    EXPECT_TRUE(copy->isEqualTo(p.sdp));
    // Codec dictionaries are shared by copies.
    EXPECT_EQ(copy->mediaAt(0)->codecs.objectAtIndex(0), p.sdp->mediaAt(0)->codecs.objectAtIndex(0));
    // The sections themselves are not shared, so this changes the copy alone, and one differing
    // packet time is enough to make the two unequal.
    copy->mediaAt(0)->packetTime = 30;
    EXPECT_FALSE(copy->isEqualTo(p.sdp));
    copy->release();

    // It has a session-level sendonly and one audio section, but no video, so the update meets
    // both a section with a counterpart and one without.
    Parsed source(
        "v=0\no=- 9 9 IN IP4 198.51.100.3\ns=-\nc=IN IP4 198.51.100.3\nt=0 0\na=sendonly\n"
        "m=audio 5000 RTP/AVP 8\n");
    ASSERT_NE(source.sdp, nullptr);
    VSDP* own = p.sdp->makeCopy();
    own->updateWith(source.sdp, true);
    EXPECT_EQ(addressText(own->connectionAddress), "198.51.100.3");
    EXPECT_EQ(own->getDirection(), VSDPConst::sendonly.get());
    EXPECT_EQ(own->mediaAt(0)->addressPort.port, 5000);
    // Neither text contains this attribute: the update added it to the audio section, and isAVHold
    // reports it below through its argument.
    EXPECT_STREQ(own->mediaAt(0)->getAttribute("x-moh", 0)->getText(), "yes");
    EXPECT_EQ(own->mediaAt(1)->addressPort.port, 0);  // no video counterpart: kept, port 0
    bool moh = false;
    // The video section left at port 0 does not keep the call from counting as held.
    EXPECT_TRUE(own->isAVHold(&moh));
    EXPECT_TRUE(moh);
    own->release();
}

TEST(SdpModel, HoldQueries) {
    // A call is held when it has audio or video and none of those sections is active. A section is
    // inactive through sendonly or inactive, its own or the session's, through port 0, or through
    // the address 0.0.0.0. In the third case the video section is still active, so the call is not
    // held. Message sections do not count, and a session without sections is not held.
    struct Case {
        std::string text;
        bool held;
    } const cases[] = {
        {kSession + "m=audio 4000 RTP/AVP 0\n", false},
        {kSession + "m=audio 4000 RTP/AVP 0\na=sendonly\n", true},
        {kSession + "m=audio 4000 RTP/AVP 0\na=inactive\nm=video 4002 RTP/AVP 31\n", false},
        {kSession + "a=inactive\nm=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 31\n", true},
        {kSession + "m=audio 0 RTP/AVP 0\n", true},
        {"v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 0.0.0.0\nm=audio 4000 RTP/AVP 0\n", true},
        {kSession + "m=message 4000 sip *\na=sendonly\n", false},
        {kSession, false},
    };
    for (auto const& c : cases) {
        Parsed p(c.text);
        ASSERT_NE(p.sdp, nullptr) << c.text;
        // Null is allowed when the caller does not want the music-on-hold answer.
        EXPECT_EQ(p.sdp->isAVHold(nullptr), c.held) << c.text;
    }
    Parsed p(kSession + "m=audio 4000 RTP/AVP 0\nm=message 5060 sip *\n");
    EXPECT_TRUE(p.sdp->hasAVMedia());
    EXPECT_TRUE(p.sdp->needsProxing());
    // One audio section is enough to keep the description from counting as instant messaging,
    // although a message section is present and can be found by its type.
    EXPECT_FALSE(p.sdp->isIMMedia());
    EXPECT_EQ(p.sdp->findMedia(VSDPConst::message), p.sdp->mediaAt(1));
    p.sdp->setLocalSource();
    EXPECT_EQ(addressText(p.sdp->connectionAddress), "127.0.0.1");
}

}  // namespace
