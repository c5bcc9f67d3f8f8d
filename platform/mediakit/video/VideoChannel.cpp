#include "video/VideoChannel.h"
#include "Trace.h"
#include "rtp/Rtcp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace kv::mediakit::video {
namespace {

constexpr int kBufferSize = 2048;
// Packets read from one socket before the network thread turns to the others. That one thread
// serves every channel of the engine and decodes what it reads: a stream that comes faster than it
// is decoded (a large mix on a busy machine) must not keep the other channels' pictures and RTCP
// waiting. The socket is watched level-triggered, so what is left is read on the next round.
constexpr int kPacketsPerRound = 16;

uint32_t random32() {
    static std::mutex m;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    return gen();
}

uint32_t rtpClock(uint64_t us) {
    return uint32_t(us * 9 / 100);
}

}  // namespace

struct VideoChannel::Events {
    bool ssrcChanged = false;
    uint32_t ssrc = 0;
    std::vector<std::pair<uint32_t, bool>> csrcChanges;
    std::vector<rtp::RtcpFeedback::App> apps;
    std::vector<FramePtr> frames;
    bool keyFrameRequested = false;
};

VideoChannel::VideoChannel(int id, net::NetworkThread& net, FrameSink sink)
    : id_(id),
      net_(net),
      sink_(std::move(sink)),
      ssrc_(random32()),
      sequence_(uint16_t(random32())),
      tsOffset_(random32()) {
    char name[64];
    std::snprintf(name, sizeof name, "video-%08x@kv", ssrc_);
    cname_ = name;
}

VideoChannel::~VideoChannel() {
    closeSockets();
}

void VideoChannel::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_ && rtcpMode_ != kRtcpNone) sendRtcpLocked(true);
        sending_ = receiving_ = false;
    }
    closeSockets();
}

void VideoChannel::closeSockets() {
    std::unique_ptr<net::UdpSocket> a, b;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        a = std::move(rtpSocket_);
        b = std::move(rtcpSocket_);
    }
    // The handlers lock mutex_, so they are waited for with it released.
    if (a) net_.remove(a->fd());
    if (b) net_.remove(b->fd());
}

int VideoChannel::setLocalReceiver(int port, int rtcpPort, const char* ip) {
    if (port < 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535) return kViENetworkInvalidPort;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receiving_) return kViEAlreadyReceiving;
        if (sending_) return kViEAlreadySending;
    }
    closeSockets();
    const std::string addr = ip ? ip : "";
    int err = 0;
    auto rtpSock = net::UdpSocket::bind(addr, uint16_t(port), err);
    if (!rtpSock) {
        return err == EADDRINUSE ? kViENetworkLocalReceiverPortBusy
                                 : (err == EINVAL ? kViENetworkInvalidAddress : kViENetworkSocketError);
    }
    const int wanted = rtcpPort ? rtcpPort : (port == 0 ? 0 : port + 1);
    if (wanted > 65535) return kViENetworkInvalidPort;
    auto rtcpSock = net::UdpSocket::bind(addr, uint16_t(wanted), err);
    if (!rtcpSock) return err == EADDRINUSE ? kViENetworkLocalReceiverPortBusy : kViENetworkSocketError;
    const int rtpFd = rtpSock->fd(), rtcpFd = rtcpSock->fd();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rtpSocket_ = std::move(rtpSock);
        rtcpSocket_ = std::move(rtcpSock);
    }
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    net_.add(rtpFd, [weak](int) {
        if (auto self = weak.lock()) self->onReadable(false);
    });
    net_.add(rtcpFd, [weak](int) {
        if (auto self = weak.lock()) self->onReadable(true);
    });
    Trace::write(GIPS_TRACE_STATE, "video channel %d: receiving on port %d", id_, port);
    return 0;
}

int VideoChannel::setSendDestination(const char* ip, int port, int rtcpPort) {
    if (port <= 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535) return kViENetworkInvalidPort;
    net::Endpoint rtpEp, rtcpEp;
    if (!ip || !net::makeEndpoint(ip, port, rtpEp)) return kViENetworkInvalidAddress;
    net::makeEndpoint(ip, rtcpPort ? rtcpPort : port + 1, rtcpEp);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sending_) return kViENetworkAlreadySending;
    rtpDest_ = rtpEp;
    rtcpDest_ = rtcpEp;
    return 0;
}

int VideoChannel::startSend() {
    bool bound;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) return kViEAlreadySending;
        if (!rtpDest_.valid()) return kViENetworkNotBound;
        bound = rtpSocket_ != nullptr;
    }
    if (!bound) {
        const int rc = setLocalReceiver(0, 0, rtpDest_.addr.ss_family == AF_INET6 ? "::" : nullptr);
        if (rc) return rc;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rtpSocket_) return kViENetworkNotBound;
    if (!canEncode(sendCodec_.codecType)) return kViECodecNotReady;
    sending_ = true;
    keyFrameWanted_ = true;
    nextRtcpMs_ = 0;
    return 0;
}

int VideoChannel::stopSend() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_) return 0;
    if (rtcpMode_ != kRtcpNone) sendRtcpLocked(true);
    sending_ = false;
    return 0;
}

int VideoChannel::startReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiving_) return kViEAlreadyReceiving;
    if (!rtpSocket_) return kViENetworkNotBound;
    receiving_ = true;
    pliWanted_ = true;
    return 0;
}

int VideoChannel::stopReceive() {
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = false;
    return 0;
}

bool VideoChannel::sending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sending_;
}

int VideoChannel::setSendCodec(const GIPSVideoCodec& codec) {
    const GIPSVideoCodec* known = findCodec(codec.plName);
    if (!known || !canEncode(known->codecType)) return kViECodecInvalidCodec;
    if (codec.width == 0 || codec.height == 0 || codec.width > 4096 || codec.height > 4096 ||
        (codec.width & 1) || (codec.height & 1)) {
        return kViECodecInvalidCodec;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sendCodec_ = codec;
    sendCodec_.codecType = known->codecType;
    if (sendCodec_.maxFramerate == 0) sendCodec_.maxFramerate = 30;
    encoder_.reset();  // made for the size of the first picture
    keyFrameWanted_ = true;
    return 0;
}

int VideoChannel::getSendCodec(GIPSVideoCodec& codec) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sendCodec_.plName[0] == 0) return kViECodecNotReady;
    codec = sendCodec_;
    return 0;
}

int VideoChannel::setReceiveCodec(const GIPSVideoCodec& codec) {
    const GIPSVideoCodec* known = findCodec(codec.plName);
    if (!known || !canEncode(known->codecType)) return kViECodecInvalidCodec;
    std::lock_guard<std::mutex> lock(mutex_);
    recvCodec_ = codec;
    recvCodec_.codecType = known->codecType;
    return 0;
}

int VideoChannel::getReceiveCodec(GIPSVideoCodec& codec) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recvCodec_.plName[0] == 0) return kViECodecNotReady;
    codec = recvCodec_;
    return 0;
}

void VideoChannel::requestKeyFrame() {
    std::lock_guard<std::mutex> lock(mutex_);
    keyFrameWanted_ = true;
}

int VideoChannel::setRtcpMode(GIPSViERTCPMode mode) {
    if (mode < kRtcpNone || mode > kRtcpNonCompound_RFC5506) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    rtcpMode_ = mode;
    return 0;
}

GIPSViERTCPMode VideoChannel::rtcpMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtcpMode_;
}

int VideoChannel::setCname(const char* cname) {
    if (!cname || std::strlen(cname) > 255) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    cname_ = cname;
    return 0;
}

std::string VideoChannel::remoteCname() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteCname_;
}

uint32_t VideoChannel::remoteSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remoteSsrc_;
}

std::vector<uint32_t> VideoChannel::csrcs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return csrcs_;
}

unsigned VideoChannel::availableBandwidth() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bandwidthKbps_) return bandwidthKbps_;
    return sendCodec_.maxBitrate ? sendCodec_.maxBitrate
                                 : (sendCodec_.startBitrate ? sendCodec_.startBitrate : 300);
}

int VideoChannel::insertExtraRtp(uint8_t payloadType, bool marker, const uint8_t* data, size_t len) {
    if (payloadType > 127 || (!data && len) || len > 1024) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rtpSocket_ || !rtpDest_.valid()) return kViENetworkNotBound;
    rtp::RtpHeader h;
    h.payloadType = payloadType;
    h.marker = marker;
    h.ssrc = ssrc_;
    h.sequence = sequence_++;
    // Before the first picture, the clock the pictures will be stamped with.
    h.timestamp = framesOut_ ? lastRtpTs_ : tsOffset_ + rtpClock(steadyMicros());
    sendRtpLocked(h, data, len);
    return 0;
}

int VideoChannel::sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent) {
    sent = 0;
    if (!data || len == 0 || len > 65507) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& sock = rtcpSocket ? rtcpSocket_ : rtpSocket_;
    const auto& dest = rtcpSocket ? rtcpDest_ : rtpDest_;
    if (!sock) return kViENetworkNotBound;
    if (!dest.valid()) return kViENetworkNotBound;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (rtcpSocket && srtpSend_ && srtpSend_->coversRtcp() && rtp::looksLikeRtcp(bytes, len) &&
        len <= kBufferSize) {
        // With SRTCP on, the peer drops RTCP in the clear: the caller's own packets (APP and
        // SDES) go through the same protection as ours.
        uint8_t buf[kBufferSize + srtp::kMaxTrailer];
        std::memcpy(buf, bytes, len);
        int total = int(len);
        if (!srtpSend_->protectRtcp(buf, total)) return kViEEncryptionSrtpError;
        if (sock->sendTo(buf, size_t(total), dest) < 0) return kViENetworkSendFailed;
        sent = int(len);
        return 0;
    }
    const long n = sock->sendTo(data, len, dest);
    if (n < 0) return kViENetworkSendFailed;
    sent = int(n);
    return 0;
}

int VideoChannel::enableSrtp(bool send, const srtp::KeyRecord& key) {
    std::string error;
    auto s = srtp::SrtpSession::create(
        key, send ? srtp::SrtpSession::Direction::Outbound : srtp::SrtpSession::Direction::Inbound, error);
    if (!s) {
        Trace::write(GIPS_TRACE_ERROR, "video channel %d: SRTP refused: %s", id_, error.c_str());
        return kViEEncryptionSrtpError;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    (send ? srtpSend_ : srtpRecv_) = std::move(s);
    return 0;
}

void VideoChannel::disableSrtp(bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    (send ? srtpSend_ : srtpRecv_).reset();
}

void VideoChannel::setRtpObserver(GIPSViERTPObserver* o) {
    std::lock_guard<std::mutex> cb(callbackMutex_);
    rtpObserver_ = o;
}

void VideoChannel::setRtcpObserver(GIPSViERTCPObserver* o) {
    std::lock_guard<std::mutex> cb(callbackMutex_);
    rtcpObserver_ = o;
}

void VideoChannel::setEncoderObserver(GIPSViEEncoderObserver* o) {
    std::lock_guard<std::mutex> cb(callbackMutex_);
    encoderObserver_ = o;
}

void VideoChannel::setDecoderObserver(GIPSViEDecoderObserver* o) {
    std::lock_guard<std::mutex> cb(callbackMutex_);
    decoderObserver_ = o;
}

void VideoChannel::sendRtpLocked(const rtp::RtpHeader& h, const uint8_t* payload, size_t len) {
    uint8_t buf[kBufferSize + srtp::kMaxTrailer];
    const size_t hl = rtp::writeRtpHeader(h, buf);
    if (hl + len > kBufferSize) return;
    std::memcpy(buf + hl, payload, len);
    int total = int(hl + len);
    if (srtpSend_ && !srtpSend_->protectRtp(buf, total)) return;
    if (rtpSocket_->sendTo(buf, size_t(total), rtpDest_) > 0) {
        ++sentPackets_;
        sentOctets_ += len;
        bytesOut_ += unsigned(total);
    }
}

void VideoChannel::sendFrame(const VideoFrame& frame, const std::vector<uint32_t>& csrcs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_ || !rtpSocket_) return;
    if (!encoder_) {
        std::string error;
        encoder_ = makeEncoder(sendCodec_, frame.width, frame.height, error);
        if (!encoder_) {
            Trace::write(GIPS_TRACE_ERROR, "video channel %d: no encoder: %s", id_, error.c_str());
            return;
        }
        keyFrameWanted_ = true;
    }
    std::vector<RtpPayload> payloads;
    const bool key = keyFrameWanted_;
    if (!encoder_->encode(frame, key, payloads)) {
        // The picture changed size: the next one gets an encoder of its size.
        encoder_.reset();
        return;
    }
    keyFrameWanted_ = false;
    rtp::RtpHeader h;
    h.payloadType = sendCodec_.plType;
    h.ssrc = ssrc_;
    h.timestamp = tsOffset_ + rtpClock(frame.captureTimeUs);
    h.csrcCount = uint8_t(std::min(csrcs.size(), rtp::kMaxCsrcs));
    for (size_t i = 0; i < h.csrcCount; ++i) h.csrcs[i] = csrcs[i];
    for (const auto& p : payloads) {
        h.sequence = sequence_++;
        h.marker = p.marker;
        sendRtpLocked(h, p.data.data(), p.data.size());
    }
    lastRtpTs_ = h.timestamp;
    lastRtpNtp_ = rtp::ntpNow();
    if (!payloads.empty()) ++framesOut_;
}

void VideoChannel::onReadable(bool rtcpSocket) {
    uint8_t buf[kBufferSize];
    for (int packet = 0; packet < kPacketsPerRound; ++packet) {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& sock = rtcpSocket ? rtcpSocket_ : rtpSocket_;
            if (!sock) return;
            net::Endpoint from;
            const long n = sock->recvFrom(buf, sizeof buf, from);
            if (n <= 0) return;
            // RFC 5761: a peer may multiplex RTCP onto the RTP port.
            if (rtcpSocket || rtp::looksLikeRtcp(buf, size_t(n))) {
                handleRtcp(buf, int(n), ev);
            } else {
                handleRtp(buf, int(n), ev);
            }
        }
        announce(ev);
    }
}

void VideoChannel::announce(Events& ev) {
    for (auto& f : ev.frames) sink_(id_, std::move(f));
    if (!ev.ssrcChanged && ev.csrcChanges.empty() && ev.apps.empty()) return;
    std::lock_guard<std::mutex> cb(callbackMutex_);
    if (rtpObserver_) {
        if (ev.ssrcChanged) rtpObserver_->IncomingSSRCChanged(id_, ev.ssrc);
        for (const auto& [csrc, added] : ev.csrcChanges) rtpObserver_->IncomingCSRCChanged(id_, csrc, added);
    }
    if (rtcpObserver_) {
        for (const auto& a : ev.apps) {
            rtcpObserver_->OnApplicationDataReceived(id_, a.subType, a.name, a.data.data(),
                                                     static_cast<unsigned short>(a.data.size()));
        }
    }
}

void VideoChannel::handleRtp(uint8_t* data, int len, Events& ev) {
    if (!receiving_) return;
    if (srtpRecv_ && !srtpRecv_->unprotectRtp(data, len)) return;
    rtp::RtpHeader h;
    if (!rtp::parseRtp(data, size_t(len), h)) return;
    if (h.ssrc != remoteSsrc_) {
        remoteSsrc_ = h.ssrc;
        rxStats_.reset();
        ev.ssrcChanged = true;
        ev.ssrc = h.ssrc;
    }
    rxStats_.update(h.sequence, h.timestamp, rtpClock(steadyMicros()));
    bytesIn_ += unsigned(len);

    // The CSRC list names the members of a mix the peer sends us.
    std::vector<uint32_t> now(h.csrcs, h.csrcs + h.csrcCount);
    for (uint32_t c : csrcs_) {
        if (std::find(now.begin(), now.end(), c) == now.end()) ev.csrcChanges.emplace_back(c, false);
    }
    for (uint32_t c : now) {
        if (std::find(csrcs_.begin(), csrcs_.end(), c) == csrcs_.end()) ev.csrcChanges.emplace_back(c, true);
    }
    csrcs_ = std::move(now);

    // The payload type picks the codec: the receive codec's, or else the list's.
    GIPSVideoCodecType type = kVideoCodecUnknown;
    if (recvCodec_.plName[0] && recvCodec_.plType == h.payloadType) {
        type = recvCodec_.codecType;
    } else {
        for (const auto& c : codecList()) {
            if (c.plType == h.payloadType) type = c.codecType;
        }
    }
    if (!canEncode(type)) return;
    if (!decoder_ || decoderType_ != type) {
        std::string error;
        decoder_ = makeDecoder(type, error);
        decoderType_ = type;
        if (!decoder_) return;
    }
    VideoFrame out;
    if (decoder_->addPacket(data + h.headerLength, h.payloadLength, h.timestamp, h.sequence, h.marker, out)) {
        ++framesIn_;
        out.captureTimeUs = steadyMicros();
        if (recvCodec_.width != out.width || recvCodec_.height != out.height) {
            if (recvCodec_.plName[0] == 0) {
                for (const auto& c : codecList()) {
                    if (c.codecType == type) recvCodec_ = c;
                }
            }
            recvCodec_.width = uint16_t(out.width);
            recvCodec_.height = uint16_t(out.height);
        }
        ev.frames.push_back(std::make_shared<const VideoFrame>(std::move(out)));
    }
    if (decoder_->wantsKeyFrame()) pliWanted_ = true;
}

void VideoChannel::handleRtcp(uint8_t* data, int len, Events& ev) {
    if (srtpRecv_ && srtpRecv_->coversRtcp() && !srtpRecv_->unprotectRtcp(data, len)) return;
    rtp::RtcpReport report;
    if (rtp::parseCompound(data, size_t(len), report)) {
        if (!report.cname.empty()) remoteCname_ = report.cname;
        if (report.hasSenderInfo) {
            lastSrMiddle_ = rtp::ntpMiddle(report.sender.ntp);
            lastSrArrivalNtp_ = rtp::ntpNow();
        }
    }
    rtp::RtcpFeedback fb;
    rtp::parseFeedback(data, size_t(len), fb);
    ev.apps = std::move(fb.apps);
    if (fb.keyFrameRequested) keyFrameWanted_ = true;
    if (fb.tmmbrBps) bandwidthKbps_ = unsigned(std::max<uint64_t>(1, fb.tmmbrBps / 1000));
}

void VideoChannel::sendPliLocked() {
    uint8_t buf[12 + srtp::kMaxTrailer];
    buf[0] = 0x81;  // version 2, FMT 1: picture loss indication
    buf[1] = 206;
    rtp::put16(buf + 2, 2);
    rtp::put32(buf + 4, ssrc_);
    rtp::put32(buf + 8, remoteSsrc_);
    int total = 12;
    if (srtpSend_ && srtpSend_->coversRtcp() && !srtpSend_->protectRtcp(buf, total)) return;
    if (rtcpSocket_ && rtcpDest_.valid()) rtcpSocket_->sendTo(buf, size_t(total), rtcpDest_);
}

void VideoChannel::sendRtcpLocked(bool bye) {
    if (!rtcpSocket_ || !rtcpDest_.valid()) return;
    rtp::SenderInfo si;
    si.ntp = rtp::ntpNow();
    si.rtpTimestamp = lastRtpTs_ + rtpClock((si.ntp - lastRtpNtp_) * 1000000 >> 32);
    si.packets = uint32_t(sentPackets_);
    si.octets = uint32_t(sentOctets_);
    std::vector<rtp::ReportBlock> blocks;
    if (receiving_ && rxStats_.started()) {
        uint32_t delay = 0;
        if (lastSrArrivalNtp_) delay = uint32_t((rtp::ntpNow() - lastSrArrivalNtp_) >> 16);
        blocks.push_back(rxStats_.makeBlock(remoteSsrc_, lastSrMiddle_, delay));
    }
    auto pkt = rtp::buildCompound(ssrc_, sending_ ? &si : nullptr, blocks, cname_, bye);
    pkt.resize(pkt.size() + srtp::kMaxTrailer);
    int total = int(pkt.size() - srtp::kMaxTrailer);
    if (srtpSend_ && srtpSend_->coversRtcp() && !srtpSend_->protectRtcp(pkt.data(), total)) return;
    rtcpSocket_->sendTo(pkt.data(), size_t(total), rtcpDest_);
}

void VideoChannel::tick(uint64_t now) {
    struct Rates {
        bool out = false, in = false;
        unsigned fpsOut = 0, kbpsOut = 0, fpsIn = 0, kbpsIn = 0;
    } r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rtcpMode_ != kRtcpNone && (sending_ || receiving_) && now >= nextRtcpMs_) {
            sendRtcpLocked(false);
            // RFC 3550 6.3.5: randomised around the interval so that peers do not synchronise.
            nextRtcpMs_ = now + 500 + random32() % 1000;
        }
        if (receiving_ && pliWanted_ && remoteSsrc_ && now - lastPliMs_ >= 300 && rtcpMode_ != kRtcpNone) {
            sendPliLocked();
            lastPliMs_ = now;
            pliWanted_ = false;
        }
        if (rateStartMs_ == 0) rateStartMs_ = now;
        if (now - rateStartMs_ >= 1000) {
            const uint64_t span = now - rateStartMs_;
            r.out = sending_;
            r.in = receiving_;
            r.fpsOut = unsigned((framesOut_ * 1000 + span / 2) / span);
            r.kbpsOut = unsigned(uint64_t(bytesOut_) * 8 / span);
            r.fpsIn = unsigned((framesIn_ * 1000 + span / 2) / span);
            r.kbpsIn = unsigned(uint64_t(bytesIn_) * 8 / span);
            framesOut_ = bytesOut_ = framesIn_ = bytesIn_ = 0;
            rateStartMs_ = now;
        }
    }
    if (!r.out && !r.in) return;
    std::lock_guard<std::mutex> cb(callbackMutex_);
    if (r.out && encoderObserver_) encoderObserver_->OutgoingRate(id_, r.fpsOut, r.kbpsOut);
    if (r.in && decoderObserver_) decoderObserver_->IncomingRate(id_, r.fpsIn, r.kbpsIn);
}

}  // namespace kv::mediakit::video
