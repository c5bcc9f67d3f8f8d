/*
 * Defines the CMediaLeg members the facade's tests need, on top of one real voice-engine channel,
 * plus helpers that move this channel into a wanted state. What a leg must remember beyond its own
 * members sits in a map keyed by the leg's address, so the helpers in standin can change what the
 * leg's getters answer. The constructor makes the channel and its entry; the destructor gives the
 * channel back to the engine and then drops the entry. A test calls Bind before Connect, so that
 * the local port is set when receiving starts.
 */
#include "LegStandIn.h"

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "Agent.h"
#include "GIPSAV.h"
#include "PropertyChangeEvent.h"
#include "VoEInterface.h"
#include "consts.h"

using quorvant::avcore::CMediaLeg;
using quorvant::avcore::ve_interface_ptr;

namespace {

// The defaults mean "nothing yet": a negative channel is no channel, which is how the destructor
// and IsVideoChannelActive tell that there is no video.
struct State {
    int channel = -1;
    int videoChannel = -1;
    bool active = false;
    float scaling = -1.0f;
};

std::mutex g_lock;
std::map<const CMediaLeg*, State> g_states;

// A first lookup inserts a default entry. The lock covers the lookup alone; the reference stays
// valid after it because map nodes do not move until they are erased.
State& StateOf(const CMediaLeg* leg)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_states[leg];
}

} // namespace

namespace quorvant::avcore {

CMediaLeg::CMediaLeg(const std::string& id, const std::string&, const std::string&, GIPSAV* av,
                     util::SocketAddressPtr proxyAddress)
    : m_id(id), m_av(av), m_proxyAddress(std::move(proxyAddress))
{
    ve_interface_ptr<GIPSVEBase> base(av->GetVoiceEngine());
    int channel = base->GIPSVE_CreateChannel();
    // Throwing here comes before the first StateOf call, so a failed leg leaves no entry behind;
    // its destructor does not run.
    if (channel < 0)
        throw std::runtime_error(ERR_AUDIO_CHANNEL_CREATION_FAILED);
    base->GIPSVE_StartPlayout(channel);
    StateOf(this).channel = channel;
}

CMediaLeg::~CMediaLeg()
{
    int channel = StateOf(this).channel;
    if (int video = StateOf(this).videoChannel; video >= 0)
        GIPSViEBase::GIPSViE_GetInterface(m_av->GetVideoEngine())->GIPSViE_DeleteChannel(video);
    {
        ve_interface_ptr<GIPSVEBase> base(m_av->GetVoiceEngine());
        base->GIPSVE_StopSend(channel);
        base->GIPSVE_StopReceive(channel);
        base->GIPSVE_StopPlayout(channel);
        base->GIPSVE_DeleteChannel(channel);
    }
    // The erase comes last: a StateOf call after it would insert a fresh entry under a dead
    // address. The lock is taken only now because StateOf takes the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(g_lock);
    g_states.erase(this);
}

void CMediaLeg::SetMute(bool on)
{
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_av->GetVoiceEngine());
    volume->GIPSVE_SetInputMute(GetAudioChannelId(), on);
}

bool CMediaLeg::IsMute()
{
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_av->GetVoiceEngine());
    bool muted = false;
    volume->GIPSVE_GetInputMute(GetAudioChannelId(), muted);
    return muted;
}

bool CMediaLeg::IsActive()
{
    return false;
}

bool CMediaLeg::IsAudioActive()
{
    return StateOf(this).active;
}

bool CMediaLeg::IsVideoChannelActive()
{
    return StateOf(this).videoChannel >= 0;
}

int CMediaLeg::GetAudioChannelId()
{
    return StateOf(this).channel;
}

int CMediaLeg::GetVideoChannelId()
{
    return StateOf(this).videoChannel;
}

bool CMediaLeg::UpdateVolumeScaling(int volume)
{
    // A higher volume gives a smaller factor, along a square root: with an amplification of 1,
    // volume 0 gives 1.0, 75 gives sqrt(0.25) = 0.5 and 100 gives 0.
    float scale = static_cast<float>(m_av->GetVolumeAmplification() *
                                     std::sqrt(static_cast<float>((100 - volume) / 100.0)));
    StateOf(this).scaling = scale;
    ve_interface_ptr<GIPSVEVolumeControl> control(m_av->GetVoiceEngine());
    control->GIPSVE_SetChannelOutputVolumeScaling(GetAudioChannelId(), scale);
    return true;
}

void CMediaLeg::AttachToMixer(bool csrc)
{
    ve_interface_ptr<GIPSVEBase> base(m_av->GetVoiceEngine());
    base->GIPSVE_SetConferenceStatus(GetAudioChannelId(), true, csrc, csrc);
    m_av->AddToConference(m_id);
    m_attachedToMixer = true;
}

void CMediaLeg::DetachFromMixer()
{
    ve_interface_ptr<GIPSVEBase> base(m_av->GetVoiceEngine());
    base->GIPSVE_SetConferenceStatus(GetAudioChannelId(), false, false, false);
    m_av->RemoveFromConference(m_id);
    m_attachedToMixer = false;
}

} // namespace quorvant::avcore

namespace standin {

bool Bind(CMediaLeg& leg, uint16_t localPort)
{
    ve_interface_ptr<GIPSVEBase> base(leg.GetFacade()->GetVoiceEngine());
    return base->GIPSVE_SetLocalReceiver(leg.GetAudioChannelId(), localPort, -1, "127.0.0.1") == 0;
}

void Connect(CMediaLeg& leg, uint16_t remotePort)
{
    ve_interface_ptr<GIPSVEBase> base(leg.GetFacade()->GetVoiceEngine());
    const int channel = leg.GetAudioChannelId();
    // The calls run in this order and stop at the first failure, so the leg counts as active only
    // once destination, receiving and sending are all set.
    if (base->GIPSVE_SetSendDestination(channel, remotePort, "127.0.0.1") != 0 ||
        base->GIPSVE_StartReceive(channel) != 0 || base->GIPSVE_StartSend(channel) != 0) {
        throw std::runtime_error("stand-in leg could not connect: " + std::to_string(base->GIPSVE_LastError()));
    }
    StateOf(&leg).active = true;
}

void AddVideoChannel(CMediaLeg& leg)
{
    GIPSVideoEngine* engine = leg.GetFacade()->GetVideoEngine();
    int channel = -1;
    if (GIPSViEBase::GIPSViE_GetInterface(engine)->GIPSViE_CreateChannel(channel) != 0)
        throw std::runtime_error("stand-in leg could not make a video channel");
    GIPSViECodec* codec = GIPSViECodec::GIPSViE_GetInterface(engine);
    GIPSVideoCodec first{};
    if (codec->GIPSViE_GetCodec(0, first) != 0 || codec->GIPSViE_SetSendCodec(channel, first) != 0 ||
        codec->GIPSViE_SetReceiveCodec(channel, first) != 0) {
        throw std::runtime_error("stand-in leg could not set the video codec");
    }
    // Recorded only after the codec is set both ways; from here on the leg reports active video
    // and its destructor deletes the channel.
    StateOf(&leg).videoChannel = channel;
}

void SetAudioActive(CMediaLeg& leg, bool active)
{
    StateOf(&leg).active = active;
}

float LastVolumeScaling(const CMediaLeg& leg)
{
    return StateOf(&leg).scaling;
}

} // namespace standin
