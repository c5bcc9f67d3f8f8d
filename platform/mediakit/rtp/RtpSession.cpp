/*
 * Carries one media stream's RTP and RTCP between the channel and two UDP sockets. Incoming data
 * goes through readLocked, then acceptRtpLocked and admitSourceLocked for RTP or receiveRtcpLocked
 * for RTCP; the steps share lastFrom_ and the buffer, so they belong to one datagram at a time.
 * What RTCP tells is kept by SSRC in heard_ and flows back out in the blocks of sendReportLocked.
 * Outgoing RTP updates the counters and flags that decide between SR and RR. SRTP contexts outlive
 * being switched off, and the raw srtpSend_ and srtpRecv_ pointers only mark which are in force.
 */
#include "rtp/RtpSession.h"
#include "GIPSVoiceEngine.h"
#include "Trace.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace kv::mediakit::rtp {
namespace {

// Datagrams from elsewhere that one read passes over before it lets the network thread go on.
constexpr int kForeignPerRead = 32;

uint64_t steadyMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// One generator serves all callers in the process, and drawing from it changes its state, hence a
// lock of its own.
uint32_t random32() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return gen();
}

RtpSession::RtpSession(net::NetworkThread& net, std::mutex& mutex, std::string name, const char* cnamePrefix)
    : net_(net), mutex_(mutex), name_(std::move(name)), ssrc_(random32()), sequence_(uint16_t(random32())) {
    char cname[64];
    // With the prefix "abc" and SSRC 0xbeef this gives "abc-0000beef@kv". A long prefix is cut to
    // fit the buffer.
    std::snprintf(cname, sizeof cname, "%s-%08x@kv", cnamePrefix, ssrc_);
    cname_ = cname;
}

RtpSession::~RtpSession() {
    close();
}

// Must be called without the channel's mutex. The sockets move into locals, so Locked methods see
// the session as unbound at once, yet the descriptors stay open until net_ has let go of them. A
// second call finds nothing to do.
void RtpSession::close() {
    std::unique_ptr<net::UdpSocket> rtpSock, rtcpSock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rtpSock = std::move(rtpSocket_);
        rtcpSock = std::move(rtcpSocket_);
    }
    // The handlers lock the channel's mutex, so they are waited for with it released.
    if (rtpSock) net_.remove(rtpSock->fd());
    if (rtcpSock) net_.remove(rtcpSock->fd());
}

RtpSession::OpenError RtpSession::open(const std::string& ip, int port, int rtcpPort,
                                       ReadableHandler onReadable, int rtpReceiveBuffer) {
    // The old sockets go first, so that the same ports can be bound again.
    close();
    int err = 0;
    auto rtpSock = net::UdpSocket::bind(ip, uint16_t(port), err);
    if (!rtpSock) {
        return err == EADDRINUSE ? OpenError::PortBusy
                                 : (err == EINVAL ? OpenError::InvalidAddress : OpenError::SocketError);
    }
    if (rtpReceiveBuffer) rtpSock->setReceiveBuffer(rtpReceiveBuffer);
    // From here on a failure drops the local RTP socket on return, and the session stays closed.
    if (rtcpPort < 0 || rtcpPort > 65535) return OpenError::InvalidPort;
    auto rtcpSock = net::UdpSocket::bind(ip, uint16_t(rtcpPort), err);
    if (!rtcpSock) return err == EADDRINUSE ? OpenError::PortBusy : OpenError::SocketError;
    // Taken now because the pointers are empty once moved into the members.
    const int rtpFd = rtpSock->fd(), rtcpFd = rtcpSock->fd();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A source chosen before the sockets existed takes effect here.
        rtpSock->setSource(source_);
        rtcpSock->setSource(source_);
        rtpSocket_ = std::move(rtpSock);
        rtcpSocket_ = std::move(rtcpSock);
    }
    // Registered last and outside the lock: a handler that runs at once finds both sockets in
    // place and can take the mutex.
    net_.add(rtpFd, [onReadable](int) { onReadable(false); });
    net_.add(rtcpFd, [onReadable](int) { onReadable(true); });
    Trace::write(GIPS_TRACE_STATE, "%s: receiving on port %d", name_.c_str(), port);
    return OpenError::None;
}

int RtpSession::codeOf(OpenError error, const OpenCodes& codes) {
    switch (error) {
        case OpenError::None:
            return 0;
        case OpenError::InvalidPort:
            return codes.invalidPort;
        case OpenError::PortBusy:
            return codes.portBusy;
        case OpenError::InvalidAddress:
            return codes.invalidAddress;
        case OpenError::SocketError:
            // SocketError shares the final return, which also gives a value outside the enum an
            // answer.
            break;
    }
    return codes.socketError;
}

int RtpSession::codeOf(RawError error, const RawCodes& codes) {
    switch (error) {
        case RawError::None:
            return 0;
        case RawError::NotBound:
            return codes.notBound;
        case RawError::NoDestination:
            return codes.noDestination;
        case RawError::ProtectFailed:
            return codes.protectFailed;
        case RawError::SendFailed:
            break;
    }
    return codes.sendFailed;
}

void RtpSession::setDestinationLocked(const net::Endpoint& rtp, const net::Endpoint& rtcp) {
    // The filter learns the destination together with the members, so that what it lets in matches
    // where we send.
    filter_.setDestination(rtp, rtcp);
    rtpDest_ = rtp;
    rtcpDest_ = rtcp;
}

bool RtpSession::setPeerSourcesLocked(const std::string& ip, int rtpPort, int rtcpPort, bool learn) {
    std::vector<net::Endpoint> described;
    net::Endpoint rtp, rtcp;
    // An empty address is valid and describes no source. Otherwise both endpoints must convert:
    // RTP port 5004 with RTCP port 0 describes 5004 and 5005.
    const bool valid = ip.empty() || (rtpPort > 0 && rtpPort < 65536 && rtcpPort >= 0 && rtcpPort < 65536 &&
                                      net::makeEndpoint(ip.c_str(), rtpPort, rtp) &&
                                      net::makeEndpoint(ip.c_str(), rtcpPort ? rtcpPort : rtpPort + 1, rtcp));
    if (!ip.empty() && valid) described = {rtp, rtcp};
    // Whether to learn holds even when the address is refused: it is what ICE decided.
    filter_.setAgreed(std::move(described), learn);
    return valid;
}

bool RtpSession::setSourceLocked(const std::string& ip) {
    net::Endpoint source;
    // A refused address returns before source_ is touched, so the former choice stays in force.
    if (!ip.empty() && !net::makeEndpoint(ip.c_str(), 0, source)) return false;
    source_ = source;
    for (net::UdpSocket* socket : {rtpSocket_.get(), rtcpSocket_.get()}) {
        if (socket) socket->setSource(source_);
    }
    return true;
}

// The master key leaves no copy behind, as the session's own keys do not.
RtpSession::SrtpContext::~SrtpContext() {
    OPENSSL_cleanse(key.key, sizeof key.key);
}

// Frees the former session, so a pointer in force that refers to it must be set anew before the
// mutex is released.
void RtpSession::SrtpContext::take(const srtp::KeyRecord& newKey,
                                   std::unique_ptr<srtp::SrtpSession> newSession) {
    OPENSSL_cleanse(key.key, sizeof key.key);
    key = newKey;
    session = std::move(newSession);
}

bool RtpSession::enableSrtpLocked(bool send, const srtp::KeyRecord& key, std::string& error) {
    SrtpContext& kept = send ? srtpSendKept_ : srtpRecvKept_;
    // The same key goes on with its kept session; a new one would start the rollover counter and
    // replay list again.
    if (!kept.session || !(kept.key == key)) {
        auto session = srtp::SrtpSession::create(
            key, send ? srtp::SrtpSession::Direction::Outbound : srtp::SrtpSession::Direction::Inbound,
            error);
        // The new session is made before the old one is given up, so a refused key leaves this
        // direction as it was.
        if (!session) {
            Trace::write(GIPS_TRACE_ERROR, "%s: SRTP refused: %s", name_.c_str(), error.c_str());
            return false;
        }
        // The pointer in force may refer to the session freed here; the assignment below replaces
        // it under the same lock.
        kept.take(key, std::move(session));
    }
    (send ? srtpSend_ : srtpRecv_) = kept.session.get();
    return true;
}

void RtpSession::disableSrtpLocked(bool send) {
    (send ? srtpSend_ : srtpRecv_) = nullptr;
}

// ---- receiving ----------------------------------------------------------------------------

int RtpSession::readLocked(bool rtcpSocket, uint8_t* buf, bool& rtcp) {
    // Answers 0 for no socket, nothing waiting, a read error, an empty datagram or a full round of
    // foreign ones, so 0 does not mean that the socket is drained.
    auto& sock = rtcpSocket ? rtcpSocket_ : rtpSocket_;
    if (!sock) return 0;
    // Asked for ahead of the socket read, so that the state can be on its way when the packet is
    // decrypted.
    if (srtpRecv_) srtpRecv_->prefetch();
    // A flood from elsewhere is read through here, a round's worth at a time: the socket is
    // watched level-triggered, and the other channels get their turn in between.
    for (int foreign = 0; foreign < kForeignPerRead; ++foreign) {
        const long n = sock->recvFrom(buf, kMaxDatagram, lastFrom_);
        if (n <= 0) return 0;
        // Works before decryption because SRTP and SRTCP leave these first header bytes in clear.
        // The filter needs the kind, since it judges RTP and RTCP senders separately.
        rtcp = rtcpSocket || looksLikeRtcp(buf, size_t(n));
        if (filter_.mayCome(lastFrom_, rtcp)) return int(n);
        ++counters_.foreign;
    }
    return 0;
}

bool RtpSession::acceptRtpLocked(uint8_t* data, int& len, RtpHeader& h) {
    // Authentication comes before parsing, so a forged header reaches neither the filter nor the
    // statistics.
    if (srtpRecv_ && !srtpRecv_->unprotectRtp(data, len)) {
        ++counters_.srtpFailures;
        return false;
    }
    if (!parseRtp(data, size_t(len), h)) {
        ++counters_.dropped;
        return false;
    }
    return true;
}

// Relies on lastFrom_ still being the sender of this packet: no other readLocked may come in
// between.
RtpSession::SourceChange RtpSession::admitSourceLocked(const RtpHeader& h) {
    switch (filter_.admit(lastFrom_, h.ssrc, h.sequence, steadyMs())) {
        case PeerFilter::Admit::Same:
            return SourceChange::Same;
        case PeerFilter::Admit::First:
            return SourceChange::First;
        case PeerFilter::Admit::Changed:
            // Sequence numbers of the former stream mean nothing for the new one and would show up
            // as loss.
            rxStats_.reset();
            return SourceChange::Changed;
        case PeerFilter::Admit::Dropped:
            break;
    }
    ++counters_.foreign;
    return SourceChange::Foreign;
}

// A compound that does not parse still answers true with `parsed` false: it passed authentication,
// and the caller may yet look for feedback in it.
bool RtpSession::receiveRtcpLocked(uint8_t* data, int& len, RtcpReport& report, bool& parsed) {
    parsed = false;
    if (srtpRecv_ && srtpRecv_->coversRtcp() && !srtpRecv_->unprotectRtcp(data, len)) {
        ++counters_.srtcpFailures;
        return false;
    }
    if (!parseCompound(data, size_t(len), report)) {
        ++counters_.dropped;
        return true;
    }
    parsed = true;
    ++counters_.rtcpReceived;
    // One reading serves as the SR's arrival and as the end of the round trip.
    const uint64_t now = ntpNow();
    if (report.hasSenderInfo) {
        // Stored before the peer check below, so that a stream's SR is at hand if the filter takes
        // it later.
        Heard& h = heardLocked(report.senderSsrc);
        h.srMiddle = ntpMiddle(report.sender.ntp);
        h.srArrivalNtp = now;
    }
    if (!report.cname.empty()) heardLocked(report.cnameSsrc).cname = report.cname;
    // Done before the peer check, which thus sees the filter as the BYEs left it.
    for (uint32_t gone : report.byes) filter_.bye(gone);
    // Another stream on the peer's hosts (a NAT that others share, the stream a restart
    // replaced) would have our reports carry timing from a stream we do not play.
    if (filter_.hasSource() && report.senderSsrc != filter_.ssrc()) {
        report.blocks.clear();
        report.hasSenderInfo = false;
    }
    for (const auto& b : report.blocks) {
        // Skips blocks about other senders, and those of a peer that had no SR from us yet and so
        // has no time to subtract.
        if (b.ssrc != ssrc_ || b.lastSr == 0) continue;
        // RFC 3550 6.4.1: arrival minus the SR's time minus the time the peer held it.
        const uint32_t rtt = ntpMiddle(now) - b.lastSr - b.delaySinceSr;
        if (rtt > 0x7fffffff) continue;  // clocks disagree; no sensible figure
        // Units of 1/65536 s become milliseconds: 0x8000 gives 500. The product needs 64 bits, as
        // 32 would overflow from about 65 seconds.
        const int ms = int((uint64_t(rtt) * 1000) >> 16);
        rtt_.last = ms;
        // The count is still the old one here, so the first figure sets min and max; it must be
        // raised last.
        rtt_.min = rtt_.count ? std::min(rtt_.min, ms) : ms;
        rtt_.max = rtt_.count ? std::max(rtt_.max, ms) : ms;
        rtt_.sum += ms;
        ++rtt_.count;
    }
    return true;
}

// ---- sending ------------------------------------------------------------------------------

size_t RtpSession::sendRtpLocked(RtpHeader h, const uint8_t* payload, size_t len) {
    // Checked before a sequence number is taken, so an unbound session uses none up.
    if (!rtpSocket_ || !rtpDest_.valid()) return 0;
    // The size limit holds before protection; the extra room is for what SRTP appends.
    uint8_t buf[kMaxRtpPacket + srtp::kMaxTrailer];
    // The number stays spent when a later step fails. Giving it back could protect two different
    // packets under one SRTP index.
    h.sequence = sequence_++;
    const size_t hl = writeRtpHeader(h, buf);
    if (hl + len > kMaxRtpPacket) return 0;
    if (len) std::memcpy(buf + hl, payload, len);
    int total = int(hl + len);
    if (srtpSend_ && !srtpSend_->protectRtp(buf, total)) {
        Trace::write(GIPS_TRACE_ERROR, "%s: SRTP protect failed", name_.c_str());
        return 0;
    }
    if (rtpSocket_->sendTo(buf, size_t(total), rtpDest_) < 0) return 0;
    ++counters_.rtpSent;
    // Payload bytes only, as the SR's octet count leaves out headers and padding; the return value
    // below counts the whole datagram.
    counters_.bytesSent += len;
    sentSinceReport_ = true;
    return size_t(total);
}

// Finds or makes the entry for a stream. The reference holds only until a later call, which may
// give the slot to another stream.
RtpSession::Heard& RtpSession::heardLocked(uint32_t ssrc) {
    lastHeardSsrc_ = ssrc;
    for (Heard& h : heard_) {
        if (h.valid && h.ssrc == ssrc) return h;
    }
    // The peer's own stays; the others take turns.
    Heard* slot = &heard_[nextHeard_++ % heard_.size()];
    // An SSRC has at most one valid slot, so stepping on once is enough to spare the peer's.
    if (slot->valid && filter_.hasSource() && slot->ssrc == filter_.ssrc())
        slot = &heard_[nextHeard_++ % heard_.size()];
    *slot = Heard{ssrc, true, {}, 0, 0};
    return *slot;
}

const RtpSession::Heard* RtpSession::peerHeardLocked() const {
    // Once a source is known only its own entry counts, even if another stream was heard later.
    // Null when that stream has sent no RTCP we kept.
    const uint32_t ssrc = filter_.hasSource() ? filter_.ssrc() : lastHeardSsrc_;
    for (const Heard& h : heard_) {
        if (h.valid && h.ssrc == ssrc) return &h;
    }
    return nullptr;
}

// The reference points into heard_ or to a shared empty string; copy it before releasing the
// mutex.
const std::string& RtpSession::remoteCnameLocked() const {
    static const std::string none;
    const Heard* h = peerHeardLocked();
    return h ? h->cname : none;
}

RtpSession::RawError RtpSession::sendCompoundLocked(std::vector<uint8_t>& packet, bool protect) {
    if (!rtcpSocket_) return RawError::NotBound;
    if (!rtcpDest_.valid()) return RawError::NoDestination;
    // The length is taken before the vector grows, so the spare room is not sent unless protection
    // uses it. Afterwards the vector is longer than the packet and unfit for another send.
    int len = int(packet.size());
    packet.resize(packet.size() + srtp::kMaxTrailer);
    if (protect && srtcpSendLocked() && !srtpSend_->protectRtcp(packet.data(), len))
        return RawError::ProtectFailed;
    if (rtcpSocket_->sendTo(packet.data(), size_t(len), rtcpDest_) < 0) return RawError::SendFailed;
    ++counters_.rtcpSent;
    return RawError::None;
}

bool RtpSession::sendFeedbackLocked(std::span<const uint8_t> packets) {
    // RFC 4585 3.1's minimal compound: an RR (its blocks wait for the regular report), the
    // CNAME and the feedback.
    auto packet = reducedSize_ ? std::vector<uint8_t>(packets.begin(), packets.end())
                               : buildCompound(ssrc_, nullptr, {}, cname_, false, packets);
    // The caller learns only whether it went out, not which step failed.
    return sendCompoundLocked(packet, true) == RawError::None;
}

void RtpSession::sendReportLocked(bool bye, bool receiving, uint32_t rtpTimestamp) {
    if (!rtcpSocket_ || !rtcpDest_.valid()) return;
    const uint64_t now = ntpNow();
    // The flags span two reports: after the last media packet the next two are SRs and the third
    // is an RR.
    const bool sender = sentSinceReport_ || sentBeforeReport_;
    SenderInfo si;
    if (sender) {
        si.ntp = now;
        si.rtpTimestamp = rtpTimestamp;
        // The fields have 32 bits, so the totals wrap there while the counters go on.
        si.packets = uint32_t(counters_.rtpSent);
        si.octets = uint32_t(counters_.bytesSent);
    }
    std::vector<ReportBlock> blocks;
    if (receiving && filter_.hasSource() && rxStats_.started()) {
        // RFC 3550 6.4.1: the last SR of the stream we play, and the delay since it came in units
        // of 1/65536 s; 0 before any SR.
        const Heard* h = peerHeardLocked();
        const uint64_t arrival = h ? h->srArrivalNtp : 0;
        // The difference is 32.32 fixed point, and dropping 16 bits leaves units of 1/65536 s: 1.5
        // seconds become 0x18000.
        const uint32_t dlsr = arrival ? uint32_t((now - arrival) >> 16) : 0;
        blocks.push_back(rxStats_.makeBlock(filter_.ssrc(), arrival ? h->srMiddle : 0, dlsr));
    }
    auto packet = buildCompound(ssrc_, sender ? &si : nullptr, blocks, cname_, bye);
    // The flags move on whether or not the send below succeeds; only the early return above leaves
    // them alone.
    sentBeforeReport_ = sentSinceReport_;
    sentSinceReport_ = false;
    sendCompoundLocked(packet, true);
}

bool RtpSession::reportDueLocked(uint64_t nowMs, int intervalMs) {
    // 0 stands for no schedule yet; the first call only sets one.
    if (nextReportMs_ == 0) {
        nextReportMs_ = nowMs + uint64_t(intervalMs) / 2;
        return false;
    }
    if (nowMs < nextReportMs_) return false;
    // With an interval of 5000 the next report falls 2500 to 7499 ms from now. Counting from now
    // and not from the missed time keeps a late check from causing several reports in a row. The
    // max avoids a division by zero.
    nextReportMs_ = nowMs + uint64_t(intervalMs) / 2 + random32() % uint32_t(std::max(1, intervalMs));
    return true;
}

// Touches neither counters_ nor the sent flags, so raw datagrams have no part in the SR's totals
// or in the choice between SR and RR.
RtpSession::RawError RtpSession::sendRawLocked(const void* data, size_t len, bool rtcpSocket,
                                               bool protectRtcp, int& sent) {
    sent = 0;
    auto& sock = rtcpSocket ? rtcpSocket_ : rtpSocket_;
    const auto& dest = rtcpSocket ? rtcpDest_ : rtpDest_;
    if (!sock) return RawError::NotBound;
    if (!dest.valid()) return RawError::NoDestination;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (protectRtcp && rtcpSocket && srtcpSendLocked() && looksLikeRtcp(bytes, len) && len <= kMaxDatagram) {
        // With SRTCP on, the peer drops RTCP in the clear: the caller's own packets (APP and
        // SDES) go through the same protection as ours.
        uint8_t buf[kMaxDatagram + srtp::kMaxTrailer];
        // Protection works in place and appends bytes, so the caller's const data is copied first.
        std::memcpy(buf, bytes, len);
        int total = int(len);
        if (!srtpSend_->protectRtcp(buf, total)) return RawError::ProtectFailed;
        if (sock->sendTo(buf, size_t(total), dest) < 0) return RawError::SendFailed;
        // Reports the caller's own length and not the longer one on the wire, so the answer
        // compares with `len` whether or not SRTCP is on.
        sent = int(len);
        return RawError::None;
    }
    const long n = sock->sendTo(data, len, dest);
    if (n < 0) return RawError::SendFailed;
    sent = int(n);
    return RawError::None;
}

}  // namespace kv::mediakit::rtp
