// The receiving half of a voice channel: everything the network thread does.
#include "Trace.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "voice/VoiceChannel.h"

#include <algorithm>
#include <chrono>

namespace kv::mediakit::voice {

// One datagram per readiness: the network thread's epoll is level-triggered and calls again
// while more are waiting, which spares the extra read that would only answer EAGAIN.
void VoiceChannel::onRtpReadable() {
    uint8_t buf[2048];
    net::Endpoint from;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rtpSocket_) return;
    const long n = rtpSocket_->recvFrom(buf, sizeof buf, from);
    if (n <= 0) return;
    if (rtp::looksLikeRtcp(buf, size_t(n))) {
        handleRtcp(buf, int(n));
    } else {
        handleRtp(buf, int(n));
    }
}

void VoiceChannel::onRtcpReadable() {
    uint8_t buf[2048];
    net::Endpoint from;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rtcpSocket_) return;
    const long n = rtcpSocket_->recvFrom(buf, sizeof buf, from);
    if (n <= 0) return;
    handleRtcp(buf, int(n));
}

int VoiceChannel::decodeKind(int pt) const {
    return pt >= 0 && pt < int(rxKind_.size()) ? rxKind_[size_t(pt)] : -1;
}

void VoiceChannel::handleRtp(uint8_t* data, int len) {
    if (!receiving_) return;
    if (srtpRecv_ && !srtpRecv_->unprotectRtp(data, len)) {
        ++counters_.srtpFailures;
        return;
    }
    rtp::RtpHeader h;
    if (!rtp::parseRtp(data, size_t(len), h)) {
        ++counters_.dropped;
        return;
    }
    const int kind = decodeKind(h.payloadType);
    if (kind < 0) {
        ++counters_.dropped;
        return;
    }
    const uint8_t* payload = data + h.headerLength;
    size_t samples = 0;
    if (CodecKind(kind) == CodecKind::TelephoneEvent) {
        // handled below, after the statistics
    } else if (CodecKind(kind) == CodecKind::CN) {
        samples = 320;
    } else {
        auto& dec = decoders_[size_t(kind)];
        if (!dec) dec = makeDecoder(CodecKind(kind));
        if (!dec) return;
        samples = dec->samplesIn(h.payloadLength);
        // Keep-alives and other scraps shorter than 10 ms carry no audio worth playing.
        if (samples < 160) {
            ++counters_.dropped;
            return;
        }
    }
    if (!haveRemoteSsrc_ || h.ssrc != remoteSsrc_) {
        if (haveRemoteSsrc_) {
            rxStats_.reset();
            jitter_.reset();
        }
        haveRemoteSsrc_ = true;
        remoteSsrc_ = h.ssrc;
    }
    const auto info = findCodec(CodecKind(kind));
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    const uint32_t arrival = uint32_t(us * uint64_t(info->rtpClockRate) / 1000000);
    rxStats_.update(h.sequence, h.timestamp, arrival);
    ++counters_.rtpReceived;
    counters_.bytesReceived += h.payloadLength;
    ++packetsThisSample_;
    if (CodecKind(kind) == CodecKind::TelephoneEvent) {
        handleEvent(payload, h.payloadLength, h.timestamp);
        return;
    }
    if (CodecKind(kind) != CodecKind::CN) lastRxPt_ = h.payloadType;
    jitter_.insert(h.sequence, kind, uint32_t(samples), payload, h.payloadLength);
}

void VoiceChannel::handleEvent(const uint8_t* payload, size_t len, uint32_t timestamp) {
    rtp::TelephoneEvent te;
    if (!rtp::parseTelephoneEvent(payload, len, te) || te.event > 15) return;
    const bool end = te.end;
    const int durationMs = te.duration / 8;
    if (rxEventOpen_ && timestamp == rxEventTs_ && !events_.empty()) {
        auto& e = events_.back();
        e.durationMs = std::max(e.durationMs, durationMs);
        e.ended = e.ended || end;
        return;
    }
    rxEventOpen_ = true;
    rxEventTs_ = timestamp;
    events_.push_back({te.event, durationMs, end});
    if (events_.size() > 256) events_.erase(events_.begin());
    Trace::write(GIPS_TRACE_STATE, "channel %d: telephone event %d received", id_, int(te.event));
}

void VoiceChannel::handleRtcp(uint8_t* data, int len) {
    if (srtpRecv_ && srtpRecv_->coversRtcp() && !srtpRecv_->unprotectRtcp(data, len)) {
        ++counters_.srtcpFailures;
        return;
    }
    rtp::RtcpReport r;
    if (!rtp::parseCompound(data, size_t(len), r)) {
        ++counters_.dropped;
        return;
    }
    ++counters_.rtcpReceived;
    const uint64_t now = rtp::ntpNow();
    if (r.hasSenderInfo) {
        lastSrMiddle_ = rtp::ntpMiddle(r.sender.ntp);
        lastSrArrivalNtp_ = now;
    }
    if (!r.cname.empty()) remoteCname_ = r.cname;
    for (const auto& b : r.blocks) {
        if (b.ssrc != ssrc_ || b.lastSr == 0) continue;
        const uint32_t rtt = rtp::ntpMiddle(now) - b.lastSr - b.delaySinceSr;
        if (rtt > 0x7fffffff) continue;  // clocks disagree; no sensible figure
        const int ms = int((uint64_t(rtt) * 1000) >> 16);
        rttLast_ = ms;
        rttMin_ = rttCount_ ? std::min(rttMin_, ms) : ms;
        rttMax_ = rttCount_ ? std::max(rttMax_, ms) : ms;
        rttSum_ += ms;
        ++rttCount_;
    }
}

}  // namespace kv::mediakit::voice
