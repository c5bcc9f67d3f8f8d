#include "CVideoAppSender.h"

#include "AvLog.h"
#include "VideoAppPacket.h"

namespace quorvant::avcore {

bool CVideoAppSender::SendAppDefinedRTCP(int channel, const std::string& name, const std::string& data) {
    if (!m_network || channel < 0) return false;
    unsigned int ssrc = 0;
    // No receiver reads this field; the peer's SSRC as the video engine knows it names the stream
    // the packet is about.
    if (m_rtcp && m_rtcp->GIPSViE_GetRemoteSSRC(channel, ssrc) == 0)
        LogInfoF("GIPSViE_GetRemoteSSRC channelId=%d ssrc=%u", channel, ssrc);
    const auto packet = BuildAppPacket(ssrc, name, data);
    if (packet.empty()) {
        LogInfoF("APP data too long: %zu bytes", data.size());
        return false;
    }
    LogInfoF("data %s", data.c_str());
    int sent = 0;
    if (m_network->GIPSViE_SendUDPPacket(channel, packet.data(), unsigned(packet.size()), sent, true) != 0) {
        LogInfoF("GIPSViE_SendUDPPacket error %d", m_base ? m_base->GIPSViE_LastError() : -1);
        return false;
    }
    return true;
}

int CVideoAppSender::SendPerfomanceRTCPSubtype(int channel, const std::string& text) {
    if (text != "1" && text != "-1") return -1;
    SendAppDefinedRTCP(channel, kAppNamePerf, text);
    LogInfoF("Send perfomance for channel %d", channel);
    return 0;
}

void CVideoAppSender::SendLocalVideoPos(int channel, int position) {
    if (position != -1) m_localVideoPosition = position;
    if (m_localVideoPosition == -1) return;
    SendAppDefinedRTCP(channel, kAppNameLocalVideo, std::to_string(m_localVideoPosition + 1));
    LogInfoF("Send local position for channel %d", channel);
}

}  // namespace quorvant::avcore
