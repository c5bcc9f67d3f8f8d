/*
 * Builds, copies, compares and updates session descriptions, and answers questions about them such
 * as whether a call is on hold. The texts at the top are interned once, so types, protocols and
 * directions are told apart by address and not by spelling. A description owns its sections
 * through the media array; questions about the whole walk that array and ask each section, which
 * may fall back on session values. String fields are counted references that go through one
 * helper, while directions are plain pointers to constants. New descriptions come from one
 * factory, which the dummy, messaging and copy factories call before they fill in their own
 * values.
 */
#include "VSDP.h"

#include "ZTDate.h"
#include "ZTMemory.h"

#include <cstring>

namespace VSDPConst {
ZTStringConst const audio{"audio"}, video{"video"}, image{"image"}, application{"application"}, data{"data"},
    message{"message"}, xMSMessage{"x-ms-message"};
ZTStringConst const udp{"udp"}, tcp{"tcp"}, rtpAVP{"RTP/AVP"}, rtpSAVP{"RTP/SAVP"}, sip{"sip"},
    udptl{"udptl"}, udptlT38{"udptl t38"};
ZTStringConst const sendrecv{"sendrecv"}, recvonly{"recvonly"}, sendonly{"sendonly"}, inactive{"inactive"};
// The names carry the clock rate after a slash, the form an rtpmap line uses, so they can be
// written out unchanged.
ZTStringConst const PCMU{"PCMU/8000"}, PCMA{"PCMA/8000"}, G723{"G723/8000"}, G729{"G729/8000"},
    telephoneEvent{"telephone-event/8000"};
ZTStringConst const attrCollapsed{"collapsed"}, attrMediaGateway{"mediagateway"},
    attrNatedGateway{"natedgateway"}, attrNeedsProxy{"needsproxy"}, attrAltAddress{"altaddress"},
    attrMOH{"x-moh"};
ZTStringConst const attrRTPMap{"rtpmap"}, attrFMTP{"fmtp"}, attrPTime{"ptime"};

// Hands back the constant itself, never the caller's text, so the result can be stored in a
// direction field without a reference count and compared by address. Gives null when nothing
// matches.
ZTString const* findDirection(char const* text, unsigned long length) {
    // The length test demands the whole word: "send" with length 4 is not taken for "sendrecv",
    // which has 8.
    for (ZTStringConst const* d : {&sendrecv, &recvonly, &sendonly, &inactive})
        if (d->get()->isEqualToTextNoCase(text, length) && std::strlen(d->text) == length) return *d;
    return nullptr;
}
}  // namespace VSDPConst

ZTErrorConst const SDPSyntaxError{"SDP syntax error"};
ZTErrorConst const SDPOrigSyntaxError{"SDP o-line syntax error"};
ZTErrorConst const SDPUnknownSyntaxError{"unknown SDP line type"};
ZTErrorConst const SDPMediaSyntaxError{"SDP m-line syntax error"};
ZTErrorConst const SDPRTPMapSyntaxError{"SDP 'rtpmap' syntax error"};
ZTErrorConst const SDPFMTPMapSyntaxError{"SDP 'fmtp' syntax error"};
ZTErrorConst const SDPBandwidthSyntaxError{"SDP bandwidth syntax error"};
ZTErrorConst const SDPFormatUnspecifiedError{"unspecified SDP format"};
ZTErrorConst const VSDP::NoAudioMediaError{"No audio media is found"};
ZTErrorConst const VSDP::NoAudioCodecError{"No supported audio codec found"};
ZTStringConst const VSDP::ID{"VSDP"};

namespace {
// Texts read from descriptions must come back as these very objects, so they are interned before
// anything is parsed.
struct ConstantsAtLoad {
    ConstantsAtLoad() {
        using namespace VSDPConst;
        // A text that callers compare by address belongs in this list; otherwise it is not
        // interned here ahead of parsing.
        for (ZTStringConst const* c : {&audio,
                                       &video,
                                       &image,
                                       &application,
                                       &data,
                                       &message,
                                       &xMSMessage,
                                       &udp,
                                       &tcp,
                                       &rtpAVP,
                                       &rtpSAVP,
                                       &sip,
                                       &udptl,
                                       &udptlT38,
                                       &sendrecv,
                                       &recvonly,
                                       &sendonly,
                                       &inactive,
                                       &PCMU,
                                       &PCMA,
                                       &G723,
                                       &G729,
                                       &telephoneEvent,
                                       &attrCollapsed,
                                       &attrMediaGateway,
                                       &attrNatedGateway,
                                       &attrNeedsProxy,
                                       &attrAltAddress,
                                       &attrMOH,
                                       &attrRTPMap,
                                       &attrFMTP,
                                       &attrPTime,
                                       &VSDP::ID,
                                       &VSDPMedia::ID,
                                       &VSDPMedia::keyCodecID,
                                       &VSDPMedia::keyCodecName,
                                       &VSDPMedia::keyCodecFormat})
            c->get();
    }
} const constantsAtLoad;
ZTErrorRegistrar const sdpErrors{
    &SDPSyntaxError,          &SDPOrigSyntaxError,     &SDPUnknownSyntaxError,   &SDPMediaSyntaxError,
    &SDPRTPMapSyntaxError,    &SDPFMTPMapSyntaxError,  &SDPBandwidthSyntaxError, &SDPFormatUnspecifiedError,
    &VSDP::NoAudioMediaError, &VSDP::NoAudioCodecError};

// Empties the target first, so it ends up with just the source's elements. The strings are shared,
// not duplicated, and the two arrays must be different objects, or the source would be emptied as
// well.
void copyStrings(ZBArray& to, ZBArray const& from) {
    to.removeAllObjects();
    to.addArray(&from);
}

// The text-form quoting of a counted text: control bytes escaped so that a dump stays on one line.
void appendDumpedInQuotes(ZBMutableData& out, char const* text, unsigned long length) {
    out.appendSymbol('"');
    for (unsigned long i = 0; i < length; ++i) {
        // Taken as unsigned so that bytes from 128 up, as in UTF-8 text, do not turn negative
        // where char is signed and fall under the control-byte test below.
        unsigned char b = static_cast<unsigned char>(text[i]);
        switch (b) {
            case '\n':
                // A line feed is shown as \e, so the CR LF at the end of an SDP line appears as
                // \r\e in the dump.
                out.appendCString("\\e");
                break;
            case '\r':
                out.appendCString("\\r");
                break;
            case '\t':
                out.appendCString("\\t");
                break;
            case '\\':
                out.appendCString("\\\\");
                break;
            case '"':
                out.appendCString("\\\"");
                break;
            default:
                if (b < 32) {
                    out.appendSymbol('\\');
                    // The fixed width of three keeps a digit that follows in the text from being
                    // read as part of the escaped number.
                    out.appendFixedNumber(b, 3);
                } else {
                    out.appendSymbol(static_cast<char>(b));
                }
        }
    }
    out.appendSymbol('"');
}
}  // namespace

// The new value is retained before the old one is released. Were it the other way round, storing
// the object a slot already holds, with no other reference to it, would free it before it is kept.
// A null value just clears the slot.
void VSDPDetail::replaceString(ZTString const*& slot, ZTString const* value) {
    if (value) value->retain();
    ZTString const* old = slot;
    slot = value;
    if (old) old->release();
}

VSDP::VSDP() = default;

VSDP::~VSDP() {
    // Covers the counted strings only. The direction is left out because it is stored without a
    // retain, so releasing it would drop a reference this object never took.
    for (ZTString const** s : {&subject, &information, &uri, &key, &originUser, &originHostName})
        VSDPDetail::replaceString(*s, nullptr);
}

ZTString const* VSDP::classID() const {
    return ID;
}

// Takes a reference of its own, here and in the setters below; the caller keeps the one it had and
// must still release it.
void VSDP::setSubject(ZTString const* t) {
    VSDPDetail::replaceString(subject, t);
}
void VSDP::setInformation(ZTString const* t) {
    VSDPDetail::replaceString(information, t);
}
void VSDP::setURI(ZTString const* t) {
    VSDPDetail::replaceString(uri, t);
}
void VSDP::setKey(ZTString const* t) {
    VSDPDetail::replaceString(key, t);
}
void VSDP::setOriginUser(ZTString const* t) {
    VSDPDetail::replaceString(originUser, t);
}
void VSDP::setOriginHostName(ZTString const* t) {
    VSDPDetail::replaceString(originHostName, t);
}

// The caller owns the returned object. A null or empty user becomes "KVP", so the origin has a
// name in either case.
VSDP* VSDP::createNew(char const* user, uint64_t id, uint64_t versionNumber) {
    VSDP* sdp = new VSDP;
    ZTString const* u = ZTString::newString(user && *user ? user : "KVP");
    sdp->setOriginUser(u);
    // The setter has taken its own reference, so the one from newString is given back here.
    u->release();
    sdp->sessionID = id;
    sdp->sessionVersion = versionNumber;
    sdp->originAddress.setIPv4(0x4D4D4D4D);  // 77.77.77.77: a placeholder, never a real host
    return sdp;
}

// One inactive audio section offering payloads 0 and 8. Because of that direction isAVHold reports
// the result as held.
VSDP* VSDP::createDummy() {
    VSDP* sdp = createNew("origin", 777777, 888888);
    VSDPMedia* m = VSDPMedia::createNew(7777, ZBInetAddr::empty, VSDPConst::audio, VSDPConst::rtpAVP);
    m->setDirection(VSDPConst::inactive);
    // createFormat returns a new dictionary whose reference passes straight to the array, so
    // nothing is released here.
    m->codecs.addObjectNoRetain(VSDPMedia::createFormat(0, VSDPConst::PCMU, nullptr));
    m->codecs.addObjectNoRetain(VSDPMedia::createFormat(8, VSDPConst::PCMA, nullptr));
    sdp->addMediaNoRetain(m);
    return sdp;
}

// A description with one SIP section and the current time as its session id. The media type
// follows the model's first section, so that an answer can match its offer; without a model or a
// section it is "message".
VSDP* VSDP::createMSIM(VSDP const* model) {
    VSDP* sdp = createNew("ZADID", ZTGMTTime(), 1);
    ZTString const* type = VSDPConst::message;
    if (model && model->mediaAt(0)) type = model->mediaAt(0)->getMediaType();
    sdp->addMediaNoRetain(VSDPMedia::createNew(5060, ZBInetAddr::empty, type, VSDPConst::sip));
    return sdp;
}

// Sections are copied as objects of their own, so a port or direction changed in the copy leaves
// the original alone. Strings are shared between the two.
VSDP* VSDP::makeCopy() const {
    // A missing origin user is passed as null and therefore comes out as "KVP" in the copy.
    VSDP* c = createNew(originUser ? originUser->getText() : nullptr, sessionID, sessionVersion);
    // Overwrites the placeholder address that createNew has put in.
    c->originAddress = originAddress;
    c->setSubject(subject);
    c->version = version;
    c->connectionPresent = connectionPresent;
    c->connectionAddress = connectionAddress;
    c->natAddress = natAddress;
    c->altAddressV4 = altAddressV4;
    c->altAddressV6 = altAddressV6;
    c->needsProxy = needsProxy;
    copyStrings(c->emails, emails);
    copyStrings(c->phones, phones);
    c->attributes.setDictionary(&attributes);
    c->bandwidths.setDictionary(&bandwidths);
    c->direction = direction;
    c->timeLines.setBytes(timeLines.bytes, timeLines.length);
    copyStrings(c->collapsed, collapsed);
    copyStrings(c->mediaGateways, mediaGateways);
    for (unsigned i = 0; i < media.count(); ++i) c->addMediaNoRetain(mediaAt(i)->makeCopy());
    return c;
}

// Compares what matters for the media, not who sent it: session id, session version, origin and
// subject take no part. Two descriptions that differ only in version 1 against version 2 are
// equal.
bool VSDP::isEqualTo(ZTObject const* other) const {
    if (other == this) return true;
    // The class is checked by the address of its ID before the cast, which would be invalid for an
    // object of another class.
    if (!other || other->classID() != ID.get()) return false;
    auto const* o = static_cast<VSDP const*>(other);
    return connectionPresent == o->connectionPresent && connectionAddress == o->connectionAddress &&
           natAddress == o->natAddress && altAddressV4 == o->altAddressV4 &&
           altAddressV6 == o->altAddressV6 && media.isEqualToArray(o->media) &&
           emails.isEqualToArray(o->emails) && phones.isEqualToArray(o->phones) &&
           attributes.isEqualToDictionary(o->attributes) && bandwidths.isEqualToDictionary(o->bandwidths) &&
           direction == o->direction && timeLines == o->timeLines && collapsed.isEqualToArray(o->collapsed) &&
           mediaGateways.isEqualToArray(o->mediaGateways);
}

// Takes over the source's addresses, direction and media but keeps this description's origin,
// session id and version. The own sections set the number and order: each is replaced by a copy of
// the first source section of its type, and source sections of other types are not added.
void VSDP::updateWith(VSDP const* source, bool musicOnHold) {
    if (!source) return;
    connectionPresent = source->connectionPresent;
    connectionAddress = source->connectionAddress;
    natAddress = source->natAddress;
    altAddressV4 = source->altAddressV4;
    altAddressV6 = source->altAddressV6;
    needsProxy = source->needsProxy;
    direction = source->direction;
    timeLines.setBytes(source->timeLines.bytes, source->timeLines.length);
    for (unsigned i = 0; i < media.count(); ++i) {
        VSDPMedia* own = mediaAt(i);
        VSDPMedia* counterpart = source->findMedia(own->getMediaType());
        if (!counterpart) {
            // Port 0 marks the section as refused while it keeps its place, since SDP offers and
            // answers pair their sections by position.
            own->addressPort.port = 0;
            continue;
        }
        if (musicOnHold) counterpart->addAttribute(VSDPConst::attrMOH->getText(), "yes");
        // The array takes over the copy's reference. The pointer to the section that stood here
        // must not be used after this.
        media.setObjectAtIndexNoRetain(counterpart->makeCopy(), i);
    }
}

bool VSDP::needsProxing() const {
    for (unsigned i = 0; i < media.count(); ++i)
        if (mediaAt(i)->needsProxing()) return true;
    return false;
}

bool VSDP::needsProxing(ZBInetAddr const&, bool) const {
    return false;
}

bool VSDP::hasAVMedia() const {
    for (unsigned i = 0; i < media.count(); ++i)
        if (mediaAt(i)->isAVMedia()) return true;
    return false;
}

// Exactly one section is required, so a description that mixes messaging with audio does not
// count.
bool VSDP::isIMMedia() const {
    return media.count() == 1 && mediaAt(0)->isIMMedia();
}

// Matches by address, so the type must be the interned constant; an equal text in another object
// is not found. The first match wins, and the caller gets it without a reference of its own.
VSDPMedia* VSDP::findMedia(ZTString const* type) const {
    for (unsigned i = 0; i < media.count(); ++i)
        if (mediaAt(i)->getMediaType() == type) return mediaAt(i);
    return nullptr;
}

// True only if there is at least one section and each is audio or video and held. Audio that is
// sendonly beside video with port 0 gives true; the same audio beside a message section gives
// false. The music flag is set by any section that carries the attribute, whatever the result.
bool VSDP::isAVHold(bool* musicOnHold) const {
    if (musicOnHold) *musicOnHold = false;
    if (media.count() == 0) return false;
    bool held = true;
    for (unsigned i = 0; i < media.count(); ++i) {
        VSDPMedia const* m = mediaAt(i);
        if (musicOnHold && m->getAttribute(VSDPConst::attrMOH->getText(), 0)) *musicOnHold = true;
        ZTString const* dir = m->getEffectiveDirection(this);
        // Besides the two directions in which the sender takes no media, a zero address (the older
        // way to signal hold) or port 0 counts too. A direction given nowhere is null and does not
        // hold.
        bool sectionHeld = dir == VSDPConst::sendonly.get() || dir == VSDPConst::inactive.get() ||
                           m->addressPort.address.isZero() || m->addressPort.port == 0;
        // The loop goes on after a section that is not held, because a later one may still set the
        // music flag.
        if (!m->isAVMedia() || !sectionHeld) held = false;
    }
    return held;
}

// Without directions of their own the sections follow the session's, which stays as it is.
void VSDP::clearDirections() {
    for (unsigned i = 0; i < media.count(); ++i) mediaAt(i)->setDirection(nullptr);
}

void VSDP::setLocalSource() {
    natAddress = ZBInetAddr();
    connectionPresent = true;
    connectionAddress.setIPv4(0x7F000001);
    needsProxy = false;
}

void VSDP::dumpAsText(ZBMutableData& out) const {
    ZBMutableData text;
    // Composed into a buffer of its own because the quoting works on finished text. With no
    // replacement given, loopback addresses show up as they are stored.
    composeText(text, nullptr, 0);
    out.appendCString("#SDP(");
    appendDumpedInQuotes(out, text.chars(), text.length);
    out.appendSymbol(')');
}
