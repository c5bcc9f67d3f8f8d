#include "CGenericChannel.h"

#include <strings.h>

#include <cstdio>
#include <stdexcept>

#include "AvLog.h"
#include "CodecOrders.h"
#include "ConsentAnswer.h"
#include "GIPSAV.h"
#include "RtcpPingPacket.h"
#include "VoEInterface.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

const char* const kPingPrefix = "KVPPING";
constexpr int kPingCount = 3;
// The leg passes the RTCP port of a selected pair that has none as -1 in 16 bits.
constexpr uint16_t kNoRtcpPort = 0xFFFF;

std::string sectionIp(const std::shared_ptr<MediaDesc>& media) {
    return media && media->address() ? media->address()->ip() : std::string();
}

uint16_t sectionPort(const std::shared_ptr<MediaDesc>& media) {
    return media && media->address() ? media->address()->port() : 0;
}

}  // namespace

CGenericChannel::CGenericChannel(GIPSAV* av) : m_av(av) {
    uint16_t port = av->getNextUnusedPort();
    if (port == 0) port = av->getNextPort();
    m_port = port;
    m_localPort = port;
}

CGenericChannel::~CGenericChannel() {
    m_av->addUnusedPort(m_port);
}

bool CGenericChannel::IsHold() {
    if (IsChannelNotInitialized()) throw std::runtime_error(ERR_INVALID_CHANNEL_STATE);
    return m_hold;
}

void CGenericChannel::SetLocalIp(const std::string& ip) {
    if (ip.empty()) throw std::runtime_error(ERR_INVALID_ARGUMENT);
    m_localIp = ip;
}

void CGenericChannel::SetLocalAddress(const std::string& ip, uint16_t port) {
    // The peer sends to the selected ICE candidate; when ICE had to take another port than ours,
    // that is the port to bind once the ICE sockets have let go of it.
    char line[160];
    std::snprintf(line, sizeof line, "CGenericChannel::SetLocalAddress ip=%s port=%d bound=%d", ip.c_str(),
                  int(port), int(m_bound));
    LogInfo(line);
    // A leg made before STUN was turned on bound its port on every address when it was made, and ICE
    // selected another: the peer sends there, so a channel that carries nothing yet moves to it. A
    // channel bound after ICE keeps its port.
    if (m_bound && m_bindIp.empty() && !ip.empty() && !m_active && !m_listening) m_bound = false;
    if (m_bound) return;
    if (port != 0) m_localPort = port;
    if (!ip.empty()) m_bindIp = ip;
}

void CGenericChannel::SetRemoteAddress(const std::string& ip, uint16_t port, uint16_t rtcpPort) {
    m_mediaRemoteIp = sectionIp(m_remoteMedia);
    m_mediaRemotePort = sectionPort(m_remoteMedia);
    m_remoteIp = ip;
    m_remotePort = port;
    m_remoteRtcpPort = rtcpPort == kNoRtcpPort ? 0 : rtcpPort;
    char line[200];
    std::snprintf(line, sizeof line,
                  "CGenericChannel::SetRemoteAddress remoteIp=%s remotePort=%d remoteRtcpPort=%d", ip.c_str(),
                  int(port), int(rtcpPort));
    LogInfo(line);
}

void CGenericChannel::DescribeSelectedCandidate(const util::SocketAddressPtr& local) {
    if (!local) return;
    m_selectedLocal = local;
    if (m_localMedia) m_localMedia->setAddress(local);
}

bool CGenericChannel::UseDataFromMedia() const {
    if (m_pairHolds) return false;
    return m_remoteMedia && !m_mediaRemoteIp.empty() && m_mediaRemoteIp != sectionIp(m_remoteMedia) &&
           m_mediaRemotePort != 0 && m_mediaRemotePort != sectionPort(m_remoteMedia);
}

std::string CGenericChannel::GetRemoteIp() const {
    if (UseDataFromMedia() || m_remoteIp.empty()) return sectionIp(m_remoteMedia);
    return m_remoteIp;
}

uint16_t CGenericChannel::GetRemotePort() const {
    if (!UseDataFromMedia() && m_remotePort != 0) return m_remotePort;
    return sectionPort(m_remoteMedia);
}

uint16_t CGenericChannel::GetRemoteRtcpPort() const {
    if (m_remoteRtcpPort != 0) return m_remoteRtcpPort;
    if (!UseDataFromMedia() && m_remotePort != 0) return uint16_t(m_remotePort + 1);
    const uint16_t port = sectionPort(m_remoteMedia);
    return port == 0 ? 0 : uint16_t(port + 1);
}

CGenericChannel::PeerSources CGenericChannel::GetPeerSources() const {
    return {sectionIp(m_remoteMedia), sectionPort(m_remoteMedia), m_remoteIp.empty() || UseDataFromMedia()};
}

util::SocketAddressPtr CGenericChannel::LocalSectionAddress(const util::SocketAddressPtr& proxy) const {
    util::SocketAddressPtr address;
    if (m_remoteMedia && m_remoteMedia->address())
        address = m_remoteMedia->address()->getBestSource();
    else if (!m_localIp.empty())
        address = util::SocketAddress::from(m_localIp);
    else
        address = (proxy ? proxy : util::SocketAddress::from(REMOTE_IP_DEFAULT))->getBestSource();
    return address->setPort(m_localPort);
}

CodecDescPtr CGenericChannel::KeepAliveCodec() const {
    if (!m_localMedia) return nullptr;
    const auto sendable = [](const CodecDescPtr& c) {
        return !c->name.empty() && ::strcasecmp(c->name.c_str(), CODEC_NAME_TELEPHONE_EVENT) != 0;
    };
    if (!m_remoteMedia) {
        for (const auto& c : m_localMedia->codecs())
            if (sendable(c)) return c;
        return nullptr;
    }
    // A peer may drop packets of a payload type that was never negotiated: the type is one that
    // both sections list, in the peer's order of preference.
    for (const auto& theirs : m_remoteMedia->codecs()) {
        if (!sendable(theirs)) continue;
        for (const auto& mine : m_localMedia->codecs())
            if (mine->payload == theirs->payload) return theirs;
    }
    return nullptr;
}

void CGenericChannel::SendRTPPacket(int count) {
    const CodecDescPtr codec = KeepAliveCodec();
    if (!codec) return;
    static const char zeros[8] = {};
    try {
        for (int i = 0; i < count; ++i) {
            if (!SendKeepAlivePacket(uint8_t(codec->payload), zeros, sizeof zeros)) break;
        }
    } catch (const std::exception&) {
        // A keep-alive is a courtesy to NATs and peers; failing to send it changes nothing.
    }
}

void CGenericChannel::SendRTCPKey(const std::shared_ptr<MediaDesc>& media) {
    if (!media) return;
    m_rtcpping = media->rtcpping();
    if (!m_rtcpping) return;
    try {
        sendRTCPKey(kPingPrefix, kPingCount);
    } catch (const std::length_error& e) {
        // The value comes from the peer's description; media already flow when this runs, so
        // a value that does not fit is skipped rather than failing the activation.
        LogInfo(std::string("CGenericChannel::SendRTCPKey rtcpping skipped: ") + e.what());
    }
}

void CGenericChannel::sendRTCPKey(const std::string& prefix, int count) {
    uint8_t packet[RTCP_PING_BUFFER_SIZE] = {};
    uint32_t ssrc = 0;
    GetRemoteSSRC(ssrc);
    const size_t length =
        ComposeRtcpPing(packet, ssrc, m_cname, prefix, m_rtcpping ? *m_rtcpping : std::string());
    for (int i = 0; i < count; ++i) {
        if (!SendRTCPPacket(packet, unsigned(length))) break;
    }
}

bool CGenericChannel::SendKeepAlivePacket(uint8_t payloadType, const char* payload, uint16_t length) {
    ve_interface_ptr<GIPSVERTP_RTCP> rtp(m_av->GetVoiceEngine());
    return rtp && rtp->GIPSVE_InsertExtraRTPPacket(m_channelId, payloadType, false, payload, length) == 0;
}

bool CGenericChannel::GetRemoteSSRC(uint32_t& ssrc) {
    ve_interface_ptr<GIPSVERTP_RTCP> rtp(m_av->GetVoiceEngine());
    unsigned int value = 0;
    if (!rtp || rtp->GIPSVE_GetRemoteSSRC(m_channelId, value) != 0) return false;
    ssrc = value;
    return true;
}

bool CGenericChannel::SendRTCPPacket(const uint8_t* data, unsigned length) {
    ve_interface_ptr<GIPSVENetwork> network(m_av->GetVoiceEngine());
    int sent = 0;
    return network && network->GIPSVE_SendUDPPacket(m_channelId, data, length, sent, true) == 0;
}

bool CGenericChannel::SetStunResponder(GIPSVENetwork::StunResponder responder) {
    ve_interface_ptr<GIPSVENetwork> network(m_av->GetVoiceEngine());
    return network && network->GIPSVE_SetStunResponder(m_channelId, std::move(responder)) == 0;
}

void CGenericChannel::AnswerChecks(const std::string& ufrag, const std::string& password) {
    const std::string ip = GetRemoteIp();
    const uint16_t rtpPort = GetRemotePort();
    const uint16_t rtcpPort = GetRemoteRtcpPort();
    const bool set = SetStunResponder([=](const uint8_t* data, size_t length, bool rtcpSocket) {
        return AnswerCheck(data, length, ufrag, password, ip, rtcpSocket ? rtcpPort : rtpPort);
    });
    LogInfo(getMediaType() + (set ? " channel answers" : " channel cannot answer") +
            " the peer's checks after ICE");
}

}  // namespace quorvant::avcore
