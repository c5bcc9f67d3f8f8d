#include "CAudioChannel.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <sstream>
#include <stdexcept>

#include "AvLog.h"
#include "CMediaLeg.h"
#include "CodecOrders.h"
#include "GIPSAV.h"
#include "MediaExtraAttribute.h"
#include "RingBufferInStream.h"
#include "VoEInterface.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool sameCodecs(const CodecList& a, const CodecList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const CodecDescPtr& x, const CodecDescPtr& y) {
                          return x->payload == y->payload && sameName(x->name, y->name) && x->rate == y->rate;
                      });
}

std::string upper(std::string text) {
    for (auto& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whether a candidate line of the RTP component names `address`.
bool ListsRtpCandidate(const std::list<std::string>& lines, const util::SocketAddress& address) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        std::istringstream tokens(line);
        std::string foundation, transport, priority, ip;
        int component = 0, port = 0;
        tokens >> foundation >> component >> transport >> priority >> ip >> port;
        return !tokens.fail() && component == 1 && ip == address.ip() && port == int(address.port());
    });
}

// Engine error codes that mean "this port is taken".
bool portBusy(int error) {
    return error == 9030 || error == 10003 || error == 10034;
}

// Index of `name` among the names the engine lists; 0 for an empty or unknown name.
template <class Count, class Name>
int deviceIndex(const std::string& name, Count count, Name nameAt) {
    int devices = 0;
    if (name.empty() || count(devices) != 0) return 0;
    for (int i = 0; i < devices; ++i) {
        char found[128] = {}, guid[128] = {};
        if (nameAt(i, found, guid) == 0 && name == found) return i;
    }
    return 0;
}

}  // namespace

gipsve_error::gipsve_error(int code) : m_code(code) {
    switch (code) {
        case 8011:
            std::snprintf(m_text, sizeof m_text, "The feature is not supported in the VVE");
            break;
        case 8012:
            std::snprintf(m_text, sizeof m_text, "The media channel already listening");
            break;
        case 8014:
            std::snprintf(m_text, sizeof m_text, "The limit of maximum active channels reached");
            break;
        case 8018:
            std::snprintf(m_text, sizeof m_text, "The media channel already sending");
            break;
        default:
            std::snprintf(
                m_text, sizeof m_text,
                "Error reported by GIPS VoiceEngine, error code is %d, please check the plugin's logs", code);
    }
}

// ---- Construction and end ---------------------------------------------------------------------

CAudioChannel::CAudioChannel(GIPSAV* av, CMediaLeg* leg, const std::string& inputDevice,
                             const std::string& outputDevice)
    : CGenericChannel(av), m_leg(leg) {
    LogInfo("CAudioChannel::CAudioChannel");
    GIPSVEBase* base = av->GetVEBase();
    m_channelId = base->GIPSVE_CreateChannel();
    if (m_channelId == -1) throw std::runtime_error(ERR_AUDIO_CHANNEL_CREATION_FAILED);
    if (base->GIPSVE_StartPlayout(m_channelId) != 0) {
        DeleteEngineChannel();
        throw std::runtime_error(ERR_AUDIO_CHANNEL_CREATION_FAILED);
    }
    ve_interface_ptr<GIPSVEHardware> hw(av->GetVoiceEngine());
    if (!hw) return;
    const int recording = deviceIndex(
        inputDevice, [&](int& n) { return hw->GIPSVE_GetNumOfRecordingDevices(n); },
        [&](int i, char* name, char* guid) { return hw->GIPSVE_GetRecordingDeviceName(i, name, guid); });
    const int playout = deviceIndex(
        outputDevice, [&](int& n) { return hw->GIPSVE_GetNumOfPlayoutDevices(n); },
        [&](int i, char* name, char* guid) { return hw->GIPSVE_GetPlayoutDeviceName(i, name, guid); });
    hw->GIPSVE_SetRecordingDevice(recording, 2);
    hw->GIPSVE_SetPlayoutDevice(playout);
}

CAudioChannel::~CAudioChannel() {
    LogInfo("CAudioChannel::~CAudioChannel");
    if (!IsChannelNotInitialized()) {
        try {
            if (IsActive()) Deactivate();
        } catch (const std::exception& e) {
            LogInfo(std::string("CAudioChannel::~CAudioChannel Deactivate: ") + e.what());
        }
        GIPSVEBase* base = m_av->GetVEBase();
        base->GIPSVE_StopReceive(m_channelId);
        base->GIPSVE_StopPlayout(m_channelId);
        // Waits for the audio thread to leave the channel, so the streams below are no longer read.
        DeleteEngineChannel();
        m_av->addUnusedPort(m_localPort);
    }
    m_localStream.reset();
    m_remoteStream.reset();
}

void CAudioChannel::DeleteEngineChannel() {
    m_av->GetVEBase()->GIPSVE_DeleteChannel(m_channelId);
    // Engine channel numbers are reused: keeping the old number would let later calls act on
    // another leg's channel.
    m_channelId = -1;
}

void CAudioChannel::CheckChannel() const {
    if (IsChannelNotInitialized()) throw std::runtime_error(ERR_INVALID_CHANNEL_STATE);
}

bool CAudioChannel::RunsWithoutIce() const {
    return m_av->GetIceHelper() == nullptr;
}

std::string CAudioChannel::getMediaType() {
    return MEDIA_NAME_AUDIO;
}

// ---- Binding ------------------------------------------------------------------------------------

void CAudioChannel::BindLocalReceiver() {
    if (m_bound) return;
    LogInfo("CAudioChannel::BindLocalReceiver");
    const int minPort = m_av->GetMinPort(), maxPort = m_av->GetMaxPort();
    if (m_localPort == 0) m_localPort = m_av->IsPortRotation() ? m_av->getNextPort() : uint16_t(minPort);
    int budget = maxPort - minPort;
    GIPSVEBase* base = m_av->GetVEBase();
    // Every address listens, with ICE too: a peer may send to any of our candidates, the one its
    // checks selected or, when its ICE failed where ours completed, the description's default.
    // After ICE the sound leaves from the selected candidate's base, where the peer checked.
    if (base->GIPSVE_SetSendSource(m_channelId, m_bindIp.c_str()) != 0)
        LogInfoF("CAudioChannel::BindLocalReceiver no source address %s", m_bindIp.c_str());
    const char* ip = m_bindIp.find(':') != std::string::npos ? "::" : nullptr;
    for (;;) {
        if (base->GIPSVE_SetLocalReceiver(m_channelId, m_localPort, -1, ip, nullptr) == 0) {
            LogInfo("CAudioChannel::BindLocalReceiver OK!");
            LogInfoF("audio localPort=%d", int(m_localPort));
            m_bound = true;
            return;
        }
        const int error = base->GIPSVE_LastError();
        LogInfoF("CAudioChannel::BindLocalReceiver GIPSVEBase()->GIPSVE_SetLocalReceiver err=%d", error);
        if (!portBusy(error)) {
            DeleteEngineChannel();
            LogInfoF("CAudioChannel::BindLocalReceiver throw Failed to bind local audio receiver lastErr=%d",
                     error);
            throw std::runtime_error("Failed to bind local audio receiver");
        }
        if (budget < 3) {
            DeleteEngineChannel();
            LogInfo("CAudioChannel::BindLocalReceiver throw All requested ports are busy");
            throw std::runtime_error("All requested ports are busy");
        }
        budget -= 2;
        m_localPort = uint16_t(m_localPort + 2);
        LogInfoF("CAudioChannel::BindLocalReceiver m_localPort += 2 (m_localPort=%d)", int(m_localPort));
        if (m_localPort >= maxPort) m_localPort = uint16_t(minPort);
    }
}

bool CAudioChannel::ReleaseLocalReceiver() {
    if (IsChannelNotInitialized()) return false;
    LogInfoF("CAudioChannel::ReleaseLocalReceiver port=%d sending=%d listening=%d", int(m_localPort),
             int(m_sending), int(m_listening));
    // The engine binds a channel's ports only while it neither sends nor receives; the activation
    // that follows the move starts both again.
    GIPSVEBase* base = m_av->GetVEBase();
    if (m_sending) base->GIPSVE_StopSend(m_channelId);
    if (m_listening) base->GIPSVE_StopReceive(m_channelId);
    m_sending = m_listening = m_receiving = m_active = false;
    m_bound = false;
    return true;
}

// ---- Sections -----------------------------------------------------------------------------------

std::shared_ptr<MediaDesc> CAudioChannel::GetMediaDesc() {
    if (!m_localMedia) {
        // A failed bind leaves the section unmade: a section with the port would send the peer to
        // a port nothing listens on.
        if (RunsWithoutIce()) BindLocalReceiver();
        initLocalMediaDesc();
    }
    return m_localMedia;
}

void CAudioChannel::initLocalMediaDesc() {
    const util::SocketAddressPtr address = LocalSectionAddress(m_leg ? m_leg->GetProxyAddr() : nullptr);

    PayloadOrder order;
    m_av->getCodecOrder(MEDIA_TYPE_AUDIO, order);
    auto media = std::make_shared<MediaDesc>(ViECodecPtr(m_av->GetVideoEngine()), MEDIA_TYPE_AUDIO,
                                             MEDIA_DIRECTION_SENDRECV, MEDIA_PROTOCOL, address, nullptr,
                                             m_av->GetAudioQuality(), order);
    CodecList codecs = m_av->availableCodecs(MEDIA_TYPE_AUDIO);
    if (m_remoteMedia) {
        updateCodecsFromRemoteSDP(codecs);
        media->addCodecDescs(codecs, false);
    } else {
        media->addCodecDescs(codecs, true);
    }
    m_localMedia = media;
}

void CAudioChannel::updateLocalMedia() {
    if (!m_localMedia || !m_remoteMedia) return;
    // A section that lists our candidates names its default candidate until ICE selects a pair
    // (the bind address): the best source toward the peer is a private address behind a NAT, where
    // a peer without ICE, or whose ICE failed, cannot reach us.
    // So does one that lists the candidates of an ICE restart, none of which is the pair's selected
    // before: the media stay on that pair meanwhile, but a peer that runs ICE takes an address that
    // is none of the candidates for a mismatch.
    std::list<std::string> candidates;
    m_localMedia->getAttrs(MediaExtraAttribute::CANDIDATE, candidates);
    const bool restartListed = m_selectedLocal && !ListsRtpCandidate(candidates, *m_selectedLocal);
    const bool keepDefault = (restartListed || (!m_selectedLocal && m_bindIp.empty())) &&
                             !candidates.empty() && m_localMedia->address();
    const std::string remoteIp = m_remoteMedia->address() ? m_remoteMedia->address()->ip() : std::string();
    const util::SocketAddressPtr toward =
        remoteIp.empty() ? util::SocketAddress::from(REMOTE_IP_DEFAULT) : m_remoteMedia->address();
    // After ICE the section names the selected pair's local candidate: the channel listens on its
    // base, which a peer behind a NAT from us cannot reach.
    const util::SocketAddressPtr address =
        m_selectedLocal ? m_selectedLocal
                        : (m_bindIp.empty() ? toward->getBestSource() : util::SocketAddress::from(m_bindIp))
                              ->setPort(m_localPort);
    const bool moved = !keepDefault && (!m_localMedia->address() || !(*m_localMedia->address() == *address));
    if (moved) {
        m_localMedia->setAddress(address);
        if (m_leg) m_leg->UpdateLocalIp(address->setPort(0));
    }
    CodecList codecs = m_av->availableCodecs(MEDIA_TYPE_AUDIO);
    updateCodecsFromRemoteSDP(codecs);
    // Compared with the section as it stands: a section built before the peer's arrived lists
    // every codec of the engine, and must become the answer even when the chosen codec happens
    // to be the engine's first.
    const bool changed = !sameCodecs(m_localMedia->codecs(), codecs);
    if (changed) {
        m_localMedia->resetCodecList();
        m_localMedia->addCodecDescs(codecs, false);
    }
}

void CAudioChannel::SetRemoteSdpMedia(const std::shared_ptr<MediaDesc>& media, bool accept) {
    if (!media || media->codecs().empty()) throw std::runtime_error("no audio media found in remote SDP");
    m_remoteMedia = media;
    const bool wasActive = m_active;
    if (m_active && m_localMedia) {
        if (m_sending) m_av->GetVEBase()->GIPSVE_StopSend(m_channelId);
        m_sending = false;
        m_active = false;
    }
    if (accept) AcceptRemoteMedia();
    if (wasActive) doSendActivate();
}

void CAudioChannel::AcceptRemoteMedia() {
    LogInfo("CAudioChannel::AcceptRemoteMedia");
    if (!m_remoteMedia) {
        LogInfo("CAudioChannel::AcceptRemoteMedia: remote media is null");
        throw std::runtime_error("remote media is null");
    }
    m_rtcpping = m_remoteMedia->rtcpping();
    if (m_localMedia) {
        updateLocalMedia();
    } else {
        if (RunsWithoutIce()) BindLocalReceiver();
        initLocalMediaDesc();
    }
    const std::string ip = GetRemoteIp();
    const int port = GetRemotePort();
    const int rtcpPort = GetRemoteRtcpPort();
    LogInfo("AudioChannel SetSendDestination with ip=" + ip + " port=" + std::to_string(port));
    if (m_av->GetVEBase()->GIPSVE_SetSendDestination(m_channelId, port, ip.c_str(), -1, rtcpPort) != 0) {
        m_sending = false;
        throw gipsve_error();
    }
    const PeerSources peer = GetPeerSources();
    if (m_av->GetVEBase()->GIPSVE_SetPeerSources(m_channelId, peer.ip.c_str(), peer.port, 0, peer.learn) != 0)
        LogInfo("AudioChannel SetPeerSources refused " + peer.ip);
}

// ---- Codec negotiation --------------------------------------------------------------------------

void CAudioChannel::updateCodecsFromRemoteSDP(CodecList& local) {
    if (!m_remoteMedia) return;
    CodecDescPtr telephoneEvent, pcmu, pcma, winner, winnerLocal;
    for (const auto& remote : m_remoteMedia->codecs()) {
        if (sameName(remote->name, CODEC_NAME_TELEPHONE_EVENT)) {
            telephoneEvent = remote;
            continue;
        }
        if (sameName(remote->name, CODEC_NAME_PCMU)) pcmu = remote;
        if (sameName(remote->name, CODEC_NAME_PCMA)) pcma = remote;
        if (winner) continue;
        for (const auto& mine : local) {
            if (sameName(mine->name, remote->name) && mine->rate == remote->rate) {
                winner = remote;
                winnerLocal = mine;
                break;
            }
        }
    }
    if (!winner) throw std::runtime_error("Cannot match available codec for remote SDP");

    GIPS_CodecInst record{};
    {
        ve_interface_ptr<GIPSVECodec> codec(m_av->GetVoiceEngine());
        if (!codec || codec->GIPSVE_GetCodec(winnerLocal->index, record) != 0) throw gipsve_error();
    }
    if (winner->payload >= 96 && winner->payload != record.pltype) {
        record.pltype = winner->payload;
        applyPayloadType(record);
    }
    {
        ve_interface_ptr<GIPSVECodec> codec(m_av->GetVoiceEngine());
        if (!codec || codec->GIPSVE_SetSendCodec(m_channelId, record) != 0)
            throw gipsve_error(m_av->GetVEBase()->GIPSVE_LastError());
    }
    if (telephoneEvent) {
        ve_interface_ptr<GIPSVEDTMF> dtmf(m_av->GetVoiceEngine());
        if (dtmf)
            dtmf->GIPSVE_SetSendTelephoneEventPayloadType(m_channelId, uint8_t(telephoneEvent->payload));
    }
    m_inBandDTMF = !telephoneEvent;

    // The answer lists offered codecs only: the chosen one first, then the offered G.711 codecs as
    // fallbacks and telephone-event. A codec the peer did not offer is one it may not decode.
    CodecList answer;
    answer.push_back(std::make_shared<CodecDesc>(winner->payload, upper(winner->name), winner->format,
                                                 winner->rate, winner->index));
    if (pcmu && pcmu != winner) answer.push_back(pcmu);
    if (pcma && pcma != winner) answer.push_back(pcma);
    if (telephoneEvent) answer.push_back(telephoneEvent);
    local.swap(answer);
}

void CAudioChannel::applyPayloadType(GIPS_CodecInst& record) {
    // The engine maps received payload types only while not receiving. Receiving is resumed
    // only when it was on: starting it here would make the later activation's start fail.
    GIPSVEBase* base = m_av->GetVEBase();
    const bool resume = m_listening && !m_muteRemote;
    base->GIPSVE_StopReceive(m_channelId);
    base->GIPSVE_StopPlayout(m_channelId);
    updatePacketTime(record);
    int result;
    {
        ve_interface_ptr<GIPSVECodec> codec(m_av->GetVoiceEngine());
        result = codec ? codec->GIPSVE_SetRecPayloadType(m_channelId, record) : -1;
    }
    base->GIPSVE_StartPlayout(m_channelId);
    if (resume) base->GIPSVE_StartReceive(m_channelId);
    if (result != 0) throw gipsve_error();
}

void CAudioChannel::updatePacketTime(GIPS_CodecInst& record) {
    for (const auto& attribute : m_remoteMedia->extraAttributes()) {
        if (attribute->name() != ATTR_PTIME) continue;
        const std::string& value = attribute->value();
        if (value.empty()) return;
        // Samples per packet: milliseconds times the codec's samples per millisecond.
        const long long size = std::atoll(value.c_str()) * (long long)record.plfreq / 1000;
        if (size > 0 && size <= INT_MAX) record.pacsize = int(size);
        return;
    }
}

// ---- Media start and stop -----------------------------------------------------------------------

void CAudioChannel::Activate() {
    CheckChannel();
    if (m_active) return;
    if (m_remoteMedia)
        doSendActivate();
    else
        m_active = true;
}

void CAudioChannel::Listen() {
    BindLocalReceiver();
    GIPSVEBase* base = m_av->GetVEBase();
    if (!m_listening) {
        if (base->GIPSVE_StartReceive(m_channelId) != 0) {
            LogInfoF("GIPSVE_StartReceive return %d", base->GIPSVE_LastError());
            throw gipsve_error();
        }
        m_listening = true;
    }
    m_receiving = true;
}

void CAudioChannel::doSendActivate() {
    LogInfo("CAudioChannel::doSendActivate");
    Listen();
    GIPSVEBase* base = m_av->GetVEBase();
    // The peer's section says what the peer does (RFC 3264 6.1): we send where it receives.
    const auto direction = m_remoteMedia->direction();
    if (direction == MEDIA_DIRECTION_RECVONLY || direction == MEDIA_DIRECTION_SENDRECV) {
        if (!m_sending && base->GIPSVE_StartSend(m_channelId) != 0) {
            LogInfoF("GIPSVE_StartSend return %d", base->GIPSVE_LastError());
            throw gipsve_error();
        }
        SendRTCPKey(m_remoteMedia);
        m_sending = true;
    }
    m_active = true;
    SendRTPPacket(3);
}

void CAudioChannel::Deactivate() {
    if (!m_active) return;
    CheckChannel();
    if (m_remoteMedia) {
        if (m_sending) m_av->GetVEBase()->GIPSVE_StopSend(m_channelId);
        m_sending = false;
    }
    m_active = false;
}

void CAudioChannel::Hold(bool hold) {
    CheckChannel();
    if (m_hold == hold) return;
    GIPSVEBase* base = m_av->GetVEBase();
    if (base->GIPSVE_SetOnHoldStatus(m_channelId, hold, 0) != 0) throw gipsve_error(base->GIPSVE_LastError());
    m_hold = hold;
    if (!m_localMedia) throw std::runtime_error("Invalid media in the local SDP");
    m_localMedia->setDirection(hold ? MEDIA_DIRECTION_SENDONLY : MEDIA_DIRECTION_SENDRECV);
}

bool CAudioChannel::IsReceiveOnly() {
    CheckChannel();
    return m_remoteMedia && m_remoteMedia->direction() == MEDIA_DIRECTION_SENDONLY;
}

void CAudioChannel::AttachToMixer(bool option) {
    CheckChannel();
    if (m_av->GetVEBase()->GIPSVE_SetConferenceStatus(m_channelId, true, option, option) != 0)
        throw std::runtime_error("Failed to attach audio channel to the mixer");
    m_mixerOption = option;
}

void CAudioChannel::DetachFromMixer() {
    CheckChannel();
    if (m_av->GetVEBase()->GIPSVE_SetConferenceStatus(m_channelId, false, m_mixerOption, m_mixerOption) != 0)
        throw std::runtime_error("Failed to detach audio channel to the mixer");
}

// ---- Mute and level -----------------------------------------------------------------------------

// The engine reads channel -1 as "every channel": without an engine channel of its own the
// channel must not reach the engine at all.
bool CAudioChannel::IsMute() {
    CheckChannel();
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_av->GetVoiceEngine());
    bool mute = false;
    if (!volume || volume->GIPSVE_GetInputMute(m_channelId, mute) == -1) throw gipsve_error();
    return mute;
}

void CAudioChannel::SetMute(bool mute) {
    CheckChannel();
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_av->GetVoiceEngine());
    if (!volume || volume->GIPSVE_SetInputMute(m_channelId, mute) == -1) throw gipsve_error();
}

void CAudioChannel::SetMuteRemote(bool mute) {
    if (m_muteRemote == mute) return;
    if (m_listening) {
        GIPSVEBase* base = m_av->GetVEBase();
        const int result =
            mute ? base->GIPSVE_StopReceive(m_channelId) : base->GIPSVE_StartReceive(m_channelId);
        if (result != 0) throw gipsve_error(base->GIPSVE_LastError());
    }
    m_muteRemote = mute;
}

int CAudioChannel::GetInputLevel() {
    CheckChannel();
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_av->GetVoiceEngine());
    unsigned int level = 0;
    if (!volume || volume->GIPSVE_GetSpeechOutputLevel(m_channelId, level) == -1) throw gipsve_error();
    return int(level);
}

// ---- DTMF ---------------------------------------------------------------------------------------

void CAudioChannel::SendDTMF(const std::string& text) {
    if (text.empty()) return;
    CheckChannel();
    if (!m_active) throw std::runtime_error("Leg is not active");
    const char c = text[0];
    int event;
    if (c >= '0' && c <= '9')
        event = c - '0';
    else if (c == '*')
        event = 10;
    else if (c == '#')
        event = 11;
    else if (std::toupper(static_cast<unsigned char>(c)) >= 'A' &&
             std::toupper(static_cast<unsigned char>(c)) <= 'D')
        event = 12 + (std::toupper(static_cast<unsigned char>(c)) - 'A');
    else
        return;
    long duration = 160;
    if (text.size() > 2 && text[1] == '-') {
        duration = std::strtol(text.c_str() + 2, nullptr, 10);
        duration = std::clamp(duration, 100L, 400L);
    }
    ve_interface_ptr<GIPSVEDTMF> dtmf(m_av->GetVoiceEngine());
    if (!dtmf || dtmf->GIPSVE_SendTelephoneEvent(m_channelId, event, !m_inBandDTMF, int(duration), 10) != 0)
        throw gipsve_error();
}

// ---- Sounds -------------------------------------------------------------------------------------

void CAudioChannel::PlayToLocal(const char* data, int length, int limit) {
    CheckChannel();
    ve_interface_ptr<GIPSVEFile> file(m_av->GetVoiceEngine());
    if (!file) throw gipsve_error();
    if (file->GIPSVE_IsPlayingFileLocally(m_channelId) == 1 &&
        file->GIPSVE_StopPlayingFileLocally(m_channelId) != 0)
        throw gipsve_error();
    if (length == 0) {
        m_localStream.reset();
        return;
    }
    m_localStream = std::make_shared<RingBufferInStream>(data, length, limit);
    if (file->GIPSVE_StartPlayingFileLocally(m_channelId, m_localStream.get(), m_localStream->FileFormat(),
                                             1.0f, 0, 0) != 0) {
        m_localStream.reset();
        throw gipsve_error();
    }
}

void CAudioChannel::PlayToRemote(const char* data, int length, int limit) {
    CheckChannel();
    ve_interface_ptr<GIPSVEFile> file(m_av->GetVoiceEngine());
    if (!file) throw gipsve_error();
    if (file->GIPSVE_IsPlayingFileAsMicrophone(m_channelId) == 1 &&
        file->GIPSVE_StopPlayingFileAsMicrophone(m_channelId) != 0)
        throw gipsve_error();
    if (length == 0) {
        m_remoteStream.reset();
        return;
    }
    m_remoteStream = std::make_shared<RingBufferInStream>(data, length, limit);
    if (file->GIPSVE_StartPlayingFileAsMicrophone(m_channelId, m_remoteStream.get(), true,
                                                  m_remoteStream->FileFormat(), 1.0f) != 0) {
        m_remoteStream.reset();
        throw gipsve_error();
    }
}

}  // namespace quorvant::avcore
