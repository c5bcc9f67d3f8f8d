// The facade's start-up and end, the event sink, the quality and layout settings and the local
// address.
#include "GIPSAV.h"

#include "AvLog.h"
#include "CVideoHome.h"
#include "IVideoRender.h"

using quorvant::avcore::AVQuality;
using quorvant::avcore::CVideoHome;

void GIPSAV::SetAudioQuality(AVQuality& quality)
{
    if (quality == quorvant::avcore::AV_QUALITY_NOT_SET)
        return;
    m_audioQuality = quality;
    m_audioOrderSet = false;
}

void GIPSAV::SetVideoQuality(AVQuality& quality)
{
    if (quality == quorvant::avcore::AV_QUALITY_NOT_SET)
        return;
    m_videoQuality = quality;
    m_videoOrderSet = false;
    if (quorvant::avcore::IVideoRender* render = CVideoHome::GetInstance()->GetRender()) {
        GIPSVideoSize size = (quality >= quorvant::avcore::AV_QUALITY_BEST &&
                              quality <= quorvant::avcore::AV_QUALITY_NORMAL)
                                 ? kViEVGA
                                 : kViEQVGA;
        render->SetVideoSize(size);
    }
}

void GIPSAV::SetVideoLayout(VideoLayout layout)
{
    if (layout != VIDEO_LAYOUT_NONE)
        m_videoLayout = layout;
}

void GIPSAV::setLocalIP(const std::string& address)
{
    if (address.empty()) {
        m_localAddress.reset();
        return;
    }
    m_localAddress = quorvant::util::SocketAddress::from(address);
}
