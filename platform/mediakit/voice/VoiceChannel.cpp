#include "voice/VoiceChannel.h"
#include "Trace.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

namespace kv::mediakit::voice {
namespace {

constexpr size_t kHistorySamples = 16000;
constexpr int kMaxPacket = 1500;

uint32_t random32() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return gen();
}

// RFC 4733 section 3.2 event codes to the DTMF tone pairs.
bool dtmfFrequencies(int event, double& low, double& high) {
    static const double rows[] = {697, 770, 852, 941};
    static const double cols[] = {1209, 1336, 1477, 1633};
    static const int layout[16][2] = {{3, 1}, {0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                      {2, 1}, {2, 2}, {3, 0}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
    if (event < 0 || event > 15) return false;
    low = rows[layout[event][0]];
    high = cols[layout[event][1]];
    return true;
}

const CodecInfo* sendableCodec(const GIPS_CodecInst& c) {
    const CodecInfo* s = findCodec(c.plname, c.plfreq);
    // The facade lists G.722 at 8000 (its RTP clock); accept that spelling too.
    if (!s && ::strcasecmp(c.plname, "G722") == 0 && c.plfreq == 8000) s = findCodec(CodecKind::G722);
    return s;
}

}  // namespace

VoiceChannel::VoiceChannel(int id, net::NetworkThread& net)
    : id_(id),
      net_(net),
      sendInfo_(findCodec(CodecKind::PCMU)),
      ssrc_(random32()),
      timestamp_(random32()),
      sequence_(uint16_t(random32())),
      history_(kHistorySamples, 0) {
    fillCodecInst(*sendInfo_, sendInst_);
    encoder_ = makeEncoder(sendInfo_->kind);
    frameSamples16k_ = 320;
    rxKind_.fill(-1);
    for (const auto& c : codecTable()) rxKind_[size_t(c.payloadType)] = int8_t(c.kind);
    char name[64];
    std::snprintf(name, sizeof name, "voice-%08x@kv", ssrc_);
    cname_ = name;
}

VoiceChannel::~VoiceChannel() {
    closeSockets();
}

void VoiceChannel::closeSockets() {
    std::unique_ptr<net::UdpSocket> rtpSock, rtcpSock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rtpSock = std::move(rtpSocket_);
        rtcpSock = std::move(rtcpSocket_);
    }
    // The handlers lock mutex_, so they are waited for with it released.
    if (rtpSock) net_.remove(rtpSock->fd());
    if (rtcpSock) net_.remove(rtcpSock->fd());
}

int VoiceChannel::setLocalReceiver(int port, int rtcpPort, const char* ip) {
    if (port < 0 || port > 65535 || rtcpPort > 65535 || (rtcpPort >= 0 && rtcpPort == port && port != 0)) {
        return VE_INVALID_PORT_NMBR;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receiving_) return VE_ALREADY_LISTENING;
        if (sending_) return VE_ALREADY_SENDING;
    }
    closeSockets();
    const std::string addr = ip ? ip : "";
    int err = 0;
    auto rtpSock = net::UdpSocket::bind(addr, uint16_t(port), err);
    if (!rtpSock)
        return err == EADDRINUSE ? VE_SOCKET_ERROR_PORT_BUSY
                                 : (err == EINVAL ? VE_INVALID_IP_ADDRESS : VE_SOCKET_ERROR);
    const int rtcpWanted = rtcpPort >= 0 ? rtcpPort : (port == 0 ? 0 : port + 1);
    if (rtcpWanted > 65535) return VE_INVALID_PORT_NMBR;
    auto rtcpSock = net::UdpSocket::bind(addr, uint16_t(rtcpWanted), err);
    if (!rtcpSock) return err == EADDRINUSE ? VE_SOCKET_ERROR_PORT_BUSY : VE_SOCKET_ERROR;
    const int rtpFd = rtpSock->fd(), rtcpFd = rtcpSock->fd();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rtpSocket_ = std::move(rtpSock);
        rtcpSocket_ = std::move(rtcpSock);
    }
    std::weak_ptr<VoiceChannel> weak = weak_from_this();
    net_.add(rtpFd, [weak](int) {
        if (auto self = weak.lock()) self->onRtpReadable();
    });
    net_.add(rtcpFd, [weak](int) {
        if (auto self = weak.lock()) self->onRtcpReadable();
    });
    Trace::write(GIPS_TRACE_STATE, "channel %d: receiving on port %d", id_, port);
    return 0;
}

void VoiceChannel::ensureSockets() {
    bool bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bound = rtpSocket_ != nullptr;
    }
    if (!bound) {
        const bool v6 = rtpDest_.addr.ss_family == AF_INET6;
        setLocalReceiver(0, 0, v6 ? "::" : nullptr);
    }
}

int VoiceChannel::setSendDestination(int port, const char* ip, int rtcpPort) {
    if (port <= 0 || port > 65535 || rtcpPort > 65535) return VE_INVALID_PORT_NMBR;
    net::Endpoint rtpEp, rtcpEp;
    if (!ip || !net::makeEndpoint(ip, port, rtpEp)) return VE_INVALID_IP_ADDRESS;
    net::makeEndpoint(ip, rtcpPort > 0 ? rtcpPort : port + 1, rtcpEp);
    std::lock_guard<std::mutex> lock(mutex_);
    rtpDest_ = rtpEp;
    rtcpDest_ = rtcpEp;
    return 0;
}

int VoiceChannel::startReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiving_) return VE_ALREADY_LISTENING;
    if (!rtpSocket_) return VE_SOCKETS_NOT_INITED;
    receiving_ = true;
    return 0;
}

int VoiceChannel::stopReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = false;
    jitter_.reset();
    return 0;
}

int VoiceChannel::startPlayout() {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = true;
    return 0;
}

int VoiceChannel::stopPlayout() {
    std::lock_guard<std::mutex> lock(mutex_);
    playing_ = false;
    return 0;
}

int VoiceChannel::startSend() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) return VE_ALREADY_SENDING;
        if (!rtpDest_.valid()) return VE_DESTINATION_NOT_INITED;
    }
    ensureSockets();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rtpSocket_) return VE_SOCKETS_NOT_INITED;
    if (rtpSocket_->family() != rtpDest_.addr.ss_family) return VE_INVALID_IP_ADDRESS;
    sending_ = true;
    firstPacket_ = true;
    pending_.clear();
    return 0;
}

int VoiceChannel::stopSend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return 0;
    if (rtcp_) sendRtcpLocked(true);
    sending_ = false;
    dtmfActive_ = false;
    dtmfQueue_.clear();
    inBandSamplesLeft_ = 0;
    pending_.clear();
    return 0;
}

int VoiceChannel::setHold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    pending_.clear();
    return 0;
}

int VoiceChannel::setSendCodec(const GIPS_CodecInst& c) {
    const CodecInfo* info = sendableCodec(c);
    if (!info ||
        (info->kind != CodecKind::PCMU && info->kind != CodecKind::PCMA && info->kind != CodecKind::G722)) {
        return VE_CODEC_ERROR;
    }
    if (c.pltype < 0 || c.pltype > 127 || c.channels > 1) return VE_INVALID_ARGUMENT;
    const int perTen = c.plfreq / 100;
    if (c.pacsize <= 0 || perTen <= 0 || c.pacsize % perTen != 0 || c.pacsize / perTen > 12)
        return VE_INVALID_ARGUMENT;
    auto enc = makeEncoder(info->kind);
    std::lock_guard<std::mutex> lock(mutex_);
    sendInfo_ = info;
    fillCodecInst(*info, sendInst_);
    sendInst_.pltype = c.pltype;
    sendInst_.plfreq = c.plfreq;
    sendInst_.pacsize = c.pacsize;
    frameSamples16k_ = size_t(c.pacsize / perTen) * 160;
    encoder_ = std::move(enc);
    pending_.clear();
    return 0;
}

int VoiceChannel::getSendCodec(GIPS_CodecInst& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    c = sendInst_;
    return 0;
}

int VoiceChannel::getRecCodec(GIPS_CodecInst& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastRxPt_ < 0) return VE_INVALID_OPERATION;
    const int kind = decodeKind(lastRxPt_);
    if (kind < 0) return VE_INVALID_OPERATION;
    fillCodecInst(*findCodec(CodecKind(kind)), c);
    c.pltype = lastRxPt_;
    return 0;
}

int VoiceChannel::setRecPayloadType(const GIPS_CodecInst& c) {
    const CodecInfo* info = sendableCodec(c);
    if (!info) return VE_CODEC_ERROR;
    if (c.pltype < 0 || c.pltype > 127) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& k : rxKind_) {
        if (k == int8_t(info->kind)) k = -1;
    }
    rxKind_[size_t(c.pltype)] = int8_t(info->kind);
    return 0;
}

int VoiceChannel::sendTelephoneEvent(int event, bool outOfBand, int lengthMs, int attenuationDb) {
    if (event < 0 || event > 15 || lengthMs < 100 || lengthMs > 2000 || attenuationDb < 0 ||
        attenuationDb > 36) {
        return VE_INVALID_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return VE_NOT_SENDING;
    if (dtmfQueue_.size() > 64) return VE_INVALID_OPERATION;
    dtmfQueue_.push_back({event, outOfBand, lengthMs, attenuationDb});
    return 0;
}

int VoiceChannel::setTelephoneEventPayloadType(int pt) {
    if (pt < 96 || pt > 127) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    tePayloadType_ = pt;
    return 0;
}

int VoiceChannel::telephoneEventPayloadType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tePayloadType_;
}

int VoiceChannel::setRtcp(bool enable) {
    std::lock_guard<std::mutex> lock(mutex_);
    rtcp_ = enable;
    return 0;
}

bool VoiceChannel::rtcpOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtcp_;
}

int VoiceChannel::setCname(const char* cname) {
    if (!cname || std::strlen(cname) > 255) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    cname_ = cname;
    return 0;
}

std::string VoiceChannel::remoteCname() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteCname_;
}

uint32_t VoiceChannel::localSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ssrc_;
}

uint32_t VoiceChannel::remoteSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteSsrc_;
}

int VoiceChannel::insertExtraRtp(uint8_t pt, bool marker, const uint8_t* data, size_t len) {
    if (pt > 127 || (!data && len) || len > 1024) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return VE_NOT_SENDING;
    rtp::RtpHeader h;
    h.payloadType = pt;
    h.marker = marker;
    h.ssrc = ssrc_;
    h.timestamp = timestamp_;
    sendRtpLocked(h, data, len);
    return 0;
}

int VoiceChannel::sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent) {
    sent = 0;
    if (!data || len == 0 || len > 65507) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& sock = rtcpSocket ? rtcpSocket_ : rtpSocket_;
    const auto& dest = rtcpSocket ? rtcpDest_ : rtpDest_;
    if (!sock) return VE_SOCKETS_NOT_INITED;
    if (!dest.valid()) return VE_DESTINATION_NOT_INITED;
    const long n = sock->sendTo(data, len, dest);
    if (n < 0) return VE_SOCKET_ERROR;
    sent = int(n);
    return 0;
}

int VoiceChannel::statistics(GIPS_CallStatistics& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(&out, 0, sizeof out);
    out.fractionLost = rxStats_.fractionLost();
    out.cumulativeLost = uint32_t(std::max(0, rxStats_.cumulativeLost()));
    out.extendedMax = rxStats_.extendedMax();
    out.jitterSamples = rxStats_.jitter();
    out.rttMs = rttLast_;
    out.bytesSent = int(counters_.bytesSent);
    out.packetsSent = int(counters_.rtpSent);
    out.bytesReceived = int(counters_.bytesReceived);
    out.packetsReceived = int(counters_.rtpReceived);
    return 0;
}

int VoiceChannel::rttSummary(GIPS_StatVal& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rttCount_ == 0) return VE_INVALID_OPERATION;
    out.min = rttMin_;
    out.max = rttMax_;
    out.average = int(rttSum_ / rttCount_);
    return 0;
}

int VoiceChannel::setDeadOrAlive(bool enable, int sampleSeconds) {
    if (sampleSeconds < 1 || sampleSeconds > 150) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    doa_ = enable;
    doaSampleMs_ = sampleSeconds * 1000;
    nextDoaMs_ = 0;
    packetsThisSample_ = 0;
    return 0;
}

int VoiceChannel::deadOrAlive(int& dead, int& alive) {
    std::lock_guard<std::mutex> lock(mutex_);
    dead = dead_;
    alive = alive_;
    return 0;
}

int VoiceChannel::enableSrtp(bool send, const srtp::KeyRecord& key) {
    std::string error;
    auto session = srtp::SrtpSession::create(
        key, send ? srtp::SrtpSession::Direction::Outbound : srtp::SrtpSession::Direction::Inbound, error);
    if (!session) {
        Trace::write(GIPS_TRACE_ERROR, "channel %d: SRTP refused: %s", id_, error.c_str());
        return VE_SRTP_ERROR;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (send ? srtpSend_ : srtpRecv_) = std::move(session);
    return 0;
}

void VoiceChannel::disableSrtp(bool send) {
    std::unique_ptr<srtp::SrtpSession> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(send ? srtpSend_ : srtpRecv_);
}

void VoiceChannel::setInputMute(bool mute) {
    std::lock_guard<std::mutex> lock(mutex_);
    muted_ = mute;
}
bool VoiceChannel::inputMute() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return muted_;
}
void VoiceChannel::setOutputScaling(float s) {
    std::lock_guard<std::mutex> lock(mutex_);
    scaling_ = s;
}
void VoiceChannel::setPan(float left, float right) {
    std::lock_guard<std::mutex> lock(mutex_);
    panLeft_ = left;
    panRight_ = right;
}
void VoiceChannel::getPan(float& left, float& right) const {
    std::lock_guard<std::mutex> lock(mutex_);
    left = panLeft_;
    right = panRight_;
}
void VoiceChannel::setConference(bool on, bool csrcs) {
    std::lock_guard<std::mutex> lock(mutex_);
    conference_ = on;
    csrcs_ = on && csrcs;
}
bool VoiceChannel::inConference() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conference_;
}
bool VoiceChannel::includesCsrcs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return csrcs_;
}
bool VoiceChannel::sending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sending_ && !hold_;
}
bool VoiceChannel::playing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playing_ && !hold_;
}
VoiceChannel::MixState VoiceChannel::mixState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mixStateLocked();
}

VoiceChannel::MixState VoiceChannel::mixStateLocked() const {
    MixState m;
    m.conference = conference_;
    m.sending = sending_ && !hold_;
    m.playing = playing_ && !hold_;
    m.muted = muted_;
    m.panLeft = panLeft_;
    m.panRight = panRight_;
    m.scaling = scaling_;
    m.remoteSsrc = remoteSsrc_;
    return m;
}

unsigned VoiceChannel::speechLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return meter_.level();
}
void VoiceChannel::rxLevels(int& speech, int& noise) const {
    std::lock_guard<std::mutex> lock(mutex_);
    speech = meter_.speechDbov();
    noise = meter_.noiseDbov();
}

ChannelCounters VoiceChannel::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

std::vector<ReceivedEvent> VoiceChannel::receivedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<int16_t> VoiceChannel::recentAudio(int ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(kHistorySamples, size_t(std::max(ms, 0)) * 16);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = history_[(historyPos_ + kHistorySamples - n + i) % kHistorySamples];
    return out;
}

// ---- audio thread -------------------------------------------------------------------------

VoiceChannel::MixState VoiceChannel::pullPlayout(int16_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!playing_ || hold_ || !receiving_) {
        std::fill(out, out + 160, int16_t(0));
    } else {
        jitter_.pull(out, 160, [this](const JitterBuffer::Packet& p, std::vector<int16_t>& pcm) {
            const auto kind = CodecKind(p.kind);
            if (kind == CodecKind::CN) {
                // Comfort noise at the level the peer announced (RFC 3389: -dBov in the first byte).
                const int level = p.payload.empty() ? 70 : std::min(127, int(p.payload[0]));
                const float amp = 32768.0f * std::pow(10.0f, -float(level) / 20.0f);
                for (uint32_t i = 0; i < p.samples16k; ++i) {
                    pcm.push_back(int16_t(amp * (float(random32() % 2001) / 1000.0f - 1.0f)));
                }
                return true;
            }
            auto& dec = decoders_[size_t(p.kind)];
            if (!dec) dec = makeDecoder(kind);
            return dec && dec->decode(p.payload.data(), p.payload.size(), pcm);
        });
        if (scaling_ != 1.0f) {
            for (int i = 0; i < 160; ++i) {
                const float v = float(out[i]) * scaling_;
                out[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
    }
    meter_.update(out, 160);
    // Into the ring in at most two straight copies.
    const size_t first = std::min<size_t>(160, kHistorySamples - historyPos_);
    std::copy(out, out + first, history_.begin() + long(historyPos_));
    std::copy(out + first, out + 160, history_.begin());
    historyPos_ = (historyPos_ + 160) % kHistorySamples;
    return mixStateLocked();
}

void VoiceChannel::fillInBandLocked(int16_t* frame) {
    double low = 0, high = 0;
    dtmfFrequencies(dtmfNow_.event, low, high);
    const double amp = 32767.0 * std::pow(10.0, -dtmfNow_.attenuation / 20.0) * 0.5;
    for (int i = 0; i < 160; ++i) {
        frame[i] = int16_t(std::lround(amp * (std::sin(inBandPhase1_) + std::sin(inBandPhase2_))));
        inBandPhase1_ += 2 * M_PI * low / 16000.0;
        inBandPhase2_ += 2 * M_PI * high / 16000.0;
    }
    inBandPhase1_ = std::fmod(inBandPhase1_, 2 * M_PI);
    inBandPhase2_ = std::fmod(inBandPhase2_, 2 * M_PI);
    inBandSamplesLeft_ -= 160;
}

void VoiceChannel::sendFrame(const int16_t* frame, const uint32_t* csrcs, size_t csrcCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_ || hold_ || !rtpSocket_) {
        pending_.clear();
        return;
    }
    if (!dtmfActive_ && inBandSamplesLeft_ <= 0 && !dtmfQueue_.empty()) {
        dtmfNow_ = dtmfQueue_.front();
        dtmfQueue_.pop_front();
        if (dtmfNow_.outOfBand) {
            dtmfActive_ = true;
            dtmfStartTs_ = timestamp_;
            dtmfElapsed_ = 0;
        } else {
            inBandSamplesLeft_ = dtmfNow_.lengthMs * 16;
            inBandPhase1_ = inBandPhase2_ = 0;
        }
    }
    int16_t local[160];
    const int16_t* src = frame;
    if (inBandSamplesLeft_ > 0) {
        fillInBandLocked(local);
        src = local;
    }
    pending_.insert(pending_.end(), src, src + 160);
    if (pending_.size() < frameSamples16k_) return;

    const size_t rtpUnits = frameSamples16k_ * size_t(sendInfo_->rtpClockRate) / 16000;
    if (dtmfActive_) {
        sendDtmfLocked(rtpUnits);
    } else {
        uint8_t payload[kMaxPacket];
        const size_t len = encoder_->encode(pending_.data(), pending_.size(), payload);
        rtp::RtpHeader h;
        h.payloadType = uint8_t(sendInst_.pltype);
        h.marker = firstPacket_;
        h.timestamp = timestamp_;
        h.ssrc = ssrc_;
        if (csrcs_) {
            h.csrcCount = uint8_t(std::min(csrcCount, rtp::kMaxCsrcs));
            std::copy(csrcs, csrcs + h.csrcCount, h.csrcs);
        }
        sendRtpLocked(h, payload, len);
        firstPacket_ = false;
    }
    timestamp_ += uint32_t(rtpUnits);
    pending_.clear();
}

void VoiceChannel::sendDtmfLocked(size_t frameRtpUnits) {
    // RFC 4733: one timestamp for the whole event, the duration growing with each packet, and
    // the end packet sent three times so that a single loss does not leave the tone stuck.
    const bool first = dtmfElapsed_ == 0;
    dtmfElapsed_ += uint32_t(frameRtpUnits);
    const uint32_t total = uint32_t(dtmfNow_.lengthMs) * 8;
    const bool end = dtmfElapsed_ >= total;
    const uint32_t duration = std::min(dtmfElapsed_, total);
    uint8_t payload[4] = {uint8_t(dtmfNow_.event), uint8_t((end ? 0x80 : 0) | (dtmfNow_.attenuation & 0x3f)),
                          0, 0};
    rtp::put16(payload + 2, uint16_t(duration));
    rtp::RtpHeader h;
    h.payloadType = uint8_t(tePayloadType_);
    h.marker = first;
    h.timestamp = dtmfStartTs_;
    h.ssrc = ssrc_;
    for (int i = 0; i < (end ? 3 : 1); ++i) sendRtpLocked(h, payload, sizeof payload);
    if (end) {
        dtmfActive_ = false;
        firstPacket_ = true;
    }
}

void VoiceChannel::sendRtpLocked(const rtp::RtpHeader& hdr, const uint8_t* payload, size_t len) {
    if (!rtpSocket_ || !rtpDest_.valid()) return;
    uint8_t buf[kMaxPacket + srtp::kMaxTrailer];
    rtp::RtpHeader h = hdr;
    h.sequence = sequence_++;
    const size_t hl = rtp::writeRtpHeader(h, buf);
    if (hl + len > kMaxPacket) return;
    if (len) std::memcpy(buf + hl, payload, len);
    int total = int(hl + len);
    if (srtpSend_ && !srtpSend_->protectRtp(buf, total)) {
        Trace::write(GIPS_TRACE_ERROR, "channel %d: SRTP protect failed", id_);
        return;
    }
    if (rtpSocket_->sendTo(buf, size_t(total), rtpDest_) < 0) return;
    ++counters_.rtpSent;
    counters_.bytesSent += len;
    ++sentPackets_;
    sentOctets_ += len;
    sentSinceReport_ = true;
}

void VoiceChannel::sendRtcpLocked(bool bye) {
    if (!rtcpSocket_ || !rtcpDest_.valid()) return;
    const uint64_t now = rtp::ntpNow();
    rtp::SenderInfo si;
    const bool sr = sentSinceReport_;
    if (sr) {
        si.ntp = now;
        si.rtpTimestamp = timestamp_;
        si.packets = uint32_t(sentPackets_);
        si.octets = uint32_t(sentOctets_);
    }
    std::vector<rtp::ReportBlock> blocks;
    if (rxStats_.started() && haveRemoteSsrc_) {
        const uint32_t dlsr = lastSrArrivalNtp_ ? rtp::ntpMiddle(now) - rtp::ntpMiddle(lastSrArrivalNtp_) : 0;
        blocks.push_back(rxStats_.makeBlock(remoteSsrc_, lastSrMiddle_, dlsr));
    }
    auto packet = rtp::buildCompound(ssrc_, sr ? &si : nullptr, blocks, cname_, bye);
    sentSinceReport_ = false;
    int len = int(packet.size());
    packet.resize(packet.size() + srtp::kMaxTrailer);
    if (srtpSend_ && srtpSend_->coversRtcp() && !srtpSend_->protectRtcp(packet.data(), len)) return;
    if (rtcpSocket_->sendTo(packet.data(), size_t(len), rtcpDest_) >= 0) ++counters_.rtcpSent;
}

void VoiceChannel::timerTick(uint64_t nowMs, int rtcpIntervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (doa_) {
        if (nextDoaMs_ == 0) {
            nextDoaMs_ = nowMs + uint64_t(doaSampleMs_);
        } else if (nowMs >= nextDoaMs_) {
            if (receiving_) (packetsThisSample_ ? alive_ : dead_)++;
            packetsThisSample_ = 0;
            nextDoaMs_ = nowMs + uint64_t(doaSampleMs_);
        }
    }
    if (!rtcp_ || !(sending_ || receiving_) || !rtcpDest_.valid()) return;
    if (nextRtcpMs_ == 0) {
        nextRtcpMs_ = nowMs + uint64_t(rtcpIntervalMs) / 2;
        return;
    }
    if (nowMs < nextRtcpMs_) return;
    sendRtcpLocked(false);
    // RFC 3550 6.3.1: spread the reports over 0.5 to 1.5 intervals.
    nextRtcpMs_ = nowMs + uint64_t(rtcpIntervalMs) / 2 + random32() % uint32_t(std::max(1, rtcpIntervalMs));
}

}  // namespace kv::mediakit::voice
