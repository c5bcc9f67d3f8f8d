// The ICE flow of a leg: state changes from the agent's threads, the hand-over of the result to the
// main thread, the accept step and the end of the agent.
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "Agent.h"
#include "AvLog.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "CMediaLegInternal.h"
#include "Candidate.h"
#include "CandidatePair.h"
#include "IceComponent.h"
#include "IceMediaStream.h"
#include "MainRunLoop.h"
#include "MediaExtraAttribute.h"
#include "MultiplexingDatagramSocket.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

kv::appkit::MainRunLoop& MainLoop() {
    return kv::appkit::MainRunLoop::main();
}

// How long the accept step waits for the readers of the closed ICE sockets to give their descriptors
// back.
constexpr std::chrono::seconds kSocketReleaseWait{3};

// A reader woken by the close may not have run yet on a loaded machine; until it has, its port refuses
// the channel's bind, and the channel would move to a port the peer does not know. Each release wakes
// the wait, so that the step takes no longer than the readers do: the main thread serves every leg's
// step, and a fixed pause of each (half a second) queued ahead of an exit or a reload used up the
// time allowed for it.
bool AllReleased(const std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>>& sockets) {
    const auto deadline = std::chrono::steady_clock::now() + kSocketReleaseWait;
    bool all = true;
    for (const auto& socket : sockets) all = socket->WaitReleased(deadline) && all;
    return all;
}

// A main-thread step may hold the last reference to its leg. Its end then runs later, as a task of its
// own: an ICE thread may be waiting for the step itself, and the leg's end waits for that thread. The
// task is the facade's, so that a facade ending before the loop ran it ends the leg first (its
// channels use the facade's engines).
void ReleaseLater(std::shared_ptr<CMediaLeg> leg) {
    const void* facade = leg->GetFacade();
    MainLoop().post([leg = std::move(leg)]() mutable { leg.reset(); }, facade);
}

// Frees the agent it holds when it goes, whether the task that holds it ran or was dropped.
struct AgentFree {
    CQvtSmartPtr<Agent> agent;
    explicit AgentFree(CQvtSmartPtr<Agent> held) : agent(std::move(held)) {}
    AgentFree(const AgentFree&) = delete;
    AgentFree& operator=(const AgentFree&) = delete;
    ~AgentFree() {
        try {
            agent->Free();
        } catch (const std::exception& e) {
            LogInfo(std::string("Failed to free agent: ") + e.what());
        } catch (...) {
            LogInfo("Failed to free agent");
        }
    }
};

}  // namespace

// ---- The gate ----

CMediaLeg* IceDefferer::Enter() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_leg) return nullptr;
    ++m_inFlight;
    return m_leg;
}

void IceDefferer::Leave() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (--m_inFlight == 0) m_idle.notify_all();
}

bool IceDefferer::Open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_leg != nullptr;
}

bool IceDefferer::HandOver(CMediaLeg* leg, bool terminated) {
    std::weak_ptr<CMediaLeg> weak = leg->weak_from_this();
    return MainLoop().postAndWait(
        [weak, terminated, gate = shared_from_this()] {
            if (!gate->Open()) return;
            if (std::shared_ptr<CMediaLeg> alive = weak.lock()) {
                alive->IceAcceptDeffered(terminated);
                ReleaseLater(std::move(alive));
            }
        },
        this);
}

void IceDefferer::Post(CMediaLeg* leg, void (*step)(CMediaLeg&)) {
    std::weak_ptr<CMediaLeg> weak = leg->weak_from_this();
    MainLoop().post(
        [weak, step, gate = shared_from_this()] {
            if (!gate->Open()) return;
            if (std::shared_ptr<CMediaLeg> alive = weak.lock()) {
                step(*alive);
                ReleaseLater(std::move(alive));
            }
        },
        this);
}

void IceDefferer::Close() {
    Shut();
    // A call in flight may queue its hand-over after any one purge, so purge until none is left.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_inFlight > 0) {
        lock.unlock();
        MainLoop().purge(this);
        lock.lock();
        m_idle.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_inFlight == 0; });
    }
    lock.unlock();
    MainLoop().purge(this);
}

void IceDefferer::Shut() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_leg = nullptr;
    }
    MainLoop().purge(this);
}

void IceListener::PropertyChange(CQvtSmartPtr<PropertyChangeEvent> event) {
    CMediaLeg* leg = m_gate->Enter();
    if (!leg) return;
    struct Leave {
        IceDefferer& gate;
        ~Leave() { gate.Leave(); }
    } leave{*m_gate};
    leg->OnIceChange(event, *m_gate);
}

// ---- State changes ----

void CMediaLeg::OnIceChange(const CQvtSmartPtr<PropertyChangeEvent>& event, IceDefferer& gate) {
    const IceProcessingState state = event->GetNewValue();
    LogInfo("State: " + state.ToString());
    if (state == IceProcessingState::COMPLETED) {
        // The channels' addresses are the main thread's: the selected pair goes to them there.
        gate.Post(this, [](CMediaLeg& leg) { leg.IceSetSelectedAddresses(); });
        return;
    }
    if (state != IceProcessingState::TERMINATED && state != IceProcessingState::FAILED) return;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_acceptPending = true;
    }
    LogInfo("CMediaLeg::OnIceChange - IceProcessingState::TERMINATED ||  IceProcessingState::FAILED\n");
    LogInfo("m_IceDefferer performSelectorOnMainThread");
    const bool ran = gate.HandOver(this, state == IceProcessingState::TERMINATED);
    LogInfo(ran ? "m_IceDefferer performSelector has been invoked" : "m_IceDefferer performSelector dropped");
}

namespace {

// The host candidate a local candidate stands for (itself when it is one).
CQvtSmartPtr<LocalCandidate> BaseOf(const CQvtSmartPtr<LocalCandidate>& candidate) {
    return candidate && candidate->GetBase() ? candidate->GetBase() : candidate;
}

bool SameTransport(const CQvtSmartPtr<TransportAddress>& a, const CQvtSmartPtr<TransportAddress>& b) {
    return a && b && a->GetHostAddress() == b->GetHostAddress() && a->GetPort() == b->GetPort();
}

// The local candidate of the selected pair as the peer sees it (RFC 5245 7.1.3.2.2: the valid
// pair's, built from the address the peer's answers reflect). The controlled side selects the pair
// its peer's check came in on, whose local candidate is the base: behind a NAT the peer reaches
// that only through the mapping, the server- or peer-reflexive candidate of the same base.
CQvtSmartPtr<LocalCandidate> DescribedCandidate(IceMediaStream& stream,
                                                const CQvtSmartPtr<IceComponent>& component,
                                                const CandidatePair& selected) {
    CQvtSmartPtr<LocalCandidate> local = selected.GetLocalCandidate();
    if (!local || !local->GetType().Equals(CandidateType::HOST_CANDIDATE)) return local;
    const CQvtSmartPtr<LocalCandidate> base = BaseOf(local);
    const CQvtSmartPtr<RemoteCandidate> remote = selected.GetRemoteCandidate();
    if (const CQvtSmartPtr<CandidatePair> valid = stream.GetValidPair(component)) {
        const CQvtSmartPtr<RemoteCandidate> validRemote = valid->GetRemoteCandidate();
        if (BaseOf(valid->GetLocalCandidate()) == base && remote && validRemote &&
            SameTransport(validRemote->GetTransportAddress(), remote->GetTransportAddress()))
            return valid->GetLocalCandidate();
    }
    // Else the mapping the base was seen through: one learnt from the peer's answers before one
    // the STUN server reported, which a NAT that maps each peer apart does not share.
    CQvtSmartPtr<LocalCandidate> reflexive;
    for (const auto& candidate : component->GetLocalCandidates()) {
        if (!(BaseOf(candidate) == base) || candidate == base) continue;
        if (candidate->GetType().Equals(CandidateType::PEER_REFLEXIVE_CANDIDATE)) return candidate;
        if (!reflexive && candidate->GetType().Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE))
            reflexive = candidate;
    }
    return reflexive ? reflexive : local;
}

}  // namespace

void CMediaLeg::IceSetSelectedAddresses() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // A restart's channels still carry the media over the pair selected before, from ports of
        // their own: they move, ports and all, in the accept step.
        if (m_iceRestart) return;
        // The peer's credentials that the pair was found with: a description of the peer's that
        // keeps them keeps the pair.
        if (m_remoteSdp) m_pairUfrag = m_remoteSdp->getAttr(MediaExtraAttribute::ICE_UFRAG);
        try {
            IceSetAddresses(m_audioChannel.get());
            if (CGenericChannel* video = VideoGeneric()) IceSetAddresses(video);
        } catch (...) {
            LogInfo("Unknown exception");
        }
    }
    LogInfo("CMediaLeg::OnIceChange - IceProcessingState::COMPLETED lock released\n");
}

void CMediaLeg::IceSetAddresses(CGenericChannel* channel) {
    if (!iceAgent || !channel) return;
    const std::string type = channel->getMediaType();
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceSetAddresses mediaType=%s", m_id.c_str(), type.c_str()));
    CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(type);
    if (!stream) return;
    CQvtSmartPtr<IceComponent> rtp = stream->GetComponent(1);
    CQvtSmartPtr<IceComponent> rtcp = stream->GetComponent(2);
    CQvtSmartPtr<CandidatePair> pair = rtp ? rtp->GetSelectedPair() : CQvtSmartPtr<CandidatePair>();
    if (!pair) return;
    // Media leave from the base of the selected local candidate, the address the checks were
    // sent from.
    CQvtSmartPtr<LocalCandidate> localCandidate = pair->GetLocalCandidate();
    if (localCandidate && localCandidate->GetBase()) localCandidate = localCandidate->GetBase();
    CQvtSmartPtr<RemoteCandidate> remoteCandidate = pair->GetRemoteCandidate();
    CQvtSmartPtr<TransportAddress> local =
        localCandidate ? localCandidate->GetTransportAddress() : CQvtSmartPtr<TransportAddress>();
    CQvtSmartPtr<TransportAddress> remote =
        remoteCandidate ? remoteCandidate->GetTransportAddress() : CQvtSmartPtr<TransportAddress>();
    if (!local || !remote) return;
    LogInfo(Format("Current local address for %s: %s:%d, remote address: %s:%d", type.c_str(),
                   channel->GetLocalIp().c_str(), int(channel->GetLocalPort()),
                   channel->GetRemoteIp().c_str(), int(channel->GetRemotePort())));
    int rtcpPort = -1;
    if (CQvtSmartPtr<CandidatePair> rtcpPair =
            rtcp ? rtcp->GetSelectedPair() : CQvtSmartPtr<CandidatePair>()) {
        CQvtSmartPtr<RemoteCandidate> candidate = rtcpPair->GetRemoteCandidate();
        if (CQvtSmartPtr<TransportAddress> address =
                candidate ? candidate->GetTransportAddress() : CQvtSmartPtr<TransportAddress>())
            rtcpPort = address->GetPort();
    }
    channel->SetLocalAddress(local->GetHostAddress(), local->GetPort());
    channel->SetRemoteAddress(remote->GetHostAddress(), remote->GetPort(), static_cast<uint16_t>(rtcpPort));
    channel->KeepSelectedPair(true);
    IceDescribeSelected(*channel, *stream);
    LogInfo("New ice-localAddress for " + type + ": " + local->ToString());
    LogInfo("New ice-remoteAddress for " + type + ": " + remote->ToString());
}

void CMediaLeg::IceDescribeSelected(CGenericChannel& channel, IceMediaStream& stream) {
    // RFC 5245 9.1.2.2: from now on a section names the local candidate of each component's
    // selected pair, as its address and as its only candidates; a peer that runs ICE finds the
    // address among the candidates, and no longer pairs the ones that lost.
    std::vector<CQvtSmartPtr<LocalCandidate>> named;
    for (int id : {1, 2}) {
        const CQvtSmartPtr<IceComponent> component = stream.GetComponent(id);
        const CQvtSmartPtr<CandidatePair> pair =
            component ? component->GetSelectedPair() : CQvtSmartPtr<CandidatePair>();
        if (!pair) continue;
        if (CQvtSmartPtr<LocalCandidate> candidate = DescribedCandidate(stream, component, *pair))
            named.push_back(candidate);
    }
    const CQvtSmartPtr<TransportAddress> described =
        named.empty() ? CQvtSmartPtr<TransportAddress>() : named.front()->GetTransportAddress();
    if (!described) return;
    const util::SocketAddressPtr address =
        util::SocketAddress::from(described->GetHostAddress())->setPort(described->GetPort());
    channel.DescribeSelectedCandidate(address);
    if (&channel == m_audioChannel.get()) UpdateLocalIp(address->setPort(0));
    if (const MediaDescPtr section = channel.GetLocalMedia()) ListCandidates(*section, named);
    LogInfo("Described ice-localAddress for " + channel.getMediaType() + ": " + described->ToString());
}

// ---- The hand-over and the accept step (main thread) ----

void CMediaLeg::IceAcceptDeffered(bool terminated) {
    LogInfo("Deffered IceAccept invoked\n");
    const char* event = ICE_ESTABLISHED_STATUS;
    if (!terminated)
        event = m_remoteSdp && m_remoteSdp->hasRtcpPing() ? ICE_FALLBACK_STATUS : ICE_FAIL_STATUS;
    ReportIceEvent(event);
    m_inHandOver = true;
    try {
        IceAccept();
    } catch (const std::exception& e) {
        LogInfo(Format("IceAcceptDeffered IceAccept exception: %s", e.what()));
    } catch (...) {
        LogInfo("IceAcceptDeffered IceAccept unknown exception");
    }
    m_inHandOver = false;
}

void CMediaLeg::CloseIceSocketsAndWait() {
    // Nothing is locked while waiting, so that an ICE thread reporting to the leg meanwhile is not
    // held up behind the wait.
    std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>> closed;
    if (!IceCloseSockets(&closed)) return;
    if (!AllReleased(closed))
        LogInfo(Format("[ICE] leg=\"%s\" an ICE socket still holds its port", m_id.c_str()));
}

void CMediaLeg::IceMoveToSelected() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!iceAgent || !m_iceRestart) return;
    for (CGenericChannel* channel : {static_cast<CGenericChannel*>(m_audioChannel.get()), VideoGeneric()}) {
        if (!channel) continue;
        const CQvtSmartPtr<IceMediaStream> stream = iceAgent->GetStream(channel->getMediaType());
        const CQvtSmartPtr<IceComponent> rtp =
            stream ? stream->GetComponent(1) : CQvtSmartPtr<IceComponent>();
        if (!rtp || !rtp->GetSelectedPair()) {
            KeepPairDescribed(*channel);
            continue;
        }
        if (!channel->ReleaseLocalReceiver()) {
            LogInfo(Format("[ICE] leg=\"%s\" %s stays on the pair selected before", m_id.c_str(),
                           channel->getMediaType().c_str()));
            continue;
        }
        IceSetAddresses(channel);
        m_pairUfrag = m_checkUfrag;
    }
}

void CMediaLeg::KeepPairDescribed(CGenericChannel& channel) {
    // The restart's checks selected no pair: the media stay on the one selected before, and the
    // section names it again, as its address and its only candidates, under the restart's
    // credentials, with which the checks on it are answered from now on. The new agent's candidates
    // go with its sockets; a peer that checked them would find nobody there.
    const auto kept = m_pairCandidates.find(channel.getType());
    const MediaDescPtr section = SectionFor(m_localSdp, channel.getType());
    if (kept == m_pairCandidates.end() || kept->second.empty() || !section || !channel.HoldsSelectedPair())
        return;
    ListCandidates(*section, kept->second);
    // The address too: the restart's default candidate went with its agent.
    channel.DescribeSelectedCandidate(channel.SelectedLocal());
    LogInfo(Format("[ICE] leg=\"%s\" %s: the restart selected no pair, the section names the one before",
                   m_id.c_str(), channel.getMediaType().c_str()));
}

void CMediaLeg::IceAccept() {
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceAccept\n", m_id.c_str()));
    // After a restart the channels leave the pair selected before for the new one; the activation
    // below starts them there.
    IceMoveToSelected();
    // The channels bind the ports that the ICE sockets held.
    CloseIceSocketsAndWait();
    try {
        LogInfo(Format("[ICE] leg=\"%s\" Accept remote SDP\n", m_id.c_str()));
        m_audioChannel->BindLocalReceiver();
        m_audioChannel->AcceptRemoteMedia();
        if (CGenericChannel* video = VideoGeneric()) {
            video->BindLocalReceiver();
            legvideo::AcceptRemoteMedia(*m_videoChannel);
        }
        // Keys before any activation, so that no packet leaves in clear.
        ApplyAcceptedKeys(m_remoteSdp);
        IceAnswerChecksAfter();
    } catch (const std::exception& e) {
        LogInfo(Format("[ICE] leg=\"%s\" %s\n", m_id.c_str(),
                       (std::string("AcceptRemoteSdp exception: ") + e.what()).c_str()));
    }

    // ICE is over before the channels follow what was asked meanwhile.
    IceDeinitialize(true);
    FollowStateLogged("ICE ended");
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_acceptPending = false;
    }
    RunWaitingRestart();
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceAccept finished", m_id.c_str()));
}

void CMediaLeg::IceAnswerChecksAfter() {
    std::string ufrag, password;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!iceAgent) return;
        ufrag = iceAgent->GetLocalUfrag();
        password = iceAgent->GetLocalPassword();
    }
    // The peer goes on checking the pair it selected for as long as the call lasts; the agent that
    // answered during ICE ends now, and its ports are the channels' from here on.
    for (CGenericChannel* channel : {static_cast<CGenericChannel*>(m_audioChannel.get()), VideoGeneric()})
        if (channel && channel->HoldsSelectedPair()) channel->AnswerChecks(ufrag, password);
}

void CMediaLeg::IceDeinitialize(bool useLock) {
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceDeinitialize useLock=%d", m_id.c_str(), useLock ? 1 : 0));
    std::unique_lock<std::recursive_mutex> lock(m_lock, std::defer_lock);
    if (useLock) lock.lock();
    if (!iceAgent) return;
    LogInfo("Ice deinitialize");
    try {
        iceAgent->RemoveStateChangeListener(m_stateListener);
        IceCloseSockets();
    } catch (const std::exception& e) {
        LogInfo(std::string("IceDeinitialize error: ") + e.what());
    } catch (...) {
        LogInfo("IceDeinitialize: unexpected error");
    }
    CQvtSmartPtr<Agent> agent = iceAgent;
    const std::shared_ptr<IceDefferer> gate = std::move(m_IceDefferer);
    iceAgent = CQvtSmartPtr<Agent>();
    m_icePhase = IcePhase::Ended;
    m_iceRestart = false;
    LogInfo("[ICE] iceAgent=NULL");
    m_stateListener = CQvtSmartPtr<PropertyChangeListener>();
    if (useLock) lock.unlock();

    // Freeing joins the agent's threads, one of which waits for the hand-over step now running: the
    // agent is freed once that thread is released. The task is the facade's, so that a facade ending
    // before the loop ran it (an exit or a reload queued behind the hand-over) frees the agent as the
    // task is dropped, and no thread of the agent's outlives the plug-in's code.
    if (m_inHandOver) {
        if (gate) gate->Shut();
        auto freed = std::make_shared<AgentFree>(std::move(agent));
        MainLoop().post([freed]() mutable { freed.reset(); }, m_av);
        return;
    }
    // Outside its accept step the agent may be reporting its end at this moment, its thread waiting
    // for the main thread, which is here: freeing the agent would wait for that thread for ever. The
    // gate lets it go, its report dropped; the accept step that report asked for never runs, so
    // nothing waits for it any more.
    if (gate) gate->Close();
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_acceptPending = false;
    }
    AgentFree now(std::move(agent));
}

bool CMediaLeg::IceCloseSockets(std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>>* closed) {
    LogInfo(Format("[ICE] leg=\"%s\" CMediaLeg::IceCloseSockets", m_id.c_str()));
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!iceAgent) return false;
    LogInfo(Format("[ICE] leg=\"%s\" Close sockets", m_id.c_str()));
    bool any = false;
    try {
        std::list<CQvtSmartPtr<IceMediaStream>> streams;
        iceAgent->GetStreams(streams);
        for (const auto& stream : streams) any = IceCloseSockets(stream, closed) || any;
    } catch (const std::exception& e) {
        LogInfo(std::string("Failed to close sockets: ") + e.what());
    } catch (...) {
        LogInfo("Failed to close sockets");
    }
    return any;
}

bool CMediaLeg::IceCloseSockets(const CQvtSmartPtr<IceMediaStream>& stream,
                                std::vector<CQvtSmartPtr<MultiplexingDatagramSocket>>* closed) {
    LogInfo("[ICE] CMediaLeg::IceCloseSockets with stream");
    if (!stream) return false;
    bool any = false;
    std::list<CQvtSmartPtr<IceComponent>> components;
    stream->GetComponents(components);
    for (const auto& component : components) {
        for (const auto& candidate : component->GetLocalCandidates()) {
            any = true;
            try {
                if (CQvtSmartPtr<MultiplexingDatagramSocket> socket = candidate->GetSocket()) {
                    socket->CloseForse();
                    if (closed) closed->push_back(socket);
                }
            } catch (const std::exception& e) {
                LogInfo(std::string("Failed to close socket: ") + e.what());
            } catch (...) {
                LogInfo("Failed to close socket");
            }
        }
    }
    return any;
}

}  // namespace quorvant::avcore
