// The leg's own description, the ICE agent's creation and the sending side of SRTP.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Agent.h"
#include "AvLog.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "CMediaLegInternal.h"
#include "CVideoHome.h"
#include "Candidate.h"
#include "GIPSAV.h"
#include "IUserActionSink.h"
#include "IceComponent.h"
#include "IceHelper.h"
#include "IceMediaStream.h"
#include "MediaExtraAttribute.h"
#include "TransportAddress.h"
#include "VoEInterface.h"

namespace quorvant::avcore {

SrtpKeyRecord MakeSrtpKeyRecord(const std::string& key, int format) {
    SrtpKeyRecord record{};
    std::memcpy(record.key, key.data(), std::min(key.size(), sizeof record.key));
    record.tagLength = format == AES_CM_128_HMAC_SHA1_80 ? 10 : 4;
    return record;
}

namespace {

// The suite and tag of the crypto line that a section answers: those of the peer's section of that
// type (format -1, no crypto, switches SRTP off); `offerFormat` with tag 1 for an offer.
struct CryptoChoice {
    int format;
    unsigned tag;
};
CryptoChoice PeerCrypto(const SessionDescPtr& remote, int type, int offerFormat) {
    MediaDescPtr section;
    try {
        section = remote ? remote->mediaFor(type) : nullptr;
    } catch (const std::exception&) {
        // The peer has no section of that type (yet): ours is an offer.
    }
    if (!section) return {offerFormat, 1};
    return {section->getSRTPFormat(), section->getSRTPTag()};
}

void ApplySrtpRule(MediaDesc& section, bool srtpOn, CryptoChoice choice) {
    if (!srtpOn || choice.format == SRTP_FORMAT_NONE)
        section.enableSRTP(false, -1);
    else
        section.enableSRTP(true, choice.format, choice.tag);
}

}  // namespace

SessionDescPtr CMediaLeg::GetLocalSDP() {
    LogInfo(Format("CMediaLeg::GetLocalSDP leg=\"%s\"", m_id.c_str()));
    const SessionDescPtr description = GetLocalDescription();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const OfferAnswer::Action action = m_offerAnswer.On(OfferAnswer::Event::Read);
    LogInfo(Format("CMediaLeg::GetLocalSDP leg=\"%s\" gives: %s (then %s)", m_id.c_str(),
                   OfferAnswer::Name(action), OfferAnswer::Name(m_offerAnswer.GetState())));
    // A refresh leaves the description as it was read last, version and all: reading it again to
    // log it or to send it once more is no change.
    if (action == OfferAnswer::Action::GiveOffer)
        OfferDirections();
    else if (action == OfferAnswer::Action::GiveAnswer)
        AnswerDirections(m_remoteSdp);
    if (description) SettleSessionVersion(*description);
    return description;
}

void CMediaLeg::OwnSideChanged() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_offerAnswer.On(OfferAnswer::Event::OwnChange);
}

SessionDescPtr CMediaLeg::GetLocalDescription() {
    if (!m_localSdp) InitLocalSDP(false);
    return m_localSdp;
}

SessionDescPtr CMediaLeg::NewLocalDescription() {
    util::SocketAddressPtr ip = m_localAddress ? m_localAddress : m_proxyAddress->getBestSource();
    PayloadOrder audioOrder;
    PayloadOrder videoOrder;
    m_av->getCodecOrder(MEDIA_TYPE_AUDIO, audioOrder);
    m_av->getCodecOrder(MEDIA_TYPE_VIDEO, videoOrder);
    ViECodecPtr codec(m_av->GetVideoEngine());
    return std::make_shared<SessionDesc>(codec, ip, ip, m_sessionId, m_sessionVersion,
                                         m_av->GetAudioQuality(), m_av->GetVideoQuality(), audioOrder,
                                         videoOrder);
}

void CMediaLeg::IceInitialize(bool controlling) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_iceInitialized) return;
    m_iceInitialized = true;
    // A failure to make the agent leaves the leg without ICE, as no helper does.
    m_icePhase = IcePhase::None;
    IceHelper* helper = m_av->GetIceHelper();
    if (!helper) return;
    LogInfo(controlling ? "Ice initialize controlling" : "Ice initialize controlled");
    m_iceControlling = controlling;
    CreateIceAgent(*helper);
    m_icePhase = IcePhase::Running;
}

void CMediaLeg::CreateIceAgent(IceHelper& helper) {
    CQvtSmartPtr<Agent> agent;
    CGenericChannel* video = VideoGeneric();
    // The channels' own ports first; in a restart the channels still hold them, and the agent's
    // sockets take the next free ones.
    if (CVideoHome::GetInstance()->IsUseVideo() && video) {
        const std::string audioName = m_audioChannel->getMediaType();
        const std::string videoName = video->getMediaType();
        const char* names[2] = {audioName.c_str(), videoName.c_str()};
        const int32_t ports[2] = {m_audioChannel->GetPort(), video->GetPort()};
        agent = helper.CreateAgent(2, names, ports);
    } else {
        agent = helper.CreateAgent(m_audioChannel->getMediaType().c_str(), m_audioChannel->GetPort());
    }
    agent->SetControlling(m_iceControlling);
    iceAgent = agent;
    m_IceDefferer = std::make_shared<IceDefferer>(this);
    m_stateListener = NewOwned<IceListener>(m_IceDefferer);
    iceAgent->AddStateChangeListener(m_stateListener);
}

namespace {

// A candidate whose address is its base's (a server-reflexive one where no NAT stands between us
// and the STUN server) is redundant (RFC 5245 4.1.3) and not offered: a peer pairs each of its
// sockets with both, and libnice then took the success of the one pair for the other's and never
// saw our nomination, so that its side of the call failed while ours completed.
bool Redundant(const LocalCandidate& candidate) {
    if (!candidate.GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE)) return false;
    const CQvtSmartPtr<LocalCandidate> base = candidate.GetBase();
    const CQvtSmartPtr<TransportAddress> address = candidate.GetTransportAddress();
    const CQvtSmartPtr<TransportAddress> own =
        base ? base->GetTransportAddress() : CQvtSmartPtr<TransportAddress>();
    return address && own && address->Equals(*own);
}

}  // namespace

void CMediaLeg::IceUpdateMedia(const std::shared_ptr<MediaDesc>& section,
                               const CQvtSmartPtr<IceMediaStream>& stream) {
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceUpdateMedia mediaType=%s", m_id.c_str(),
                   section ? section->getMediaType().c_str() : ""));
    if (!section || !stream) return;
    section->clearExtraAttributes();
    ListCandidates(*section, OfferedCandidates(*stream));
    UseGatheredDefault(section, stream);
}

std::vector<CQvtSmartPtr<LocalCandidate>> OfferedCandidates(IceMediaStream& stream) {
    std::vector<CQvtSmartPtr<LocalCandidate>> offered;
    std::list<CQvtSmartPtr<IceComponent>> components;
    stream.GetComponents(components);
    for (const auto& component : components) {
        for (const auto& candidate : component->GetLocalCandidates()) {
            if (!Redundant(*candidate)) offered.push_back(candidate);
        }
    }
    return offered;
}

void ListCandidates(MediaDesc& section, const std::vector<CQvtSmartPtr<LocalCandidate>>& candidates) {
    AttributeList lines;
    for (const CQvtSmartPtr<LocalCandidate>& candidate : candidates)
        lines.push_back(MediaExtraAttribute::CreateCandidate(*candidate));
    ListCandidates(section, lines);
}

void ListCandidates(MediaDesc& section, const AttributeList& lines) {
    AttributeList kept;
    for (const MediaExtraAttributePtr& attribute : section.extraAttributes())
        if (attribute->name() != MediaExtraAttribute::CANDIDATE) kept.push_back(attribute);
    section.clearExtraAttributes();
    for (const MediaExtraAttributePtr& line : lines) section.addExtraAttribute(line);
    for (const MediaExtraAttributePtr& attribute : kept) section.addExtraAttribute(attribute);
}

AttributeList CandidateLines(const MediaDesc& section) {
    AttributeList lines;
    for (const MediaExtraAttributePtr& attribute : section.extraAttributes())
        if (attribute->name() == MediaExtraAttribute::CANDIDATE) lines.push_back(attribute);
    return lines;
}

namespace {

bool SameAddress(const TransportAddress& a, const TransportAddress& b) {
    return a.GetHostAddress() == b.GetHostAddress() && a.GetPort() == b.GetPort();
}

// The default candidate of a component (RFC 5245 4.1.4): the server-reflexive candidate of the host
// candidate our media leave from, where one was gathered, so that a peer without ICE, or one whose
// ICE failed, still reaches us through a NAT that lets it; else that host candidate. The host is the
// one `current` names (or the base of the one it names), else the best host candidate: a configured
// address on which nothing is gathered (loopback never is) gives way.
CQvtSmartPtr<LocalCandidate> DefaultCandidate(const IceComponent& rtp,
                                              const util::SocketAddressPtr& current) {
    const auto candidates = rtp.GetLocalCandidates();
    CQvtSmartPtr<LocalCandidate> host;
    for (const auto& candidate : candidates) {
        const CQvtSmartPtr<TransportAddress> address = candidate->GetTransportAddress();
        if (!address || !current || current->ip() != address->GetHostAddress() ||
            current->port() != address->GetPort())
            continue;
        host = candidate->GetBase() ? candidate->GetBase() : candidate;
        break;
    }
    if (!host) {
        for (const auto& candidate : candidates) {
            if (candidate->GetType().Equals(CandidateType::HOST_CANDIDATE) &&
                candidate->GetTransportAddress() && (!host || candidate->GetPriority() > host->GetPriority()))
                host = candidate;
        }
    }
    if (!host || !host->GetTransportAddress()) return host;
    for (const auto& candidate : candidates) {
        if (!candidate->GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE)) continue;
        const CQvtSmartPtr<LocalCandidate> base = candidate->GetBase();
        if (candidate->GetTransportAddress() && base && base->GetTransportAddress() &&
            SameAddress(*base->GetTransportAddress(), *host->GetTransportAddress()))
            return candidate;
    }
    return host;
}

}  // namespace

void CMediaLeg::UseGatheredDefault(const std::shared_ptr<MediaDesc>& section,
                                   const CQvtSmartPtr<IceMediaStream>& stream) {
    // The section's address is the default candidate, and a peer that runs ICE declares a mismatch
    // when it is none of the candidates.
    CQvtSmartPtr<IceComponent> rtp = stream->GetComponent(1);
    if (!rtp) return;
    const util::SocketAddressPtr current = section->address();
    const CQvtSmartPtr<LocalCandidate> chosen = DefaultCandidate(*rtp, current);
    if (!chosen) return;
    const CQvtSmartPtr<TransportAddress> address = chosen->GetTransportAddress();
    if (current && current->ip() == address->GetHostAddress() && current->port() == address->GetPort())
        return;
    util::SocketAddressPtr described =
        util::SocketAddress::from(address->GetHostAddress())->setPort(address->GetPort());
    LogInfo(Format("[ICE] leg=\"%s\" default candidate %s:%d", m_id.c_str(),
                   address->GetHostAddress().c_str(), int(address->GetPort())));
    section->setAddress(described);
    UpdateLocalIp(described->setPort(0));
}

void CMediaLeg::InitLocalSDP(bool controlling) {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    m_localSdp.reset();
    IceInitialize(controlling);

    if (iceAgent) {
        LogInfo(Format("[ICE] leg=\"%s\" Get local SDP", m_id.c_str()));
        SessionDescPtr description = NewLocalDescription();
        m_localSdp = description;
        description->putAttr(MediaExtraAttribute::CreateIcePwd(iceAgent->GetLocalPassword()));
        description->putAttr(MediaExtraAttribute::CreateIceUfrag(iceAgent->GetLocalUfrag()));
        CGenericChannel* channels[2] = {m_audioChannel.get(), VideoGeneric()};
        for (CGenericChannel* channel : channels) {
            if (!channel) continue;
            MediaDescPtr section = channel->GetMediaDesc();
            CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(channel->getMediaType());
            if (!stream)
                LogInfo(channel == m_audioChannel.get() ? "oudioStream is null" : "videoStream is null");
            else
                IceUpdateMedia(section, stream);
            // An answer takes the offer's suite and tag, as on the road without ICE.
            const int offerFormat =
                channel->getType() == MEDIA_TYPE_AUDIO ? AES_CM_128_HMAC_SHA1_32 : AES_CM_128_HMAC_SHA1_80;
            ApplySrtpRule(*section, m_srtpOn, PeerCrypto(m_remoteSdp, channel->getType(), offerFormat));
            description->addMediaDesc(section);
        }
        // The engine's keys wait for the end of ICE, when the channels bind the media ports.
        return;
    }

    LogInfo(Format("[ICE] leg=\"%s\" IceAgent is NULL", m_id.c_str()));
    lock.unlock();
    SessionDescPtr description = NewLocalDescription();
    m_localSdp = description;

    MediaDescPtr audio = m_audioChannel->GetMediaDesc();
    ApplySrtpRule(*audio, m_srtpOn, PeerCrypto(m_remoteSdp, MEDIA_TYPE_AUDIO, AES_CM_128_HMAC_SHA1_32));
    description->addMediaDesc(audio);
    UpdateAudioSendSRTP();

    if (CGenericChannel* video = VideoGeneric()) {
        MediaDescPtr section = video->GetMediaDesc();
        ApplySrtpRule(*section, m_srtpOn, PeerCrypto(m_remoteSdp, MEDIA_TYPE_VIDEO, AES_CM_128_HMAC_SHA1_32));
        description->addMediaDesc(section);
        try {
            UpdateVideoSendSRTP();
        } catch (...) {
            LogInfo("UpdateVideoSendSRTP catch");
        }
    }
}

bool CMediaLeg::UpdateAudioSendSRTP() {
    MediaDescPtr section;
    if (m_localSdp) {
        try {
            section = m_localSdp->mediaFor(MEDIA_TYPE_AUDIO);
        } catch (...) {
        }
    }
    ve_interface_ptr<GIPSVEEncryption> encryption{m_av->GetVoiceEngine()};
    if (!encryption) return false;
    const int channel = GetAudioChannelId();
    if (!m_srtpOn || !section || section->getSRTPKey().empty() ||
        section->getSRTPFormat() == SRTP_FORMAT_NONE) {
        LogInfo("GIPSVE_DisableSRTPSend audio");
        encryption->GIPSVE_DisableSRTPSend(channel);
        LogInfo("GIPSVE_DisableSRTPReceive audio");
        encryption->GIPSVE_DisableSRTPReceive(channel);
        return false;
    }
    const int format = section->getSRTPFormat();
    LogInfo(Format("GIPSVE_EnableSRTPSend audio srtp_format=%d", format));
    const SrtpKeyRecord record = MakeSrtpKeyRecord(section->getSRTPKey(), format);
    encryption->GIPSVE_DisableSRTPSend(channel);
    if (encryption->GIPSVE_EnableSRTPSend(channel, CIPHER_AES_128_COUNTER_MODE, 30, AUTH_HMAC_SHA1, 20,
                                          record.tagLength, ENCRYPTION_AND_AUTHENTICATION, record.key,
                                          false) == -1) {
        LogInfo(
            Format("GIPSVE_EnableSRTPSend audio error. errCode=%d", m_av->GetVEBase()->GIPSVE_LastError()));
        return false;
    }
    return true;
}

void CMediaLeg::ReportSrtpEstablished() {
    if (IUserActionSink* sink = CVideoHome::GetInstance()->GetScriptableObject())
        sink->CallUserAction("SRTP_ESTABLISHED", m_id, "");
}

void CMediaLeg::EnableSRTP(bool on) {
    LogInfo(Format("CMediaLeg::EnableSRTP on=%d", on ? 1 : 0));
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (on == m_srtpOn) return;
    m_srtpOn = on;
    OwnSideChanged();
    if (!m_localSdp) return;
    const struct {
        int type;
        const char* text;
    } sections[] = {{MEDIA_TYPE_AUDIO, "Exception in CMediaLeg::EnableSRTP for audio: %s"},
                    {MEDIA_TYPE_VIDEO, "Exception in CMediaLeg::EnableSRTP for video: %s"}};
    for (const auto& entry : sections) {
        try {
            MediaDescPtr section = m_localSdp->mediaFor(entry.type);
            if (section && section->isEnableSRTP() != on) section->enableSRTP(on, -1);
        } catch (const std::exception& e) {
            LogInfo(Format(entry.text, e.what()));
        } catch (...) {
            LogInfo(Format(entry.text, ""));
        }
    }
}

void CMediaLeg::UpdateVideoSendSRTP() {
    CGenericChannel* video = VideoGeneric();
    if (!video) {
        LogInfo("CMediaLeg::UpdateVideoSendSRTP video channel not found");
        return;
    }
    if (video->IsChannelNotInitialized()) {
        LogInfo("CMediaLeg::UpdateVideoSendSRTP video channel not initialized");
        return;
    }
    if (!m_localSdp) {
        LogInfo("CMediaLeg::UpdateVideoSendSRTP local sdp not found");
        return;
    }
    ApplyVideoSRTP(m_localSdp->mediaFor(MEDIA_TYPE_VIDEO), video->GetChannelId(), true);
}

namespace {

// One direction of the video engine's SRTP, as the leg's log names it.
struct VideoSrtpDirection {
    const char* name;
    int (GIPSViEEncryption::*disable)(int channel);
    decltype(&GIPSViEEncryption::GIPSViE_EnableSRTPSend) enable;
};
constexpr VideoSrtpDirection kVideoSend{"Send", &GIPSViEEncryption::GIPSViE_DisableSRTPSend,
                                        &GIPSViEEncryption::GIPSViE_EnableSRTPSend};
constexpr VideoSrtpDirection kVideoReceive{"Receive", &GIPSViEEncryption::GIPSViE_DisableSRTPReceive,
                                           &GIPSViEEncryption::GIPSViE_EnableSRTPReceive};

}  // namespace

void CMediaLeg::ApplyVideoSRTP(const MediaDescPtr& section, int channel, bool send) {
    GIPSViEEncryption* encryption = GIPSViEEncryption::GIPSViE_GetInterface(m_av->GetVideoEngine());
    if (!encryption) return;
    const VideoSrtpDirection& own = send ? kVideoSend : kVideoReceive;
    const VideoSrtpDirection& other = send ? kVideoReceive : kVideoSend;
    if (!m_srtpOn || section->getSRTPKey().empty() || section->getSRTPFormat() == SRTP_FORMAT_NONE) {
        for (const VideoSrtpDirection* direction : {&own, &other}) {
            LogInfo(Format("GIPSViE_DisableSRTP%s video", direction->name));
            (encryption->*direction->disable)(channel);
        }
        return;
    }
    const int format = section->getSRTPFormat();
    LogInfo(Format("GIPSViE_EnableSRTP%s video srtp_format=%d", own.name, format));
    const SrtpKeyRecord record = MakeSrtpKeyRecord(section->getSRTPKey(), format);
    (encryption->*own.disable)(channel);
    if ((encryption->*own.enable)(channel, CIPHER_AES_128_COUNTER_MODE, 30, AUTH_HMAC_SHA1, 20,
                                  record.tagLength, ENCRYPTION_AND_AUTHENTICATION, record.key, false) == -1)
        LogInfo(Format("GIPSViE_EnableSRTP%s video error. errCode=%d", own.name,
                       m_av->GetViEBase()->GIPSViE_LastError()));
}

}  // namespace quorvant::avcore
