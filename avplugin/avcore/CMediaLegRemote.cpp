// The peer's description: codecs into the channels, the decision for or against ICE, the start of
// the checks, accepting the peer's media and the receiving side of SRTP.
#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Agent.h"
#include "AvLog.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "CMediaLegInternal.h"
#include "CVideoHome.h"
#include "Candidate.h"
#include "GIPSAV.h"
#include "IVideoRender.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "InterfaceNetworks.h"
#include "MediaExtraAttribute.h"
#include "ReachabilityCheck.h"
#include "TransportAddress.h"
#include "VoEInterface.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

bool VideoDiffers(const SessionDescPtr& previous, const SessionDescPtr& next) {
    try {
        MediaDescPtr before = previous->mediaFor(MEDIA_TYPE_VIDEO);
        MediaDescPtr after = next->mediaFor(MEDIA_TYPE_VIDEO);
        // A new direction counts too: a peer that holds the call, or resumes it, says so there.
        return before && after && (!before->compare(after) || before->direction() != after->direction());
    } catch (...) {
        return false;
    }
}

bool VideoWasInactive(const SessionDescPtr& previous) {
    if (!previous) return true;
    try {
        MediaDescPtr media = previous->mediaFor(MEDIA_TYPE_VIDEO);
        return !media || media->direction() == MEDIA_DIRECTION_INACTIVE;
    } catch (...) {
        return true;
    }
}

// The peer's video section when a video channel can take it; a refused one is as none.
MediaDescPtr VideoSection(const SessionDescPtr& description) {
    try {
        MediaDescPtr media = description->mediaFor(MEDIA_TYPE_VIDEO);
        return legvideo::CanTake(*media) ? media : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The peer's candidates of one section into the stream; answers whether any of them counted.
bool TakeRemoteCandidates(const SessionDescPtr& remote, const MediaDescPtr& section,
                          const CQvtSmartPtr<IceMediaStream>& stream) {
    bool counted = false;
    std::list<std::string> lines;
    section->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    for (const std::string& line : lines) {
        if (MediaExtraAttribute::ParseCandidate(line, stream)) counted = true;
    }
    stream->SetRemotePassword(remote->getAttr(MediaExtraAttribute::ICE_PWD));
    stream->SetRemoteUfrag(remote->getAttr(MediaExtraAttribute::ICE_UFRAG));
    return counted;
}

// A peer's host candidate as its description lists it.
struct PeerHost {
    int component = 0;
    std::string ip;
    uint16_t port = 0;
};

std::vector<PeerHost> PeerHosts(const MediaDescPtr& section) {
    std::vector<PeerHost> hosts;
    std::list<std::string> lines;
    if (section) section->getAttrs(MediaExtraAttribute::CANDIDATE, lines);
    for (const std::string& line : lines) {
        std::istringstream tokens(line);
        std::string foundation, transport, priority, typ, type;
        PeerHost host;
        int port = 0;
        tokens >> foundation >> host.component >> transport >> priority >> host.ip >> port >> typ >> type;
        if (!tokens.fail() && typ == "typ" && type == "host" && port > 0 && port < 65536) {
            host.port = static_cast<uint16_t>(port);
            hosts.push_back(host);
        }
    }
    return hosts;
}

// The peer's first RTP host candidate with a private address within one of our own networks: the
// only kind of address that may be on our LAN.
std::optional<PeerHost> PeerHostNearUs(const MediaDescPtr& section) {
    for (const PeerHost& host : PeerHosts(section)) {
        if (host.component == 1 && util::IsPrivateNetwork(inet_addr(host.ip.c_str())) &&
            util::OnInterfaceNetwork(host.ip))
            return host;
    }
    return std::nullopt;
}

MediaDescPtr SectionOf(const SessionDescPtr& description, int type) {
    try {
        return description->mediaFor(type);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Our RTP host candidate on `localIp`, the address our media would leave from.
CQvtSmartPtr<LocalCandidate> OwnHost(const CQvtSmartPtr<IceMediaStream>& stream, const std::string& localIp) {
    CQvtSmartPtr<IceComponent> rtp = stream ? stream->GetComponent(1) : CQvtSmartPtr<IceComponent>();
    if (!rtp) return {};
    for (const auto& candidate : rtp->GetLocalCandidates()) {
        const CQvtSmartPtr<TransportAddress> address = candidate->GetTransportAddress();
        if (candidate->GetType().Equals(CandidateType::HOST_CANDIDATE) && address &&
            address->GetHostAddress() == localIp)
            return candidate;
    }
    return {};
}

// How long the answerer waits for the peer to answer on its host address: a LAN answers in a few
// milliseconds, and the checks go out again after 100, 300 and 700 ms should one be lost. Only a
// peer that is not there costs the whole wait, before ICE runs.
constexpr std::chrono::milliseconds kHostPairWait{1000};

}  // namespace

void CMediaLeg::ReportIceEvent(const char* event) {
    if (AVCCallback* sink = m_av->GetCallback()) sink->OnIceEvent(m_id, event);
}

bool CMediaLeg::CheckForPrivateNetworks(const SessionDescPtr& description) {
    util::SocketAddressPtr local = m_localAddress ? m_localAddress : m_proxyAddress->getBestSource();
    const std::string localText = local->ip();
    // With ICE the description's own address is the peer's default candidate, which is its public one
    // when it has one: the address that may be on our LAN is among its host candidates.
    const std::optional<PeerHost> near = PeerHostNearUs(SectionOf(description, MEDIA_TYPE_AUDIO));
    const std::string remoteText = near                ? near->ip
                                   : description->ip() ? description->ip()->ip()
                                                       : std::string();
    const bool remotePrivate = util::IsPrivateNetwork(inet_addr(remoteText.c_str()));
    const bool localPrivate = util::IsPrivateNetwork(inet_addr(localText.c_str()));
    LogInfo(
        Format("CheckForPrivateNetworks: remoteIp: %s; localIp: %s", remoteText.c_str(), localText.c_str()));
    LogInfo(Format("Remote IP is private: %d", remotePrivate ? 1 : 0));
    LogInfo(Format("Local IP is private: %d", localPrivate ? 1 : 0));
    LogInfo(Format("Remote IP is on a network of this host: %d", near ? 1 : 0));
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (description->hasRtcpPing() || m_iceInitialized ||
            !description->hasAttr(MediaExtraAttribute::ICE_PWD) || !near || !localPrivate)
            return false;
    }
    // One public address for both sides, or private addresses alike, prove nothing: a carrier NAT
    // puts many homes behind one address, and every home router hands out the same ranges. Only the
    // peer answering there shows that the way is open.
    return HostPairAnswers(description, near->ip, near->port, localText);
}

bool CMediaLeg::HostPairAnswers(const SessionDescPtr& description, const std::string& peerHost,
                                uint16_t peerPort, const std::string& localIp) {
    // Without a STUN server there is no agent to check with, and nothing shows the way is open: the
    // media go where the peer's description says, as with any peer that runs no ICE.
    if (!m_av->GetIceHelper()) return false;
    CQvtSmartPtr<Agent> agent;
    CQvtSmartPtr<LocalCandidate> own;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        IceInitialize(true);
        if (!iceAgent) return false;
        agent = iceAgent;
        CQvtSmartPtr<IceMediaStream> stream = agent->GetStream(m_audioChannel->getMediaType());
        own = OwnHost(stream, localIp);
        if (!own) return false;
        // The check is signed with the peer's password, which the stream takes here rather than with
        // the peer's candidates; they are the same credentials.
        stream->SetRemotePassword(description->getAttr(MediaExtraAttribute::ICE_PWD));
        stream->SetRemoteUfrag(description->getAttr(MediaExtraAttribute::ICE_UFRAG));
    }
    // No leg lock while waiting: the wait is the agent's stack's, on threads of its own.
    const bool answered = ReachabilityCheck::Answered(
        agent, own, NewOwned<TransportAddress>(peerHost, peerPort, Transport(Transport::UDP)), kHostPairWait);
    LogInfo(Format("The peer answered a check on its host address %s:%d: %d", peerHost.c_str(), int(peerPort),
                   answered ? 1 : 0));
    if (!answered) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_peerHost = peerHost;
    return true;
}

void CMediaLeg::KeepOrReleasePair(const SessionDescPtr& description, bool restart) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_pairUfrag.empty() || !description) return;
    // A peer that keeps its ICE credentials keeps the pair ICE selected, whatever its sections'
    // addresses say (a peer may name its own base there, unreachable from us). So does one that
    // restarts ICE, or goes on with the credentials of a restart still running: the media stay on
    // the pair until the new checks select another (RFC 5245 9.3.1.4). Credentials given up without
    // new checks are a new start, and its sections say where it is.
    const std::string ufrag = description->getAttr(MediaExtraAttribute::ICE_UFRAG);
    const bool holds = ufrag == m_pairUfrag || restart || (iceAgent && m_iceRestart && ufrag == m_checkUfrag);
    CGenericChannel* channels[2] = {m_audioChannel.get(), VideoGeneric()};
    for (CGenericChannel* channel : channels) {
        if (channel) channel->KeepSelectedPair(holds);
    }
    if (!holds) m_pairUfrag.clear();
}

void CMediaLeg::AimAtPeerHost(const SessionDescPtr& description) {
    CGenericChannel* channels[2] = {m_audioChannel.get(), VideoGeneric()};
    for (CGenericChannel* channel : channels) {
        if (!channel) continue;
        uint16_t rtp = 0, rtcp = 0xFFFF;
        for (const PeerHost& host : PeerHosts(SectionOf(description, channel->getType()))) {
            if (host.ip != m_peerHost) continue;
            if (host.component == 1 && rtp == 0) rtp = host.port;
            if (host.component == 2 && rtcp == 0xFFFF) rtcp = host.port;
        }
        if (rtp != 0) channel->SetRemoteAddress(m_peerHost, rtp, rtcp);
    }
}

void CMediaLeg::SetRemoteSdp(SessionDescPtr description) {
    LogInfo(Format("CMediaLeg::SetRemoteSdp leg=\"%s\"", m_id.c_str()));
    // A crypto line whose key the engines cannot use as written is refused before anything
    // changes: taken anyway, it gives a call in which both sides were told that SRTP is
    // established and one of them hears nothing.
    if (description) {
        for (const MediaDescPtr& section : description->media()) {
            if (section->cryptoError().empty()) continue;
            LogInfo(Format("CMediaLeg::SetRemoteSdp refused: %s", section->cryptoError().c_str()));
            throw std::runtime_error(section->cryptoError());
        }
    }
    bool isOffer = false;
    if (description) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const OfferAnswer::Event event = OfferAnswer::PeerEvent(m_localSdp.get(), *description);
        const OfferAnswer::Action action = m_offerAnswer.Peek(event);
        isOffer = action == OfferAnswer::Action::TakeOffer;
        // An answer chooses among the crypto lines offered: a suite we did not offer would key the
        // engines differently on each side.
        const std::string suiteError = action != OfferAnswer::Action::TakeAnswer
                                           ? std::string()
                                           : AnswerCryptoError(*m_localSdp, *description);
        if (!suiteError.empty()) {
            LogInfo(Format("CMediaLeg::SetRemoteSdp refused: %s", suiteError.c_str()));
            throw std::runtime_error(suiteError);
        }
        m_offerAnswer.On(event);
        LogInfo(Format("CMediaLeg::SetRemoteSdp leg=\"%s\" takes the %s (then %s)", m_id.c_str(),
                       OfferAnswer::Name(action), OfferAnswer::Name(m_offerAnswer.GetState())));
    }
    const SessionDescPtr previous = m_remoteSdp;
    bool updateAudio = true;
    bool updateVideo = true;
    if (previous && description) {
        updateAudio = !previous->mediaFor(MEDIA_TYPE_AUDIO)->compare(description->mediaFor(MEDIA_TYPE_AUDIO));
        updateVideo = VideoDiffers(previous, description);
    }
    const bool oldVideoInactive = VideoWasInactive(previous);
    m_remoteSdp = description;
    const bool restart = IsIceRestart(description);
    // A restart that reaches us while the last checks' result is handed over waits for the accept
    // step: the agent is the step's until then, and the step ends it.
    bool waits = false;
    if (restart) {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        waits = m_acceptPending;
        m_restartWaits = m_restartWaits || waits;
    }
    // A peer that restarts again while our checks of its last restart still run gets a restart of
    // ours again: the running checks end, the media stay on the pair selected before both.
    const bool restartAgain = restart && !waits && iceAgent;
    if (restartAgain) {
        CloseIceSocketsAndWait();
        IceDeinitialize(true);
    }
    KeepOrReleasePair(description, restart);

    if (!m_audioChannel) {
        LogInfo("CMediaLeg::SetRemoteSdp: Audio channel doesn't created. throw");
        throw std::runtime_error(ERR_AUDIO_CHANNEL_CREATION_FAILED);
    }

    const bool peersInTheLan = CheckForPrivateNetworks(description);
    if (peersInTheLan) {
        // The agent that gathered our candidates for the decision ends unused; the channels bind the
        // ports its sockets held.
        CloseIceSocketsAndWait();
        IceDeinitialize(true);
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_iceInitialized = true;
            m_icePhase = IcePhase::None;
        }
        ReportIceEvent(ICE_LOCAL_STATUS);
        LogInfo("CMediaLeg::SetRemoteSdp decided both peers are local, and skip ICE");
    }

    bool builtLocal = false;
    if (!m_localSdp) {
        InitLocalSDP(true);
        builtLocal = true;
    }

    // The channels take the peer's media at once only on a leg that never runs ICE; after ICE the
    // accept below does it, and while ICE runs its accept step. The shortcut's channels wait for the
    // accept below too, once they are aimed at the address that answered.
    const bool acceptNow = GetIcePhase() == IcePhase::None && !peersInTheLan;
    m_audioChannel->SetRemoteSdpMedia(description->mediaFor(MEDIA_TYPE_AUDIO), acceptNow);
    if (builtLocal) {
        m_audioChannel->updateLocalMedia();
        // The answer's address moved toward the peer; with ICE it must still be a candidate's.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (iceAgent) {
            if (CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(m_audioChannel->getMediaType()))
                UseGatheredDefault(m_audioChannel->GetMediaDesc(), stream);
        }
    }

    SetRemoteVideo(description, acceptNow, oldVideoInactive);
    if (peersInTheLan) AimAtPeerHost(description);
    if (builtLocal) ShapeAnswer(description);
    if (isOffer) AnswerDirections(description);

    bool withoutChecks = false;
    {
        std::unique_lock<std::recursive_mutex> lock(m_lock);
        IceInitialize(true);
        LogInfo(Format("CMediaLeg::SetRemoteSdp going to use ICE, iceAgent is: %d, bPeersInTheLan=%d",
                       iceAgent ? 1 : 0, peersInTheLan ? 1 : 0));
        if (!peersInTheLan && iceAgent) {
            LogInfo("CMediaLeg::SetRemoteSdp will check ICE agent state");
            // Between the agent's end and the accept step the agent no longer counts as started, yet
            // its result is on its way: starting the checks again would run them on a freed agent.
            // A restart's checks run while the media go on over the pair selected before: what the
            // description changes (a hold, keys, codecs) takes effect now, not once the checks end,
            // which for a restart that finds no pair is the agent's timeout.
            if ((iceAgent->IsStarted() && !m_iceRestart) || m_acceptPending) {
                lock.unlock();
                LogInfo("CMediaLeg::SetRemoteSdp ICE agent already started");
                return;
            }
            if (!m_iceRestart) {
                LogInfo("Set remote SDP");
                LogInfo("CMediaLeg::SetRemoteSdp iceAgent is started and want to use ICE");
                const bool counted = IceTakePeerCandidates(description);
                LogInfo(Format("CMediaLeg::SetRemoteSdp Remote candidate state %d", counted ? 1 : 0));
                if (counted) {
                    iceAgent->StartConnectivityEstablishment();
                    return;
                }
                if (description->hasRtcpPing()) ReportIceEvent(ICE_FALLBACK_STATUS);
                withoutChecks = true;
            }
        }
    }
    // After ICE ended: the peer restarts it. The channels go on below as the peer's description
    // says, on the pair selected before.
    if (restart && !waits) IceRestart(description, restartAgain);
    if (withoutChecks) {
        // As in the accept step: the channels bind the ports that the ICE sockets held, and a
        // channel that finds its port still taken moves to another one, which the peer does not
        // know.
        CloseIceSocketsAndWait();
        IceDeinitialize(true);
    }

    LogInfo("CMediaLeg::SetRemoteSdp going to accept remote media");
    LogInfo(Format("CMediaLeg::SetRemoteSdp bUpdateAudio=%d bUpdateVideo=%d", updateAudio ? 1 : 0,
                   updateVideo ? 1 : 0));
    if (updateAudio) {
        // With STUN on, a channel leaves binding to the end of ICE; when ICE was skipped or ended here
        // without checks, nothing else would bind it before the media go out.
        m_audioChannel->BindLocalReceiver();
        m_audioChannel->AcceptRemoteMedia();
    }
    // The video channel too: it waited for ICE, which ended here. Bound already, it stays.
    if (CGenericChannel* video = VideoGeneric()) video->BindLocalReceiver();
    if (updateVideo && m_videoChannel) legvideo::AcceptRemoteMedia(*m_videoChannel);
    // Keys before the channels start sending, so that no packet leaves in clear.
    ApplyAcceptedKeys(description);
    FollowStateLogged(withoutChecks ? "SetRemoteSdp (ICE ended without checks)" : "SetRemoteSdp");
}

bool CMediaLeg::IceTakePeerCandidates(const SessionDescPtr& description) {
    bool counted = false;
    if (MediaDescPtr audio = description->mediaFor(m_audioChannel->getType())) {
        if (CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(m_audioChannel->getMediaType()))
            counted = TakeRemoteCandidates(description, audio, stream);
    }
    if (CGenericChannel* video = VideoGeneric()) {
        try {
            CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(video->getMediaType());
            if (stream) {
                if (MediaDescPtr section = description->mediaFor(video->getType()))
                    counted = TakeRemoteCandidates(description, section, stream) || counted;
            }
        } catch (...) {
            // The peer's video candidates are optional; audio decides.
        }
    }
    m_checkUfrag = description->getAttr(MediaExtraAttribute::ICE_UFRAG);
    m_checkPassword = description->getAttr(MediaExtraAttribute::ICE_PWD);
    return counted;
}

bool CMediaLeg::IsIceRestart(const SessionDescPtr& description) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const bool restarting = iceAgent && m_iceRestart;
    const bool checking = m_icePhase != IcePhase::Ended || iceAgent;
    if (!description || (checking && !restarting && !m_acceptPending) || !m_av->GetIceHelper()) return false;
    const std::string ufrag = description->getAttr(MediaExtraAttribute::ICE_UFRAG);
    const std::string password = description->getAttr(MediaExtraAttribute::ICE_PWD);
    if (ufrag.empty() || password.empty() || m_checkUfrag.empty()) return false;
    if (ufrag == m_checkUfrag && password == m_checkPassword) return false;
    std::list<std::string> candidates;
    if (const MediaDescPtr audio = SectionOf(description, MEDIA_TYPE_AUDIO))
        audio->getAttrs(MediaExtraAttribute::CANDIDATE, candidates);
    return !candidates.empty();
}

void CMediaLeg::RunWaitingRestart() {
    SessionDescPtr description;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!std::exchange(m_restartWaits, false)) return;
        description = m_remoteSdp;
    }
    // A later description of the peer's may have gone back to the credentials checked before.
    if (!IsIceRestart(description)) return;
    LogInfo(Format("[ICE] leg=\"%s\" the restart that waited for the accept step runs", m_id.c_str()));
    KeepOrReleasePair(description, true);
    IceRestart(description, false);
}

void CMediaLeg::IceRestart(const SessionDescPtr& description, bool again) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    IceHelper* helper = m_av->GetIceHelper();
    if (!helper || iceAgent) return;
    LogInfo(Format("[ICE] leg=\"%s\" the peer restarts ICE (ufrag %s after %s)", m_id.c_str(),
                   description->getAttr(MediaExtraAttribute::ICE_UFRAG).c_str(), m_checkUfrag.c_str()));
    try {
        CreateIceAgent(*helper);
    } catch (const std::exception& e) {
        LogInfo(Format("[ICE] leg=\"%s\" no agent for the restart: %s", m_id.c_str(), e.what()));
        return;
    }
    m_iceRestart = true;
    // Our side restarts too (RFC 5245 9.2.1.1): new credentials and the new agent's candidates, each
    // section's address one of them (a peer that runs ICE takes an address that is none of its
    // candidates for a mismatch). The media go on over the pair selected before whatever the
    // sections name, on both sides, until the new checks select one.
    if (m_localSdp) {
        m_localSdp->setAttr(MediaExtraAttribute::CreateIcePwd(iceAgent->GetLocalPassword()));
        m_localSdp->setAttr(MediaExtraAttribute::CreateIceUfrag(iceAgent->GetLocalUfrag()));
    }
    for (CGenericChannel* channel : {static_cast<CGenericChannel*>(m_audioChannel.get()), VideoGeneric()}) {
        if (!channel) continue;
        const CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(channel->getMediaType());
        const MediaDescPtr section = SectionFor(m_localSdp, channel->getType());
        if (!stream || !section) continue;
        // Restarted again, the section lists the last restart's candidates: the pair's stay kept.
        if (!again) m_pairCandidates[channel->getType()] = CandidateLines(*section);
        ListCandidates(*section, OfferedCandidates(*stream));
        UseGatheredDefault(section, stream);
    }
    if (!IceTakePeerCandidates(description)) {
        LogInfo(Format("[ICE] leg=\"%s\" the restart has no candidate to check", m_id.c_str()));
        IceDeinitialize(false);
        m_iceRestart = false;
        return;
    }
    // An answer carries the new credentials; after the peer's answer our next offer does.
    if (m_offerAnswer.GetState() != OfferAnswer::State::AnswerOwed) OwnSideChanged();
    iceAgent->StartConnectivityEstablishment();
}

void CMediaLeg::SetRemoteVideo(const SessionDescPtr& description, bool acceptNow, bool oldVideoInactive) {
    try {
        MediaDescPtr media = VideoSection(description);
        CVideoHome* home = CVideoHome::GetInstance();
        if (media && home->IsUseVideo()) {
            if (!m_videoChannel) {
                m_videoChannel = legvideo::Create(this);
                if (!m_videoChannel) throw std::runtime_error(ERR_VIDEO_CHANNEL_CREATION_FAILED);
                VideoGeneric()->SetLocalIp(m_audioChannel->GetLocalIp());
            }
            CVideoChannel& video = *m_videoChannel;
            // While ICE runs the channel's port is the agent's: it binds the selected candidate's
            // base once ICE ends (the accept step).
            const bool iceRuns = GetIcePhase() == IcePhase::Running;
            if (media->direction() != MEDIA_DIRECTION_INACTIVE && !legvideo::IsInitialized(video)) {
                legvideo::Initialize(video);
                if (!iceRuns) VideoGeneric()->BindLocalReceiver();
                try {
                    UpdateVideoSendSRTP();
                } catch (...) {
                    LogInfo("UpdateVideoSendSRTP in CMediaLeg::SetRemoteSdp catch");
                }
            }
            IVideoRender* render = home->GetRender();
            // Whether pictures go and are shown is FollowState's, once the description is taken.
            if (media->direction() == MEDIA_DIRECTION_SENDRECV && render) {
                const int channelId = GetVideoChannelId();
                legvideo::ConnectCaptureDevice(video);
                const bool facadeConference = m_av->IsInConference(m_id);
                const bool renderHolds = render->IsInConference(channelId);
                LogInfo(Format("IsInConference=%d render->IsInConference=%d oldRemoteSDPInactive=%d",
                               facadeConference ? 1 : 0, renderHolds ? 1 : 0, oldVideoInactive ? 1 : 0));
                if (render->IsInConference() && facadeConference && !renderHolds && oldVideoInactive) {
                    LogInfo(Format("Attach to mixer from setRemoteSDP for videoChannelId=%d", channelId));
                    VideoGeneric()->AttachToMixer(true);
                }
            }
            legvideo::SetRemoteSdpMedia(video, media, acceptNow);
        } else if (m_videoChannel) {
            legvideo::Terminate(*m_videoChannel, false);
            m_videoChannel.reset();
        }
    } catch (const std::exception& e) {
        LogInfo(Format("Exception %s", e.what()));
        DropVideoChannel();
    } catch (...) {
        DropVideoChannel();
    }
}

void CMediaLeg::DropVideoChannel() {
    if (!m_videoChannel) return;
    try {
        legvideo::Terminate(*m_videoChannel, false);
    } catch (...) {
    }
    m_videoChannel.reset();
}

// Both directions' keys of both media, once the peer's media are accepted (at once, or at the end
// of ICE).
void CMediaLeg::ApplyAcceptedKeys(const SessionDescPtr& remote) {
    // The send keys follow the local sections as they are now: SRTP may have been switched on or off
    // after the description was built, or in the call, where the video channel was set up long ago.
    const bool sending = UpdateAudioSendSRTP();
    const bool receiving = UpdateAudioReceiveSRTP(remote);
    try {
        UpdateVideoSendSRTP();
    } catch (...) {
        LogInfo("UpdateVideoSendSRTP catch");
    }
    try {
        UpdateVideoReceiveSRTP();
    } catch (...) {
        LogInfo("UpdateVideoReceiveSRTP catch");
    }
    if (sending && receiving) ReportSrtpEstablished();
}

bool CMediaLeg::UpdateAudioReceiveSRTP(const SessionDescPtr& remote) {
    MediaDescPtr section;
    try {
        section = remote ? remote->mediaFor(MEDIA_TYPE_AUDIO) : nullptr;
    } catch (...) {
    }
    if (!section) return false;
    ve_interface_ptr<GIPSVEEncryption> encryption{m_av->GetVoiceEngine()};
    if (!encryption) return false;
    const int channel = GetAudioChannelId();
    if (!m_srtpOn || section->getSRTPKey().empty() || section->getSRTPFormat() == SRTP_FORMAT_NONE) {
        LogInfo("GIPSVE_DisableSRTPReceive audio");
        encryption->GIPSVE_DisableSRTPReceive(channel);
        LogInfo("GIPSVE_DisableSRTPSend audio");
        encryption->GIPSVE_DisableSRTPSend(channel);
        return false;
    }
    const int format = section->getSRTPFormat();
    LogInfo(Format("GIPSVE_EnableSRTPReceive audio srtp_format=%d", format));
    const SrtpKeyRecord record = MakeSrtpKeyRecord(section->getSRTPKey(), format);
    encryption->GIPSVE_DisableSRTPReceive(channel);
    if (encryption->GIPSVE_EnableSRTPReceive(channel, CIPHER_AES_128_COUNTER_MODE, 30, AUTH_HMAC_SHA1, 20,
                                             record.tagLength, ENCRYPTION_AND_AUTHENTICATION, record.key,
                                             false) == -1) {
        LogInfo(Format("GIPSVE_EnableSRTPReceive audio error. errCode=%d",
                       m_av->GetVEBase()->GIPSVE_LastError()));
        return false;
    }
    return true;
}

void CMediaLeg::UpdateVideoReceiveSRTP() {
    CGenericChannel* video = VideoGeneric();
    if (!video) {
        LogInfo("CMediaLeg::UpdateSRTP video channel is null");
        return;
    }
    if (video->IsChannelNotInitialized()) {
        LogInfo("UpdateSRTP video channel not initialized");
        return;
    }
    if (!m_remoteSdp) {
        LogInfo("UpdateSRTP remote sdp not found");
        return;
    }
    ApplyVideoSRTP(m_remoteSdp->mediaFor(MEDIA_TYPE_VIDEO), video->GetChannelId(), false);
}

}  // namespace quorvant::avcore
