/*
 * Runs the two directions of one voice stream over a shared RTP session, in blocks of 10 ms.
 * Playout draws packets from the jitter buffer through the decoders, scales and meters the result,
 * keeps it in a ring of recent audio and hands it to the mixer. Sending gathers 160-sample frames
 * at 16 kHz until a packet is full, then encodes them or puts a DTMF event in their place. One
 * non-recursive mutex guards the state that control calls, the audio path and the timer share;
 * methods ending in Locked expect it to be held. A destination must be set before sending starts
 * and sockets bound before receiving starts, while hold silences both directions without ending
 * either.
 */
#include "voice/VoiceChannel.h"
#include "Trace.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace kv::mediakit::voice {
namespace {

constexpr size_t kMaxPayload = rtp::kMaxRtpPacket;

using rtp::random32;

constexpr rtp::RtpSession::OpenCodes kOpenCodes{.invalidPort = VE_INVALID_PORT_NMBR,
                                                .portBusy = VE_SOCKET_ERROR_PORT_BUSY,
                                                .invalidAddress = VE_INVALID_IP_ADDRESS,
                                                .socketError = VE_SOCKET_ERROR};
// SRTCP is never applied to raw sends here, so a failed protection is just another send failure.
constexpr rtp::RtpSession::RawCodes kRawCodes{.notBound = VE_SOCKETS_NOT_INITED,
                                              .noDestination = VE_DESTINATION_NOT_INITED,
                                              .protectFailed = VE_SOCKET_ERROR,
                                              .sendFailed = VE_SOCKET_ERROR};

// RFC 4733 section 3.2 event codes to the DTMF tone pairs.
bool dtmfFrequencies(int event, double& low, double& high) {
    static const double rows[] = {697, 770, 852, 941};
    static const double cols[] = {1209, 1336, 1477, 1633};
    // Row and column for each event: 0 to 9 are the digits, 10 is star, 11 is pound and 12 to 15
    // are A to D. Event 5 gives {1, 1}, so 770 Hz with 1336 Hz, and event 11 gives {3, 2}, so 941
    // Hz with 1477 Hz.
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

// A new channel sends PCMU in 20 ms packets, which is 320 samples at 16 kHz. The ring of 8000
// samples is one second at the narrow rate; widenLocked() doubles it, so it stays one second.
VoiceChannel::VoiceChannel(int id, net::NetworkThread& net)
    : id_(id),
      session_(net, mutex_, "channel " + std::to_string(id), "voice"),
      sendInfo_(findCodec(CodecKind::PCMU)),
      timestamp_(random32()),
      history_(8000, 0) {
    fillCodecInst(*sendInfo_, sendInst_);
    encoder_ = makeEncoder(sendInfo_->kind);
    frameSamples16k_ = 320;
    // Indexed by RTP payload type, with -1 where no codec is assigned.
    rxKind_.fill(-1);
    for (const auto& c : codecTable()) rxKind_[size_t(c.payloadType)] = int8_t(c.kind);
}

VoiceChannel::~VoiceChannel() {
    session_.close();
}

// A negative rtcpPort asks for the port after the RTP one, so 5004 gives 5005, or for 0 when port
// itself is 0. Equal ports are refused except for a pair of zeros. The sockets cannot be changed
// while the channel receives or sends.
int VoiceChannel::setLocalReceiver(int port, int rtcpPort, const char* ip) {
    if (port < 0 || port > 65535 || rtcpPort > 65535 || (rtcpPort >= 0 && rtcpPort == port && port != 0)) {
        return VE_INVALID_PORT_NMBR;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receiving_) return VE_ALREADY_LISTENING;
        if (sending_) return VE_ALREADY_SENDING;
    }
    const int rtcpWanted = rtcpPort >= 0 ? rtcpPort : (port == 0 ? 0 : port + 1);
    // The callback holds only a weak reference, so open sockets do not keep the channel alive, and
    // the lock() inside it keeps the channel from being destroyed in the middle of a call. This
    // needs the channel to be owned by a shared_ptr.
    std::weak_ptr<VoiceChannel> weak = weak_from_this();
    const auto readable = [weak](bool rtcpSocket) {
        if (auto self = weak.lock()) self->onReadable(rtcpSocket);
    };
    return rtp::RtpSession::codeOf(session_.open(ip ? ip : "", port, rtcpWanted, readable), kOpenCodes);
}

// Binds sockets of the destination's address family if none are bound yet. It must be called
// without the mutex, because setLocalReceiver() takes it again. A failure is not reported here;
// startSend() finds out by checking the session afterwards.
void VoiceChannel::ensureSockets() {
    bool bound, v6;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bound = session_.boundLocked();
        v6 = session_.rtpDestinationLocked().addr.ss_family == AF_INET6;
    }
    if (!bound) {
        setLocalReceiver(0, 0, v6 ? "::" : nullptr);
    }
}

int VoiceChannel::setSendDestination(int port, const char* ip, int rtcpPort) {
    if (port <= 0 || port > 65535 || rtcpPort > 65535) return VE_INVALID_PORT_NMBR;
    net::Endpoint rtpEp, rtcpEp;
    if (!ip || !net::makeEndpoint(ip, port, rtpEp)) return VE_INVALID_IP_ADDRESS;
    // A port of zero or less means the one after the RTP port, so 4000 is paired with 4001.
    net::makeEndpoint(ip, rtcpPort > 0 ? rtcpPort : port + 1, rtcpEp);
    std::lock_guard<std::mutex> lock(mutex_);
    session_.setDestinationLocked(rtpEp, rtcpEp);
    return 0;
}

int VoiceChannel::setSendSource(const char* ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.setSourceLocked(ip ? ip : "") ? 0 : VE_INVALID_IP_ADDRESS;
}

int VoiceChannel::setPeerSources(const char* ip, int rtpPort, int rtcpPort, bool learn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.setPeerSourcesLocked(ip ? ip : "", rtpPort, rtcpPort, learn) ? 0 : VE_INVALID_IP_ADDRESS;
}

int VoiceChannel::startReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiving_) return VE_ALREADY_LISTENING;
    if (!session_.boundLocked()) return VE_SOCKETS_NOT_INITED;
    receiving_ = true;
    return 0;
}

int VoiceChannel::stopReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = false;
    // pullPlayout() stops drawing on the buffer once receiving_ is off, so it is reset here and a
    // later start does not resume from the old state.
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

// The mutex is released around ensureSockets(), which locks for itself, so what depends on the
// sockets is checked only after it is taken again.
int VoiceChannel::startSend() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) return VE_ALREADY_SENDING;
        if (!session_.rtpDestinationLocked().valid()) return VE_DESTINATION_NOT_INITED;
    }
    ensureSockets();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_.boundLocked()) return VE_SOCKETS_NOT_INITED;
    // Matters when the sockets were bound earlier by setLocalReceiver(): an IPv4 socket cannot
    // reach an IPv6 destination.
    if (session_.familyLocked() != session_.rtpDestinationLocked().addr.ss_family)
        return VE_INVALID_IP_ADDRESS;
    sending_ = true;
    // Puts the RTP marker on the first voice packet of this run.
    firstPacket_ = true;
    pending_.clear();
    return 0;
}

int VoiceChannel::stopSend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return 0;
    // The closing report goes out before the sending state is cleared. A repeated stop has
    // returned above, so it sends no second one.
    if (rtcp_) sendRtcpLocked(true);
    sending_ = false;
    dtmfActive_ = false;
    dtmfQueue_.clear();
    inBandSamplesLeft_ = 0;
    pending_.clear();
    return 0;
}

// sending_ and playing_ keep their values, so releasing the hold resumes what was running.
// Dropping the partial packet keeps audio from before and after the change from being joined in
// one packet.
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
    // pacsize counts samples at plfreq and must be a whole number of 10 ms blocks, at most 12 of
    // them (120 ms). PCMU at 8000 with 160 has 80 per block, so two blocks and 320 samples at 16
    // kHz. G.722 given as 16000 with 320, or as 8000 with 160, comes to the same 320.
    const int perTen = c.plfreq / 100;
    if (c.pacsize <= 0 || perTen <= 0 || c.pacsize % perTen != 0 || c.pacsize / perTen > 12)
        return VE_INVALID_ARGUMENT;
    // Made before the lock is taken, so that the audio path does not wait for it.
    auto enc = makeEncoder(info->kind);
    std::lock_guard<std::mutex> lock(mutex_);
    sendInfo_ = info;
    fillCodecInst(*info, sendInst_);
    // These three must follow fillCodecInst(), which writes the codec's own values first; the
    // caller's choice then replaces them and is what getSendCodec() returns.
    sendInst_.pltype = c.pltype;
    sendInst_.plfreq = c.plfreq;
    sendInst_.pacsize = c.pacsize;
    frameSamples16k_ = size_t(c.pacsize / perTen) * 160;
    encoder_ = std::move(enc);
    // The samples gathered so far were meant for the old packet length, so the next packet starts
    // empty.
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
    // The number in use can differ from the codec's own one, since setRecPayloadType() can move
    // it.
    c.pltype = lastRxPt_;
    return 0;
}

int VoiceChannel::setRecPayloadType(const GIPS_CodecInst& c) {
    const CodecInfo* info = sendableCodec(c);
    if (!info) return VE_CODEC_ERROR;
    if (c.pltype < 0 || c.pltype > 127) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    // A codec is received under one payload type at a time, so its old entry goes before the new
    // one is set: moved from 97 to 100, it is no longer known at 97. Whatever held the new number
    // is replaced.
    for (auto& k : rxKind_) {
        if (k == int8_t(info->kind)) k = -1;
    }
    rxKind_[size_t(c.pltype)] = int8_t(info->kind);
    return 0;
}

// Only queues the event; sendFrame() plays the queue in order, one event at a time. The limits
// also keep the fields in range: 2000 ms is 16000 units in the 16-bit duration, and 36 dB fits the
// six-bit volume.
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
    // The length of an RTCP source description item is a single byte, hence the limit of 255.
    if (!cname || std::strlen(cname) > 255) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    session_.setCnameLocked(cname);
    return 0;
}

std::string VoiceChannel::remoteCname() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.remoteCnameLocked();
}

uint32_t VoiceChannel::localSsrc() const {
    return session_.ssrc();
}

uint32_t VoiceChannel::remoteSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.remoteSsrcLocked();
}

// The packet shares the voice stream's SSRC and current timestamp but does not advance the
// timestamp, so the voice timing is undisturbed. Hold does not stop it, as only sending_ is
// checked.
int VoiceChannel::insertExtraRtp(uint8_t pt, bool marker, const uint8_t* data, size_t len) {
    if (pt > 127 || (!data && len) || len > 1024) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return VE_NOT_SENDING;
    rtp::RtpHeader h;
    h.payloadType = pt;
    h.marker = marker;
    h.ssrc = session_.ssrc();
    h.timestamp = timestamp_;
    session_.sendRtpLocked(h, data, len);
    return 0;
}

int VoiceChannel::sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent) {
    sent = 0;
    // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
    // header.
    if (!data || len == 0 || len > 65507) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    // Sent as given: the caller's packets (RTCP pings) are not SRTCP-protected here.
    return rtp::RtpSession::codeOf(session_.sendRawLocked(data, len, rtcpSocket, false, sent), kRawCodes);
}

int VoiceChannel::statistics(GIPS_CallStatistics& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memset(&out, 0, sizeof out);
    const auto& rx = session_.statisticsLocked();
    out.fractionLost = rx.fractionLost();
    // Duplicates can make the loss count negative. It is raised to 0 before the conversion, as -3
    // would otherwise read as 4294967293.
    out.cumulativeLost = uint32_t(std::max(0, rx.cumulativeLost()));
    out.extendedMax = rx.extendedMax();
    out.jitterSamples = rx.jitter();
    out.rttMs = session_.roundTripLocked().last;
    const auto& counters = session_.countersLocked();
    out.bytesSent = int(counters.bytesSent);
    out.packetsSent = int(counters.rtpSent);
    out.bytesReceived = int(counters.bytesReceived);
    out.packetsReceived = int(counters.rtpReceived);
    return 0;
}

int VoiceChannel::rttSummary(GIPS_StatVal& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& rtt = session_.roundTripLocked();
    // With no round trip measured there is no average, and the division below would be by zero.
    if (rtt.count == 0) return VE_INVALID_OPERATION;
    out.min = rtt.min;
    out.max = rtt.max;
    out.average = int(rtt.sum / rtt.count);
    return 0;
}

int VoiceChannel::setDeadOrAlive(bool enable, int sampleSeconds) {
    if (sampleSeconds < 1 || sampleSeconds > 150) return VE_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    doa_ = enable;
    doaSampleMs_ = sampleSeconds * 1000;
    // Zero means that no window is open; the next timerTick() sets the first deadline. The dead
    // and alive totals carry on from their earlier values.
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
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.enableSrtpLocked(send, key, error) ? 0 : VE_SRTP_ERROR;
}

void VoiceChannel::disableSrtp(bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.disableSrtpLocked(send);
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
    // The CSRC option counts only within a conference, so leaving one clears it too. Entering one
    // moves playout to 16 kHz, and leaving does not move it back.
    csrcs_ = on && csrcs;
    if (on) widenLocked();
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

// A copy of the mixer's inputs taken under one lock, so that the values belong together.
// pullPlayout() returns it from the same locked section that made the audio.
VoiceChannel::MixState VoiceChannel::mixStateLocked() const {
    MixState m;
    m.conference = conference_;
    m.sending = sending_ && !hold_;
    m.playing = playing_ && !hold_;
    m.muted = muted_;
    m.wide = wide_;
    m.panLeft = panLeft_;
    m.panRight = panRight_;
    m.scaling = scaling_;
    m.remoteSsrc = session_.remoteSsrcLocked();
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
    return session_.countersLocked();
}

std::vector<ReceivedEvent> VoiceChannel::receivedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<int16_t> VoiceChannel::recentAudio(int ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t size = history_.size();
    // A negative length counts as 0, and a length beyond the ring is cut to it.
    const size_t n = std::min(size, size_t(std::max(ms, 0)) * (wide_ ? 16 : 8));
    // Narrowband audio comes out at 16 kHz as the mix makes it, the samples before the window
    // warming the filter.
    const size_t warm = wide_ ? 0 : std::min<size_t>(16, size - n);
    std::vector<int16_t> out(warm + n);
    // historyPos_ is the oldest sample, so the window ends just before it. For 100 ms of
    // narrowband audio n is 800 and warm 16: reading starts 7184 samples past historyPos_ and
    // takes 816, from which the filter makes 1600 samples at 16 kHz.
    for (size_t i = 0; i < warm + n; ++i) out[i] = history_[(historyPos_ + size - n - warm + i) % size];
    if (wide_) return out;
    std::vector<int16_t> wide;
    upsampleAudio(out.data(), out.size(), warm, wide);
    return wide;
}

// Switches playout from 8 to 16 kHz, once. The buffered audio, the existing decoders and the ring
// must change together under the mutex, or the next pullPlayout() would mix samples of two rates.
void VoiceChannel::widenLocked() {
    if (wide_) return;
    wide_ = true;
    const size_t carried = jitter_.doubleRate();
    for (auto& dec : decoders_) {
        if (dec) dec->continueAt16k(carried);
    }
    // Unrolls the ring into time order, oldest first, because the filter needs continuous audio.
    // The doubled result replaces history_ and its oldest sample is then at index 0, hence the new
    // historyPos_.
    std::vector<int16_t> played(history_.begin() + long(historyPos_), history_.end());
    played.insert(played.end(), history_.begin(), history_.begin() + long(historyPos_));
    upsampleAudio(played.data(), played.size(), 0, history_);
    historyPos_ = 0;
}

// ---- audio thread -------------------------------------------------------------------------

VoiceChannel::MixState VoiceChannel::pullPlayout(int16_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 10 ms at the current rate. The caller's buffer must have room for 160 samples, and the wide
    // flag in the result tells which length was written.
    const size_t n = wide_ ? 160 : 80;
    // Silence still passes through the meter and the ring below, so the level falls and
    // recentAudio() keeps its place in time.
    if (!playing_ || hold_ || !receiving_) {
        std::fill(out, out + n, int16_t(0));
    } else {
        jitter_.pull(out, n, [this](const JitterBuffer::Packet& p, std::vector<int16_t>& pcm) {
            const auto kind = CodecKind(p.kind);
            if (kind == CodecKind::CN) {
                // Comfort noise at the level the peer announced (RFC 3389: -dBov in the first byte).
                const int level = p.payload.empty() ? 70 : std::min(127, int(p.payload[0]));
                // A level of 40 gives 32768 / 100, an amplitude of about 328. The random factor
                // below runs from -1 to 1 in steps of a thousandth.
                const float amp = 32768.0f * std::pow(10.0f, -float(level) / 20.0f);
                // 0 dBov is a full-scale amplitude of 32768, one past the largest sample.
                for (uint32_t i = 0; i < p.samples; ++i) {
                    const float v = amp * (float(random32() % 2001) / 1000.0f - 1.0f);
                    pcm.push_back(int16_t(std::clamp(v, -32768.0f, 32767.0f)));
                }
                return true;
            }
            // A decoder is made when the first packet of its kind is played and then kept, so that
            // its state runs on from packet to packet.
            auto& dec = decoders_[size_t(p.kind)];
            if (!dec) dec = makeDecoder(kind);
            if (!dec) return false;
            return wide_ ? dec->decode(p.payload.data(), p.payload.size(), pcm)
                         : dec->decodeAtOwnRate(p.payload.data(), p.payload.size(), pcm);
        });
        if (scaling_ != 1.0f) {
            for (size_t i = 0; i < n; ++i) {
                const float v = float(out[i]) * scaling_;
                // Clamped because a gain above 1 can leave the 16-bit range: 20000 at a scaling of
                // 2 becomes 32767.
                out[i] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
            }
        }
    }
    // Measured after scaling, so the reported levels follow the output scaling.
    meter_.update(out, n);
    // Into the ring in at most two straight copies.
    const size_t size = history_.size();
    const size_t first = std::min(n, size - historyPos_);
    std::copy(out, out + first, history_.begin() + long(historyPos_));
    std::copy(out + first, out + n, history_.begin());
    historyPos_ = (historyPos_ + n) % size;
    return mixStateLocked();
}

// Writes 10 ms of the current tone pair in place of the caller's audio. The event was
// range-checked when queued, so the frequency lookup finds its pair.
void VoiceChannel::fillInBandLocked(int16_t* frame) {
    double low = 0, high = 0;
    dtmfFrequencies(dtmfNow_.event, low, high);
    // Half the amplitude for each tone, so that their sum stays within 32767 even at 0 dB. At 10
    // dB each tone peaks at about 5181.
    const double amp = 32767.0 * std::pow(10.0, -dtmfNow_.attenuation / 20.0) * 0.5;
    for (int i = 0; i < 160; ++i) {
        frame[i] = int16_t(std::lround(amp * (std::sin(inBandPhase1_) + std::sin(inBandPhase2_))));
        inBandPhase1_ += 2 * M_PI * low / 16000.0;
        inBandPhase2_ += 2 * M_PI * high / 16000.0;
    }
    // The phases carry over to the next frame, so the tone has no click at the joins; taking off
    // whole turns keeps the values small and precise.
    inBandPhase1_ = std::fmod(inBandPhase1_, 2 * M_PI);
    inBandPhase2_ = std::fmod(inBandPhase2_, 2 * M_PI);
    // Whole frames only: 105 ms is 1680 samples, which takes 11 frames and leaves -80. sendFrame()
    // therefore tests for more than zero.
    inBandSamplesLeft_ -= 160;
}

void VoiceChannel::sendFrame(const int16_t* frame, const uint32_t* csrcs, size_t csrcCount,
                             const HalvedFrame* halved) {
    // Takes 160 samples at 16 kHz per call and sends only when a packet is full. When given,
    // halved is the same frame already brought to 8 kHz, with the filter state from before it,
    // which can save the encoder that work.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_ || hold_ || !session_.boundLocked()) {
        pending_.clear();
        return;
    }
    // The next event waits until the current one has ended, in whichever way that one is sent.
    if (!dtmfActive_ && inBandSamplesLeft_ <= 0 && !dtmfQueue_.empty()) {
        dtmfNow_ = dtmfQueue_.front();
        dtmfQueue_.pop_front();
        if (dtmfNow_.outOfBand) {
            dtmfActive_ = true;
            dtmfStartTs_ = timestamp_;
            dtmfElapsed_ = 0;
        } else {
            // 16 samples per millisecond, as the tone is made at 16 kHz.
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
    // The ready-made 8 kHz samples are usable only if they match what is sent, so a frame replaced
    // by a tone rules them out for the whole packet.
    if (halved && src == frame) {
        if (pending_.empty()) {
            halvedOk_ = true;
            halvedStart_ = *halved->before;
            pendingHalved_.clear();
        } else {
            // The frames must also come from one unbroken filter run: the state reached after the
            // previous frame has to equal the state before this one. One mismatch holds until the
            // next packet starts.
            halvedOk_ = halvedOk_ && halvedState_.sameState(*halved->before);
        }
        // Moves the copy to the end of this frame, ready for the comparison with the next one.
        halvedState_ = *halved->before;
        halvedState_.skip(frame, 160);
        pendingHalved_.insert(pendingHalved_.end(), halved->samples, halved->samples + 80);
    } else {
        halvedOk_ = false;
    }
    pending_.insert(pending_.end(), src, src + 160);
    if (pending_.size() < frameSamples16k_) return;

    // Packet length in units of the RTP clock, not in samples: 320 samples at 16 kHz with an 8000
    // Hz clock are 160 units.
    const size_t rtpUnits = frameSamples16k_ * size_t(sendInfo_->rtpClockRate) / 16000;
    // While an event is being sent its packets replace the voice packets, and the audio gathered
    // for them is dropped.
    if (dtmfActive_) {
        sendDtmfLocked(rtpUnits);
    } else {
        session_.prefetchSendLocked();
        uint8_t payload[kMaxPayload];
        size_t len = halvedOk_ ? encoder_->encodeHalved(pending_.data(), pendingHalved_.data(),
                                                        pending_.size(), halvedStart_, payload)
                               : 0;
        // Zero means that no 8 kHz shortcut was usable or the encoder made nothing of it, so the
        // packet is encoded from the 16 kHz samples.
        if (len == 0) len = encoder_->encode(pending_.data(), pending_.size(), payload);
        rtp::RtpHeader h;
        h.payloadType = uint8_t(sendInst_.pltype);
        h.marker = firstPacket_;
        h.timestamp = timestamp_;
        h.ssrc = session_.ssrc();
        if (csrcs_) {
            h.csrcCount = uint8_t(std::min(csrcCount, rtp::kMaxCsrcs));
            std::copy(csrcs, csrcs + h.csrcCount, h.csrcs);
        }
        session_.sendRtpLocked(h, payload, len);
        firstPacket_ = false;
    }
    // Advances after event packets as well, so voice following an event resumes at the right point
    // in time.
    timestamp_ += uint32_t(rtpUnits);
    pending_.clear();
}

void VoiceChannel::sendDtmfLocked(size_t frameRtpUnits) {
    // RFC 4733: one timestamp for the whole event, the duration growing with each packet, and
    // the end packet sent three times so that a single loss does not leave the tone stuck.
    const bool first = dtmfElapsed_ == 0;
    dtmfElapsed_ += uint32_t(frameRtpUnits);
    // Eight units per millisecond. A 100 ms event in 20 ms packets has a total of 800 and sends
    // durations of 160, 320, 480, 640 and 800, the last as the end packet. At 105 ms the sixth
    // packet reaches 960 and is capped at 840.
    const uint32_t total = uint32_t(dtmfNow_.lengthMs) * 8;
    const bool end = dtmfElapsed_ >= total;
    const uint32_t duration = std::min(dtmfElapsed_, total);
    // Event number, then the end bit (0x80) with the volume in the low six bits, then the 16-bit
    // duration filled in below.
    uint8_t payload[4] = {uint8_t(dtmfNow_.event), uint8_t((end ? 0x80 : 0) | (dtmfNow_.attenuation & 0x3f)),
                          0, 0};
    rtp::put16(payload + 2, uint16_t(duration));
    rtp::RtpHeader h;
    h.payloadType = uint8_t(tePayloadType_);
    h.marker = first;
    h.timestamp = dtmfStartTs_;
    h.ssrc = session_.ssrc();
    for (int i = 0; i < (end ? 3 : 1); ++i) session_.sendRtpLocked(h, payload, sizeof payload);
    if (end) {
        dtmfActive_ = false;
        // Voice starts afresh after the tone, so its next packet carries the marker.
        firstPacket_ = true;
    }
}

void VoiceChannel::sendRtcpLocked(bool bye) {
    session_.sendReportLocked(bye, receiving_, timestamp_);
}

void VoiceChannel::timerTick(uint64_t nowMs, int rtcpIntervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (doa_) {
        // The first tick only opens the window: with a 10 s sample, a tick at 5000 sets the
        // deadline to 15000, and the first tick at or after that counts.
        if (nextDoaMs_ == 0) {
            nextDoaMs_ = nowMs + uint64_t(doaSampleMs_);
        } else if (nowMs >= nextDoaMs_) {
            // One count per window, alive if packetsThisSample_ is not zero. Nothing is counted
            // while the channel is not receiving, but the window still restarts.
            if (receiving_) (packetsThisSample_ ? alive_ : dead_)++;
            packetsThisSample_ = 0;
            nextDoaMs_ = nowMs + uint64_t(doaSampleMs_);
        }
    }
    // Reports need RTCP switched on, at least one active direction and a valid destination. The
    // dead-or-alive count above does not depend on any of these.
    if (!rtcp_ || !(sending_ || receiving_) || !session_.rtcpDestinationValidLocked()) return;
    if (session_.reportDueLocked(nowMs, rtcpIntervalMs)) sendRtcpLocked(false);
}

}  // namespace kv::mediakit::voice
