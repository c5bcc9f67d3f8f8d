// The leg's answer to a peer's offer: one section per offered section, in the offer's order, each
// listing only what the offer listed; a section we do not take is refused with port 0 (RFC 3264 6,
// 6.1). A peer that is not ours matches sections by their place, not by their type. An offered
// "inactive" section is answered "inactive" (RFC 3264 6.1); the peer's "sendonly" and "recvonly"
// keep the plug-in's own reading.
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
bool Direct(const MediaDescPtr& section, _spd_media_direction direction) {
    if (!section || section->direction() == direction) return false;
    section->setDirection(direction);
    return true;
}

// Ours as our own hold leaves it: a section that only the peer's offer made "inactive" is
// "sendrecv" again.
_spd_media_direction Own(const MediaDescPtr& section) {
    return section->direction() == MEDIA_DIRECTION_INACTIVE ? MEDIA_DIRECTION_SENDRECV : section->direction();
}

bool OfferedInactive(const SessionDescPtr& offer, int type) {
    const MediaDescPtr section = SectionFor(offer, type);
    return section && section->direction() == MEDIA_DIRECTION_INACTIVE;
}

}  // namespace

void CMediaLeg::AnswerDirections(const SessionDescPtr& offer) {
    if (!offer || !m_localSdp) return;
    bool changed = false;
    if (const MediaDescPtr audio = SectionFor(m_localSdp, MEDIA_TYPE_AUDIO)) {
        const auto direction = OfferedInactive(offer, MEDIA_TYPE_AUDIO) ? MEDIA_DIRECTION_INACTIVE
                               : AudioHeld()                            ? MEDIA_DIRECTION_SENDONLY
                                                                        : Own(audio);
        changed = Direct(audio, direction);
    }
    // A refused video section keeps its own.
    if (const MediaDescPtr video = m_videoChannel ? SectionFor(m_localSdp, MEDIA_TYPE_VIDEO) : nullptr) {
        const auto direction =
            m_videoHeld || OfferedInactive(offer, MEDIA_TYPE_VIDEO) ? MEDIA_DIRECTION_INACTIVE : Own(video);
        changed = Direct(video, direction) || changed;
    }
    if (changed) UpdateSessionVersion();
}

void CMediaLeg::OfferDirections() {
    if (!m_localSdp) return;
    bool changed = false;
    if (const MediaDescPtr audio = SectionFor(m_localSdp, MEDIA_TYPE_AUDIO))
        changed = Direct(audio, AudioHeld() ? MEDIA_DIRECTION_SENDONLY : Own(audio));
    if (const MediaDescPtr video = m_videoChannel ? SectionFor(m_localSdp, MEDIA_TYPE_VIDEO) : nullptr)
        changed = Direct(video, m_videoHeld ? MEDIA_DIRECTION_INACTIVE : Own(video)) || changed;
    if (changed) UpdateSessionVersion();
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
