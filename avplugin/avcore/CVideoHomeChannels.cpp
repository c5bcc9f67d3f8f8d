// The video home's side of the call legs: the video channel of a leg and whether a channel is part
// of the render's conference.
#include <new>
#include <stdexcept>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoChannel.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "consts.h"

namespace quorvant::avcore {

std::shared_ptr<CVideoChannel> CVideoHome::CreateVideoChannel(CMediaLeg* leg) {
    LogInfo("CVideoHome::CreateVideoChannel");
    if (!leg) throw std::runtime_error("Media leg is nil");
    const int audioChannel = leg->GetAudioChannelId();
    if (audioChannel < 0) throw std::runtime_error(ERR_INVALID_AUDIO_CHANNEL);
    // The leg's own facade: the engines of its audio channel are the ones the video joins.
    GIPSAV* av = leg->GetFacade() ? leg->GetFacade() : m_av;
    const GIPSVideoSize size = m_render ? m_render->GetVideoSize() : kViEVGA;
    const AVQuality quality = av->GetVideoQuality();
    try {
        return std::make_shared<CVideoChannel>(audioChannel, av, leg, size, quality);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(ERR_MEMORY);
    }
}

bool CVideoHome::IsInConference(CVideoChannel* channel) {
    if (!channel || !m_render) return false;
    return m_render->IsInConference(channel->GetChannelId());
}

}  // namespace quorvant::avcore
