// What a leg knows of both ends of its RTP session: the peer's description (its audio section,
// address, direction, telephone-event payload and the decoders by payload number) and our own (the
// codecs chosen from the peer's offer in priority order, the encoder, our direction and the session
// id and version of the descriptions we compose). Everything here runs under the channel lock; the
// remote side's own lock guards its section pointer and decoders as well.
#pragma once

#include "RTPInetAddr.h"
#include "VSDP.h"
#include "ZBLock.h"
#include "ZTCodec.h"

struct RTPOptions {
    int16_t eventPayload = -1;  // telephone-event payload number, -1 for none
    uint32_t packetTime = 0;    // the section's "ptime", 0 for none
    bool sends = true;
    bool receives = true;

    // One of the four direction constants; anything else means both ways.
    void setDirection(ZTString const* direction);
    // This side sends when it may and `other` (NULL: anyone) receives, and the other way round.
    ZTString const* getDirection(RTPOptions const* other) const;
};

// The codec class a format dictionary names, or NULL: unknown, disabled, or a clock rate that is
// not 10..99999 or is followed by anything but the end or "/". Without "/" the rate is 0.
ZTCodecClass* FindCodecClass(ZTSDictionary const* format, unsigned* rate, char const** rest);
// Inserts `format` (retained) where its priority group belongs, keeping arrival order within a
// group; formats of unknown codecs, of priority <= minPriority or already listed are left out.
void InsertFormat(ZBArray& list, ZTSDictionary* format, int minPriority);
// The configured priority of a codec class (0 when it has none).
int CodecPriority(ZTCodecClass const* codecClass);

struct RTPLocalMedia {
    RTPLocalMedia() = default;
    RTPLocalMedia(RTPLocalMedia const&) = delete;
    RTPLocalMedia& operator=(RTPLocalMedia const&) = delete;
    ~RTPLocalMedia();

    // Fills the format list from the peer's section (or every registered codec when there is none
    // or `offerAll`); the first becomes the selected format. NoAudioCodecError when none is left.
    ZTString const* selectCodec(VSDPMedia const* remote, bool offerAll);
    // The selected format's encoder, made on first use, and its payload number.
    ZTCodec* getEncoder(short& payload, ZTWaveDescr const& format);
    ZTCodecClass* getSelectedCodecClass() const;
    ZTString const* getSelectedCodeName() const;

    ZTCodec* encoder = nullptr;         // owned
    ZBArray formats;                    // format dictionaries, best first
    ZTSDictionary* selected = nullptr;  // owned
    int16_t encoderPayload = 0;
};

struct RemoteDescr;

struct LocalDescr : RTPLocalMedia {
    LocalDescr();

    // Our description for `local` (address and RTP port), answering `remote` when it holds a
    // peer's section. Each call is a new version of the session.
    VSDP* generateSDP(ZBInetPair const& local, RemoteDescr& remote, bool offerAll);
    void clean();

    RTPOptions options;
    uint64_t sessionID;
    uint64_t sessionVersion;
};

struct RTPRemoteMedia {
    RTPRemoteMedia() : lock("RTPRemoteMedia") {}
    RTPRemoteMedia(RTPRemoteMedia const&) = delete;
    RTPRemoteMedia& operator=(RTPRemoteMedia const&) = delete;
    ~RTPRemoteMedia();

    // The decoder for a payload number of the peer's section, made on first use; NULL when the
    // section does not name a codec we have.
    ZTCodec* getDecoderByCodecNum(short payload, ZTWaveDescr const& format);
    // Takes over the section (which lives in `sdp`): direction, packet time and address.
    void setMedia(VSDPMedia* media, VSDP const* sdp);
    void dropDecoders();

    mutable ZBLock lock;
    VSDPMedia* media = nullptr;  // borrowed from the retained description
    ZBIntDictionary decoders;    // payload number -> ZTCodec
    RTPOptions savedOptions;     // kept by the channel while it is bridged
    RTPInetAddr address;
    RTPOptions options;
};

struct RemoteDescr : RTPRemoteMedia {
    RemoteDescr() = default;
    ~RemoteDescr();

    // Applies a peer's description: its first audio section, or with `requireAudio` false none.
    ZTString const* processSDP(VSDP* sdp, bool requireAudio);
    void clean();

    VSDP* sdp = nullptr;  // retained
    bool isSet = false;
};
