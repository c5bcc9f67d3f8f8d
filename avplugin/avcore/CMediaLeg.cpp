// The call leg's life and the media operations on its channels.
#include "CMediaLeg.h"

#include <unistd.h>

#include <sys/time.h>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "AvLog.h"
#include "Base64.h"
#include "CAudioChannel.h"
#include "CMediaLegInternal.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "IUserActionSink.h"
#include "IVideoRender.h"
#include "MainRunLoop.h"
#include "VoEInterface.h"
#include "consts.h"

namespace quorvant::avcore {

std::string Format(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

namespace {

// Session id and version come from two separate clock readings, so that two legs made within one
// millisecond still differ in their versions.
void SessionNumbers(uint32_t& id, uint32_t& version) {
    timeval now{};
    gettimeofday(&now, nullptr);
    id = static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                               static_cast<uint64_t>(now.tv_usec) / 1000);
    gettimeofday(&now, nullptr);
    const auto micros =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000));
    version = static_cast<uint32_t>((micros >> 4) + static_cast<int32_t>(now.tv_usec));
}

std::string LoginName() {
    const char* login = getlogin();
    return login && *login ? login : "user";
}

}  // namespace

CMediaLeg::CMediaLeg(const std::string& id, const std::string& inputDevice, const std::string& outputDevice,
                     GIPSAV* av, util::SocketAddressPtr proxyAddress)
    : m_id(id), m_av(av) {
    LogInfo("CMediaLeg::CMediaLeg id=" + m_id);
    SessionNumbers(m_sessionId, m_sessionVersion);

    util::SocketAddressPtr source;
    bool sourceOpen = true;
    if (proxyAddress) {
        m_proxyAddress = proxyAddress;
        try {
            source = proxyAddress->getBestSource();
            sourceOpen = false;
        } catch (const util::SocketAddress::no_best_source_error&) {
            m_proxyAddress = util::SocketAddress::IPV4_ADDR_ANY;
        }
    } else if (util::SocketAddressPtr configured = av->GetLocalAddress()) {
        source = configured;
        m_localAddress = configured;
        sourceOpen = false;
    } else {
        m_proxyAddress = util::SocketAddress::from(REMOTE_IP_DEFAULT);
    }
    if (sourceOpen) {
        try {
            source = m_proxyAddress->getBestSource();
        } catch (...) {
            // No route: the leg goes on without a local source.
        }
    }

    // The CNAME names the login as peers have always seen it; they may key on it.
    m_cname = LoginName() + "@" + (source ? source->ip() : std::string("undefined"));

    m_audioChannel = std::make_shared<CAudioChannel>(av, this, inputDevice, outputDevice);
    if (!m_audioChannel) {
        LogInfo("CMediaLeg::CMediaLeg throw Audio channel doesn't created");
        throw std::runtime_error(ERR_AUDIO_CHANNEL_CREATION_FAILED);
    }
    // Without a route the channels listen on every interface rather than on no address at all.
    const std::string localIp = source ? source->ip() : std::string("0.0.0.0");
    m_audioChannel->SetLocalIp(localIp);

    if (CVideoHome::GetInstance()->IsUseVideo()) {
        m_videoChannel = legvideo::Create(this);
        if (!m_videoChannel) {
            LogInfo("CMediaLeg::CMediaLeg throw Video channel doesn't created");
            throw std::runtime_error(ERR_VIDEO_CHANNEL_CREATION_FAILED);
        }
        VideoGeneric()->SetLocalIp(localIp);
    }

    if (ve_interface_ptr<GIPSVERTP_RTCP> rtcp{av->GetVoiceEngine()}) {
        char cname[256] = {};
        std::strncpy(cname, m_cname.c_str(), sizeof cname - 1);
        rtcp->GIPSVE_SetRTCP_CNAME(m_audioChannel->GetChannelId(), cname);
    }

    std::ostringstream thread;
    thread << std::this_thread::get_id();
    LogInfo("Thread: " + thread.str() + ", " + (kv::appkit::MainRunLoop::isMainThread() ? "main" : "other"));
}

CMediaLeg::~CMediaLeg() {
    LogInfo("CMediaLeg::~CMediaLeg id=" + m_id);
    // The agent's gate closes before the agent is freed: no ICE thread reaches this leg any more, and
    // one that waits for the main thread (which is here) is let go; then freeing the agent can join
    // its threads.
    m_inHandOver = false;
    IceDeinitialize(true);
    m_videoChannel.reset();
    m_audioChannel.reset();
}

CGenericChannel* CMediaLeg::VideoGeneric() const {
    return m_videoChannel ? legvideo::Generic(m_videoChannel.get()) : nullptr;
}

CMediaLeg::IcePhase CMediaLeg::GetIcePhase() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_icePhase;
}

namespace {

const char* PhaseName(int phase) {
    static const char* const names[] = {"undecided", "none", "running", "ended"};
    return names[phase];
}

}  // namespace

void CMediaLeg::FollowState(const char* event) {
    const IcePhase phase = GetIcePhase();
    LogInfo(Format("CMediaLeg::FollowState leg=\"%s\" after %s: active=%d video=%d held=%d ice=%s",
                   m_id.c_str(), event, m_pageActive ? 1 : 0, m_pageVideo ? 1 : 0, m_videoHeld ? 1 : 0,
                   PhaseName(static_cast<int>(phase))));
    // A channel started now would bind the port that the agent holds and move to another one, which
    // the peer does not know: the channels follow the state where ICE ends.
    if (phase == IcePhase::Running) {
        LogInfo(Format("[ICE] leg=\"%s\" %s held until ICE ends", m_id.c_str(), event));
        return;
    }
    if (m_activationAsked && !m_startTime) m_startTime = Clock::now();
    // Before the leg's first description nothing is bound, and whether the agent will take the
    // ports is not known yet.
    if (phase == IcePhase::Undecided) return;
    if (m_pageActive) {
        m_audioChannel->Activate();
    } else {
        m_audioChannel->Deactivate();
        // A deactivated leg still hears its peer, as it did before its deactivation.
        if (m_activationAsked && !m_audioChannel->IsChannelNotInitialized()) m_audioChannel->Listen();
    }
    FollowVideo();
}

void CMediaLeg::FollowStateLogged(const char* event) {
    try {
        FollowState(event);
    } catch (const std::exception& e) {
        LogInfo(
            Format("CMediaLeg::FollowState leg=\"%s\" after %s failed: %s", m_id.c_str(), event, e.what()));
    } catch (...) {
        LogInfo(Format("CMediaLeg::FollowState leg=\"%s\" after %s failed", m_id.c_str(), event));
    }
}

void CMediaLeg::FollowVideo() {
    if (!m_videoChannel || !CVideoHome::GetInstance()->IsUseVideo()) return;
    CVideoChannel& video = *m_videoChannel;
    const MediaDescPtr peer = SectionFor(m_remoteSdp, MEDIA_TYPE_VIDEO);
    const int direction = peer ? peer->direction() : MEDIA_DIRECTION_INACTIVE;
    // Held or not active: neither sending nor receiving. Otherwise we receive whatever the peer's
    // direction, and send where the page's video is on and the peer receives (its "recvonly" or
    // "sendrecv", RFC 3264 6.1).
    const bool receive = m_pageActive && !m_videoHeld && peer;
    const bool send = receive && m_pageVideo && CVideoHome::GetInstance()->GetRender() &&
                      (direction == MEDIA_DIRECTION_RECVONLY || direction == MEDIA_DIRECTION_SENDRECV);
    if (!legvideo::IsInitialized(video) && (send || (receive && direction != MEDIA_DIRECTION_INACTIVE))) {
        legvideo::Initialize(video);
        VideoGeneric()->BindLocalReceiver();
        try {
            UpdateVideoSendSRTP();
        } catch (...) {
            LogInfo("UpdateVideoSendSRTP in CMediaLeg::SetTransmitVideo catch");
        }
    }
    if (!legvideo::IsInitialized(video) || legvideo::IsTerminated(video)) return;
    // A hold asked before the channel could take it shows in its section now.
    if (legvideo::IsHeldHere(video) != m_videoHeld) legvideo::MarkHold(video, m_videoHeld);
    legvideo::Follow(video, m_pageActive, receive, send);
}

void CMediaLeg::Activate(bool bIgnoreIce) {
    LogInfo(Format("CMediaLeg::Activate bIgnoreIce=%d", bIgnoreIce ? 1 : 0));
    if (GetIcePhase() == IcePhase::Running)
        LogInfo(Format("[ICE] leg=\"%s\" Set activate flag", m_id.c_str()));
    else
        LogInfo("CMediaLeg::Activate");
    m_pageActive = true;
    m_activationAsked = true;
    // The activation turns the page's video on; the peer's section still decides whether pictures
    // leave.
    m_pageVideo = true;
    FollowState("Activate");
}

void CMediaLeg::Deactivate() {
    LogInfo("CMediaLeg::Deactivate");
    m_pageActive = false;
    FollowState("Deactivate");
}

void CMediaLeg::SetTransmitVideo(bool bOn, bool) {
    LogInfo(Format("CMediaLeg::TransmitVideo bOn=%d", bOn ? 1 : 0));
    // The page's choice stands whatever exists now: a leg without a render or a video channel yet
    // gets them when the peer offers video, and must not then send the camera that was turned off.
    m_pageVideo = bOn;
    if (!CVideoHome::GetInstance()->GetRender()) LogInfo("Render is nil: no pictures until there is one");
    if (!m_videoChannel) LogInfo("No video channel: no pictures until the peer offers video");
    FollowState("SetTransmitVideo");
}

bool CMediaLeg::GetTransmitVideo() {
    return m_videoChannel && legvideo::IsTransmit(*m_videoChannel);
}

void CMediaLeg::Hold(bool bHold, int side) {
    LogInfo(Format("CMediaLeg::Hold bHold=%d", bHold ? 1 : 0));
    const bool audioBefore = AudioHeld(), videoBefore = m_videoHeld;
    if (side == MEDIA_SIDE_BOTH || side == MEDIA_SIDE_AUDIO) m_audioChannel->Hold(bHold);
    if (side == MEDIA_SIDE_BOTH || side == MEDIA_SIDE_VIDEO) {
        m_videoHeld = bHold;
        // The description says so at once, while ICE runs too.
        if (IsVideoChannelActive()) legvideo::MarkHold(*m_videoChannel, bHold);
    }
    if (AudioHeld() != audioBefore || m_videoHeld != videoBefore) OwnSideChanged();
    if (side == MEDIA_SIDE_BOTH || side == MEDIA_SIDE_VIDEO) FollowState("Hold");
}

void CMediaLeg::SetMute(bool on) {
    LogInfo(Format("CMediaLeg::SetMute bMute=%d", on ? 1 : 0));
    m_audioChannel->SetMute(on);
}

bool CMediaLeg::IsMute() {
    return m_audioChannel && m_audioChannel->IsMute();
}

void CMediaLeg::SetMuteRemote(bool on) {
    LogInfo(Format("CMediaLeg::SetMuteRemote bMute=%d", on ? 1 : 0));
    m_audioChannel->SetMuteRemote(on);
}

bool CMediaLeg::IsMuteRemote() {
    return m_audioChannel && m_audioChannel->IsMuteRemote();
}

int CMediaLeg::GetInputLevel() {
    return m_audioChannel ? m_audioChannel->GetInputLevel() : 0;
}

void CMediaLeg::SendDTMF(const std::string& digits) {
    // The digits may be a PIN or a card number: the log tells how many, never which.
    LogInfo("CMediaLeg::SendDTMF digits=" + std::to_string(digits.size()));
    m_audioChannel->SendDTMF(digits);
}

void CMediaLeg::PlayToRemote(const char* data, int length, int limit) {
    LogInfo(Format("CMediaLeg::PlayToRemote length=%d", length));
    m_audioChannel->PlayToRemote(data, length, limit);
}

void CMediaLeg::PlayToLocal(const char* data, int length, int limit) {
    LogInfo(Format("CMediaLeg::PlayToLocal length=%d", length));
    m_audioChannel->PlayToLocal(data, length, limit);
}

bool CMediaLeg::UpdateVolumeScaling(int volume) {
    const double quotient = (100 - volume) / 100.0;
    const float scale =
        static_cast<float>(m_av->GetVolumeAmplification() * std::sqrt(static_cast<float>(quotient)));
    LogInfo(Format("CMediaLeg::UpdateVolumeScaling volume=%d scale=%f", volume, double(scale)));
    if (ve_interface_ptr<GIPSVEVolumeControl> control{m_av->GetVoiceEngine()})
        control->GIPSVE_SetChannelOutputVolumeScaling(GetAudioChannelId(), scale);
    return true;
}

void CMediaLeg::AttachToMixer(bool csrc) {
    LogInfo(Format("CMediaLeg::AttachToMixer csrc=%d", csrc ? 1 : 0));
    m_audioChannel->AttachToMixer(csrc);
    if (m_videoChannel && m_remoteSdp) {
        try {
            MediaDescPtr media = m_remoteSdp->mediaFor(MEDIA_TYPE_VIDEO);
            if (media && media->direction() != MEDIA_DIRECTION_INACTIVE) VideoGeneric()->AttachToMixer(true);
        } catch (...) {
            // A peer without video joins the audio mix only.
        }
    }
    m_av->AddToConference(m_id);
    m_attachedToMixer = true;
}

void CMediaLeg::DetachFromMixer() {
    LogInfo("CMediaLeg::DetachFromMixer");
    m_audioChannel->DetachFromMixer();
    if (CGenericChannel* video = VideoGeneric()) video->DetachFromMixer();
    m_av->RemoveFromConference(m_id);
    m_attachedToMixer = false;
}

void CMediaLeg::ConnectCaptureDevice() {
    LogInfo("CMediaLeg::ConnectCaptureDevice");
    if (!m_videoChannel) {
        LogInfo("videoChannel is NULL. return");
        return;
    }
    legvideo::ConnectCaptureDevice(*m_videoChannel);
}

void CMediaLeg::SetVideoTimeoutImage(const std::string& image, const std::string& text) {
    LogInfo("CMediaLeg::SetVideoTimeoutImage");
    // The render draws PNG pictures only. Anything else is the page's answer here, whether or not
    // the leg has a video channel yet, rather than a line in the log when the picture is drawn.
    static const char kPngSignature[] = "\x89PNG\r\n\x1a\n";
    const std::optional<std::string> bytes = base64_decode_whole(image);
    if (!bytes || bytes->compare(0, sizeof kPngSignature - 1, kPngSignature) != 0)
        throw std::invalid_argument("Video timeout image is not a PNG picture in Base64");
    const int channel = GetVideoChannelId();
    if (channel == -1) {
        LogInfo("CMediaLeg::SetVideoTimeoutImage videoChannel=-1. return");
        return;
    }
    IVideoRender* render = CVideoHome::GetInstance()->GetRender();
    if (!render) {
        LogInfo("Render is NULL. return");
        return;
    }
    render->SetVideoTimeoutImage(channel, image, text);
}

int CMediaLeg::UpdatePerfomanceRTCPSubtype(const std::string& subtype) {
    LogInfo("CMediaLeg::UpdatePerfomanceRTCPSubtype " + subtype);
    return m_videoChannel ? legvideo::SendPerfomanceRTCPSubtype(*m_videoChannel, subtype) : 0;
}

void CMediaLeg::UpdateLocalVideoPos(int position) {
    LogInfo(Format("CMediaLeg::UpdateLocalVideoPos pos=%d", position));
    if (m_videoChannel) legvideo::SendLocalVideoPos(*m_videoChannel, position);
}

std::string CMediaLeg::GetVideoStatistics() {
    return m_videoChannel ? legvideo::GetStatistics(*m_videoChannel) : std::string();
}

bool CMediaLeg::IsActive() {
    CGenericChannel* video = VideoGeneric();
    const bool active = m_audioChannel && m_audioChannel->IsActive() && video && video->IsActive();
    LogInfo(Format("CMediaLeg::IsActive return %d", active ? 1 : 0));
    return active;
}

bool CMediaLeg::IsAudioActive() {
    return m_audioChannel && m_audioChannel->IsActive();
}

bool CMediaLeg::IsVideoCall() {
    if (!m_remoteSdp) return false;
    try {
        return m_remoteSdp->mediaFor(MEDIA_TYPE_VIDEO) != nullptr;
    } catch (...) {
        return false;
    }
}

bool CMediaLeg::IsVideoChannelActive() {
    return m_videoChannel && !legvideo::IsTerminated(*m_videoChannel);
}

bool CMediaLeg::IsRemoteConference() {
    return m_videoChannel && legvideo::GetNumberOfStreams(*m_videoChannel) > 2;
}

int CMediaLeg::GetAudioChannelId() {
    return m_audioChannel ? m_audioChannel->GetChannelId() : -1;
}

int CMediaLeg::GetVideoChannelId() {
    CGenericChannel* video = VideoGeneric();
    return video ? video->GetChannelId() : -1;
}

void CMediaLeg::UpdateLocalIp(util::SocketAddressPtr address) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!address || !m_localSdp) return;
    m_localSdp->setIp(address);
    m_localSdp->setOrigIP(address);
}

void CMediaLeg::UpdateSessionVersion() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_localSdp) m_versionRaise = true;
}

void CMediaLeg::SettleSessionVersion(SessionDesc& description) {
    // RFC 3264 8: a description that differs from the one the peer was given last carries a version
    // one higher, an unchanged one the same. Judged here, where a description leaves, rather than
    // at every change: a change and its undoing between two reads are no change, and one page call
    // that changes several sections is one change.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    description.updateSessionVersion(m_sessionVersion);
    std::string text = description.asXML();
    if (m_versionRaise || (!m_issuedDescription.empty() && text != m_issuedDescription)) {
        ++m_sessionVersion;
        description.updateSessionVersion(m_sessionVersion);
        text = description.asXML();
    }
    m_versionRaise = false;
    m_issuedDescription = std::move(text);
}

}  // namespace quorvant::avcore
