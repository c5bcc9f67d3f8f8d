// The video channel's media sections and codec choice: the video section of the leg's local
// description, the peer's section, and the engine codec chosen from it.
#include <list>
#include <optional>
#include <stdexcept>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CVideoChannel.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "VideoCodecChoice.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

std::optional<EngineCodecMatch> ChosenCodec(const MediaDesc& remote) {
    std::list<GIPSVideoCodec> engineCodecs;
    CVideoHome::GetInstance()->GetVideoCodecList(engineCodecs);
    return MatchEngineCodec(remote, engineCodecs);
}

}  // namespace

std::shared_ptr<MediaDesc> CVideoChannel::GetMediaDesc() {
    LogInfo("CVideoChannel::GetMediaDesc");
    m_localMedia.reset();
    if (RunsWithoutIce()) BindLocalReceiver();
    initLocalMediaDesc();
    return m_localMedia;
}

// Without ICE the section's port is where the peer will send, but before Initialize the channel
// cannot bind it. The port taken at construction may then be one that another channel already
// binds (with port rotation off every channel starts at the range's minimum, the leg's own audio
// channel among them), so the first free pair from there is held until the engine binds it.
void CVideoChannel::HoldSectionPort() {
    if (m_bound || !RunsWithoutIce() || m_sectionPorts.Holds()) return;
    const uint16_t port = m_sectionPorts.Reserve(m_localPort, m_av->GetMinPort(), m_av->GetMaxPort());
    if (port != 0) {
        m_localPort = port;
    } else {
        LogInfoF("CVideoChannel: no free port pair from %d to hold", int(m_localPort));
    }
}

void CVideoChannel::initLocalMediaDesc() {
    HoldSectionPort();
    const util::SocketAddressPtr address = LocalSectionAddress(m_leg ? m_leg->GetProxyAddr() : nullptr);

    PayloadOrder order;
    m_av->getCodecOrder(MEDIA_TYPE_VIDEO, order);
    auto media = std::make_shared<MediaDesc>(ViECodecPtr(m_av->GetVideoEngine()), MEDIA_TYPE_VIDEO,
                                             MEDIA_DIRECTION_SENDRECV, MEDIA_PROTOCOL, address,
                                             m_av->GetVideoQuality(), order);
    if (m_heldHere)
        media->setDirection(MEDIA_DIRECTION_INACTIVE);
    else if (m_hold)
        media->setDirection(MEDIA_DIRECTION_RECVONLY);
    CodecList codecs = getAvailableCodecs();
    if (m_remoteMedia) updateCodecsFromRemoteSDP(m_remoteMedia.get(), codecs);
    codecs = WithLocalVideoFormats(codecs, TargetSize());
    if (m_remoteMedia) {
        media->resetCodecList();
        if (!codecs.empty()) media->addCodecDescs(CodecList{codecs.front()}, false);
    } else {
        media->addCodecDescs(codecs, true);
    }
    m_localMedia = media;
}

void CVideoChannel::SetRemoteSdpMedia(const std::shared_ptr<MediaDesc>& media, bool accept) {
    LogInfo("CVideoChannel::SetRemoteSdpMedia");
    if (!media || media->codecs().empty()) throw std::runtime_error("no video media found in remote SDP");
    m_remoteMedia = media;
    if (accept) AcceptRemoteMedia();
}

void CVideoChannel::InitCodecForRemoteSdp() {
    SetRemoteSdpMedia(m_remoteMedia, false);
}

void CVideoChannel::AcceptRemoteMedia() {
    LogInfo("CVideoChannel::AcceptRemoteMedia");
    if (!m_remoteMedia) {
        LogInfo("CVideoChannel::AcceptRemoteMedia remote media is null. throw");
        throw std::runtime_error("remote media is null");
    }
    m_rtcpping = m_remoteMedia->rtcpping();
    const bool wasSending = m_sendingVideo;
    if (wasSending) StopTransmit();
    if (!m_localMedia) {
        if (RunsWithoutIce()) BindLocalReceiver();
        initLocalMediaDesc();
    }
    if (auto match = ChosenCodec(*m_remoteMedia)) {
        SetupRemoteCodec(match->record);
        LogInfoF("Use codec=%s", match->remote->name.c_str());
        m_localMedia->resetCodecList();
        // A copy: the peer's description keeps its own entry. Its H.264 level becomes the one we
        // send, which the send codec is then made from.
        m_localMedia->addCodecDesc(NegotiatedEntry(*match->remote, TargetSize()));
    }
    if (IsVideoSendPossible()) {
        m_hold = m_heldHere;
        if (wasSending) {
            StartListen();
            StartTransmit();
        }
    } else {
        m_hold = true;
    }
}

bool CVideoChannel::AnswerRemoteCodecs() {
    if (!m_remoteMedia || !m_localMedia) return false;
    const auto match = ChosenCodec(*m_remoteMedia);
    if (!match) return false;
    m_localMedia->resetCodecList();
    m_localMedia->addCodecDesc(NegotiatedEntry(*match->remote, TargetSize()));
    return true;
}

void CVideoChannel::SetupRemoteCodec(const GIPSVideoCodec& engineCodec) {
    LogInfo("CVideoChannel::SetupRemoteCodec");
    *m_codec = SendRecordFor(engineCodec, m_videoSize);
    LogInfoF("GIPSViE_SetSendCodec %s w=%d h=%d", CodecName(*m_codec).c_str(), m_codec->width,
             m_codec->height);
    m_codecApi->GIPSViE_SetSendCodec(m_channelId, *m_codec);
    LogInfoF("GIPSViE_SetReceiveCodec %s w=%d h=%d", CodecName(engineCodec).c_str(), engineCodec.width,
             engineCodec.height);
    m_codecApi->GIPSViE_SetReceiveCodec(m_channelId, engineCodec);
    m_codecApi->GIPSViE_SendKeyFrame(m_channelId);
}

CodecList CVideoChannel::getAvailableCodecs() {
    return m_av->availableCodecs(MEDIA_TYPE_VIDEO);
}

}  // namespace quorvant::avcore
