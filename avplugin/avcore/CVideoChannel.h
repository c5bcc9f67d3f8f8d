#pragma once

// The video half of a call leg: one channel of the video engine, bound to a local UDP port pair,
// connected to the leg's voice channel for lip sync, fed by the render's camera and shown through
// the video home's render. It starts and stops sending and receiving, builds the video section of
// the leg's local description and chooses the codec from the peer's, reports statistics as text,
// sends the plug-in's own RTCP application packets and follows a received conference mix.
//
// Threads: every operation runs on the host's main thread and takes no lock of its own. The
// observers registered by Initialize run on engine threads; what they share with the main thread
// (the conference layout, the rates) is guarded where it lives (CVideoConferenceLayout,
// GIPSVideoObserver). They are deregistered before the channel's state goes away.
//
// Ownership: the facade and the leg are borrowed (both outlive the channel; the leg may be null for
// a channel driven without one). The observers and the layout are owned. Video-engine interfaces are
// held for the engine's lifetime and never released one by one.
//
// Sources: CVideoChannel.cpp (life cycle, binding, sending and receiving, mixer, camera,
// statistics, application packets) and CVideoChannelMedia.cpp (media sections and codec choice).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CGenericChannel.h"
#include "CVideoAppSender.h"
#include "CVideoConferenceLayout.h"
#include "GIPSVideoEngine.h"
#include "VideoChannelObservers.h"
#include "VideoError.h"
#include "VideoReceiverBind.h"

namespace quorvant::avcore {

class CMediaLeg;
class IVideoRender;

class CVideoChannel : public CGenericChannel {
  public:
    // Takes a port from the facade's pool; the engine channel is made by Initialize.
    CVideoChannel(long audioChannelId, GIPSAV* av, CMediaLeg* leg, GIPSVideoSize videoSize,
                  AVQuality quality);
    // Undoes the conference layout, deletes the engine channel and gives the ports back. Never
    // throws.
    ~CVideoChannel() override;

    // Creates and configures the engine channel, registers the observers and connects the camera.
    // A second call does nothing. Throws std::invalid_argument "Invalid audio channel for video
    // channel" and video_error "Video channel doesn't created".
    void Initialize();
    bool IsInitialized() const { return m_initialized; }

    // ---- IGenericMedia ----
    // A fresh section each time (the previous one is replaced); without ICE the port is bound first.
    std::shared_ptr<MediaDesc> GetMediaDesc() override;
    // For a channel driven without a leg (a leg uses Follow): starts sending when the peer takes
    // video, then the remote picture.
    void Activate() override;
    // Stops sending, showing and receiving.
    void Deactivate() override;
    // The channel's own hold: MarkHold, then Follow when it changed anything (held: nothing sent,
    // received or shown). A leg records its hold with MarkHold and applies it with Follow.
    void Hold(bool hold) override;
    // Records the page's hold and gives the local section the direction that says it ("inactive":
    // no pictures either way; "sendrecv" again on resume), raising the session version. Answers
    // whether the hold changed.
    bool MarkHold(bool hold);
    // The leg's state applied: receives (listens and decodes) or not, sends or not; `active` is the
    // page's activation.
    void Follow(bool active, bool receive, bool send);
    // While the page holds the call, nothing starts sending or listening but the resume.
    bool IsHeldHere() const { return m_heldHere; }
    // The peer only sends.
    bool IsReceiveOnly() override;
    // The render's local mix; the option is not used.
    void AttachToMixer(bool option) override;
    void DetachFromMixer() override;
    // Binds the engine channel, moving on by two ports while the engine reports them busy. Does
    // nothing before Initialize. Throws std::runtime_error "All requested ports are busy"; another
    // refusal leaves the channel unbound (logged).
    void BindLocalReceiver() override;
    bool ReleaseLocalReceiver() override;
    void InitCodecForRemoteSdp() override;
    std::string getMediaType() override;
    int getType() override { return MEDIA_TYPE_VIDEO; }

    // ---- The peer's section and the codec ----
    // Throws std::runtime_error "no video media found in remote SDP" for a null section or one
    // without codecs; `accept` chooses the codec at once.
    void SetRemoteSdpMedia(const std::shared_ptr<MediaDesc>& media, bool accept);
    // Sets the peer's first codec that the engine has as send and receive codec and restarts
    // sending. Throws std::runtime_error "remote media is null".
    void AcceptRemoteMedia();
    // The local section lists only our entry for the peer's codec that AcceptRemoteMedia takes, as
    // an answer must before the media are accepted (at the end of ICE). False when the engine has
    // none of the peer's codecs.
    bool AnswerRemoteCodecs();
    CodecList getAvailableCodecs();
    // The channel's copy of the send codec (zero-filled until a codec is chosen).
    const GIPSVideoCodec& GetCodecRecord() const { return *m_codec; }

    // ---- Sending and receiving ----
    // Sends to the remote address with the codecs of both sections. Without a remote address it
    // does nothing. Throws std::runtime_error when the engine refuses the destination or the leg
    // has no descriptions.
    void StartTransmit();
    // The engine's answer to stopping (0 when the channel was not sending).
    int StopTransmit();
    void StartListen();
    void StopListen();
    bool IsTransmit() const { return m_sendingVideo; }
    bool IsTerminated() const { return m_channelId == -1; }
    // The leg's peer has a video section that lets us send (neither recvonly nor inactive).
    bool IsVideoSendPossible() const;
    // Connects the engine channel to the camera the render holds now, leaving the one it was
    // connected to before: the one place a channel's pictures are chosen, on its start, a camera's
    // start and a switch of cameras.
    void ConnectCaptureDevice();
    bool IsCaptureConnected() const { return m_connectedCaptureId >= 0; }
    // Deletes the engine channel; `stopRender` is passed to the render's StopRemoteRender.
    void Terminate(bool stopRender);
    std::string GetStatistics();

    // Main thread: the video home replaced its render with `render`; this call's pictures go on
    // there: the peer's picture while listening (or the participants' of a mix it sends), and our
    // own mix's share when `mixed`.
    void ShowOn(IVideoRender& render, bool mixed);

    // ---- Conference and application packets ----
    size_t GetNumberOfStreams() const { return m_layout ? m_layout->GetNumberOfStreams() : 0; }
    // CSRC -> render id of the received mix.
    std::map<uint32_t, int> GetCsrcRenders() const;
    int SendPerfomanceRTCPSubtype(const std::string& text);
    void SendLocalVideoPos(int position);
    bool SendAppDefinedRTCP(const std::string& name, const std::string& data);

  protected:
    // The keep-alive and the "rtcpping" packet go out on this channel of the video engine.
    bool SendKeepAlivePacket(uint8_t payloadType, const char* payload, uint16_t length) override;
    bool GetRemoteSSRC(uint32_t& ssrc) override;
    bool SendRTCPPacket(const uint8_t* data, unsigned length) override;
    bool SetStunResponder(GIPSVENetwork::StunResponder responder) override;

  private:
    IVideoRender* Render() const;
    bool InConference();
    bool RunsWithoutIce() const;
    GIPSVideoSize TargetSize() const;
    void ConfigureChannel();
    void RegisterObservers();
    void DeregisterObservers();
    void SetCodecsFromDescriptions();
    void StartMedia();
    void StartReceiving();
    void StopReceiving();
    std::string ComposeCName() const;

    void HoldSectionPort();
    void initLocalMediaDesc();
    void SetupRemoteCodec(const GIPSVideoCodec& engineCodec);

    CMediaLeg* m_leg;  // borrowed, may be null
    bool m_initialized = false;
    long m_audioChannelId;
    bool m_sendingVideo = false;
    std::shared_ptr<GIPSVideoCodec> m_codec;
    std::string m_remoteIpUsed;
    GIPSVideoSize m_videoSize;
    AVQuality m_quality;

    // Video-engine interfaces, valid for the engine's lifetime.
    GIPSViEBase* m_base;
    GIPSViENetwork* m_network;
    GIPSViERTP_RTCP* m_rtp;
    GIPSViECodec* m_codecApi;
    GIPSViERender* m_renderApi;
    GIPSViECapture* m_capture;
    GIPSViEImageProcess* m_image;
    GIPSViEMix* m_mix;

    // The engine channel the observers were registered on: Terminate forgets the channel id, the
    // deregistration still needs it.
    int m_observedChannel = -1;
    std::unique_ptr<CVideoConferenceLayout> m_layout;
    std::unique_ptr<CVideoChannelRTPObserver> m_rtpObserver;
    std::unique_ptr<CVideoChannelRTCPObserver> m_rtcpObserver;
    std::unique_ptr<GIPSVideoObserver> m_videoObserver;
    // The capture the engine channel was last connected to (-1: none). A camera switch releases
    // the old capture and the engine forgets its connections with it, so a flag alone would keep a
    // channel tied to nothing.
    int m_connectedCaptureId = -1;
    // The engine decodes what arrives.
    bool m_receiving = false;
    // The page holds the call (the generic hold flag also follows the peer's direction).
    bool m_heldHere = false;
    CVideoAppSender m_appSender;
    // The pair a section names while the channel cannot bind yet (no engine channel, no ICE).
    PortPairReservation m_sectionPorts;
};

}  // namespace quorvant::avcore
