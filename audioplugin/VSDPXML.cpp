// The XML form of session descriptions: origin, subject, addresses and, per section, address, port,
// media type, protocol, direction and codecs. Everything else of the model stays behind.
#include "VSDP.h"
#include "ZTXML.h"

#include <charconv>
#include <cstring>

namespace VSDPConst {
ZTStringConst const keyCodec{"codec"}, keyOriginUser{"origUser"}, keySessionID{"sessionID"},
    keySessionVersion{"sessionVersion"}, xmlOriginIP{"origIP"}, keySubject{"subject"},
    keyProtocol{"protocol"}, keyDirection{"direction"};
}  // namespace VSDPConst

ZTStringConst const VSDP::xmlSDP{"sdp"}, VSDP::xmlMedia{"media"}, VSDP::xmlIP{"ip"},
    VSDP::xmlRealForNAT{"realip"};

namespace {
// Calls get() on these names while the module loads. The object is defined below the constants
// because objects in one source file are initialised in the order of their definition.
struct XMLNamesAtLoad {
    XMLNamesAtLoad() {
        using namespace VSDPConst;
        for (ZTStringConst const* c : {&keyCodec, &keyOriginUser, &keySessionID, &keySessionVersion,
                                       &xmlOriginIP, &keySubject, &keyProtocol, &keyDirection, &VSDP::xmlSDP,
                                       &VSDP::xmlMedia, &VSDP::xmlIP, &VSDP::xmlRealForNAT})
            c->get();
    }
} const xmlNamesAtLoad;

ZBInetAddr replaceLoopback(ZBInetAddr const& address, ZBInetAddr const* replacement) {
    if (!replacement) return address;
    ZBInetAddr v4Loopback, v6Loopback;
    v4Loopback.setIPv4(0x7F000001);
    v6Loopback.words[3] = 1;
    return address == v4Loopback || address == v6Loopback ? *replacement : address;
}

// Values from XML end up inside SDP lines: a CR or LF in them would start lines of the peer's
// choosing, so such values are refused (a TAB stays on its line and is let through).
bool isLineText(char const* text) {
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, fall below
    // 0x20 and get UTF-8 text refused.
    for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p; ++p)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7F) return false;
    return true;
}

// Tokens of the "m=" and "o=" lines are separated by blanks: none may hold white space either.
bool isToken(char const* text) {
    // An empty token would shift the ones after it on the line, so it is refused too. "RTP/AVP"
    // passes; "udptl t38" does not because of its blank.
    if (!*text) return false;
    for (auto const* p = reinterpret_cast<unsigned char const*>(text); *p; ++p)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

void setText(ZTXML* element, ZTString const* value, ZTString const* name) {
    // The element takes over a reference, so one is added first; the model keeps its own.
    value->retain();
    element->setAttributeNoRetain(value, name, nullptr);
}

void setUnsigned64(ZTXML* element, uint64_t value, ZTString const* name) {
    // The largest 64-bit value has 20 digits, so to_chars always has room here, and the last byte
    // is held back for the NUL.
    char text[24];
    auto result = std::to_chars(text, text + sizeof text - 1, value);
    *result.ptr = 0;
    element->setAttributeNoRetain(ZTString::newString(text), name, nullptr);
}

// Session numbers are 64-bit on the SDP side; anything but plain decimal digits that fit reads as 0.
uint64_t getUnsigned64(ZTXML const* element, ZTString const* name) {
    char const* text = element->getCAttribute(name, nullptr);
    if (!text) return 0;
    char const* end = text + std::strlen(text);
    uint64_t value = 0;
    // from_chars accepts neither leading blanks nor a plus sign, nor a minus for an unsigned type.
    // "12x" stops before `end` and 18446744073709551616 is out of range: both give 0.
    auto result = std::from_chars(text, end, value);
    if (result.ec != std::errc() || result.ptr != end) return 0;
    return value;
}

// Gives null for a missing object and for one of another class, so callers can leave out the
// attribute with a single test.
ZTString const* stringValue(ZTObject const* obj) {
    return obj && obj->classID() == ZTString::ID.get() ? static_cast<ZTString const*>(obj) : nullptr;
}
}  // namespace

ZTXML* VSDPMedia::convertToXML(ZBInetAddr const* replacement) const {
    auto* element = new ZTXML;
    element->setKey(VSDP::xmlMedia.get(), nullptr);
    // The address is exchanged in a copy; the section itself keeps its loopback address.
    ZBInetPair pair = addressPort;
    pair.address = replaceLoopback(static_cast<ZBInetAddr const&>(addressPort.address), replacement);
    element->setInetPairAttribute(pair, VSDP::xmlIP, nullptr);
    setText(element, mediaType, VSDP::xmlMedia);
    setText(element, protocol, VSDPConst::keyProtocol);
    if (direction) setText(element, direction, VSDPConst::keyDirection);
    for (unsigned i = 0; i < codecs.count(); ++i) {
        auto const* codec = static_cast<ZTSDictionary const*>(codecs.objectAtIndex(i));
        auto* child = new ZTXML;
        child->setKey(VSDPConst::keyCodec.get(), nullptr);
        // A codec without an id is written with id 0.
        ZTObject const* id = codec->objectForKey(keyCodecID.get()->getText());
        child->setAttributeNoRetain(ZTString::newNumericString(id ? id->intValue() : 0), keyCodecID, nullptr);
        if (ZTString const* name = stringValue(codec->objectForKey(keyCodecName.get()->getText())))
            setText(child, name, keyCodecName);
        if (ZTString const* format = stringValue(codec->objectForKey(keyCodecFormat.get()->getText())))
            setText(child, format, keyCodecFormat);
        element->addXMLBodyNoRetain(child);
    }
    return element;
}

// Returns a new section for the caller to own, or null if the media type or protocol is not a
// single token. `badAddress` is only ever raised here, never cleared, so one flag can collect the
// outcome of several sections.
VSDPMedia* VSDPMedia::convertFromXML(ZTXML const* element, bool& badAddress) {
    ZBInetPair pair;
    // A missing port reads as port 0, a section that exchanges no audio (as "m=audio 0" does); a
    // port or address that is there but out of range fails the reader and the description is
    // refused, rather than leaving a leg that sends nowhere.
    char const* ip = element->getCAttribute(VSDP::xmlIP, nullptr);
    if (!element->getInetPairAttribute(pair, VSDP::xmlIP, nullptr)) {
        // Starts again from a default pair, so nothing of a failed read is used. The flag is
        // raised only if the attribute exists; its absence is accepted.
        pair = ZBInetPair();
        badAddress = badAddress || ip;
    }
    char const* type = element->getCAttribute(VSDP::xmlMedia, nullptr);
    char const* proto = element->getCAttribute(VSDPConst::keyProtocol, nullptr);
    if (type && !isToken(type)) return nullptr;
    // The one protocol with a blank in it comes back as its constant.
    bool knownProto = proto && (VSDPConst::udptlT38.get()->isEqualToCStringNoCase(proto));
    if (proto && !knownProto && !isToken(proto)) return nullptr;

    ZTString const* typeString = type ? ZTString::newString(type) : nullptr;
    ZTString const* protoString =
        knownProto ? VSDPConst::udptlT38.get() : (proto ? ZTString::newString(proto) : nullptr);
    VSDPMedia* m =
        createNew(pair.port, static_cast<ZBInetAddr const&>(pair.address), typeString, protoString);
    // createNew has been given the strings by now, so the references made above are dropped. The
    // udptlT38 constant was not created here and must not be released.
    if (typeString) typeString->release();
    if (protoString && !knownProto) protoString->release();

    if (char const* dir = element->getCAttribute(VSDPConst::keyDirection, nullptr))
        m->setDirection(VSDPConst::findDirection(dir, std::strlen(dir)));

    // Asks for the codec children by position, 0, 1, 2 and so on, until none is found, which keeps
    // their order.
    for (unsigned n = 0;; ++n) {
        ZTXML const* child = element->getXMLBodyByKey(VSDPConst::keyCodec.get()->getText(), nullptr, n);
        if (!child) break;
        auto* codec = new ZTSDictionary;
        codec->setNumberForKey(child->getIntAttribute(keyCodecID, nullptr), keyCodecID);
        for (ZTStringConst const* key : {&keyCodecName, &keyCodecFormat}) {
            ZTString const* value = child->getAttribute(*key, nullptr);
            // An unusable text is left out but the codec stays, with its id and whatever other
            // text is acceptable.
            if (!value || !isLineText(value->getText())) continue;
            // The value belongs to the child element; the codec needs a reference of its own
            // because the call below takes one over.
            value->retain();
            codec->setObjectForKeyNoRetain(value, *key);
        }
        m->codecs.addObjectNoRetain(codec);
    }
    return m;
}

// The caller owns the returned element. `replacement` applies to the connection address and to the
// sections, while the origin and NAT addresses are written as stored.
ZTXML* VSDP::convertToXML(ZBInetAddr const* replacement) const {
    auto* element = new ZTXML;
    element->setKey(xmlSDP.get(), nullptr);
    if (originUser) setText(element, originUser, VSDPConst::keyOriginUser);
    setUnsigned64(element, sessionID, VSDPConst::keySessionID);
    setUnsigned64(element, sessionVersion, VSDPConst::keySessionVersion);
    if (!originAddress.isZero())
        element->setInetAddrAttribute(originAddress, VSDPConst::xmlOriginIP, nullptr);
    // "-" means no subject in SDP, so it is not carried into the XML as if it were one.
    if (subject && !subject->isEqualToCStringNoCase("-")) setText(element, subject, VSDPConst::keySubject);
    if (connectionPresent || !connectionAddress.isZero())
        element->setInetAddrAttribute(replaceLoopback(connectionAddress, replacement), xmlIP, nullptr);
    if (!natAddress.isZero()) element->setInetAddrAttribute(natAddress, xmlRealForNAT, nullptr);
    for (unsigned i = 0; i < media.count(); ++i)
        element->addXMLBodyNoRetain(mediaAt(i)->convertToXML(replacement));
    return element;
}

VSDP* VSDP::convertFromXML(ZTXML const* element) {
    bool badAddress = false;
    return readXML(element, badAddress);
}

// The strict form: a section address that is present but unreadable discards the whole
// description, whereas the form above ignores the flag. A null element gives null with `error`
// still null, so callers must test the result and not only `error`.
VSDP* VSDP::convertFromXML(ZTXML const* element, ZTString const*& error) {
    error = nullptr;
    bool badAddress = false;
    VSDP* sdp = readXML(element, badAddress);
    if (sdp && badAddress) {
        sdp->release();
        error = SDPMediaSyntaxError;
        return nullptr;
    }
    return sdp;
}

// Shared by both forms of convertFromXML. Unfit texts are dropped rather than failing the
// description: a user that is not a token counts as absent, and a subject with control characters
// is not set.
VSDP* VSDP::readXML(ZTXML const* element, bool& badAddress) {
    if (!element) return nullptr;
    char const* user = element->getCAttribute(VSDPConst::keyOriginUser, nullptr);
    if (user && !isToken(user)) user = nullptr;
    VSDP* sdp = createNew(user, getUnsigned64(element, VSDPConst::keySessionID),
                          getUnsigned64(element, VSDPConst::keySessionVersion));
    if (ZTString const* subject = element->getAttribute(VSDPConst::keySubject, nullptr))
        if (isLineText(subject->getText())) sdp->setSubject(subject);
    ZBInetAddr address;
    // The flag records whether the attribute could be read, so an address of all zeros still
    // counts as present, as it does when SDP text is parsed.
    sdp->connectionPresent = element->getInetAddrAttribute(address, xmlIP, nullptr);
    if (sdp->connectionPresent) sdp->connectionAddress = address;
    if (element->getInetAddrAttribute(address, xmlRealForNAT, nullptr)) sdp->natAddress = address;
    if (element->getInetAddrAttribute(address, VSDPConst::xmlOriginIP, nullptr)) sdp->originAddress = address;
    for (unsigned n = 0;; ++n) {
        ZTXML const* child = element->getXMLBodyByKey(xmlMedia.get()->getText(), nullptr, n);
        if (!child) break;
        // A section that was refused is left out and the remaining ones are still read; an
        // accepted one passes its reference to the description.
        if (VSDPMedia* m = VSDPMedia::convertFromXML(child, badAddress)) sdp->addMediaNoRetain(m);
    }
    return sdp;
}
