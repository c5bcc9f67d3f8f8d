/*
 * Passes engine callbacks on to the conference layout and turns codec records and stored rates
 * into the statistics text. The CSRC and LocV callbacks return early without a layout, and
 * otherwise call it inside RunLoggingExceptions so that a failure does not reach the engine
 * thread. The rate callbacks only store numbers, which VideoStatisticsText later reads through the
 * observer's getters.
 */
#include "VideoChannelObservers.h"

#include "AvLog.h"
#include "QvtVideoHelper.h"
#include "VideoAppPacket.h"
#include "VideoCodecChoice.h"

namespace quorvant::avcore {

void CVideoChannelRTPObserver::IncomingSSRCChanged(int, unsigned int) {}

void CVideoChannelRTPObserver::IncomingCSRCChanged(int channel, unsigned int csrc, bool added) {
    if (!m_layout) return;
    RunLoggingExceptions("IncomingCSRCChanged", [&] { m_layout->CsrcChanged(channel, csrc, added); });
}

void CVideoChannelRTCPObserver::OnApplicationDataReceived(int channel, unsigned char subType,
                                                          unsigned int name, const char* data,
                                                          unsigned short length) {
    // AppName packs the four letters with the first in the high byte, so "LocV" compares as
    // 0x4C6F6356.
    if (subType != kAppSubtype || name != AppName(kAppNameLocalVideo) || !m_layout) return;
    RunLoggingExceptions("OnApplicationDataReceived",
                         [&] { m_layout->LocalVideoInfo(channel, data, length); });
}

void GIPSVideoObserver::OutgoingRate(int channel, unsigned int frameRate, unsigned int bitRate) {
    if (channel != m_channel) return;
    // The two rates are separate atomics: a reader may briefly pair a new frame rate with the
    // previous bit rate.
    m_outFrameRate = frameRate;
    m_outBitRate = bitRate;
}

void GIPSVideoObserver::IncomingRate(int channel, unsigned int frameRate, unsigned int bitRate) {
    if (channel != m_channel) return;
    m_inFrameRate = frameRate;
    m_inBitRate = bitRate;
}

std::string VideoStatisticsText(GIPSViECodec* codec, int channel, const GIPSVideoObserver* observer,
                                bool receiving) {
    std::string text;
    const auto sizeName = [](const GIPSVideoCodec& record) {
        return VideoSizeToString(VideoSizeForDimensions(record.width, record.height));
    };
    GIPSVideoCodec record{};
    if (codec && codec->GIPSViE_GetSendCodec(channel, record) == 0)
        text += "CODEC_TX: " + CodecName(record) + "\n" + "FRAME_TX: " + sizeName(record) + "\n";
    // Clears what the send query wrote, so the receive query starts from an empty record.
    record = GIPSVideoCodec{};
    if (codec && codec->GIPSViE_GetReceiveCodec(channel, record) == 0)
        text += "CODEC_RX: " + CodecName(record) + "\n" + "FRAME_RX: " + sizeName(record) + "\n";
    unsigned int bandwidth = 0;
    if (codec && codec->GIPSViE_GetAvailableBandwidth(channel, bandwidth) == 0)
        text += "BANDWIDTH: " + std::to_string(bandwidth) + "\n";
    if (observer) {
        // The observer keeps its last value after the stream stops, hence the explicit 0 when not
        // receiving.
        text += "FPS_RX: " + std::to_string(receiving ? observer->IncomingFrameRate() : 0) + "\n";
        text += "BITRATE_RX: " + std::to_string(receiving ? observer->IncomingBitRate() : 0) + "\n";
        text += "FPS_TX: " + std::to_string(observer->OutgoingFrameRate()) + "\n";
        text += "BITRATE_TX: " + std::to_string(observer->OutgoingBitRate()) + "\n";
    }
    return text;
}

}  // namespace quorvant::avcore
