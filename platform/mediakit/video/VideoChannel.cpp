#include "video/VideoChannel.h"
#include "Trace.h"
#include "net/StunShape.h"
#include "rtp/Rtcp.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kv::mediakit::video {
namespace {

// Packets read from one socket before the network thread turns to the others. That one thread
// serves every channel of the engine and decodes what it reads: a stream that comes faster than it
// is decoded (a large mix on a busy machine) must not keep the other channels' pictures and RTCP
// waiting. The socket is watched level-triggered, so what is left is read on the next round.
constexpr int kPacketsPerRound = 16;

using rtp::random32;

constexpr rtp::RtpSession::OpenCodes kOpenCodes{.invalidPort = kViENetworkInvalidPort,
                                                .portBusy = kViENetworkLocalReceiverPortBusy,
                                                .invalidAddress = kViENetworkInvalidAddress,
                                                .socketError = kViENetworkSocketError};
// The engine has one code for a socket that cannot send yet, bound or not.
constexpr rtp::RtpSession::RawCodes kRawCodes{.notBound = kViENetworkNotBound,
                                              .noDestination = kViENetworkNotBound,
                                              .protectFailed = kViEEncryptionSrtpError,
                                              .sendFailed = kViENetworkSendFailed};

// Regular reports every second on average: video needs its receiver reports and feedback
// sooner than voice.
constexpr int kRtcpIntervalMs = 1000;

// RFC 5104 4.3.1.2 lets a sender ignore key-picture requests that come faster than it can usefully
// answer them. A request that comes before the last key picture can have reached its requester and
// been told of (its time on the wire at the rate we send, and a round trip) was made without knowing
// of it: answered too, it only sends the largest pictures there are back to back, and a flood of
// requests had the camera send little else. Such a request waits until then; never less than
// kMinKeySpacingMs (four key pictures a second are already most of a small stream's rate) and never
// more than kMaxKeySpacingMs, so that a request whose answer was lost is answered soon.
constexpr uint64_t kMinKeySpacingMs = 250;
constexpr uint64_t kMaxKeySpacingMs = 1000;

// Room for what a network thread held up by decoding or by the machine's load must read later:
// the kernel doubles what is asked and counts some 2.3 KB for each datagram of 1200 bytes, so this
// is about four seconds of a 4 Mbit/s stream with its 720p key pictures, where the system allows
// it (net.core.rmem_max). The sockets' default held half a second, and a 720p call on a busy
// machine lost packets to it and asked for key pictures that make the next stall longer.
constexpr int kReceiveBuffer = 2 << 20;

// A loss asks for a key picture once. Only when none has mended the picture after the request's
// round trip, the sender's next picture and the time a key picture takes on the wire and in the
// reordering hold is it asked for again: the request or its answer was lost. A request repeated
// sooner, while the answer is on its way, brings a second key picture, the largest pictures there
// are, and at 720p with 1% loss the requests never stopped.
constexpr uint64_t kKeyPictureWaitMs = 800;
// A picture newly broken asks at once, however soon after the last request: only a key picture
// mends a picture, so requests for new breakages are at least a round trip and a key picture's
// time on the wire apart, and each brings the key picture that the broken picture waits for.
// Holding one 300 ms after the last left the picture broken meanwhile, and at 720p with 1% loss,
// a loss every 400 ms, most requests waited.

uint32_t rtpClock(uint64_t us) {
    return uint32_t(us * 9 / 100);
}

}  // namespace

struct VideoChannel::Events {
    bool ssrcChanged = false;
    uint32_t ssrc = 0;
    std::vector<std::pair<uint32_t, bool>> csrcChanges;
    std::vector<rtp::RtcpFeedback::App> apps;
    std::vector<std::pair<uint64_t, FramePtr>> frames;  // with their place in decoding order
    bool keyFrameRequested = false;
};

VideoChannel::VideoChannel(int id, net::NetworkThread& net, FrameSink sink)
    : id_(id),
      sink_(std::move(sink)),
      session_(net, mutex_, "video channel " + std::to_string(id), "video"),
      tsOffset_(random32()) {}

VideoChannel::~VideoChannel() {
    session_.close();
}

void VideoChannel::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_ && rtcpMode_ != kRtcpNone) sendRtcpLocked(true);
        sending_ = receiving_ = false;
    }
    session_.close();
}

int VideoChannel::setLocalReceiver(int port, int rtcpPort, const char* ip) {
    if (port < 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535) return kViENetworkInvalidPort;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (receiving_) return kViEAlreadyReceiving;
        if (sending_) return kViEAlreadySending;
    }
    const int wanted = rtcpPort ? rtcpPort : (port == 0 ? 0 : port + 1);
    std::weak_ptr<VideoChannel> weak = weak_from_this();
    const auto readable = [weak](bool rtcpSocket) {
        if (auto self = weak.lock()) self->onReadable(rtcpSocket);
    };
    return rtp::RtpSession::codeOf(session_.open(ip ? ip : "", port, wanted, readable, kReceiveBuffer),
                                   kOpenCodes);
}

int VideoChannel::setSendSource(const char* ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.setSourceLocked(ip ? ip : "") ? 0 : kViENetworkInvalidAddress;
}

int VideoChannel::setPeerSources(const char* ip, int rtpPort, int rtcpPort, bool learn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.setPeerSourcesLocked(ip ? ip : "", rtpPort, rtcpPort, learn) ? 0
                                                                                 : kViENetworkInvalidAddress;
}

int VideoChannel::setSendDestination(const char* ip, int port, int rtcpPort) {
    if (port <= 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535) return kViENetworkInvalidPort;
    net::Endpoint rtpEp, rtcpEp;
    if (!ip || !net::makeEndpoint(ip, port, rtpEp)) return kViENetworkInvalidAddress;
    net::makeEndpoint(ip, rtcpPort ? rtcpPort : port + 1, rtcpEp);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sending_) return kViENetworkAlreadySending;
    session_.setDestinationLocked(rtpEp, rtcpEp);
    return 0;
}

int VideoChannel::startSend() {
    bool bound, v6;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sending_) return kViEAlreadySending;
        if (!session_.rtpDestinationLocked().valid()) return kViENetworkNotBound;
        bound = session_.boundLocked();
        v6 = session_.rtpDestinationLocked().addr.ss_family == AF_INET6;
    }
    if (!bound) {
        const int rc = setLocalReceiver(0, 0, v6 ? "::" : nullptr);
        if (rc) return rc;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!session_.boundLocked()) return kViENetworkNotBound;
    if (!canEncode(sendCodec_.codecType)) return kViECodecNotReady;
    sending_ = true;
    keyFrameWanted_ = true;
    framesOut_ = bytesOut_ = sentKbps_ = 0;
    rateOutStartMs_ = steadyMicros() / 1000;
    session_.restartReportsLocked();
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
    if (!session_.boundLocked()) return kViENetworkNotBound;
    receiving_ = true;
    pliWanted_ = pictureBroken_ = true;
    keyPictureLost_ = false;
    reorder_.reset();
    framesIn_ = bytesIn_ = 0;
    rateInStartMs_ = steadyMicros() / 1000;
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

uint64_t VideoChannel::framesDecoded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framesDecoded_;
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
    rate_.setCodec(sendCodec_.startBitrate, sendCodec_.maxBitrate, sendCodec_.minBitrate);
    encoder_.reset();  // made for the size of the first picture
    framePaced_ = false;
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

void VideoChannel::setLossAdaptation(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    rate_.setAdaptation(on);
}

int VideoChannel::setRtcpMode(GIPSViERTCPMode mode) {
    if (mode < kRtcpNone || mode > kRtcpNonCompound_RFC5506) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    rtcpMode_ = mode;
    // Feedback goes alone only where reduced size was agreed (RFC 5506); regular reports stay
    // compound either way.
    session_.setReducedSizeLocked(mode == kRtcpNonCompound_RFC5506);
    return 0;
}

GIPSViERTCPMode VideoChannel::rtcpMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtcpMode_;
}

int VideoChannel::setCname(const char* cname) {
    if (!cname || std::strlen(cname) > 255) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    session_.setCnameLocked(cname);
    return 0;
}

std::string VideoChannel::remoteCname() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.remoteCnameLocked();
}

uint32_t VideoChannel::remoteSsrc() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.remoteSsrcLocked();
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
    if (!session_.boundLocked() || !session_.rtpDestinationLocked().valid()) return kViENetworkNotBound;
    rtp::RtpHeader h;
    h.payloadType = payloadType;
    h.marker = marker;
    h.ssrc = session_.ssrc();
    // Before the first picture, the clock the pictures will be stamped with.
    h.timestamp = lastRtpNtp_ ? lastRtpTs_ : tsOffset_ + rtpClock(steadyMicros());
    sendRtpLocked(h, data, len);
    return 0;
}

int VideoChannel::sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent) {
    sent = 0;
    if (!data || len == 0 || len > 65507) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    return rtp::RtpSession::codeOf(session_.sendRawLocked(data, len, rtcpSocket, true, sent), kRawCodes);
}

int VideoChannel::enableSrtp(bool send, const srtp::KeyRecord& key) {
    std::string error;
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.enableSrtpLocked(send, key, error) ? 0 : kViEEncryptionSrtpError;
}

void VideoChannel::disableSrtp(bool send) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_.disableSrtpLocked(send);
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
    bytesOut_ += unsigned(session_.sendRtpLocked(h, payload, len));
}

const VideoFrame* VideoChannel::fitToCodecLocked(const VideoFrame& frame) {
    if (sendCodec_.codecType != kVideoCodecH264) return &frame;
    if (sendCodec_.maxFramerate) {
        // Slots of the codec's rate: a picture a little early still takes its slot (capture
        // jitter), one late starts the count again.
        const uint64_t interval = 1000000u / sendCodec_.maxFramerate;
        const uint64_t at = frame.captureTimeUs;
        if (framePaced_ && at + interval / 4 < nextFrameUs_) return nullptr;
        nextFrameUs_ = framePaced_ && at < nextFrameUs_ + interval ? nextFrameUs_ + interval : at + interval;
        framePaced_ = true;
    }
    const unsigned width = sendCodec_.width, height = sendCodec_.height;
    if (width == 0 || height == 0 || (frame.width <= width && frame.height <= height)) return &frame;
    if (scaled_.width != width || scaled_.height != height) scaled_.allocate(width, height);
    libyuv::I420Scale(frame.y(), int(frame.width), frame.u(), int((frame.width + 1) / 2), frame.v(),
                      int((frame.width + 1) / 2), int(frame.width), int(frame.height), scaled_.y(),
                      int(width), scaled_.u(), int((width + 1) / 2), scaled_.v(), int((width + 1) / 2),
                      int(width), int(height), libyuv::kFilterBox);
    scaled_.rtpTimestamp = frame.rtpTimestamp;
    scaled_.captureTimeUs = frame.captureTimeUs;
    return &scaled_;
}

void VideoChannel::sendFrame(const VideoFrame& captured, const std::vector<uint32_t>& csrcs, bool composed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sending_ || !session_.boundLocked()) return;
    // A mix keeps the size it was composed at: its participants find their parts by position.
    const VideoFrame* fitted = composed ? &captured : fitToCodecLocked(captured);
    if (!fitted) return;
    const VideoFrame& frame = *fitted;
    if (!encoder_) {
        std::string error;
        rate_.setPicture(frame.width, frame.height, sendCodec_.maxFramerate);
        GIPSVideoCodec rated = sendCodec_;
        rated.startBitrate = rated.maxBitrate = encoderKbps_ = rate_.target();
        encoder_ = makeEncoder(rated, frame.width, frame.height, error);
        if (!encoder_) {
            Trace::write(GIPS_TRACE_ERROR, "video channel %d: no encoder: %s", id_, error.c_str());
            return;
        }
        keyFrameWanted_ = true;
    } else if (const unsigned kbps = rate_.target(); kbps != encoderKbps_) {
        encoder_->setRates(kbps, sendCodec_.maxFramerate);
        encoderKbps_ = kbps;
    }
    std::vector<RtpPayload> payloads;
    const uint64_t nowMs = steadyMicros() / 1000;
    const bool answer = keyPictureAsked_ && nowMs - lastKeyMs_ >= keySpacingMsLocked();
    const bool key = keyFrameWanted_ || answer;
    if (!encoder_->encode(frame, key, payloads)) {
        // The picture changed size: the next one gets an encoder of its size.
        encoder_.reset();
        return;
    }
    keyFrameWanted_ = false;
    rtp::RtpHeader h;
    h.payloadType = sendCodec_.plType;
    h.ssrc = session_.ssrc();
    h.timestamp = tsOffset_ + rtpClock(frame.captureTimeUs);
    h.csrcCount = uint8_t(std::min(csrcs.size(), rtp::kMaxCsrcs));
    for (size_t i = 0; i < h.csrcCount; ++i) h.csrcs[i] = csrcs[i];
    for (const auto& p : payloads) {
        h.marker = p.marker;
        sendRtpLocked(h, p.data.data(), p.data.size());
    }
    lastRtpTs_ = h.timestamp;
    lastRtpNtp_ = rtp::ntpNow();
    if (!payloads.empty()) ++framesOut_;
    if (key) {
        lastKeyMs_ = nowMs;
        lastKeyBytes_ = 0;
        for (const auto& p : payloads) lastKeyBytes_ += p.data.size();
        keyPictureAsked_ = false;
    }
}

uint64_t VideoChannel::keySpacingMsLocked() const {
    const uint64_t onWire = uint64_t(lastKeyBytes_) * 8 / std::max(encoderKbps_, 1u);
    const uint64_t rtt = uint64_t(std::max(session_.roundTripLocked().last, 0));
    return std::clamp(onWire + rtt, kMinKeySpacingMs, kMaxKeySpacingMs);
}

void VideoChannel::setStunResponder(GIPSVENetwork::StunResponder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    stunResponder_ = std::move(responder);
}

bool VideoChannel::answerStunLocked(const uint8_t* data, int len, bool rtcpSocket) {
    return net::answerStun(stunResponder_, data, size_t(len), rtcpSocket,
                           [&](const std::vector<uint8_t>& answer) {
                               int sent = 0;
                               session_.sendRawLocked(answer.data(), answer.size(), rtcpSocket, false, sent);
                           });
}

void VideoChannel::onReadable(bool rtcpSocket) {
    uint8_t buf[rtp::kMaxDatagram];
    for (int packet = 0; packet < kPacketsPerRound; ++packet) {
        Events ev;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bool rtcp = false;
            const int n = session_.readLocked(rtcpSocket, buf, rtcp);
            if (n <= 0) return;
            if (answerStunLocked(buf, n, rtcpSocket)) continue;
            if (rtcp) {
                handleRtcp(buf, n, ev);
            } else {
                handleRtp(buf, n, ev);
            }
        }
        announce(ev);
    }
}

void VideoChannel::announce(Events& ev) {
    if (!ev.frames.empty()) {
        std::lock_guard<std::mutex> order(sinkMutex_);
        for (auto& [serial, frame] : ev.frames) {
            // Pictures come from the network thread and, after a gap given up, the process thread:
            // the one that announces second must not show an older picture after a newer one.
            if (serial <= lastAnnounced_) continue;
            lastAnnounced_ = serial;
            sink_(id_, std::move(frame));
        }
    }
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
    rtp::RtpHeader h;
    if (!session_.acceptRtpLocked(data, len, h)) return;
    auto& counters = session_.countersLocked();
    // A payload type the channel cannot decode is dropped before it may teach who the peer is.
    if (!canEncode(codecTypeLocked(h.payloadType))) {
        ++counters.dropped;
        return;
    }
    const auto change = session_.admitSourceLocked(h);
    if (change == rtp::RtpSession::SourceChange::Foreign) return;
    if (change != rtp::RtpSession::SourceChange::Same) {
        reorder_.reset();  // the new source numbers its packets afresh
        ev.ssrcChanged = true;
        ev.ssrc = h.ssrc;
    }
    session_.statisticsLocked().update(h.sequence, h.timestamp, rtpClock(steadyMicros()));
    ++counters.rtpReceived;
    counters.bytesReceived += h.payloadLength;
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

    const uint64_t nowMs = steadyMicros() / 1000;
    reorder_.insert({.sequence = h.sequence,
                     .timestamp = h.timestamp,
                     .payloadType = h.payloadType,
                     .marker = h.marker,
                     .payload = data + h.headerLength,
                     .length = h.payloadLength},
                    nowMs, [&](const RtpReorderBuffer::Packet& p) { decodeLocked(p, ev); });
    expireHoldsLocked(nowMs, ev);
    // As soon as the loss is told: every picture until the key picture comes is lost, and the
    // engine's regular round comes only every 100 ms.
    requestKeyPictureIfDueLocked(nowMs);
}

void VideoChannel::expireHoldsLocked(uint64_t nowMs, Events& ev) {
    if (!reorder_.due(nowMs)) return;
    // A packet still waiting on the socket may be the one missing, only not read yet: this thread
    // was decoding or was not scheduled. However long the backlog, the gap is not given up until
    // it is read: a loaded machine's receive thread fell more than half a second behind a sender
    // catching up and gave up gaps whose packets were on the socket, each costing a key picture.
    // A receiver that stays behind still tells a real loss once the reordering buffer's room is
    // spent (RtpReorderBuffer::kSlots), and the socket's own buffer bounds what waits.
    if (session_.rtpWaitingLocked()) return;
    reorder_.expire(nowMs, [&](const RtpReorderBuffer::Packet& p) { decodeLocked(p, ev); });
}

GIPSVideoCodecType VideoChannel::codecTypeLocked(int payloadType) const {
    // The payload type picks the codec: the receive codec's, or else the list's.
    if (recvCodec_.plName[0] && recvCodec_.plType == payloadType) return recvCodec_.codecType;
    GIPSVideoCodecType type = kVideoCodecUnknown;
    for (const auto& c : codecList()) {
        if (c.plType == payloadType) type = c.codecType;
    }
    return type;
}

void VideoChannel::decodeLocked(const RtpReorderBuffer::Packet& p, Events& ev) {
    const GIPSVideoCodecType type = codecTypeLocked(p.payloadType);
    if (!canEncode(type)) return;
    if (!decoder_ || decoderType_ != type) {
        std::string error;
        decoder_ = makeDecoder(type, error);
        decoderType_ = type;
        if (!decoder_) return;
    }
    VideoFrame out;
    if (decoder_->addPacket(p.payload, p.length, p.timestamp, p.sequence, p.marker, out)) {
        ++framesIn_;
        ++framesDecoded_;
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
        ev.frames.emplace_back(framesDecoded_, std::make_shared<const VideoFrame>(std::move(out)));
    }
    // A picture newly broken asks once; what comes until a key picture mends it adds nothing.
    const bool broken = decoder_->wantsKeyFrame();
    if (broken && !pictureBroken_) pliWanted_ = true;
    // But a key picture that came cut short by a loss asks again at once: the request, if it was
    // one, has been answered, and the answer is lost. Waiting for the next request's turn left the
    // picture broken for most of a second each time, and at 720p with a few percent lost most key
    // pictures lose a packet.
    if (decoder_->takeKeyFrameLost() && broken) keyPictureLost_ = true;
    if (!broken) pliWanted_ = keyPictureLost_ = false;
    pictureBroken_ = broken;
}

bool VideoChannel::keyPictureRequestDueLocked(uint64_t nowMs) const {
    if (!receiving_ || rtcpMode_ == kRtcpNone || !session_.remoteSsrcLocked()) return false;
    if (keyPictureLost_ || pliWanted_) return true;
    const int rtt = session_.roundTripLocked().last;
    return pictureBroken_ && lastPliMs_ &&
           nowMs - lastPliMs_ >= kKeyPictureWaitMs + 2 * uint64_t(std::max(rtt, 0));
}

void VideoChannel::requestKeyPictureIfDueLocked(uint64_t nowMs) {
    if (!keyPictureRequestDueLocked(nowMs)) return;
    sendPliLocked();
    lastPliMs_ = nowMs;
    pliWanted_ = keyPictureLost_ = false;
}

void VideoChannel::handleRtcp(uint8_t* data, int len, Events& ev) {
    rtp::RtcpReport report;
    bool parsed = false;
    if (!session_.receiveRtcpLocked(data, len, report, parsed)) return;
    // Feedback may come alone (RFC 5506), so it is read whether or not the compound parsed.
    rtp::RtcpFeedback fb;
    rtp::parseFeedback(data, size_t(len), session_.ssrc(), fb);
    ev.apps = std::move(fb.apps);
    if (fb.keyFrameRequested) keyPictureAsked_ = true;
    if (fb.tmmbrBps) {
        bandwidthKbps_ = unsigned(std::clamp<uint64_t>(fb.tmmbrBps / 1000, 1, UINT32_MAX));
        rate_.setPeerLimit(bandwidthKbps_);
        sendTmmbnLocked(fb.tmmbrSender, fb.tmmbrRequest);
    }
    for (const auto& block : report.blocks) {
        if (block.ssrc == session_.ssrc()) rate_.onReport(block.fractionLost, sentKbps_);
    }
}

void VideoChannel::sendTmmbnLocked(uint32_t requester, uint32_t request) {
    uint8_t buf[20];
    buf[0] = 0x84;  // version 2, FMT 4: TMMBN
    buf[1] = 205;
    rtp::put16(buf + 2, 4);
    rtp::put32(buf + 4, session_.ssrc());
    rtp::put32(buf + 8, 0);
    rtp::put32(buf + 12, requester);
    rtp::put32(buf + 16, request);
    session_.sendFeedbackLocked(buf);
}

void VideoChannel::sendPliLocked() {
    uint8_t buf[12];
    buf[0] = 0x81;  // version 2, FMT 1: picture loss indication
    buf[1] = 206;
    rtp::put16(buf + 2, 2);
    rtp::put32(buf + 4, session_.ssrc());
    rtp::put32(buf + 8, session_.remoteSsrcLocked());
    session_.sendFeedbackLocked(buf);
}

void VideoChannel::sendRtcpLocked(bool bye) {
    // The media clock now: the last picture's timestamp moved on by the time since it left.
    const uint64_t ntp = rtp::ntpNow();
    const uint32_t rtpNow = lastRtpTs_ + rtpClock((ntp - lastRtpNtp_) * 1000000 >> 32);
    session_.sendReportLocked(bye, receiving_, rtpNow);
}

void VideoChannel::tick(uint64_t now) {
    struct Rates {
        bool out = false, in = false;
        unsigned fpsOut = 0, kbpsOut = 0, fpsIn = 0, kbpsIn = 0;
    } r;
    Events ev;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stream that went quiet behind a gap: what waited for the missing packet goes on now,
        // and its loss asks for a key picture below.
        if (receiving_) expireHoldsLocked(now, ev);
        if (rtcpMode_ != kRtcpNone && (sending_ || receiving_) &&
            session_.reportDueLocked(now, kRtcpIntervalMs)) {
            sendRtcpLocked(false);
        }
        requestKeyPictureIfDueLocked(now);
        if (sending_ && now >= rateOutStartMs_ + 1000) {
            const uint64_t span = now - rateOutStartMs_;
            r.out = true;
            r.fpsOut = unsigned((framesOut_ * 1000 + span / 2) / span);
            r.kbpsOut = unsigned(uint64_t(bytesOut_) * 8 / span);
            sentKbps_ = r.kbpsOut;
            framesOut_ = bytesOut_ = 0;
            rateOutStartMs_ = now;
            outRateReported_ = true;
        } else if (!sending_ && outRateReported_) {
            // Sending stopped: the figures of its last second would stand for it until it starts
            // again, and a page that judges media by them would take a held call for a live one.
            r.out = true;
            outRateReported_ = false;
        }
        if (receiving_ && now >= rateInStartMs_ + 1000) {
            const uint64_t span = now - rateInStartMs_;
            r.in = true;
            r.fpsIn = unsigned((framesIn_ * 1000 + span / 2) / span);
            r.kbpsIn = unsigned(uint64_t(bytesIn_) * 8 / span);
            framesIn_ = bytesIn_ = 0;
            rateInStartMs_ = now;
        }
    }
    announce(ev);
    if (!r.out && !r.in) return;
    std::lock_guard<std::mutex> cb(callbackMutex_);
    if (r.out && encoderObserver_) encoderObserver_->OutgoingRate(id_, r.fpsOut, r.kbpsOut);
    if (r.in && decoderObserver_) decoderObserver_->IncomingRate(id_, r.fpsIn, r.kbpsIn);
}

}  // namespace kv::mediakit::video
