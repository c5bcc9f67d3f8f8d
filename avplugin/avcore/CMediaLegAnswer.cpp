// The leg's answer to a peer's offer: one section per offered section, in the offer's order, each
// listing only what the offer listed; a section we do not take is refused with port 0 (RFC 3264 6,
// 6.1). A peer that is not ours matches sections by their place, not by their type. Each answered
// direction is what we would do, narrowed by the offer's seen from our side (RFC 3264 6.1): a
// "recvonly" offer lets us send only, a "sendonly" one lets us receive only, "inactive" neither.
#include <exception>
#include <list>
#include <memory>

#include "AvLog.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "CMediaLegInternal.h"
#include "GIPSAV.h"

namespace quorvant::avcore {

MediaDescPtr SectionFor(const SessionDescPtr& description, int type) {
    if (!description) return nullptr;
    try {
        return description->mediaFor(type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool CMediaLeg::AudioHeld() const {
    try {
        return m_audioChannel->IsHold();
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// Sets a section's direction; answers whether it changed.
void Direct(const MediaDescPtr& section, _spd_media_direction direction) {
    if (section && section->direction() != direction) section->setDirection(direction);
}

bool Sends(_spd_media_direction d) {
    return d == MEDIA_DIRECTION_SENDRECV || d == MEDIA_DIRECTION_SENDONLY;
}
bool Receives(_spd_media_direction d) {
    return d == MEDIA_DIRECTION_SENDRECV || d == MEDIA_DIRECTION_RECVONLY;
}
_spd_media_direction Direction(bool send, bool receive) {
    if (send) return receive ? MEDIA_DIRECTION_SENDRECV : MEDIA_DIRECTION_SENDONLY;
    return receive ? MEDIA_DIRECTION_RECVONLY : MEDIA_DIRECTION_INACTIVE;
}

// Our wish narrowed by the offer: we send where the offerer receives, and receive where it sends.
_spd_media_direction Answered(_spd_media_direction wish, const SessionDescPtr& offer, int type) {
    const MediaDescPtr offered = SectionFor(offer, type);
    const _spd_media_direction theirs = offered ? offered->direction() : MEDIA_DIRECTION_SENDRECV;
    return Direction(Sends(wish) && Receives(theirs), Receives(wish) && Sends(theirs));
}

}  // namespace

// Our own hold keeps the form our plug-ins have always written: held audio "sendonly" (the engine
// holds its sound back all the same), held video "inactive".
_spd_media_direction CMediaLeg::AudioWish() const {
    return AudioHeld() ? MEDIA_DIRECTION_SENDONLY : MEDIA_DIRECTION_SENDRECV;
}

_spd_media_direction CMediaLeg::VideoWish() const {
    return m_videoHeld ? MEDIA_DIRECTION_INACTIVE : MEDIA_DIRECTION_SENDRECV;
}

void CMediaLeg::AnswerDirections(const SessionDescPtr& offer) {
    if (!offer || !m_localSdp) return;
    if (const MediaDescPtr audio = SectionFor(m_localSdp, MEDIA_TYPE_AUDIO)) {
        Direct(audio, Answered(AudioWish(), offer, MEDIA_TYPE_AUDIO));
        AnswerSuite(*audio, SectionFor(offer, MEDIA_TYPE_AUDIO));
    }
    // A refused video section keeps its own.
    if (const MediaDescPtr video = m_videoChannel ? SectionFor(m_localSdp, MEDIA_TYPE_VIDEO) : nullptr) {
        Direct(video, Answered(VideoWish(), offer, MEDIA_TYPE_VIDEO));
        AnswerSuite(*video, SectionFor(offer, MEDIA_TYPE_VIDEO));
    }
}

// RFC 4568 6: the answer takes the suite and tag of the offered crypto line. A section keyed before
// this offer (SRTP switched on in the call) may hold another suite, which the offerer refuses: it
// takes a new key of the offered suite, which the engine gets with the peer's keys.
void CMediaLeg::AnswerSuite(MediaDesc& ours, const MediaDescPtr& offered) {
    if (!offered || !ours.isEnableSRTP() || !offered->isEnableSRTP()) return;
    if (ours.getSRTPFormat() == offered->getSRTPFormat() && ours.getSRTPTag() == offered->getSRTPTag())
        return;
    LogInfo(Format("CMediaLeg::AnswerSuite leg=\"%s\" %s takes the offered suite %d tag %u", m_id.c_str(),
                   ours.getMediaType().c_str(), int(offered->getSRTPFormat()), offered->getSRTPTag()));
    ours.enableSRTP(false, SRTP_FORMAT_NONE);
    ours.enableSRTP(true, offered->getSRTPFormat(), offered->getSRTPTag());
}

void CMediaLeg::OfferDirections() {
    if (!m_localSdp) return;
    if (const MediaDescPtr audio = SectionFor(m_localSdp, MEDIA_TYPE_AUDIO)) Direct(audio, AudioWish());
    if (const MediaDescPtr video = m_videoChannel ? SectionFor(m_localSdp, MEDIA_TYPE_VIDEO) : nullptr)
        Direct(video, VideoWish());
}

MediaDescPtr CMediaLeg::RefusedSection(const MediaDesc& offered) const {
    // The offer's formats: a refused section still names one (RFC 3264 6), and these are the ones
    // the peer knows.
    auto section = std::make_shared<MediaDesc>(
        ViECodecPtr(m_av->GetVideoEngine()), offered.type(), MEDIA_DIRECTION_INACTIVE, offered.protocol(),
        m_localSdp->ip()->setPort(0), AV_QUALITY_NOT_SET, PayloadOrder());
    CodecList codecs;
    for (const CodecDescPtr& codec : offered.codecs()) codecs.push_back(std::make_shared<CodecDesc>(*codec));
    section->addCodecDescs(codecs, false);
    return section;
}

void CMediaLeg::ShapeAnswer(const SessionDescPtr& offer) {
    if (!offer || !m_localSdp) return;
    const MediaDescPtr offeredAudio = SectionFor(offer, MEDIA_TYPE_AUDIO);
    const MediaDescPtr offeredVideo = SectionFor(offer, MEDIA_TYPE_VIDEO);
    const MediaDescPtr ourAudio = SectionFor(m_localSdp, MEDIA_TYPE_AUDIO);
    MediaDescPtr ourVideo = m_videoChannel ? SectionFor(m_localSdp, MEDIA_TYPE_VIDEO) : nullptr;
    bool videoTaken = false;
    if (m_videoChannel && offeredVideo && ourVideo) {
        try {
            videoTaken = legvideo::AnswerRemoteCodecs(*m_videoChannel);
        } catch (const std::exception& e) {
            LogInfo(Format("CMediaLeg::ShapeAnswer video: %s", e.what()));
        }
    }
    if (m_videoChannel && offeredVideo && !videoTaken) {
        // A channel whose section the answer cannot carry would send where the peer does not listen.
        DropVideoChannel();
        ourVideo.reset();
    }
    std::list<MediaDescPtr> sections;
    for (const MediaDescPtr& offered : offer->media()) {
        MediaDescPtr ours;
        if (offered == offeredAudio) ours = ourAudio;
        if (offered == offeredVideo) ours = ourVideo;
        if (!ours) {
            LogInfo(Format("CMediaLeg::ShapeAnswer leg=\"%s\" refuses a %s section", m_id.c_str(),
                           offered->getMediaType().c_str()));
            ours = RefusedSection(*offered);
        }
        sections.push_back(ours);
    }
    m_localSdp->setMedia(std::move(sections));
}

}  // namespace quorvant::avcore
