// The receiving half of a voice channel: everything the network thread does.
#include "Trace.h"
#include "net/StunShape.h"
#include "rtp/Rtcp.h"
#include "rtp/RtpPacket.h"
#include "voice/VoiceChannel.h"

#include <algorithm>
#include <chrono>

namespace kv::mediakit::voice {

// One datagram per readiness: the network thread's epoll is level-triggered and calls again
// while more are waiting, which spares the extra read that would only answer EAGAIN.
void VoiceChannel::onReadable(bool rtcpSocket) {
    uint8_t buf[rtp::kMaxDatagram];
    bool rtcp = false;
    std::lock_guard<std::mutex> lock(mutex_);
    const int n = session_.readLocked(rtcpSocket, buf, rtcp);
    if (n <= 0) return;
    if (answerStunLocked(buf, n, rtcpSocket)) return;
    if (rtcp) {
        handleRtcp(buf, n);
    } else {
        handleRtp(buf, n);
    }
}

void VoiceChannel::setStunResponder(GIPSVENetwork::StunResponder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    stunResponder_ = std::move(responder);
}

bool VoiceChannel::answerStunLocked(const uint8_t* data, int len, bool rtcpSocket) {
    return net::answerStun(stunResponder_, data, size_t(len), rtcpSocket,
                           [&](const std::vector<uint8_t>& answer) {
                               int sent = 0;
                               session_.sendRawLocked(answer.data(), answer.size(), rtcpSocket, false, sent);
                           });
}

int VoiceChannel::decodeKind(int pt) const {
    return pt >= 0 && pt < int(rxKind_.size()) ? rxKind_[size_t(pt)] : -1;
}

void VoiceChannel::handleRtp(uint8_t* data, int len) {
    if (!receiving_) return;
    rtp::RtpHeader h;
    if (!session_.acceptRtpLocked(data, len, h)) return;
    auto& counters = session_.countersLocked();
    const int kind = decodeKind(h.payloadType);
    if (kind < 0) {
        ++counters.dropped;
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
            ++counters.dropped;
            return;
        }
    }
    // Only now, a packet the channel takes, may it teach who the peer is. A new sender restarts
    // the statistics, and its audio does not join the old one's.
    const auto change = session_.admitSourceLocked(h);
    if (change == rtp::RtpSession::SourceChange::Foreign) return;
    if (change == rtp::RtpSession::SourceChange::Changed) jitter_.reset();
    const auto info = findCodec(CodecKind(kind));
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
    const uint32_t arrival = uint32_t(us * uint64_t(info->rtpClockRate) / 1000000);
    session_.statisticsLocked().update(h.sequence, h.timestamp, arrival);
    ++counters.rtpReceived;
    counters.bytesReceived += h.payloadLength;
    ++packetsThisSample_;
    if (CodecKind(kind) == CodecKind::TelephoneEvent) {
        handleEvent(payload, h.payloadLength, h.timestamp);
        return;
    }
    if (CodecKind(kind) != CodecKind::CN) lastRxPt_ = h.payloadType;
    // Wideband audio takes the channel to 16 kHz for good, the audio queued before it included.
    if (info->clockRate > 8000) widenLocked();
    if (!wide_) samples /= 2;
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
    // Reports, CNAME and round trips are the session's; a voice channel reads nothing else.
    rtp::RtcpReport report;
    bool parsed = false;
    session_.receiveRtcpLocked(data, len, report, parsed);
}

}  // namespace kv::mediakit::voice
