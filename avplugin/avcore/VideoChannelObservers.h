#pragma once

// The three observers a video channel registers with the video engine: CSRC changes of the received
// stream drive the conference layout, a peer's "LocV" hides the echo of our camera, and the encoder
// and decoder rates feed the channel's statistics.
//
// Threads: every callback runs on an engine thread (RTP receive, RTCP, codec threads) and never lets
// an exception out; the rates are read on the main thread. The layout is borrowed from the channel,
// which deregisters the observers before it goes.

#include <atomic>
#include <string>

#include "CVideoConferenceLayout.h"
#include "GIPSVideoEngine.h"

namespace quorvant::avcore {

class CVideoChannelRTPObserver : public GIPSViERTPObserver {
  public:
    explicit CVideoChannelRTPObserver(CVideoConferenceLayout* layout) : m_layout(layout) {}
    void IncomingSSRCChanged(int channel, unsigned int ssrc) override;
    void IncomingCSRCChanged(int channel, unsigned int csrc, bool added) override;

  private:
    CVideoConferenceLayout* m_layout;
};

class CVideoChannelRTCPObserver : public GIPSViERTCPObserver {
  public:
    explicit CVideoChannelRTCPObserver(CVideoConferenceLayout* layout) : m_layout(layout) {}
    // Only "LocV" with subtype 1 is ours to read; `data` is the peer's, `length` bytes of it.
    void OnApplicationDataReceived(int channel, unsigned char subType, unsigned int name, const char* data,
                                   unsigned short length) override;

  private:
    CVideoConferenceLayout* m_layout;
};

// Keeps the last rates reported for one engine channel; reports for other channels are ignored.
class GIPSVideoObserver : public GIPSViEEncoderObserver, public GIPSViEDecoderObserver {
  public:
    explicit GIPSVideoObserver(int channel) : m_channel(channel) {}
    void OutgoingRate(int channel, unsigned int frameRate, unsigned int bitRate) override;
    void IncomingCodecChanged(int, const GIPSVideoCodec&) override {}
    void IncomingRate(int channel, unsigned int frameRate, unsigned int bitRate) override;
    void RequestNewKeyFrame(int) override {}

    unsigned int OutgoingFrameRate() const { return m_outFrameRate; }
    unsigned int OutgoingBitRate() const { return m_outBitRate; }
    unsigned int IncomingFrameRate() const { return m_inFrameRate; }
    unsigned int IncomingBitRate() const { return m_inBitRate; }

  private:
    const int m_channel;
    // Written on engine threads, read by the statistics on the main thread.
    std::atomic<unsigned int> m_outFrameRate{0};
    std::atomic<unsigned int> m_outBitRate{0};
    std::atomic<unsigned int> m_inFrameRate{0};
    std::atomic<unsigned int> m_inBitRate{0};
};

// The channel's statistics text: "CODEC_TX"/"FRAME_TX", "CODEC_RX"/"FRAME_RX", "BANDWIDTH" and the
// four rates, each line ended by "\n" and each group only when its source answers (`observer` may be
// null). Main thread.
// `receiving` false: the channel decodes nothing now, whatever rate the observer last heard of.
std::string VideoStatisticsText(GIPSViECodec* codec, int channel, const GIPSVideoObserver* observer,
                                bool receiving = true);

}  // namespace quorvant::avcore
