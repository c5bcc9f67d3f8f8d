// The video channel's life cycle, binding, sending and receiving, mixer, camera, statistics and
// application packets. Media sections and the codec choice are in CVideoChannelMedia.cpp.
#include "CVideoChannel.h"

#include <cstring>
#include <stdexcept>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "IVideoRender.h"
#include "SessionDesc.h"
#include "VideoCodecChoice.h"
#include "VideoReceiverBind.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

template <class Interface>
Interface* VideoInterface(GIPSAV* av) {
    GIPSVideoEngine* engine = av ? av->GetVideoEngine() : nullptr;
    return engine ? Interface::GIPSViE_GetInterface(engine) : nullptr;
}

MediaDescPtr VideoSectionOf(const SessionDescPtr& description) {
    if (!description) return nullptr;
    try {
        return description->mediaFor(MEDIA_TYPE_VIDEO);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

// ---- Construction and end ---------------------------------------------------------------------

CVideoChannel::CVideoChannel(long audioChannelId, GIPSAV* av, CMediaLeg* leg, GIPSVideoSize videoSize,
                             AVQuality quality)
    : CGenericChannel(av),
      m_leg(leg),
      m_audioChannelId(audioChannelId),
      m_codec(std::make_shared<GIPSVideoCodec>()),
      m_videoSize(videoSize),
      m_quality(quality),
      m_base(VideoInterface<GIPSViEBase>(av)),
      m_network(VideoInterface<GIPSViENetwork>(av)),
      m_rtp(VideoInterface<GIPSViERTP_RTCP>(av)),
      m_codecApi(VideoInterface<GIPSViECodec>(av)),
      m_renderApi(VideoInterface<GIPSViERender>(av)),
      m_capture(VideoInterface<GIPSViECapture>(av)),
      m_image(VideoInterface<GIPSViEImageProcess>(av)),
      m_mix(VideoInterface<GIPSViEMix>(av)),
      m_appSender(m_base, m_network, m_rtp) {
    std::memset(m_codec.get(), 0, sizeof(GIPSVideoCodec));
    LogInfo("CVideoChannel::CVideoChannel");
    m_layout = std::make_unique<CVideoConferenceLayout>(
        m_mix, m_base, [] { return CVideoHome::GetInstance()->UseRender(); });
}

CVideoChannel::~CVideoChannel() {
    LogInfo("CVideoChannel::~CVideoChannel");
    DeregisterObservers();
    // The layout is undone below: the end of its mix shows nothing on a channel that goes.
    m_layout->SetListening(false);
    if (IVideoRender* render = Render()) {
        for (const auto& entry : m_layout->GetRenders()) {
            const int renderId = entry.second;
            RunLoggingExceptions("CVideoChannel::~CVideoChannel StopRemoteRender",
                                 [&] { render->StopRemoteRender(renderId, true); });
        }
    }
    m_layout->Clear(m_channelId);
    if (!IsTerminated())
        RunLoggingExceptions("CVideoChannel::~CVideoChannel Terminate", [&] { Terminate(true); });
    m_av->addUnusedPort(m_localPort);
}

IVideoRender* CVideoChannel::Render() const {
    return CVideoHome::GetInstance()->GetRender();
}

bool CVideoChannel::InConference() {
    return CVideoHome::GetInstance()->IsInConference(this);
}

bool CVideoChannel::RunsWithoutIce() const {
    return m_av->GetIceHelper() == nullptr;
}

GIPSVideoSize CVideoChannel::TargetSize() const {
    IVideoRender* render = Render();
    return render ? render->GetVideoSize() : kViEVGA;
}

std::string CVideoChannel::getMediaType() {
    return MEDIA_NAME_VIDEO;
}

// ---- Engine channel -----------------------------------------------------------------------------

void CVideoChannel::Initialize() {
    LogInfo("CVideoChannel::Initialize");
    if (m_initialized) {
        LogInfo("Video channel is initialized. return");
        return;
    }
    if (m_audioChannelId < 0) throw std::invalid_argument(ERR_INVALID_AUDIO_CHANNEL);
    if (!m_base || m_base->GIPSViE_CreateChannel(m_channelId) != 0) m_channelId = -1;
    if (m_channelId < 0)
        throw video_error(ERR_VIDEO_CHANNEL_CREATION_FAILED, m_base ? m_base->GIPSViE_LastError() : -1);
    ConfigureChannel();
    RegisterObservers();
    ConnectCaptureDevice();
    m_initialized = true;
}

void CVideoChannel::ConfigureChannel() {
    const int ch = m_channelId;
    const auto check = [this](int result, const char* text) {
        if (result != 0) LogInfoF(text, m_base->GIPSViE_LastError());
    };
    check(m_base->GIPSViE_ConnectAudioChannel(ch, int(m_audioChannelId)),
          "GIPSViE_ConnectAudioChannel error = %d");
    // RTCP on this channel is the video engine's: its numbers are not the voice engine's.
    check(m_rtp->GIPSViE_SetRTCPStatus(ch, kRtcpCompound_RFC4585), "GIPSViE_SetRTCPStatus error = %d");
    check(m_rtp->GIPSViE_SetTMMBRStatus(ch, true), "GIPSViE_SetTMMBRStatus error = %d");
    check(m_rtp->GIPSViE_SetKeyFrameRequestMethod(ch, kViEKeyFrameRequestPliRtcp),
          "GIPSViE_SetKeyFrameRequestMethod error = %d");
    check(m_codecApi->GIPSViE_SetPacketLossBitrateAdaptationStatus(ch, true),
          "GIPSViE_SetPacketLossBitrateAdaptationStatus error = %d");
    check(m_codecApi->GIPSViE_SetImageScaleStatus(ch, false), "GIPSViE_SetImageScaleStatus error = %d");
    check(m_image->GIPSViE_EnableColorEnhancement(ch, false), "GIPSViE_EnableColorEnhancement error = %d");
}

void CVideoChannel::RegisterObservers() {
    const int ch = m_channelId;
    if (!m_rtpObserver) {
        m_rtpObserver = std::make_unique<CVideoChannelRTPObserver>(m_layout.get());
        m_rtp->GIPSViE_RegisterRTPObserver(ch, *m_rtpObserver);
    }
    if (!m_rtcpObserver) {
        m_rtcpObserver = std::make_unique<CVideoChannelRTCPObserver>(m_layout.get());
        m_rtp->GIPSViE_RegisterRTCPObserver(ch, *m_rtcpObserver);
    }
    if (!m_videoObserver) {
        m_videoObserver = std::make_unique<GIPSVideoObserver>(ch);
        m_codecApi->GIPSViE_RegisterDecoderObserver(ch, *m_videoObserver);
        m_codecApi->GIPSViE_RegisterEncoderObserver(ch, *m_videoObserver);
    }
    m_observedChannel = ch;
}

void CVideoChannel::DeregisterObservers() {
    // The engine waits for a callback in flight, so the observers may go after this.
    const int ch = m_observedChannel;
    m_observedChannel = -1;
    if (ch < 0) return;
    m_rtp->GIPSViE_DeregisterRTPObserver(ch);
    m_rtp->GIPSViE_DeregisterRTCPObserver(ch);
    m_codecApi->GIPSViE_DeregisterEncoderObserver(ch);
    m_codecApi->GIPSViE_DeregisterDecoderObserver(ch);
}

void CVideoChannel::BindLocalReceiver() {
    LogInfo("CVideoChannel::BindLocalReceiver");
    if (IsChannelNotInitialized()) {
        LogInfo("CVideoChannel::BindLocalReceiver video channel not initialized");
        return;
    }
    if (m_bound) {
        LogInfo("CVideoChannel::BindLocalReceiver IsBound() return");
        return;
    }
    const uint16_t minPort = m_av->GetMinPort(), maxPort = m_av->GetMaxPort();
    if (m_localPort == 0) m_localPort = m_av->IsPortRotation() ? m_av->getNextPort() : minPort;
    // The pair held for the description is the engine's to bind now.
    m_sectionPorts.Release();
    // Every address listens, with ICE too: a peer may send to any of our candidates, the one its
    // checks selected or, when its ICE failed where ours completed, the description's default.
    // After ICE the pictures leave from the selected candidate's base, where the peer checked.
    if (m_network->GIPSViE_SetSendSource(m_channelId, m_bindIp.c_str()) != 0)
        LogInfoF("CVideoChannel::BindLocalReceiver no source address %s", m_bindIp.c_str());
    const char* ip = m_bindIp.find(':') != std::string::npos ? "::" : nullptr;
    if (BindVideoReceiver(m_network, m_base, m_channelId, ip, m_localPort, minPort, maxPort)) m_bound = true;
}

bool CVideoChannel::ReleaseLocalReceiver() {
    if (IsChannelNotInitialized() || !m_bound) return false;
    LogInfoF("CVideoChannel::ReleaseLocalReceiver port=%d", int(m_localPort));
    // As the audio channel: nothing sent or received while the ports change, and the leg's state
    // starts listening and sending again on the new ones.
    StopTransmit();
    if (m_listening) StopListen();
    StopReceiving();
    m_bound = false;
    return true;
}

void CVideoChannel::Terminate(bool stopRender) {
    LogInfo("CVideoChannel::Terminate");
    if (IsChannelNotInitialized()) return;
    // The engine channel goes whatever the render answers: a picture it cannot stop must not keep
    // the channel and its ports alive.
    if (IVideoRender* render = Render())
        RunLoggingExceptions("CVideoChannel::Terminate StopRemoteRender",
                             [&] { render->StopRemoteRender(m_channelId, stopRender); });
    if (InConference())
        RunLoggingExceptions("CVideoChannel::Terminate DetachFromMixer", [&] { DetachFromMixer(); });
    // Engine channel numbers are reused: the observers leave before the number can name another
    // leg's channel.
    DeregisterObservers();
    m_base->GIPSViE_DeleteChannel(m_channelId);
    m_channelId = -1;
    // The engine channel took its connection with it; a channel made again connects anew.
    m_connectedCaptureId = -1;
    m_sendingVideo = false;
    m_receiving = false;
    m_localIp.clear();
}

// ---- Sending and receiving ----------------------------------------------------------------------

void CVideoChannel::StartTransmit() {
    LogInfo("CVideoChannel::StartTransmit");
    if (m_heldHere) {
        LogInfo("CVideoChannel::StartTransmit held. return");
        return;
    }
    BindLocalReceiver();
    m_remoteIpUsed = GetRemoteIp();
    if (m_remoteIpUsed.empty()) return;
    const uint16_t port = GetRemotePort(), rtcpPort = GetRemoteRtcpPort();
    LogInfo("VideoChannel SetSendDestination with ip=" + m_remoteIpUsed + " port=" + std::to_string(port) +
            " rtcpPort=" + std::to_string(rtcpPort));
    if (m_network->GIPSViE_SetSendDestination(m_channelId, m_remoteIpUsed.c_str(), port, rtcpPort, 0, 0) !=
        0) {
        const int error = m_base->GIPSViE_LastError();
        // While sending, the destination stays as it was; that is no failure of this start.
        if (error != kViENetworkAlreadySending) {
            LogInfoF("GIPSViE_SetSendDestination error = %d. throw", error);
            throw std::runtime_error("Error while invoke GIPSViE_SetSendDestination: " +
                                     std::to_string(error));
        }
    }
    const PeerSources peer = GetPeerSources();
    if (m_network->GIPSViE_SetPeerSources(m_channelId, peer.ip.c_str(), peer.port, 0, peer.learn) != 0)
        LogInfo("VideoChannel SetPeerSources refused " + peer.ip);
    SetCodecsFromDescriptions();
    SendRTPPacket(3);
    if (IsVideoSendPossible() || !m_hold || InConference())
        StartMedia();
    else
        SendRTPPacket(3);
    LogInfo("CVideoChannel::StartTransmit() finished");
    m_sendingVideo = true;
    SendLocalVideoPos(-1);
}

void CVideoChannel::SetCodecsFromDescriptions() {
    const SessionDescPtr remote = m_leg ? m_leg->GetRemoteSdp() : nullptr;
    const SessionDescPtr local = m_leg ? m_leg->GetLocalDescription() : nullptr;
    if (!remote || !local) {
        LogInfo("CVideoChannel::StartTransmit() - localSdp or remoteSdp is NULL or empty");
        LogInfoF("CVideoChannel::StartTransmit() m_pOwner %p", static_cast<void*>(m_leg));
        throw std::runtime_error("Failed to get local or remote SDP in the video channel, check ICE log");
    }
    const MediaDescPtr remoteVideo = VideoSectionOf(remote);
    const MediaDescPtr localVideo = VideoSectionOf(local);
    if (!remoteVideo || !localVideo) return;
    GIPSVideoCodec receive{}, send{};
    const bool haveReceive = remoteVideo->GetCodec(receive);
    const bool haveSend = remoteVideo->GetCodec(send);
    if (!haveReceive && !haveSend) return;
    const GIPSVideoSize target = TargetSize();
    UpdateCodecInfo(*remoteVideo, receive, false, target);
    LogInfoF("GIPSViE_SetReceiveCodec %s w=%d h=%d", CodecName(receive).c_str(), receive.width,
             receive.height);
    // The picture's size comes with the stream.
    receive.width = 0;
    receive.height = 0;
    m_codecApi->GIPSViE_SetReceiveCodec(m_channelId, receive);
    UpdateCodecInfo(*localVideo, send, true, target);
    LogInfoF("GIPSViE_SetSendCodec %s w=%d h=%d", CodecName(send).c_str(), send.width, send.height);
    if (m_codecApi->GIPSViE_SetSendCodec(m_channelId, send) != 0)
        LogInfoF("GIPSViE_SetSendCodec error = %d", m_base->GIPSViE_LastError());
}

void CVideoChannel::StartMedia() {
    const int ch = m_channelId;
    LogInfo("GIPSViE_StartRender");
    if (m_renderApi->GIPSViE_StartRender(ch) != 0)
        LogInfoF("ERROR in GIPSViERender()->GIPSViE_StartRender channelId=%d %d", ch,
                 m_base->GIPSViE_LastError());
    StartReceiving();
    LogInfo("Will send CNAME");
    m_cname = ComposeCName();
    char cname[256] = {};
    std::strncpy(cname, m_cname.c_str(), sizeof cname - 1);
    m_rtp->GIPSViE_SetRTCPCName(ch, cname);
    SendRTCPKey(m_remoteMedia);
    LogInfo("SendRTCPKey has been invoked");
    LogInfo("GIPSViE_StartSend");
    if (m_base->GIPSViE_StartSend(ch) != 0)
        LogInfoF("ERROR in GIPSViERender()->GIPSViE_StartSend %d", m_base->GIPSViE_LastError());
}

std::string CVideoChannel::ComposeCName() const {
    return "gips-video@" + m_localIp;
}

void CVideoChannel::StartReceiving() {
    if (m_receiving) return;
    LogInfo("GIPSViE_StartReceive");
    if (m_base->GIPSViE_StartReceive(m_channelId) != 0)
        LogInfoF("ERROR in GIPSViERender()->GIPSViE_StartReceive %d", m_base->GIPSViE_LastError());
    else
        m_receiving = true;
}

void CVideoChannel::StopReceiving() {
    if (!m_receiving) return;
    LogInfo("GIPSViE_StopReceive");
    if (!IsChannelNotInitialized()) m_base->GIPSViE_StopReceive(m_channelId);
    m_receiving = false;
}

int CVideoChannel::StopTransmit() {
    LogInfo("CVideoChannel::StopTransmit");
    int result = 0;
    if (m_sendingVideo && !IsChannelNotInitialized()) result = m_base->GIPSViE_StopSend(m_channelId);
    m_sendingVideo = false;
    return result;
}

void CVideoChannel::StartListen() {
    LogInfo("CVideoChannel::StartListen");
    if (m_listening) return;
    if (m_heldHere) {
        LogInfo("CVideoChannel::StartListen held. return");
        return;
    }
    BindLocalReceiver();
    // Listening is receiving, whether or not the peer lets us send.
    if (m_bound) StartReceiving();
    if (InConference()) return;
    if (IVideoRender* render = Render()) render->StartRemoteRender(m_channelId, false);
    m_listening = true;
    m_layout->SetListening(true);
}

void CVideoChannel::StopListen() {
    LogInfo("CVideoChannel::StopListen");
    // First: the end of a received mix must not show the picture once it is stopped here.
    m_layout->SetListening(false);
    if (!InConference()) {
        if (IVideoRender* render = Render()) render->StopRemoteRender(m_channelId, false);
    }
    m_listening = false;
}

bool CVideoChannel::IsVideoSendPossible() const {
    MediaDescPtr media = m_leg ? VideoSectionOf(m_leg->GetRemoteSdp()) : m_remoteMedia;
    // The peer's section says what the peer does (RFC 3264 6.1): we may send where it receives.
    return media && media->direction() != MEDIA_DIRECTION_SENDONLY &&
           media->direction() != MEDIA_DIRECTION_INACTIVE;
}

bool CVideoChannel::IsReceiveOnly() {
    return m_remoteMedia && m_remoteMedia->direction() == MEDIA_DIRECTION_SENDONLY;
}

// ---- Activation and hold ------------------------------------------------------------------------

// The interface's operations, for a channel driven without a leg, are forms of Follow: the one path
// that starts and stops sending and receiving.
void CVideoChannel::Activate() {
    if (IsChannelNotInitialized()) {
        LogInfo("CVideoChannel::Activate channel not initialized. return");
        return;
    }
    Follow(true, true, IsVideoSendPossible());
}

void CVideoChannel::Deactivate() {
    LogInfo("CVideoChannel::Deactivate");
    // Nothing decoded either: a deactivated call shows no pictures.
    Follow(false, false, false);
}

void CVideoChannel::Follow(bool active, bool receive, bool send) {
    LogInfoF("CVideoChannel::Follow active=%d receive=%d send=%d", active ? 1 : 0, receive ? 1 : 0,
             send ? 1 : 0);
    if (IsChannelNotInitialized()) return;
    if (!send && m_sendingVideo) StopTransmit();
    if (!receive) {
        if (m_listening) StopListen();
        StopReceiving();
    } else {
        StartListen();
    }
    if (send && !m_sendingVideo) StartTransmit();
    m_active = active;
}

void CVideoChannel::Hold(bool hold) {
    LogInfo("CVideoChannel::SetHold");
    // Held: nothing sent, received or shown; the peer may go on sending until it has our description.
    if (MarkHold(hold)) Follow(m_active, !hold, !hold && IsVideoSendPossible());
}

bool CVideoChannel::MarkHold(bool hold) {
    if (m_heldHere == hold) return false;
    m_heldHere = hold;
    // The peer's direction may hold the channel too, and still does after our resume.
    m_hold = hold || (m_remoteMedia && !IsVideoSendPossible());
    // The peer reads "inactive" as a call that takes no pictures and sends none: it stops sending
    // once the description reaches it.
    if (m_localMedia) m_localMedia->setDirection(hold ? MEDIA_DIRECTION_INACTIVE : MEDIA_DIRECTION_SENDRECV);
    return true;
}

// ---- Mixer and camera ---------------------------------------------------------------------------

void CVideoChannel::ShowOn(IVideoRender& render, bool mixed) {
    LogInfo("CVideoChannel::ShowOn");
    // While a mix is received its participants are shown instead of the whole picture.
    const bool receivingMix = m_layout->Redraw();
    if (m_listening && !receivingMix) render.StartRemoteRender(m_channelId, false);
    if (mixed) render.AttachToMixer(m_channelId, false);
}

void CVideoChannel::AttachToMixer(bool) {
    LogInfo("CVideoChannel::AttachToMixer");
    if (IVideoRender* render = Render()) render->AttachToMixer(m_channelId, false);
}

void CVideoChannel::DetachFromMixer() {
    LogInfo("CVideoChannel::DetachFromMixer");
    if (IVideoRender* render = Render()) render->DetachFromMixer(m_channelId, false);
}

void CVideoChannel::ConnectCaptureDevice() {
    LogInfo("CVideoChannel::ConnectCaptureDevice");
    IVideoRender* render = Render();
    if (!render) {
        LogInfo("VideoRender is NULL. return");
        return;
    }
    const int captureId = render->GetCaptureId();
    if (captureId < 0) {
        LogInfo("CaptureId < 0. return");
        return;
    }
    if (IsChannelNotInitialized()) {
        LogInfo("VideoChannelId < 0. return");
        return;
    }
    if (m_connectedCaptureId == captureId) {
        LogInfo("Capture device is connected. return");
        return;
    }
    // The engine takes one capture per channel: the old connection goes first. It is already gone
    // where the old capture was released, and the engine's refusal then says only that.
    if (m_connectedCaptureId >= 0) {
        LogInfoF("GIPSViE_DisconnectCaptureDevice gipsCaptureId=%d videoChannel=%d", m_connectedCaptureId,
                 m_channelId);
        m_capture->GIPSViE_DisconnectCaptureDevice(m_channelId);
    }
    LogInfoF("GIPSViE_ConnectCaptureDevice gipsCaptureId=%d videoChannel=%d", captureId, m_channelId);
    m_connectedCaptureId = captureId;
    if (m_capture->GIPSViE_ConnectCaptureDevice(captureId, m_channelId) != 0)
        LogInfoF("GIPSViE_ConnectCaptureDevice error = %d", m_base->GIPSViE_LastError());
}

// ---- Statistics and application packets ---------------------------------------------------------

std::string CVideoChannel::GetStatistics() {
    LogInfo("CVideoChannel::GetStatistics");
    return VideoStatisticsText(m_codecApi, m_channelId, m_videoObserver.get(), m_receiving);
}

std::map<uint32_t, int> CVideoChannel::GetCsrcRenders() const {
    return m_layout->GetRenders();
}

int CVideoChannel::SendPerfomanceRTCPSubtype(const std::string& text) {
    LogInfo("CVideoChannel::SendPerfomanceRTCPSubtype");
    return m_appSender.SendPerfomanceRTCPSubtype(m_channelId, text);
}

void CVideoChannel::SendLocalVideoPos(int position) {
    LogInfo("CVideoChannel::SendLocalVideoPos");
    m_appSender.SendLocalVideoPos(m_channelId, position);
}

bool CVideoChannel::SendAppDefinedRTCP(const std::string& name, const std::string& data) {
    return m_appSender.SendAppDefinedRTCP(m_channelId, name, data);
}

// ---- The generic channel's packets, through the video engine ------------------------------------

bool CVideoChannel::SendKeepAlivePacket(uint8_t payloadType, const char* payload, uint16_t length) {
    // In the stream's own sequence: a packet from beside the stream would leave receivers a gap to
    // wait for. Its zero bytes are no picture for any of our codecs.
    return !IsChannelNotInitialized() &&
           m_rtp->GIPSViE_InsertExtraRTPPacket(m_channelId, payloadType, false, payload, length) == 0;
}

bool CVideoChannel::GetRemoteSSRC(uint32_t& ssrc) {
    unsigned int value = 0;
    if (IsChannelNotInitialized() || m_rtp->GIPSViE_GetRemoteSSRC(m_channelId, value) != 0) return false;
    ssrc = value;
    return true;
}

bool CVideoChannel::SetStunResponder(GIPSVENetwork::StunResponder responder) {
    return m_network && m_network->GIPSViE_SetStunResponder(m_channelId, std::move(responder)) == 0;
}

bool CVideoChannel::SendRTCPPacket(const uint8_t* data, unsigned length) {
    int sent = 0;
    return !IsChannelNotInitialized() &&
           m_network->GIPSViE_SendUDPPacket(m_channelId, data, length, sent, true) == 0;
}

}  // namespace quorvant::avcore
