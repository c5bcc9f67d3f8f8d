// The leg's answer to a peer's offer: one section per offered section, in the offer's order, each
// listing only what the offer listed; a section we do not take is refused with port 0 (RFC 3264 6,
// 6.1). A peer that is not ours matches sections by their place, not by their type.
#include <exception>
#include <list>
#include <memory>

#include "AvLog.h"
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
