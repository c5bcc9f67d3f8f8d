#include "VideoChannelObservers.h"

#include "AvLog.h"
#include "VideoAppPacket.h"

namespace quorvant::avcore {

void CVideoChannelRTPObserver::IncomingSSRCChanged(int, unsigned int) {}

void CVideoChannelRTPObserver::IncomingCSRCChanged(int channel, unsigned int csrc, bool added)
{
    if (!m_layout) return;
    RunLoggingExceptions("IncomingCSRCChanged", [&] { m_layout->CsrcChanged(channel, csrc, added); });
}

void CVideoChannelRTCPObserver::OnApplicationDataReceived(int channel, unsigned char subType, unsigned int name,
                                                          const char* data, unsigned short length)
{
    if (subType != kAppSubtype || name != AppName(kAppNameLocalVideo) || !m_layout) return;
    RunLoggingExceptions("OnApplicationDataReceived", [&] { m_layout->LocalVideoInfo(channel, data, length); });
}

void GIPSVideoObserver::OutgoingRate(int channel, unsigned int frameRate, unsigned int bitRate)
{
    if (channel != m_channel) return;
    m_outFrameRate = frameRate;
    m_outBitRate = bitRate;
}

void GIPSVideoObserver::IncomingRate(int channel, unsigned int frameRate, unsigned int bitRate)
{
    if (channel != m_channel) return;
    m_inFrameRate = frameRate;
    m_inBitRate = bitRate;
}

} // namespace quorvant::avcore
