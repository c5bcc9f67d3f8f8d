#pragma once
// One video channel: its send and receive codecs and observers over an RTP session (sockets,
// SRTP, RTCP and counters). The channel's mutex guards its state and the session's; callbackMutex_ is held
// only while an observer runs, so that deregistering waits for a call in flight without any state lock held
// across a callback.
#include "GIPSVideoEngine.h"
#include "net/NetworkThread.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpSession.h"
#include "srtp/SrtpSession.h"
#include "video/RtpReorderBuffer.h"
#include "video/SendRate.h"
#include "video/VideoCodecs.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::mediakit::video {

class VideoChannel : public std::enable_shared_from_this<VideoChannel> {
  public:
    // Receives every decoded picture in decoding order, on the network thread, or on the engine's
    // process thread for pictures that waited for a packet that never came.
    using FrameSink = std::function<void(int channel, FramePtr frame)>;

    VideoChannel(int id, net::NetworkThread& net, FrameSink sink);
    ~VideoChannel();
    VideoChannel(const VideoChannel&) = delete;
    VideoChannel& operator=(const VideoChannel&) = delete;

    int id() const { return id_; }
    void shutdown();

    // Each answers 0 or a kViE* code.
    int setLocalReceiver(int rtpPort, int rtcpPort, const char* ip);
    int setSendDestination(const char* ip, int rtpPort, int rtcpPort);
    int setSendSource(const char* ip);
    int setPeerSources(const char* ip, int rtpPort, int rtcpPort, bool learn);
    int startSend();
    int stopSend();
    int startReceive();
    int stopReceive();
    int setSendCodec(const GIPSVideoCodec& codec);
    int getSendCodec(GIPSVideoCodec& codec) const;
    int setReceiveCodec(const GIPSVideoCodec& codec);
    int getReceiveCodec(GIPSVideoCodec& codec) const;
    void requestKeyFrame();
    // Lowers the send rate on the loss the peer's receiver reports tell and raises it again when
    // the loss stops (SendRate).
    void setLossAdaptation(bool on);
    int setRtcpMode(GIPSViERTCPMode mode);
    GIPSViERTCPMode rtcpMode() const;
    int setCname(const char* cname);
    std::string remoteCname() const;
    uint32_t localSsrc() const { return session_.ssrc(); }
    uint32_t remoteSsrc() const;
    std::vector<uint32_t> csrcs() const;
    unsigned availableBandwidth() const;
    int sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent);
    void setStunResponder(GIPSVENetwork::StunResponder responder);
    // A packet of the channel's own stream (SSRC, next sequence number, last timestamp).
    int insertExtraRtp(uint8_t payloadType, bool marker, const uint8_t* data, size_t len);
    int enableSrtp(bool send, const srtp::KeyRecord& key);
    void disableSrtp(bool send);
    bool sending() const;
    uint64_t framesDecoded() const;

    void setRtpObserver(GIPSViERTPObserver* o);
    void setRtcpObserver(GIPSViERTCPObserver* o);
    void setEncoderObserver(GIPSViEEncoderObserver* o);
    void setDecoderObserver(GIPSViEDecoderObserver* o);

    // A picture of the connected camera (or the mix, `composed`), on the capture thread. A camera's
    // H.264 pictures are held to the send codec: scaled down to its size and dropped above its frame
    // rate, so that the stream stays within the level the peer declared.
    void sendFrame(const VideoFrame& frame, const std::vector<uint32_t>& csrcs, bool composed = false);
    // Engine's process thread, every 100 ms: RTCP reports and rate callbacks.
    void tick(uint64_t nowMs);

  private:
    struct Events;
    void onReadable(bool rtcpSocket);
    // Whether a responder took the datagram as STUN (answered or not): it is no media then.
    bool answerStunLocked(const uint8_t* data, int len, bool rtcpSocket);
    void handleRtp(uint8_t* data, int len, Events& ev);
    // The codec a payload type stands for; kVideoCodecUnknown for none the channel takes.
    GIPSVideoCodecType codecTypeLocked(int payloadType) const;
    void decodeLocked(const RtpReorderBuffer::Packet& packet, Events& ev);
    // Gives up the reordering holds that have lasted long enough.
    void expireHoldsLocked(uint64_t nowMs, Events& ev);
    void handleRtcp(uint8_t* data, int len, Events& ev);
    void sendRtcpLocked(bool bye);
    void sendRtpLocked(const rtp::RtpHeader& h, const uint8_t* payload, size_t len);
    void sendPliLocked();
    // RFC 5104 4.2.2: the notification that answers a TMMBR, naming it as the one we follow.
    void sendTmmbnLocked(uint32_t requester, uint32_t request);
    bool keyPictureRequestDueLocked(uint64_t nowMs) const;
    // Sends the picture loss indication that is due, if one is.
    void requestKeyPictureIfDueLocked(uint64_t nowMs);
    void announce(Events& ev);
    // How far apart key pictures answer the peer's requests.
    uint64_t keySpacingMsLocked() const;
    // The camera's picture as the send codec allows it; null when it is dropped for the rate.
    const VideoFrame* fitToCodecLocked(const VideoFrame& frame);

    const int id_;
    FrameSink sink_;
    mutable std::mutex mutex_;
    std::mutex callbackMutex_;
    std::mutex sinkMutex_;        // held while sink_ runs
    uint64_t lastAnnounced_ = 0;  // guarded by sinkMutex_
    rtp::RtpSession session_;
    // Answers STUN that reaches the sockets; empty: none.
    GIPSVENetwork::StunResponder stunResponder_;

    bool sending_ = false, receiving_ = false;

    GIPSVideoCodec sendCodec_{};
    std::unique_ptr<Encoder> encoder_;
    SendRate rate_;
    unsigned encoderKbps_ = 0;  // what the encoder was last asked for
    unsigned sentKbps_ = 0;     // what went out in the last second
    bool keyFrameWanted_ = true;
    // The peer asked for a key picture; it goes once keySpacingMsLocked() has passed since the last.
    bool keyPictureAsked_ = false;
    uint64_t lastKeyMs_ = 0;
    size_t lastKeyBytes_ = 0;
    uint32_t tsOffset_;
    uint32_t lastRtpTs_ = 0;
    uint64_t lastRtpNtp_ = 0;
    // The send codec's frame rate: the capture time from which the next picture may go.
    uint64_t nextFrameUs_ = 0;
    bool framePaced_ = false;
    VideoFrame scaled_;

    GIPSVideoCodec recvCodec_{};
    GIPSVideoCodecType decoderType_ = kVideoCodecUnknown;
    RtpReorderBuffer reorder_;
    std::unique_ptr<Decoder> decoder_;
    std::vector<uint32_t> csrcs_;
    uint64_t lastPliMs_ = 0;
    // A key picture is to be asked for; the decoder waits for one (since the last request or
    // before the first picture); one came cut short by a loss since the last request.
    bool pliWanted_ = false, pictureBroken_ = true, keyPictureLost_ = false;

    GIPSViERTCPMode rtcpMode_ = kRtcpCompound_RFC4585;
    unsigned bandwidthKbps_ = 0;

    // Rates of the current second. Each direction counts from when it started, so that its first
    // report covers a whole second of sending or receiving and not the idle time before it.
    uint64_t rateOutStartMs_ = 0, rateInStartMs_ = 0;
    unsigned framesOut_ = 0, bytesOut_ = 0, framesIn_ = 0, bytesIn_ = 0;
    bool outRateReported_ = false;  // a rate went out since sending started
    uint64_t framesDecoded_ = 0;    // since the channel was made

    GIPSViERTPObserver* rtpObserver_ = nullptr;
    GIPSViERTCPObserver* rtcpObserver_ = nullptr;
    GIPSViEEncoderObserver* encoderObserver_ = nullptr;
    GIPSViEDecoderObserver* decoderObserver_ = nullptr;
};

}  // namespace kv::mediakit::video
