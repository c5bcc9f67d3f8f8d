/*
 * Negotiates the audio of a call and supplies the codecs for it. RemoteDescr::processSDP picks the
 * audio section out of the peer's description and passes it to setMedia, which settles directions
 * and address. LocalDescr::generateSDP reads that state, has selectCodec rank the formats and
 * builds the offer or answer. Encoders and decoders are created on first request. Codec ranking
 * rests on one priority table shared by the process and guarded by its own mutex.
 */
#include "RTPMedia.h"

#include "VMediaLeg.h"
#include "ZBDictionary.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <strings.h>

#include <cstring>
#include <mutex>

using VSDPDetail::replaceString;

namespace {

// The table is replaced whole by setKnownCodecs while channels of other legs may be choosing codecs.
std::mutex& priorityMutex() {
    // A local static is constructed on first use, so the mutex is ready even for a caller that
    // runs during static initialisation.
    static std::mutex m;
    return m;
}

ZTString const* keyName() {
    return VSDPMedia::keyCodecName;
}

char const* formatName(ZTSDictionary const* format) {
    ZTObject* name = format ? format->objectForKey(keyName()->getText()) : nullptr;
    // The class is checked before the cast because a dictionary value need not be a string. The
    // text returned still belongs to the format.
    if (!name || name->classID() != ZTString::ID.get()) return nullptr;
    return static_cast<ZTString const*>(name)->getText();
}

short formatPayload(ZTSDictionary const* format) {
    return static_cast<short>(format->numberValueForCKey(VSDPMedia::keyCodecID->getText()));
}

// A G.711 clock is 8000 by definition; a description that names none (a bare "PCMU" in the XML
// form) or one below 100, whose samples per millisecond would round to 0 and later divide by zero,
// gets the codec's own.
unsigned codecRate(unsigned rate) {
    return rate >= 100 ? rate : 8000;
}

void dropObject(ZTObject*& slot) {
    if (slot) ZTObject::delayedRelease(slot);
    slot = nullptr;
}

ZBInetAddr const& loopbackV4() {
    static ZBInetAddr const a = [] {
        ZBInetAddr x;
        x.setIPv4(0x7F000001);
        return x;
    }();
    return a;
}

ZBInetAddr const& loopbackV6() {
    static ZBInetAddr const a = [] {
        ZBInetAddr x;
        x.readFromString("::1");
        return x;
    }();
    return a;
}

// An answer keeps a line for every section of the offer; those we do not take are refused with
// port 0 but still list the offer's formats, which the "m=" line cannot do without.
VSDPMedia* rejectedCopy(VSDPMedia const* offered) {
    VSDPMedia* m =
        VSDPMedia::createNew(0, ZBInetAddr::empty, offered->getMediaType(), offered->getProtocol());
    // Only the payload numbers are carried over, without names or parameters. The list takes over
    // the reference from createFormat.
    for (unsigned i = 0; i < offered->codecs.count(); ++i)
        m->codecs.addObjectNoRetain(
            VSDPMedia::createFormat(formatPayload(offered->codecs.sDictionaryAtIndex(i)), nullptr, nullptr));
    m->setFormatText(offered->getFormatText());
    return m;
}

}  // namespace

// --- directions ---

void RTPOptions::setDirection(ZTString const* direction) {
    // Directions are compared as pointers, so the argument must be one of the VSDPConst objects;
    // anything else, null included, counts as both sending and receiving.
    sends = direction != VSDPConst::inactive.get() && direction != VSDPConst::recvonly.get();
    receives = direction != VSDPConst::inactive.get() && direction != VSDPConst::sendonly.get();
}

// The flags of `other` describe the peer's end, so they are crossed with ours: if we do both and
// the peer only sends, s is false and r is true, which gives recvonly. With null our own flags
// decide alone.
ZTString const* RTPOptions::getDirection(RTPOptions const* other) const {
    bool const s = sends && (!other || other->receives);
    bool const r = receives && (!other || other->sends);
    if (s && r) return VSDPConst::sendrecv;
    if (s) return VSDPConst::sendonly;
    if (r) return VSDPConst::recvonly;
    return VSDPConst::inactive;
}

// --- codec classes and priorities ---

int CodecPriority(ZTCodecClass const* codecClass) {
    // A class without an entry, or a missing table, gives 0, and InsertFormat takes no format at
    // 0. The value is read under the mutex because the table may be swapped out and released by
    // another thread.
    if (!codecClass || !codecClass->name) return 0;
    std::lock_guard<std::mutex> hold(priorityMutex());
    ZTSDictionary const* table = VMediaLeg::codecPriorities;
    if (!table) return 0;
    ZTObject* value = table->objectForKey(codecClass->name->getText());
    return value ? value->intValue() : 0;
}

void VMediaLeg::setKnownCodecs(ZTSDictionary const* table) {
    auto* next = new ZTSDictionary;
    std::lock_guard<std::mutex> hold(priorityMutex());
    if (codecPriorities) next->setDictionary(codecPriorities);
    if (table) next->setDictionary(table);
    // G.711 gets a default only where no entry exists. An explicit 0 therefore stays and keeps the
    // codec out of InsertFormat.
    if (!next->objectForKey(ZTCodecClass::uLaw.name->getText()))
        next->setNumberForKey(505, ZTCodecClass::uLaw.name);
    if (!next->objectForKey(ZTCodecClass::aLaw.name->getText()))
        next->setNumberForKey(504, ZTCodecClass::aLaw.name);
    ZTSDictionary* old = codecPriorities;
    codecPriorities = next;
    if (old) ZTObject::delayedRelease(old);
}

void VMediaLeg::retireKnownCodecs() {
    ZTSDictionary* old = nullptr;
    {
        // Once the pointer is cleared, CodecPriority answers 0 for every class until
        // setKnownCodecs runs again.
        std::lock_guard<std::mutex> hold(priorityMutex());
        old = codecPriorities;
        codecPriorities = nullptr;
    }
    if (old) ZTObject::delayedRelease(old);
}

// Splits a name such as "PCMU/8000/1" into the codec class, rate 8000 and rest "1". Without a
// slash the rate is 0 and rest is null. An unknown or disabled codec or a malformed rate returns
// null and leaves the outputs untouched. rest points into the format's own text, so it must not
// outlive the format.
ZTCodecClass* FindCodecClass(ZTSDictionary const* format, unsigned* rate, char const** rest) {
    char const* name = formatName(format);
    if (!name) return nullptr;
    char const* slash = std::strchr(name, '/');
    unsigned long const length = slash ? static_cast<unsigned long>(slash - name) : std::strlen(name);
    ZTCodecClass* found = ZTCodecClass::findByName(name, length);
    if (!found || (found->isEnabled && !found->isEnabled())) return nullptr;
    unsigned r = 0;
    char const* after = nullptr;
    if (slash) {
        char const* p = slash + 1;
        unsigned digits = 0;
        // Stopping after six digits keeps r from overflowing; with a seventh, p rests on a digit
        // and the name is refused below.
        while (*p >= '0' && *p <= '9' && digits < 6) {
            r = r * 10 + unsigned(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || r < 10 || r > 99999) return nullptr;
        if (*p == '/') {
            after = p + 1;
        } else if (*p != '\0') {
            return nullptr;
        }
    }
    if (rate) *rate = r;
    if (rest) *rest = after;
    return found;
}

// Keeps the list ordered by hundreds of priority, highest first, with formats of the same hundred
// in order of arrival. PCMU at 505 and PCMA at 504 are both in group 5, so a peer that lists PCMA
// first keeps that preference, while a codec at 610 would go ahead of both.
void InsertFormat(ZBArray& list, ZTSDictionary* format, int minPriority) {
    unsigned rate = 0;
    ZTCodecClass const* codecClass = FindCodecClass(format, &rate, nullptr);
    if (!codecClass) return;
    int const priority = CodecPriority(codecClass);
    if (priority <= minPriority) return;
    unsigned at = list.count();
    for (unsigned i = 0; i < list.count(); ++i) {
        unsigned entryRate = 0;
        ZTCodecClass const* entryClass = FindCodecClass(list.sDictionaryAtIndex(i), &entryRate, nullptr);
        // A duplicate shares its twin's group, so it is met before the loop can break at a lower
        // one.
        if (entryClass == codecClass && entryRate == rate) return;
        int const group = entryClass ? CodecPriority(entryClass) / 100 : 0;
        if (group < priority / 100) {
            at = i;
            break;
        }
    }
    format->retain();
    list.insertObjectAtIndexNoRetain(format, at);
}

// --- local side ---

RTPLocalMedia::~RTPLocalMedia() {
    if (encoder) encoder->release();
    if (selected) selected->release();
}

ZTString const* RTPLocalMedia::selectCodec(VSDPMedia const* remote, bool offerAll) {
    formats.removeAllObjects();
    if (!remote || offerAll) {
        for (unsigned i = 0; ZTCodecClass* c = ZTCodecClass::findByIndex(i); ++i) {
            ZTSDictionary* f = VSDPMedia::createFormat(c->payloadType, c->name, 8000, nullptr);
            // Formats we propose need a priority of 200 or more, those the peer listed only 1: a
            // codec at 150 is not volunteered but is accepted when the peer names it.
            InsertFormat(formats, f, 199);
            f->release();
        }
    } else {
        for (unsigned i = 0; i < remote->codecs.count(); ++i)
            InsertFormat(formats, remote->codecs.sDictionaryAtIndex(i), 0);
    }
    ZTSDictionary* first = formats.sDictionaryAtIndex(0);
    // The encoder survives a renegotiation that leaves the first format equal, so its running
    // state is not reset. A change drops it, and the next getEncoder call builds another.
    if (!selected || !first || !selected->isEqualTo(first)) {
        ZTObject* old = encoder;
        dropObject(old);
        encoder = nullptr;
        if (first) first->retain();
        ZTObject* previous = selected;
        selected = first;
        dropObject(previous);
    }
    return selected ? nullptr : VSDP::NoAudioCodecError.get();
}

// The sample format matters only on the call that creates the encoder. The result is null when
// nothing is selected or the class cannot encode. The encoder stays owned by this object.
ZTCodec* RTPLocalMedia::getEncoder(short& payload, ZTWaveDescr const& format) {
    if (!encoder && selected) {
        unsigned rate = 0;
        ZTCodecClass* c = FindCodecClass(selected, &rate, nullptr);
        if (c && c->newEncoder) encoder = c->newEncoder(format.bitsPerSample, codecRate(rate));
        if (encoder) encoderPayload = formatPayload(selected);
    }
    payload = encoderPayload;
    return encoder;
}

ZTCodecClass* RTPLocalMedia::getSelectedCodecClass() const {
    // Looked up afresh on each call, so a codec disabled since its selection gives null.
    return FindCodecClass(selected, nullptr, nullptr);
}

ZTString const* RTPLocalMedia::getSelectedCodeName() const {
    ZTObject* name = selected ? selected->objectForKey(keyName()->getText()) : nullptr;
    return name && name->classID() == ZTString::ID.get() ? static_cast<ZTString const*>(name) : nullptr;
}

LocalDescr::LocalDescr() : sessionID(ZTGMTTime() / 2), sessionVersion(ZTGMTTime() / 4) {}

// The session keeps its ID while the version moves on. The encoder is left in place here; with
// selected null, the next selectCodec drops it.
void LocalDescr::clean() {
    ZTObject* old = selected;
    selected = nullptr;
    dropObject(old);
    formats.removeAllObjects();
    sessionVersion += 256;
}

VSDP* LocalDescr::generateSDP(ZBInetPair const& local, RemoteDescr& remote, bool offerAll) {
    sessionVersion += 1;
    VSDP* sdp = VSDP::createNew("KVanePro", sessionID, sessionVersion);
    sdp->setLocalSource();
    ZBInetAddr mediaAddress = static_cast<ZBInetAddr const&>(local.address);
    // A zero or loopback address, IPv6 loopback included, becomes IPv4 loopback on the media
    // section, and the session's connectionAddress is left unset.
    if (mediaAddress.isZero() || mediaAddress == loopbackV4() || mediaAddress == loopbackV6()) {
        mediaAddress = loopbackV4();
    } else {
        sdp->connectionAddress = mediaAddress;
    }
    if (remote.media) {
        options.eventPayload = remote.options.eventPayload;
        selectCodec(remote.media, offerAll);
    } else {
        options.eventPayload = 101;
        selectCodec(nullptr, offerAll);
    }
    VSDPMedia* audio = VSDPMedia::createNew(local.port, mediaAddress, VSDPConst::audio, VSDPConst::rtpAVP);
    audio->setDirection(options.getDirection(nullptr));
    audio->codecs.addArray(&formats);
    // processSDP leaves -1 when the peer listed no telephone-event; 101 is then used, as in a
    // first offer.
    short const event = options.eventPayload < 0 ? short(101) : options.eventPayload;
    audio->codecs.addObjectNoRetain(
        VSDPMedia::createFormat(event, VSDPConst::telephoneEvent, "0-16,32-49,64-89"));
    bool placed = false;
    if (remote.sdp) {
        for (unsigned i = 0; i < remote.sdp->media.count(); ++i) {
            VSDPMedia const* offered = remote.sdp->mediaAt(i);
            // Matched by identity, so remote.media must point into remote.sdp. Sections keep the
            // order of the offer, as SDP answers require: for video then audio, the result is a
            // refused video followed by our audio.
            if (offered == remote.media && !placed) {
                audio->retain();
                sdp->addMediaNoRetain(audio);
                placed = true;
            } else {
                sdp->addMediaNoRetain(rejectedCopy(offered));
            }
        }
    }
    if (!placed) {
        audio->retain();
        sdp->addMediaNoRetain(audio);
    }
    audio->release();
    return sdp;
}

// --- remote side ---

RTPRemoteMedia::~RTPRemoteMedia() {
    decoders.removeAll();
}

void RTPRemoteMedia::dropDecoders() {
    decoders.removeAll();
}

// Keeps one decoder per payload number, created when that number is first asked for. decoders owns
// the result. A failed creation is not stored, so the next call tries again.
ZTCodec* RTPRemoteMedia::getDecoderByCodecNum(short payload, ZTWaveDescr const& format) {
    lock.lock();
    ZTCodec* decoder = nullptr;
    if (media) {
        decoder = static_cast<ZTCodec*>(decoders.objectForKey(payload));
        if (!decoder) {
            unsigned rate = 0;
            ZTCodecClass* c = FindCodecClass(media->findCodec(payload), &rate, nullptr);
            if (c && c->newDecoder) decoder = c->newDecoder(format.bitsPerSample, codecRate(rate));
            if (decoder) decoders.setObjectForKeyNoRetain(decoder, payload);
        }
    }
    lock.unlock();
    return decoder;
}

// The section is not retained: it belongs to the description, which must stay alive as long as
// media points into it.
void RTPRemoteMedia::setMedia(VSDPMedia* m, VSDP const* sdp) {
    lock.lock();
    media = m;
    // A re-offer may give a dynamic payload number to another codec.
    dropDecoders();
    options.packetTime = m ? static_cast<uint32_t>(m->packetTime) : 0;
    lock.unlock();
    ZBInetAddr const& offered =
        m ? static_cast<ZBInetAddr const&>(m->addressPort.address) : ZBInetAddr::empty;
    // A zero address or port stops both directions, whatever the direction attribute says.
    if (!m || offered.isZero() || m->addressPort.port == 0) {
        options.sends = options.receives = false;
    } else {
        options.setDirection(m->getEffectiveDirection(sdp));
    }
    if (!m) return;
    ZBInetAddr target = offered;
    uint16_t port = m->addressPort.port;
    if (offered.isZero()) {
        // Hold by the zero address: keep sending nothing to where the peer was.
        if (port != 0 && port == address.rtpPort && !address.address.isZero()) {
            target = address.address;
        } else {
            port = 0;
        }
    }
    m->addressPort.address = target;
    m->addressPort.port = port;
    // Behind a NAT the described address and port are passed over. The latch starts with port 0,
    // and if the first RTP packet from natAddress comes from port 31002, acceptRemote makes that
    // the RTP port.
    if (sdp && !sdp->natAddress.isZero()) {
        address.set(sdp->natAddress, 0, true);
    } else {
        address.set(target, port, false);
    }
}

RemoteDescr::~RemoteDescr() {
    if (sdp) sdp->release();
}

ZTString const* RemoteDescr::processSDP(VSDP* description, bool requireAudio) {
    if (!description) return VSDP::NoAudioMediaError;
    VSDPMedia* audio = nullptr;
    for (unsigned i = 0; i < description->media.count() && !audio; ++i) {
        VSDPMedia* m = description->mediaAt(i);
        if (m && m->getMediaType() == VSDPConst::audio.get()) audio = m;
    }
    if (!audio && requireAudio) return VSDP::NoAudioMediaError;
    short event = -1;
    for (unsigned i = 0; audio && i < audio->codecs.count(); ++i) {
        ZTSDictionary const* f = audio->codecs.sDictionaryAtIndex(i);
        char const* name = formatName(f);
        static char const te[] = "telephone-event";
        // The character after the prefix must end the name or start the rate, so
        // "telephone-event/8000" matches and "telephone-events" does not. The last match wins.
        if (name && strncasecmp(name, te, sizeof te - 1) == 0 &&
            (name[sizeof te - 1] == '\0' || name[sizeof te - 1] == '/'))
            event = formatPayload(f);
    }
    options.eventPayload = event;
    // The new description is retained before the old one is dropped, which also covers being given
    // the same one twice. The old one goes only after setMedia, because media points into it until
    // then.
    description->retain();
    ZTObject* old = sdp;
    sdp = description;
    setMedia(audio, description);
    dropObject(old);
    isSet = true;
    return nullptr;
}

void RemoteDescr::clean() {
    lock.lock();
    media = nullptr;
    address.clean();
    options = RTPOptions();
    dropDecoders();
    lock.unlock();
    // media was cleared under the lock above, so nothing here still points into the description
    // when it is released.
    ZTObject* old = sdp;
    sdp = nullptr;
    isSet = false;
    dropObject(old);
}
