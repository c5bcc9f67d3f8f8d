/*
 * Holds one media section of a session description and writes it as SDP lines. Codecs are kept as
 * dictionaries of payload number, name and format, where a missing key means that the value was
 * not given; the writer and the default naming both depend on that. Type and protocol are tested
 * by address against the interned constants, so these fields should hold the constants themselves.
 * Where a section is silent on its direction, or the session has a NAT address, the effective
 * value comes from the session passed in.
 */
#include "VSDP.h"

#include "ZTMemory.h"

#include <cstring>

ZTStringConst const VSDPMedia::ID{"VSDPMedia"};
ZTStringConst const VSDPMedia::keyCodecID{"id"};
ZTStringConst const VSDPMedia::keyCodecName{"name"};
ZTStringConst const VSDPMedia::keyCodecFormat{"format"};

using VSDPDetail::replaceString;

namespace {
// Two nulls are equal, but a null and a text are not, so an absent field differs from one that is
// present.
bool sameTextNoCase(ZTString const* a, ZTString const* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return ZTString::compareNoCase(a, b) == 0;
}
}  // namespace

VSDPMedia::VSDPMedia() = default;

VSDPMedia::~VSDPMedia() {
    // The direction is not among these, as it is a constant held without a reference.
    for (ZTString const** s : {&formatText, &mediaType, &protocol, &information, &key})
        replaceString(*s, nullptr);
}

ZTString const* VSDPMedia::classID() const {
    return ID;
}

// Keeps its own reference. The tests for audio, video and messaging compare addresses, so a text
// that merely reads "audio" but is not the interned object fails them.
void VSDPMedia::setMediaType(ZTString const* t) {
    replaceString(mediaType, t);
}
void VSDPMedia::setProtocol(ZTString const* t) {
    replaceString(protocol, t);
}
void VSDPMedia::setFormatText(ZTString const* t) {
    replaceString(formatText, t);
}
void VSDPMedia::setInformation(ZTString const* t) {
    replaceString(information, t);
}
void VSDPMedia::setKey(ZTString const* t) {
    replaceString(key, t);
}

// The caller owns the new section. Port count 1 and packet time 0 come from the field defaults.
VSDPMedia* VSDPMedia::createNew(uint16_t port, ZBInetAddr const& address, ZTString const* type,
                                ZTString const* proto) {
    auto* m = new VSDPMedia;
    m->addressPort.address = address;
    m->addressPort.port = port;
    m->setMediaType(type ? type : VSDPConst::audio.get());
    m->setProtocol(proto ? proto : VSDPConst::rtpAVP.get());
    return m;
}

// The number is stored in any case, name and format only when given. setDefaultFormats looks for
// the missing name, and composeText leaves out the lines for whatever is absent.
ZTSDictionary* VSDPMedia::createFormat(short id, ZTString const* name, char const* format) {
    auto* d = new ZTSDictionary;
    d->setNumberForKey(id, keyCodecID);
    if (name) {
        // The setter below takes over a reference, while the caller keeps its own, so one is added
        // for the dictionary.
        name->retain();
        d->setObjectForKeyNoRetain(name, keyCodecName);
    }
    // The new string's only reference goes to the dictionary, so there is none to release.
    if (format) d->setObjectForKeyNoRetain(ZTString::newString(format), keyCodecFormat);
    return d;
}

// Joins name and rate before storing them: "PCMU" and 8000 become "PCMU/8000", the same form as
// the name constants.
ZTSDictionary* VSDPMedia::createFormat(short id, ZTString const* name, unsigned rate, char const* format) {
    ZBMutableData text;
    if (name) text.appendCString(name->getText());
    text.appendSymbol('/');
    text.appendNumber(static_cast<int>(rate));
    ZTString const* full = ZTString::newText(text);
    ZTSDictionary* d = createFormat(id, full, format);
    // The dictionary has retained the text by now, so the local reference can go.
    full->release();
    return d;
}

// A section without a type or protocol gets the defaults of createNew in its copy.
VSDPMedia* VSDPMedia::makeCopy() const {
    VSDPMedia* c =
        createNew(addressPort.port, static_cast<ZBInetAddr const&>(addressPort.address), mediaType, protocol);
    c->addressPort = addressPort;
    c->portCount = portCount;
    c->setFormatText(formatText);
    c->setInformation(information);
    c->setKey(key);
    c->bandwidths.setDictionary(&bandwidths);
    c->direction = direction;
    c->packetTime = packetTime;
    c->attributes.setDictionary(&attributes);
    // Since the dictionaries are shared, a codec changed through one section changes in the other
    // as well; setDefaultFormats on the copy also names the original's codecs.
    c->codecs.addArray(&codecs);
    return c;
}

bool VSDPMedia::isEqualTo(ZTObject const* other) const {
    if (other == this) return true;
    if (!other || other->classID() != ID.get()) return false;
    auto const* o = static_cast<VSDPMedia const*>(other);
    // Texts are compared without case, so "RTP/AVP" equals "rtp/avp", while directions are
    // compared by address, which is enough for constants.
    return addressPort.port == o->addressPort.port && addressPort.address == o->addressPort.address &&
           portCount == o->portCount && packetTime == o->packetTime && direction == o->direction &&
           sameTextNoCase(formatText, o->formatText) && sameTextNoCase(mediaType, o->mediaType) &&
           sameTextNoCase(protocol, o->protocol) && sameTextNoCase(key, o->key) &&
           sameTextNoCase(information, o->information) && bandwidths.isEqualToDictionary(o->bandwidths) &&
           attributes.isEqualToDictionary(o->attributes) && codecs.isEqualToArray(o->codecs);
}

// The section's own direction wins over the session's. Null means that neither gave one, which
// isAVHold does not take as a hold.
ZTString const* VSDPMedia::getEffectiveDirection(VSDP const* sdp) const {
    if (direction) return direction;
    return sdp ? sdp->getDirection() : nullptr;
}

// A session NAT address overrides the section's address for every section. The result refers to a
// field of the session or of this section, so it must not outlive its owner, and it follows later
// changes there.
ZBInetAddr const& VSDPMedia::getEffectiveAddress(VSDP const* sdp, bool& isNAT) const {
    if (sdp && !sdp->natAddress.isZero()) {
        isNAT = true;
        return sdp->natAddress;
    }
    isNAT = false;
    return static_cast<ZBInetAddr const&>(addressPort.address);
}

bool VSDPMedia::isAVMedia() const {
    return mediaType == VSDPConst::audio.get() || mediaType == VSDPConst::video.get();
}

bool VSDPMedia::isIMMedia() const {
    return mediaType == VSDPConst::message.get() || mediaType == VSDPConst::xMSMessage.get();
}

// Decided by the transport alone. "sip" is not in the list, so the section that createMSIM makes
// gives false.
bool VSDPMedia::needsProxing() const {
    using namespace VSDPConst;
    for (ZTStringConst const* p : {&rtpAVP, &rtpSAVP, &tcp, &udp, &udptl, &udptlT38})
        if (protocol == p->get()) return true;
    return false;
}

// Gives the first entry with this payload number, or null. The dictionary still belongs to the
// section, so the caller must retain it to keep it longer.
ZTSDictionary* VSDPMedia::findCodec(short id) const {
    for (unsigned i = 0; i < codecs.count(); ++i) {
        ZTSDictionary* d = codecs.sDictionaryAtIndex(i);
        if (d && d->numberValueForCKey(keyCodecID->getText()) == id) return d;
    }
    return nullptr;
}

// An attribute seen once is stored as a string, a repeated one as an array, and this hides the
// difference: with a single value, index 0 gives it and index 1 gives null. Elements that are not
// strings give null too.
ZTString const* VSDPMedia::getAttribute(char const* name, unsigned index) const {
    ZTObject* value = attributes.objectForKey(name);
    if (!value) return nullptr;
    if (value->classID() == ZTString::ID.get())
        return index == 0 ? static_cast<ZTString const*>(value) : nullptr;
    if (value->classID() == ZTArray::ID.get()) {
        ZTObject* element = static_cast<ZTArray*>(value)->objectAtIndex(index);
        if (element && element->classID() == ZTString::ID.get()) return static_cast<ZTString const*>(element);
    }
    return nullptr;
}

// The last argument keeps a null value apart from an empty text, as both have length 0.
void VSDPMedia::addAttribute(char const* name, char const* value) {
    VSDPDetail::setAttributeByKey(attributes, name, std::strlen(name), value, value ? std::strlen(value) : 0,
                                  value != nullptr);
}

// Applies to audio only, since these numbers have their meaning in the audio profile. Payload 101
// is not a fixed number but is commonly used for telephone events.
void VSDPMedia::setDefaultFormats() {
    if (mediaType != VSDPConst::audio.get()) return;
    struct Default {
        long long id;
        ZTStringConst const* name;
    } const defaults[] = {{0, &VSDPConst::PCMU},
                          {4, &VSDPConst::G723},
                          {8, &VSDPConst::PCMA},
                          {18, &VSDPConst::G729},
                          {101, &VSDPConst::telephoneEvent}};
    for (unsigned i = 0; i < codecs.count(); ++i) {
        ZTSDictionary* d = codecs.sDictionaryAtIndex(i);
        // A name that came with the description stays, so a payload 101 mapped to another codec is
        // not renamed.
        if (!d || d->objectForKey(keyCodecName->getText())) continue;
        long long id = d->numberValueForCKey(keyCodecID->getText());
        for (Default const& def : defaults) {
            if (def.id != id) continue;
            ZTString const* n = def.name->get();
            // The constant is shared, so the dictionary needs a reference of its own to take over.
            n->retain();
            d->setObjectForKeyNoRetain(n, keyCodecName);
        }
    }
}

// The lines follow the order that SDP prescribes within a section: m, i, c, b, k, then a. A strict
// reader may refuse them in another order.
void VSDPMedia::composeText(ZBMutableData& out, ZBInetAddr const* replacement,
                            ZBInetAddr const* sessionAddress) const {
    out.appendCString("m=");
    out.appendCString(mediaType ? mediaType->getText() : "");
    out.appendSymbol(' ');
    out.appendNumber(addressPort.port);
    // A port count of 1 is implied and left out; port 7000 with a count of 2 is written as 7000/2.
    if (portCount != 1) {
        out.appendSymbol('/');
        out.appendNumber(portCount);
    }
    out.appendSymbol(' ');
    out.appendCString(protocol ? protocol->getText() : "");
    // Payload numbers take precedence. The raw format text is used only when there are no codecs,
    // as in sections that do not carry RTP.
    if (codecs.count()) {
        for (unsigned i = 0; i < codecs.count(); ++i) {
            out.appendSymbol(' ');
            out.appendSigned64(codecs.sDictionaryAtIndex(i)->numberValueForCKey(keyCodecID->getText()));
        }
    } else if (formatText) {
        out.appendSymbol(' ');
        out.appendCString(formatText->getText());
    }
    out.appendCRLF();
    if (information) {
        out.appendCString("i=");
        out.appendCString(information->getText());
        out.appendCRLF();
    }
    ZBInetAddr const& address = static_cast<ZBInetAddr const&>(addressPort.address);
    // The stored address is compared, before any replacement, so a section and session that are
    // both on loopback still match.
    if (!sessionAddress || !(address == *sessionAddress)) {
        out.appendCString("c=");
        VSDPDetail::composeNetAddress(out, address, nullptr, replacement);
        out.appendCRLF();
    }
    VSDPDetail::composeBandwidths(out, bandwidths);
    if (key) {
        out.appendCString("k=");
        out.appendCString(key->getText());
        out.appendCRLF();
    }
    // A second pass over the codecs, because the m= line needs all the numbers before the first
    // attribute. Payload 8 named PCMA/8000 gives "a=rtpmap:8 PCMA/8000", and an fmtp line follows
    // only if a format is stored.
    for (unsigned i = 0; i < codecs.count(); ++i) {
        ZTSDictionary const* d = codecs.sDictionaryAtIndex(i);
        long long id = d->numberValueForCKey(keyCodecID->getText());
        char const* name = d->cStringForCKey(keyCodecName->getText());
        char const* format = d->cStringForCKey(keyCodecFormat->getText());
        if (name) {
            out.appendCString("a=rtpmap:");
            out.appendSigned64(id);
            out.appendSymbol(' ');
            out.appendCString(name);
            out.appendCRLF();
        }
        if (format) {
            out.appendCString("a=fmtp:");
            out.appendSigned64(id);
            out.appendSymbol(' ');
            out.appendCString(format);
            out.appendCRLF();
        }
    }
    // Writes the section's own direction, not the effective one, so an inherited direction is not
    // turned into one of the section.
    if (direction) {
        out.appendCString("a=");
        out.appendCString(direction->getText());
        out.appendCRLF();
    }
    // Zero stands for no packet time given.
    if (packetTime) {
        out.appendCString("a=ptime:");
        out.appendNumber(packetTime);
        out.appendCRLF();
    }
    VSDPDetail::composeAttributes(out, attributes);
}
