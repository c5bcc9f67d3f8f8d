// SDP text: the reader (VSDP::parse) and the writer (VSDP::composeText).
#include "VSDP.h"

#include "ZBText.h"
#include "ZTMemory.h"

#include <cstring>

using VSDPDetail::replaceString;

namespace {

// Names and modifiers are kept to this many characters.
constexpr unsigned long kMaxName = 39;
// RTP payload types are 7 bits (RFC 3550, 5.1).
constexpr unsigned kMaxPayload = 127;

// A view into the text that LineReader walks: both pointers borrow from that buffer, so a Line
// must not outlive it. For "v=0", type is 'v', value points at "0" and valueLength() is 1.
struct Line {
    char type;
    char const* value;  // after "x="
    char const* end;    // the line end (CR, LF or the end of the text)
    unsigned long valueLength() const { return static_cast<unsigned long>(end - value); }
};

// Lines of a NUL-terminated copy of the text. The end of the text ends a line as a line end does:
// a description whose last line lacks its CR LF is still read whole.
class LineReader {
  public:
    // `end` is where the text stops, not counting the closing NUL; the pointers are borrowed, and
    // the buffer must stay put while lines are read.
    LineReader(char const* text, char const* end) : p(text), textEnd(end) {}

    // false at the end of the text; `error` set for a malformed line.
    bool next(Line& line, ZTString const*& error) {
        for (;;) {
            if (p >= textEnd) return false;
            unsigned long eol = 0;
            char const* lineEnd = ZBText::findEOLSoft(p, textEnd, eol);
            char const* begin = p;
            // The position moves past the line end before the line is judged, so the next call
            // starts on a fresh line in every case.
            p = lineEnd + eol;
            if (lineEnd == begin) continue;  // empty line
            // Three characters is the least a line can have: a letter, '=' and one character of
            // value. "s=" alone is therefore malformed, and the readers may count on a value that
            // is not empty.
            if (lineEnd - begin < 3 || begin[1] != '=') {
                error = SDPSyntaxError;
                return false;
            }
            line = Line{begin[0], begin + 2, lineEnd};
            return true;
        }
    }

  private:
    char const* p;
    char const* textEnd;
};

// The caller owns the reference that comes back: it either releases it or hands it to one of the
// NoRetain calls.
ZTString const* newText(char const* begin, char const* end) {
    return ZTString::newText(begin, static_cast<unsigned long>(end - begin));
}

// Decimal digits up to `end`, refusing values above `limit`; false without digits.
bool readBounded(char const*& p, char const* end, unsigned limit, unsigned& value) {
    // The sum is wider than `limit`, and v never exceeds `limit` before the multiplication, so
    // even a limit of 0xFFFFFFFF cannot overflow it. When the limit is passed, `value` is left as
    // the caller set it; without digits it becomes 0.
    unsigned long long v = 0;
    char const* start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + unsigned(*p - '0');
        if (v > limit) return false;  // p stays on the digit that made it too large
        ++p;
    }
    value = static_cast<unsigned>(v);
    return p != start;
}

// "IN IP4 address" or "IN IP6 address"; whatever follows the address (a TTL) is ignored. With
// `hostName` a value that is not an address is a host name.
bool readNetAddress(char const* p, char const* end, ZBInetAddr& address, ZTString const** hostName) {
    // checkKey is not told where the line ends, so a key could be matched across the line end.
    // Comparing p with `end` after the calls refuses such a match.
    if (!ZBText::checkKey(p, "IN") || p > end) return false;
    if (!ZBText::checkKey(p, "IP4") && !ZBText::checkKey(p, "IP6")) return false;
    if (p > end) return false;
    ZBInetAddr a;
    // The address is tried on a second cursor, so that after a failure p still stands at the start
    // of the word and the host name can be read from there.
    char const* q = p;
    if (a.readFromText(q, end)) {
        address = a;
        return true;
    }
    if (!hostName) return false;
    ZBText::scanWhiteSpaces(p, end);
    char const* start = p;
    while (p < end && ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                       *p == '.' || *p == '_'))
        ++p;
    if (p == start) return false;
    replaceString(*hostName, nullptr);
    *hostName = newText(start, p);
    // Name and address exclude each other: with a host name the address goes back to its default,
    // and composeNetAddress writes the name in its place.
    address = ZBInetAddr();
    return true;
}

// "AS:64" is stored as "64" under the key "AS". A line without a colon is refused, while a name
// that is too long is only cut to kMaxName characters. The dictionary takes over the reference of
// the new text.
bool readBandwidth(ZBSDictionary& bandwidths, Line const& line) {
    char const* colon = static_cast<char const*>(std::memchr(line.value, ':', line.valueLength()));
    if (!colon) return false;
    char name[kMaxName + 1];
    unsigned long n = static_cast<unsigned long>(colon - line.value);
    if (n > kMaxName) n = kMaxName;
    std::memcpy(name, line.value, n);
    name[n] = 0;
    bandwidths.setObjectForCKeyNoRetain(newText(colon + 1, line.end), name);
    return true;
}

// Splits at the first colon only: "x:1:2" becomes name "x" with value "1:2". Without a colon the
// attribute is a flag, and the last argument tells setAttributeByKey so.
void readGenericAttribute(ZBSDictionary& attributes, char const* value, char const* end) {
    char const* colon = static_cast<char const*>(std::memchr(value, ':', static_cast<size_t>(end - value)));
    if (colon)
        VSDPDetail::setAttributeByKey(attributes, value, static_cast<unsigned long>(colon - value), colon + 1,
                                      static_cast<unsigned long>(end - colon - 1), true);
    else
        VSDPDetail::setAttributeByKey(attributes, value, static_cast<unsigned long>(end - value), nullptr, 0,
                                      false);
}

// "name" followed by optional blanks and ":", names without ASCII case; p moves past the colon.
bool checkAttributeName(char const*& p, char const* end, char const* name) {
    // The length is compared first so that the text comparison stays within the line. p is changed
    // only on success, which lets readSessionAttribute try one name after another from the same
    // position.
    unsigned long n = std::strlen(name);
    if (static_cast<unsigned long>(end - p) < n || !ZTEqualTextBegAndStringNoCase(p, n, name)) return false;
    char const* q = p + n;
    ZBText::scanWhiteSpaces(q, end);
    if (q >= end || *q != ':') return false;
    p = q + 1;
    return true;
}

void readAltAddresses(VSDP& sdp, char const* p, char const* end) {
    ZBInetAddr first;
    ZBText::scanWhiteSpaces(p, end);
    if (!first.readFromText(p, end)) return;
    // An IPv6 address in first place stands alone: the IPv4 alternative is cleared and the rest of
    // the line is not looked at.
    if (!first.isZero() && !first.isIPv4()) {
        sdp.altAddressV6 = first;
        sdp.altAddressV4 = ZBInetAddr();
        return;
    }
    sdp.altAddressV4 = first;
    ZBInetAddr second;
    ZBText::scanWhiteSpaces(p, end);
    // The bracket is required before the second address is tried; anything else after the first
    // one is ignored and altAddressV6 keeps its value.
    if (p < end && *p == '[' && second.readFromText(p, end)) sdp.altAddressV6 = second;
}

// Tries the names that have a field of their own first, then the directions, and leaves the rest
// to the generic dictionary. The order matters: a line taken by an earlier branch is not stored in
// `attributes` as well, so the writer does not put it out twice.
void readSessionAttribute(VSDP& sdp, Line const& line) {
    char const* p = line.value;
    // The rest of the line, blanks and all: the writer puts it back after the colon as it came.
    if (checkAttributeName(p, line.end, "collapsed")) {
        sdp.collapsed.addText(p, static_cast<unsigned long>(line.end - p));
    } else if (checkAttributeName(p, line.end, "mediagateway")) {
        sdp.mediaGateways.addText(p, static_cast<unsigned long>(line.end - p));
    } else if (checkAttributeName(p, line.end, "natedgateway")) {
        ZBInetAddr a;
        // Read into a local first: text that is not an address leaves natAddress alone and does
        // not fail the description.
        if (a.readFromText(p, line.end)) sdp.natAddress = a;
    } else if (checkAttributeName(p, line.end, "needsproxy")) {
        sdp.needsProxy = true;
    } else if (checkAttributeName(p, line.end, "altaddress")) {
        readAltAddresses(sdp, p, line.end);
    } else if (ZTString const* d = VSDPConst::findDirection(line.value, line.valueLength())) {
        sdp.setDirection(d);
    } else {
        readGenericAttribute(sdp.attributes, line.value, line.end);
    }
}

// "a=rtpmap:" and "a=fmtp:": a payload number, a space, blanks, then the text for that codec.
ZTString const* readCodecLine(VSDPMedia& m, char const* p, char const* end, ZTString const* key,
                              ZTString const* syntax) {
    // For "0 PCMU/8000" the id is 0 and "PCMU/8000" is stored in that codec under `key`. A number
    // above 0xFFFF is a syntax error; one such as 200 reads well but cannot be a payload type, so
    // it ends as an unspecified format.
    unsigned id = 0;
    if (!readBounded(p, end, 0xFFFF, id) || p >= end || *p != ' ') return syntax;
    ZBText::scanWhiteSpaces(p, end);
    // Codecs are created by readMediaLine from the list on the "m=" line. A number that is not in
    // that list finds nothing here and fails the description.
    ZTSDictionary* codec = id <= kMaxPayload ? m.findCodec(static_cast<short>(id)) : nullptr;
    if (!codec) return SDPFormatUnspecifiedError;
    codec->setObjectForKeyNoRetain(newText(p, end), key);
    return nullptr;
}

// Takes "audio 49170/2 RTP/AVP 0 8" apart from left to right: media type, port 49170, port count
// 2, protocol, then codecs 0 and 8. It returns null on success and an error constant otherwise;
// what was set before an error stays in `m`, which the caller discards together with the
// description.
ZTString const* readMediaLine(VSDPMedia& m, VSDP const& sdp, Line const& line) {
    char const* p = line.value;
    char const* end = line.end;
    char const* space = static_cast<char const*>(std::memchr(p, ' ', line.valueLength()));
    if (!space) return SDPMediaSyntaxError;
    ZTString const* type = newText(p, space);
    m.setMediaType(type);
    type->release();
    p = space + 1;
    // readBounded fails in two ways. Without digits the port stays 0 and reading goes on; with a
    // number that is too large p is left on a digit, which is how the test below tells the two
    // apart.
    unsigned port = 0;
    // A port that does not fit 16 bits would wrap into someone else's port.
    if (!readBounded(p, end, 0xFFFF, port) && p < end && *p >= '0' && *p <= '9') return SDPMediaSyntaxError;
    m.addressPort.port = static_cast<uint16_t>(port);
    // The session's address is the starting value, so a session "c=" has to be read before the
    // sections. A "c=" inside the section overwrites it later, in readSectionLine.
    m.addressPort.address = sdp.connectionAddress;
    if (p < end && *p == '/') {
        ++p;
        unsigned count = 0;
        if (!readBounded(p, end, 0xFFFF, count)) return SDPMediaSyntaxError;
        m.portCount = static_cast<int>(count);
    }
    if (p >= end || *p != ' ') return SDPMediaSyntaxError;
    ++p;
    char const* protoEnd = p;
    while (protoEnd < end && *protoEnd != ' ') ++protoEnd;
    unsigned long protoLength = static_cast<unsigned long>(protoEnd - p);
    ZTString const* proto = nullptr;
    if (VSDPConst::rtpAVP->isEqualToTextNoCase(p, protoLength) && protoLength == 7) {
        proto = VSDPConst::rtpAVP;
    } else if (VSDPConst::rtpSAVP->isEqualToTextNoCase(p, protoLength) && protoLength == 8) {
        proto = VSDPConst::rtpSAVP;
    } else if (VSDPConst::udptl->isEqualToTextNoCase(p, protoLength) && protoLength == 5) {
        proto = VSDPConst::udptl;
        // "udptl t38" is one protocol although it holds a blank. Moving protoEnd past the second
        // word keeps "t38" from being read as the format text. The test against `end` is needed
        // because checkKey does not know the line end.
        char const* q = protoEnd;
        if (ZBText::checkKey(q, "t38") && q <= end) {
            proto = VSDPConst::udptlT38;
            protoEnd = q;
        }
    }
    if (proto) {
        m.setProtocol(proto);
    } else {
        // An unknown protocol is kept as written. Only this text was created here, so only this
        // branch has a reference to release; the constants above are shared.
        proto = newText(p, protoEnd);
        m.setProtocol(proto);
        proto->release();
    }
    p = protoEnd;
    ZBText::scanWhiteSpaces(p, end);
    // The first character decides how the formats are read: a digit starts a list of payload
    // numbers, anything else is kept whole as one text.
    if (p < end && *p >= '0' && *p <= '9') {
        while (p < end) {
            unsigned id = 0;
            if (!readBounded(p, end, kMaxPayload, id)) return SDPMediaSyntaxError;
            // A number listed twice gets a single codec, so "0 8 0" gives two entries in the order
            // of their first appearance.
            if (!m.findCodec(static_cast<short>(id)))
                m.codecs.addObjectNoRetain(VSDPMedia::createFormat(static_cast<short>(id), nullptr, nullptr));
            if (p >= end) break;
            // Exactly one blank separates the numbers: a second one would leave readBounded
            // without digits and fail the line. One blank at the very end is accepted, since the
            // loop stops there.
            if (*p != ' ') return SDPMediaSyntaxError;
            ++p;
        }
    } else if (p < end) {
        ZTString const* text = newText(p, end);
        m.setFormatText(text);
        text->release();
    }
    return nullptr;
}

// Handles the lines after an "m=" line up to the next one. Unlike the session reader, it fails the
// description on a line type it does not know.
ZTString const* readSectionLine(VSDPMedia& m, Line const& line) {
    switch (line.type) {
        case 'a': {
            char const* p = line.value;
            // These prefixes are compared with case, unlike the session attribute names. The
            // length is checked first so that memcmp does not read beyond the line.
            if (line.valueLength() >= 7 && std::memcmp(p, "rtpmap:", 7) == 0)
                return readCodecLine(m, p + 7, line.end, VSDPMedia::keyCodecName, SDPRTPMapSyntaxError);
            if (line.valueLength() >= 5 && std::memcmp(p, "fmtp:", 5) == 0)
                return readCodecLine(m, p + 5, line.end, VSDPMedia::keyCodecFormat, SDPFMTPMapSyntaxError);
            if (ZTString const* d = VSDPConst::findDirection(p, line.valueLength())) {
                m.setDirection(d);
            } else if (line.valueLength() >= 6 && std::memcmp(p, "ptime:", 6) == 0) {
                p += 6;
                unsigned ms = 0;
                ZBText::scanWhiteSpaces(p, line.end);
                // The result is ignored on purpose of leniency in the value: "20" gives 20, while
                // text without digits or a number above 0xFFFF leaves ms at 0.
                readBounded(p, line.end, 0xFFFF, ms);
                m.packetTime = static_cast<int>(ms);
            } else {
                readGenericAttribute(m.attributes, line.value, line.end);
            }
            return nullptr;
        }
        case 'b':
            return readBandwidth(m.bandwidths, line) ? nullptr : SDPBandwidthSyntaxError.get();
        case 'c': {
            ZBInetAddr a;
            // No host name is accepted here, hence the null. Reading into a local means that only
            // a complete address replaces the one taken from the session.
            if (!readNetAddress(line.value, line.end, a, nullptr)) return SDPSyntaxError;
            m.addressPort.address = a;
            return nullptr;
        }
        case 'i': {
            ZTString const* t = newText(line.value, line.end);
            m.setInformation(t);
            t->release();
            return nullptr;
        }
        case 'k': {
            ZTString const* t = newText(line.value, line.end);
            m.setKey(t);
            t->release();
            return nullptr;
        }
        default:
            return SDPUnknownSyntaxError;
    }
}

// Takes over from the session reader at the first "m=" line and reads to the end of the text. Each
// turn of the outer loop handles one section; when the inner loop meets the next "m=" line, that
// line stays in `line` and opens the next turn.
ZTString const* readSections(VSDP& sdp, LineReader& lines, Line first) {
    Line line = first;
    for (;;) {
        VSDPMedia* m = new VSDPMedia;
        // The section is handed to the description before it is read, so the early returns need no
        // cleanup: releasing `sdp` in parse is enough.
        sdp.addMediaNoRetain(m);
        if (ZTString const* e = readMediaLine(*m, sdp, line)) return e;
        ZTString const* error = nullptr;
        bool more = false;
        while ((more = lines.next(line, error))) {
            if (line.type == 'm') break;
            if ((error = readSectionLine(*m, line))) return error;
        }
        // next() returns false both at the end of the text and at a malformed line; only `error`
        // tells them apart.
        if (error) return error;
        // Runs once all lines of the section are in, so that the defaults are settled with the
        // "rtpmap" and "fmtp" texts already in place.
        m->setDefaultFormats();
        if (!more) return nullptr;
    }
}

// Stores one line that precedes the first section. It returns null for success, also for line
// types it skips, and an error constant that makes parse give up.
ZTString const* readSessionLine(VSDP& sdp, Line const& line, bool& originSeen) {
    char const* p = line.value;
    char const* end = line.end;
    switch (line.type) {
        case 'v': {
            unsigned v = 0;
            readBounded(p, end, 0xFFFFFFFFu, v);
            sdp.version = static_cast<uint8_t>(v);
            return nullptr;
        }
        case 'o': {
            char const* space = static_cast<char const*>(std::memchr(p, ' ', line.valueLength()));
            if (!space) return SDPOrigSyntaxError;
            ZTString const* user = newText(p, space);
            sdp.setOriginUser(user);
            user->release();
            p = space;
            sdp.sessionID = ZBText::readUnsigned64(p, end);
            sdp.sessionVersion = ZBText::readUnsigned64(p, end);
            // Stays null when the line carries a numeric address, and the origin then has no host
            // name. The local reference is released before `ok` is checked, so both ways out are
            // balanced.
            ZTString const* host = nullptr;
            bool ok = readNetAddress(p, end, sdp.originAddress, &host);
            sdp.setOriginHostName(host);
            if (host) host->release();
            if (!ok) return SDPSyntaxError;
            originSeen = true;
            return nullptr;
        }
        case 's':
            // "-" stands for no subject: the field stays null, and composeText writes "-" again
            // for a null subject.
            if (line.valueLength() == 1 && *p == '-') return nullptr;
            [[fallthrough]];
        case 'i':
        case 'u':
        case 'k': {
            ZTString const* t = newText(p, end);
            if (line.type == 's') sdp.setSubject(t);
            if (line.type == 'i') sdp.setInformation(t);
            if (line.type == 'u') sdp.setURI(t);
            if (line.type == 'k') sdp.setKey(t);
            t->release();
            return nullptr;
        }
        case 'e':
            sdp.emails.addText(p, line.valueLength());
            return nullptr;
        case 'p':
            sdp.phones.addText(p, line.valueLength());
            return nullptr;
        case 'c':
            sdp.connectionPresent = true;
            return readNetAddress(p, end, sdp.connectionAddress, nullptr) ? nullptr : SDPSyntaxError.get();
        case 'b':
            return readBandwidth(sdp.bandwidths, line) ? nullptr : SDPBandwidthSyntaxError.get();
        case 'r':
        case 't':
        case 'z':
            // Stepping back two characters takes in the type and '=', so the whole line is kept:
            // "t=0 0" adds 5 bytes and a CR LF. The three line types share one buffer, which
            // preserves their order.
            sdp.timeLines.appendBytes(line.value - 2, line.valueLength() + 2);
            sdp.timeLines.appendCRLF();
            return nullptr;
        case 'a':
            readSessionAttribute(sdp, line);
            return nullptr;
        default:
            return nullptr;  // other line types are not ours to judge
    }
}

}  // namespace

// Stores a flag as an empty string, a first value as a string, and further values of the same name
// as a ZTArray. Values "1" and "2" for one name thus end up as a list holding both in order. Names
// are cut to kMaxName characters, so longer ones that agree that far share an entry.
void VSDPDetail::setAttributeByKey(ZBSDictionary& attributes, char const* name, unsigned long nameLength,
                                   char const* value, unsigned long valueLength, bool hasValue) {
    char key[kMaxName + 1];
    if (nameLength > kMaxName) nameLength = kMaxName;
    std::memcpy(key, name, nameLength);
    key[nameLength] = 0;
    if (!hasValue) {
        ZTString const* empty = ZTString::emptyString;
        attributes.setObjectForCKeyNoRetain(empty, key);
        return;
    }
    ZTString const* text = ZTString::newText(value, valueLength);
    int i = attributes.findKey(key);
    if (i < 0) {
        attributes.setObjectForCKeyNoRetain(text, key);
        return;
    }
    ZTObject* old = attributes.objectAtIndex(static_cast<unsigned>(i));
    if (old->classID() == ZTArray::ID.get()) {
        static_cast<ZTArray*>(old)->addObjectNoRetain(text);
        return;
    }
    auto* list = new ZTArray;
    // The list takes its own reference to the old value before the slot is overwritten below. With
    // the NoRetain form, list and dictionary would both count on the same reference.
    list->addObject(old);
    list->addObjectNoRetain(text);
    attributes.setObjectAtIndexNoRetain(list, static_cast<unsigned>(i));
}

// Undoes setAttributeByKey: a string gives one line, a list gives one line per string in it. Lines
// with the same name therefore come out together, even if others stood between them in the text
// that was read.
void VSDPDetail::composeAttributes(ZBMutableData& out, ZBSDictionary const& attributes) {
    for (unsigned i = 0; i < attributes.count(); ++i) {
        char const* name = attributes.keyAtIndex(i)->getText();
        ZTObject const* value = attributes.objectAtIndex(i);
        auto line = [&](ZTString const* v) {
            out.appendCString("a=");
            out.appendCString(name);
            // An empty text is how a flag is stored, so it is written as "a=name" without a colon.
            if (*v->getText()) {
                out.appendSymbol(':');
                out.appendCString(v->getText());
            }
            out.appendCRLF();
        };
        if (value->classID() == ZTString::ID.get()) {
            line(static_cast<ZTString const*>(value));
        } else if (value->classID() == ZTArray::ID.get()) {
            auto const* list = static_cast<ZTArray const*>(value);
            for (unsigned k = 0; k < list->count(); ++k) {
                ZTObject const* e = list->objectAtIndex(k);
                if (e->classID() == ZTString::ID.get()) {
                    out.appendCString("a=");
                    out.appendCString(name);
                    out.appendSymbol(':');
                    out.appendCString(static_cast<ZTString const*>(e)->getText());
                    out.appendCRLF();
                }
            }
        }
    }
}

void VSDPDetail::composeBandwidths(ZBMutableData& out, ZBSDictionary const& bandwidths) {
    for (unsigned i = 0; i < bandwidths.count(); ++i) {
        out.appendCString("b=");
        out.appendCString(bandwidths.keyAtIndex(i)->getText());
        out.appendSymbol(':');
        if (char const* v = bandwidths.cStringAtIndex(i)) out.appendCString(v);
        out.appendCRLF();
    }
}

// Writes the part that readNetAddress reads. A host name takes precedence over the address, is
// labelled IP4 and is not subject to `replacement`.
void VSDPDetail::composeNetAddress(ZBMutableData& out, ZBInetAddr const& address, ZTString const* hostName,
                                   ZBInetAddr const* replacement) {
    out.appendCString("IN ");
    if (hostName) {
        out.appendCString("IP4 ");
        out.appendCString(hostName->getText());
        return;
    }
    ZBInetAddr a = address;
    if (replacement) {
        ZBInetAddr v4Loopback, v6Loopback;
        v4Loopback.setIPv4(0x7F000001);
        v6Loopback.words[3] = 1;
        if (a == v4Loopback || a == v6Loopback) a = *replacement;
    }
    out.appendCString(a.isIPv4() ? "IP4 " : "IP6 ");
    out.appendInetAddr(a, false);
}

// On success the caller owns the returned description and `error` is null; on failure the result
// is null and `error` names the reason. A null text is read as an empty one, which fails for want
// of an origin.
VSDP* VSDP::parse(char const* text, unsigned long length, ZTString const*& error) {
    error = nullptr;
    // The readers below stop at a NUL as well as at their end pointer: a terminated copy keeps every
    // one of them inside the caller's bytes.
    ZBMutableData copy(text ? text : "", text ? length : 0, doCopy);
    // The terminator goes in before the pointer is fetched, since appending may move the buffer.
    // It counts in copy.length, hence the -1 for the reader's end.
    copy.appendSymbol(0);
    char const* begin = copy.chars();
    LineReader lines(begin, begin + copy.length - 1);
    VSDP* sdp = new VSDP;
    bool originSeen = false;
    Line line{};
    while (lines.next(line, error)) {
        if (line.type == 'm') {
            error = readSections(*sdp, lines, line);
            // An "m=" line makes up for a missing "o=" line: only a description with neither fails
            // for its origin.
            originSeen = true;
            break;
        }
        if ((error = readSessionLine(*sdp, line, originSeen))) break;
    }
    // An error already found is kept; the missing origin is reported only if nothing else went
    // wrong.
    if (!error && !originSeen) error = SDPOrigSyntaxError;
    if (error) {
        sdp->release();
        return nullptr;
    }
    return sdp;
}

// Writes the session lines in a fixed order and then each section. `mode` governs the session "c="
// line: up to 0 it is written, above 0 only if there are no sections. With a negative mode the
// sections are also told which address was written.
void VSDP::composeText(ZBMutableData& out, ZBInetAddr const* replacement, int mode) const {
    out.appendCString("v=0");
    out.appendCRLF();
    out.appendCString("o=");
    out.appendCString(originUser ? originUser->getText() : "");
    out.appendSymbol(' ');
    out.appendUnsigned64(sessionID);
    out.appendSymbol(' ');
    out.appendUnsigned64(sessionVersion);
    out.appendSymbol(' ');
    VSDPDetail::composeNetAddress(out, originAddress, originHostName, replacement);
    out.appendCRLF();
    out.appendCString("s=");
    out.appendCString(subject ? subject->getText() : "-");
    out.appendCRLF();
    if (information) {
        out.appendCString("i=");
        out.appendCString(information->getText());
        out.appendCRLF();
    }
    if (uri) {
        out.appendCString("u=");
        out.appendCString(uri->getText());
        out.appendCRLF();
    }
    for (unsigned i = 0; i < emails.count(); ++i) {
        out.appendCString("e=");
        out.appendCString(emails.cStringAtIndex(i));
        out.appendCRLF();
    }
    for (unsigned i = 0; i < phones.count(); ++i) {
        out.appendCString("p=");
        out.appendCString(phones.cStringAtIndex(i));
        out.appendCRLF();
    }
    // Stays null unless the session "c=" line is put out, so a section is never told of an address
    // that is not in the text.
    ZBInetAddr const* written = nullptr;
    if ((!connectionAddress.isZero() || connectionPresent) && (mode <= 0 || media.count() == 0)) {
        out.appendCString("c=");
        VSDPDetail::composeNetAddress(out, connectionAddress, nullptr, replacement);
        out.appendCRLF();
        written = &connectionAddress;
    }
    VSDPDetail::composeBandwidths(out, bandwidths);
    // The stored lines already end in CR LF and go out as they are. Without any, a "t=0 0" line is
    // supplied.
    if (timeLines.length) {
        out.appendBytes(timeLines.bytes, timeLines.length);
    } else {
        out.appendCString("t=0 0");
        out.appendCRLF();
    }
    if (key) {
        out.appendCString("k=");
        out.appendCString(key->getText());
        out.appendCRLF();
    }
    for (unsigned i = 0; i < mediaGateways.count(); ++i) {
        out.appendCString("a=mediagateway:");
        out.appendCString(mediaGateways.cStringAtIndex(i));
        out.appendCRLF();
    }
    for (unsigned i = 0; i < collapsed.count(); ++i) {
        out.appendCString("a=collapsed:");
        out.appendCString(collapsed.cStringAtIndex(i));
        out.appendCRLF();
    }
    if (direction) {
        out.appendCString("a=");
        out.appendCString(direction->getText());
        out.appendCRLF();
    }
    VSDPDetail::composeAttributes(out, attributes);
    if (needsProxy) {
        out.appendCString("a=needsproxy");
        out.appendCRLF();
    }
    if (!natAddress.isZero()) {
        out.appendCString("a=natedgateway:");
        out.appendInetAddr(natAddress, false);
        out.appendCRLF();
    }
    for (unsigned i = 0; i < media.count(); ++i)
        mediaAt(i)->composeText(out, replacement, mode < 0 ? written : nullptr);
}
