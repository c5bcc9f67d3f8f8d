// The kit's video operations: argument checks, the last-error code, and the hand-over to the
// channels, cameras, renderers and the mix.
#include "KvMediaProbe.h"
#include "Trace.h"
#include "video/VideoEngineImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kv::mediakit {

// ---- Base ----

int VideoEngineImpl::GIPSViE_Init() {
    // A start fault armed through the probe makes this step fail before initialized_ is touched,
    // so CreateChannel then keeps refusing. Calling Init again after a success just sets the flag
    // again.
    if (probe::consumeStartFault(probe::StartStep::VideoInit)) return fail(kViENotInitialized);
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    return ok();
}

// Null is accepted and clears the pointer; ConnectAudioChannel then refuses new links, while links
// already in audioChannels_ stay. The engine is borrowed and never deleted here.
int VideoEngineImpl::GIPSViE_SetVoiceEngine(GIPSVoiceEngine* voiceEngine) {
    std::lock_guard<std::mutex> lock(mutex_);
    voiceEngine_ = voiceEngine;
    return ok();
}

// Hands out the lowest free id, so ids of deleted channels come back: with channels 0, 1 and 3
// present the next one is 2. channelId is written only on success.
int VideoEngineImpl::GIPSViE_CreateChannel(int& channelId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) return fail(kViENotInitialized);
    int id = 0;
    while (id < kMaxChannels && channels_.count(id)) ++id;
    // Ids stop at 999, because 1000 is the first capture id and both kinds share one id space in
    // the renderer table.
    if (id >= kMaxChannels) return fail(kViEChannelCreationFailed);
    // The callback holds a raw this, so a channel must be shut down before the engine goes away;
    // the destructor sees to that. Decoded pictures come back through it with the channel's own
    // id.
    channels_[id] = std::make_shared<video::VideoChannel>(
        id, *net_, [this](int ch, video::FramePtr f) { onDecoded(ch, std::move(f)); });
    channelId = id;
    Trace::write(GIPS_TRACE_API, "video channel %d created", id);
    return ok();
}

// Takes the channel out of the tables under mutex_, then shuts it down with the lock released.
// onDecoded takes mutex_ too, so a shutdown that waits for a running callback would deadlock if it
// were called under the lock.
int VideoEngineImpl::GIPSViE_DeleteChannel(int channelId) {
    std::shared_ptr<video::VideoChannel> ch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = channels_.find(channelId);
        if (it == channels_.end()) return fail(kViEInvalidChannelId);
        ch = std::move(it->second);
        channels_.erase(it);
        // Ids are reused, so whatever hangs on this id must go in the same locked step; otherwise
        // the next channel with this number would inherit the camera link, voice link and demuxer.
        connections_.erase(channelId);
        audioChannels_.erase(channelId);
        demuxers_.erase(channelId);
    }
    // Both results are ignored on purpose of the call: the channel need not be an input of the mix
    // nor a channel the mix is sent on.
    mixer_.removeChannel(channelId);
    mixer_.stopSendOn(channelId);
    // Another call may still hold a reference it fetched earlier through channel(), so the channel
    // is ended explicitly instead of relying on its last reference going away.
    ch->shutdown();
    return ok();
}

int VideoEngineImpl::GIPSViE_ConnectAudioChannel(int videoChannel, int audioChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(videoChannel)) return fail(kViEInvalidChannelId);
    // The checks run in a fixed order, which decides the reported error: an unknown video channel
    // wins over a missing voice engine, and that wins over a negative audio channel.
    if (!voiceEngine_) return fail(kViEBaseVoEFailure);
    if (audioChannel < 0) return fail(kViEInvalidArgument);
    // A second connect replaces the earlier link without an error. The audio channel number is not
    // looked up in the voice engine; it only has to be non-negative.
    audioChannels_[videoChannel] = audioChannel;
    return ok();
}

// Succeeds as well when no audio channel was linked, since erasing an absent key does nothing.
// DisconnectCaptureDevice differs: it reports an error in that case.
int VideoEngineImpl::GIPSViE_DisconnectAudioChannel(int videoChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(videoChannel)) return fail(kViEInvalidChannelId);
    audioChannels_.erase(videoChannel);
    return ok();
}

// Declares var as a shared_ptr in the calling method, which keeps the channel alive to the end of
// that method even if another thread deletes it meanwhile. It expands to two statements, so it
// can't be the unbraced body of an if. It locks mutex_ through channel() and must not be used with
// that lock held.
#define KV_CHANNEL_OR_FAIL(var, id) \
    auto var = channel(id);         \
    if (!var) return fail(kViEInvalidChannelId)

// Evaluates the expression once and turns an error code into the interface's convention: 0 clears
// the last error and returns 0, any other value is stored as the last error and -1 is returned. It
// always returns, so nothing after it in a method runs.
#define KV_RESULT(expr)                \
    do {                               \
        const int rc_ = (expr);        \
        return rc_ ? fail(rc_) : ok(); \
    } while (0)

// Pattern of the per-channel calls: look the channel up, let it do the work under its own lock and
// not mutex_, then map its code with KV_RESULT.
int VideoEngineImpl::GIPSViE_StartSend(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->startSend());
}

int VideoEngineImpl::GIPSViE_StopSend(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->stopSend());
}

int VideoEngineImpl::GIPSViE_StartReceive(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->startReceive());
}

int VideoEngineImpl::GIPSViE_StopReceive(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->stopReceive());
}

// Uses observerMutex_, the lock processLoop holds while it calls the observer. There is one slot:
// a second observer is refused until the first is deregistered, even if it is the same object.
int VideoEngineImpl::GIPSViE_RegisterObserver(GIPSViEBaseObserver& observer) {
    std::lock_guard<std::mutex> cb(observerMutex_);
    if (observer_) return fail(kViEInvalidArgument);
    observer_ = &observer;
    return ok();
}

// Waits for a running PerformanceAlarm to return, so the observer may be destroyed once this is
// back. Calling it from inside that callback would lock the same non-recursive mutex twice.
int VideoEngineImpl::GIPSViE_DeregisterObserver() {
    std::lock_guard<std::mutex> cb(observerMutex_);
    if (!observer_) return fail(kViEInvalidArgument);
    observer_ = nullptr;
    return ok();
}

int VideoEngineImpl::GIPSViE_GetVersion(char version[1024]) {
    if (!version) return fail(kViEInvalidArgument);
    // The 1024 in the parameter is not enforced by the language, as an array parameter is only a
    // pointer; the caller must really provide that many bytes.
    std::snprintf(version, 1024, "KV VideoEngine 1.0.0\r\nopenh264 H.264, I420; RTP/RTCP, SRTP\n");
    return ok();
}

// ---- Network ----

int VideoEngineImpl::GIPSViE_SetLocalReceiver(int id, unsigned short rtpPort, unsigned short rtcpPort,
                                              const char* ipAddress) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setLocalReceiver(rtpPort, rtcpPort, ipAddress));
}

// The two source ports are left unnamed and have no effect; only the address and the destination
// ports reach the channel.
int VideoEngineImpl::GIPSViE_SetSendDestination(int id, const char* ipAddress, unsigned short rtpPort,
                                                unsigned short rtcpPort, unsigned short, unsigned short) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setSendDestination(ipAddress, rtpPort, rtcpPort));
}

int VideoEngineImpl::GIPSViE_SetSendSource(int id, const char* ipAddress) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setSendSource(ipAddress));
}

int VideoEngineImpl::GIPSViE_SetPeerSources(int id, const char* ipAddress, unsigned short rtpPort,
                                            unsigned short rtcpPort, bool learnSource) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setPeerSources(ipAddress, rtpPort, rtcpPort, learnSource));
}

int VideoEngineImpl::GIPSViE_SendUDPPacket(int id, const void* data, unsigned int length,
                                           int& transmittedBytes, bool useRtcpSocket) {
    // Cleared before the channel lookup, so a caller that reads the count after an unknown id
    // finds 0 and not an old value.
    transmittedBytes = 0;
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->sendRaw(data, length, useRtcpSocket, transmittedBytes));
}

int VideoEngineImpl::GIPSViE_SetStunResponder(int id, GIPSVENetwork::StunResponder responder) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setStunResponder(std::move(responder));
    return 0;
}

// ---- RTP/RTCP ----

int VideoEngineImpl::GIPSViE_SetRTCPStatus(int id, GIPSViERTCPMode mode) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setRtcpMode(mode));
}

int VideoEngineImpl::GIPSViE_GetRTCPStatus(int id, GIPSViERTCPMode& mode) {
    KV_CHANNEL_OR_FAIL(ch, id);
    mode = ch->rtcpMode();
    return ok();
}

int VideoEngineImpl::GIPSViE_SetTMMBRStatus(int id, bool) {
    // Received TMMBR always caps the send rate, and is answered with TMMBN; we send none of our own.
    KV_CHANNEL_OR_FAIL(ch, id);
    return ok();
}

int VideoEngineImpl::GIPSViE_SetKeyFrameRequestMethod(int id, GIPSViEKeyFrameRequestMethod method) {
    KV_CHANNEL_OR_FAIL(ch, id);
    // PLI is what we send; FIR requests in-band are not part of RTP as peers speak it today.
    if (method != kViEKeyFrameRequestNone && method != kViEKeyFrameRequestPliRtcp)
        return fail(kViENotSupported);
    return ok();
}

int VideoEngineImpl::GIPSViE_SetRTCPCName(int id, const char rtcpCName[256]) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setCname(rtcpCName));
}

int VideoEngineImpl::GIPSViE_GetRemoteRTCPCName(int id, char rtcpCName[256]) {
    KV_CHANNEL_OR_FAIL(ch, id);
    if (!rtcpCName) return fail(kViEInvalidArgument);
    const std::string name = ch->remoteCname();
    // At most 255 bytes and the terminating zero are written, so a longer name arrives cut off.
    // The name is a local copy, which keeps c_str() valid during the call.
    std::snprintf(rtcpCName, 256, "%s", name.c_str());
    return ok();
}

int VideoEngineImpl::GIPSViE_GetLocalSSRC(int id, unsigned int& ssrc) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ssrc = ch->localSsrc();
    return ok();
}

// A value of 0 is what AddChannel treats as no remote source known yet, so callers should be ready
// for it even when the call succeeds.
int VideoEngineImpl::GIPSViE_GetRemoteSSRC(int id, unsigned int& ssrc) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ssrc = ch->remoteSsrc();
    return ok();
}

int VideoEngineImpl::GIPSViE_InsertExtraRTPPacket(int id, unsigned char payloadType, bool markerBit,
                                                  const char* payloadData, unsigned short payloadSize) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->insertExtraRtp(payloadType, markerBit, reinterpret_cast<const uint8_t*>(payloadData),
                                 payloadSize));
}

// The channel is given the address of the caller's object, so that object has to stay alive until
// DeregisterRTPObserver. The RTCP, encoder and decoder observers follow the same scheme, each in
// its own slot.
int VideoEngineImpl::GIPSViE_RegisterRTPObserver(int id, GIPSViERTPObserver& observer) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setRtpObserver(&observer);
    return ok();
}

int VideoEngineImpl::GIPSViE_DeregisterRTPObserver(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setRtpObserver(nullptr);
    return ok();
}

int VideoEngineImpl::GIPSViE_RegisterRTCPObserver(int id, GIPSViERTCPObserver& observer) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setRtcpObserver(&observer);
    return ok();
}

int VideoEngineImpl::GIPSViE_DeregisterRTCPObserver(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setRtcpObserver(nullptr);
    return ok();
}

// ---- Codec ----

int VideoEngineImpl::GIPSViE_NumberOfCodecs() {
    // The return value is the count itself, so ok() can't be used; the last error is cleared by
    // hand instead.
    lastError_ = 0;
    return int(video::codecList().size());
}

int VideoEngineImpl::GIPSViE_GetCodec(unsigned char listNumber, GIPSVideoCodec& videoCodec) {
    // Valid indices run from 0 to NumberOfCodecs() - 1, and an index past the end leaves
    // videoCodec untouched.
    if (listNumber >= video::codecList().size()) return fail(kViEInvalidArgument);
    // The caller gets a copy and can change size or rates in it before passing it to SetSendCodec
    // without altering the shared list.
    videoCodec = video::codecList()[listNumber];
    return ok();
}

int VideoEngineImpl::GIPSViE_SetSendCodec(int id, const GIPSVideoCodec& videoCodec) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setSendCodec(videoCodec));
}

int VideoEngineImpl::GIPSViE_GetSendCodec(int id, GIPSVideoCodec& videoCodec) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->getSendCodec(videoCodec));
}

int VideoEngineImpl::GIPSViE_SetReceiveCodec(int id, const GIPSVideoCodec& videoCodec) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->setReceiveCodec(videoCodec));
}

int VideoEngineImpl::GIPSViE_GetReceiveCodec(int id, GIPSVideoCodec& videoCodec) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(ch->getReceiveCodec(videoCodec));
}

int VideoEngineImpl::GIPSViE_SendKeyFrame(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->requestKeyFrame();
    return ok();
}

int VideoEngineImpl::GIPSViE_SetPacketLossBitrateAdaptationStatus(int id, bool enable) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setLossAdaptation(enable);
    return ok();
}

int VideoEngineImpl::GIPSViE_SetImageScaleStatus(int id, bool enable) {
    KV_CHANNEL_OR_FAIL(ch, id);
    // Off is what we do: the encoder follows the pictures' size.
    if (enable) return fail(kViENotSupported);
    return ok();
}

int VideoEngineImpl::GIPSViE_GetAvailableBandwidth(int id, unsigned int& bandwidth) {
    KV_CHANNEL_OR_FAIL(ch, id);
    bandwidth = ch->availableBandwidth();
    return ok();
}

int VideoEngineImpl::GIPSViE_RegisterEncoderObserver(int id, GIPSViEEncoderObserver& observer) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setEncoderObserver(&observer);
    return ok();
}

int VideoEngineImpl::GIPSViE_DeregisterEncoderObserver(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setEncoderObserver(nullptr);
    return ok();
}

int VideoEngineImpl::GIPSViE_RegisterDecoderObserver(int id, GIPSViEDecoderObserver& observer) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setDecoderObserver(&observer);
    return ok();
}

int VideoEngineImpl::GIPSViE_DeregisterDecoderObserver(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->setDecoderObserver(nullptr);
    return ok();
}

// ---- Encryption ----

namespace {
// Packs the loose SRTP parameters into the one record that enableSrtp takes. No value is checked
// here, so ranges and combinations are left to the channel.
srtp::KeyRecord keyRecord(int cipherType, int cipherKeyLength, int authType, int authKeyLength,
                          int authTagLength, int securityLevel, const unsigned char key[30],
                          bool useForRTCP) {
    srtp::KeyRecord k;
    k.cipherType = cipherType;
    k.cipherKeyLength = cipherKeyLength;
    k.authType = authType;
    k.authKeyLength = authKeyLength;
    k.authTagLength = authTagLength;
    k.securityLevel = securityLevel;
    // Copies as many bytes as the record's key field holds, whatever cipherKeyLength says. The
    // caller's buffer must be that long, and null has to be ruled out before this is called.
    std::memcpy(k.key, key, sizeof k.key);
    k.useForRtcp = useForRTCP;
    return k;
}
}  // namespace

// The first argument of enableSrtp picks the direction: true for sending, false for receiving. The
// two directions are set up and switched off separately.
int VideoEngineImpl::GIPSViE_EnableSRTPSend(int id, int cipherType, int cipherKeyLength, int authType,
                                            int authKeyLength, int authTagLength, int securityLevel,
                                            const unsigned char key[30], bool useForRTCP) {
    KV_CHANNEL_OR_FAIL(ch, id);
    if (!key) return fail(kViEInvalidArgument);
    KV_RESULT(ch->enableSrtp(true, keyRecord(cipherType, cipherKeyLength, authType, authKeyLength,
                                             authTagLength, securityLevel, key, useForRTCP)));
}

int VideoEngineImpl::GIPSViE_DisableSRTPSend(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->disableSrtp(true);
    return ok();
}

int VideoEngineImpl::GIPSViE_EnableSRTPReceive(int id, int cipherType, int cipherKeyLength, int authType,
                                               int authKeyLength, int authTagLength, int securityLevel,
                                               const unsigned char key[30], bool useForRTCP) {
    KV_CHANNEL_OR_FAIL(ch, id);
    if (!key) return fail(kViEInvalidArgument);
    KV_RESULT(ch->enableSrtp(false, keyRecord(cipherType, cipherKeyLength, authType, authKeyLength,
                                              authTagLength, securityLevel, key, useForRTCP)));
}

int VideoEngineImpl::GIPSViE_DisableSRTPReceive(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    ch->disableSrtp(false);
    return ok();
}

// ---- Image processing ----

int VideoEngineImpl::GIPSViE_EnableColorEnhancement(int id, bool enable) {
    KV_CHANNEL_OR_FAIL(ch, id);
    // Switching the feature off is accepted because that is already the state; only a request to
    // switch it on is refused.
    if (enable) return fail(kViENotSupported);
    return ok();
}

// ---- Render ----

int VideoEngineImpl::GIPSViE_AddRenderer(int renderId, GIPSRawVideoType format,
                                         GIPSViEExternalRenderer* renderer) {
    if (format != kVideoI420) return fail(kViENotSupported);
    // Only the sign is checked: whether a channel, camera or demuxer layer with this id exists is
    // not, so a renderer can be added before its source. The id range tells the sources apart:
    // below 1000 a channel, from 1000 a camera, from 2000 a demuxer layer.
    if (renderId < 0) return fail(kViERenderInvalidRenderId);
    KV_RESULT(render_.add(renderId, renderer));
}

int VideoEngineImpl::GIPSViE_RemoveRenderer(int renderId) {
    KV_RESULT(render_.remove(renderId));
}

int VideoEngineImpl::GIPSViE_StartRender(int renderId) {
    KV_RESULT(render_.start(renderId));
}

int VideoEngineImpl::GIPSViE_StopRender(int renderId) {
    KV_RESULT(render_.stop(renderId));
}

// ---- Capture ----

// Each camera is listed twice, at an even index and the odd one after it: callers read only the
// even indices.
int VideoEngineImpl::GIPSViE_NumberOfCaptureDevices() {
    lastError_ = 0;
    return int(video::cameras().size() * 2);
}

int VideoEngineImpl::GIPSViE_GetCaptureDevice(unsigned int listNumber, char* name, unsigned int nameLength,
                                              char* uniqueId, unsigned int uniqueIdLength) {
    const auto& cams = video::cameras();
    // With two cameras the valid indices are 0 to 3: 0 and 1 give the first camera, 2 and 3 the
    // second, and 4 is refused.
    if (listNumber >= cams.size() * 2) return fail(kViECaptureDeviceDoesNotExist);
    const auto& cam = cams[listNumber / 2];
    // A null or zero-length buffer is skipped, so a caller can ask for just one of the two
    // strings. Longer text is cut to fit; a cut unique id no longer matches in
    // AllocateCaptureDevice, which compares whole strings.
    if (name && nameLength) std::snprintf(name, nameLength, "%s", cam.name.c_str());
    if (uniqueId && uniqueIdLength) std::snprintf(uniqueId, uniqueIdLength, "%s", cam.uniqueId.c_str());
    return ok();
}

int VideoEngineImpl::GIPSViE_AllocateCaptureDevice(const char* uniqueId, unsigned int length,
                                                   int& captureId) {
    if (!uniqueId) return fail(kViEInvalidArgument);
    // Reads at most length bytes and stops at a terminating zero, so the caller may pass either
    // the string's length or the size of its buffer.
    const std::string wanted(uniqueId, strnlen(uniqueId, length));
    const video::CameraInfo* found = nullptr;
    // The unique id, or the name as a caller may pass it instead.
    for (const auto& c : video::cameras()) {
        // The loop runs on after a hit, so the last match wins: if two cameras share a name,
        // asking by that name gives the later one. The pointer must stay valid past the loop, so
        // it relies on cameras() returning a lasting list.
        if (c.uniqueId == wanted || c.name == wanted) found = &c;
    }
    if (!found) return fail(kViECaptureDeviceDoesNotExist);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, cap] : captures_) {
        // Compares the found camera's unique id rather than the caller's text, so a camera opened
        // by name can't be opened a second time by id.
        if (cap.device->info().uniqueId == found->uniqueId) return fail(kViECaptureDeviceAlreadyAllocated);
    }
    // Capture ids are never reused, unlike channel ids. They run from 1000 to 1999; after that
    // allocation is refused, so that a camera can't take an id from the demuxer range.
    const int id = nextCaptureId_++;
    if (id >= kFirstDemuxRenderId) return fail(kViECaptureDeviceDoesNotExist);
    // Allocation only creates the device object; pictures start with StartCapture. The callback
    // runs into onCaptured with this capture id.
    captures_[id].device = std::make_shared<video::CaptureDevice>(
        id, *found, [this](int cid, video::FramePtr f) { onCaptured(cid, std::move(f)); });
    captureId = id;
    return ok();
}

int VideoEngineImpl::GIPSViE_ReleaseCaptureDevice(int captureId) {
    std::shared_ptr<video::CaptureDevice> dev;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = captures_.find(captureId);
        if (it == captures_.end()) return fail(kViECaptureDeviceDoesNotExist);
        dev = it->second.device;
        captures_.erase(it);
        for (auto c = connections_.begin(); c != connections_.end();) {
            // One camera may feed several channels, so the whole table is searched. erase returns
            // the next iterator, which keeps the loop valid while it removes entries.
            c = c->second == captureId ? connections_.erase(c) : std::next(c);
        }
    }
    // Stopped after mutex_ is released, because the camera's thread takes that lock in onCaptured
    // and could never finish a picture while we waited for it.
    dev->stop();
    return ok();
}

int VideoEngineImpl::GIPSViE_ConnectCaptureDevice(int captureId, int videoChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!captures_.count(captureId)) return fail(kViECaptureDeviceDoesNotExist);
    if (!channels_.count(videoChannel)) return fail(kViEInvalidChannelId);
    auto it = connections_.find(videoChannel);
    // A channel has at most one camera, while a camera may serve many channels. Repeating an
    // existing connection succeeds; switching to another camera needs DisconnectCaptureDevice
    // first.
    if (it != connections_.end() && it->second != captureId) return fail(kViECaptureDeviceAlreadyConnected);
    connections_[videoChannel] = captureId;
    return ok();
}

int VideoEngineImpl::GIPSViE_DisconnectCaptureDevice(int videoChannel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(videoChannel)) return fail(kViEInvalidChannelId);
    if (!connections_.erase(videoChannel)) return fail(kViECaptureDeviceNotConnected);
    return ok();
}

int VideoEngineImpl::GIPSViE_StartCapture(int captureId, const GIPSViE_CaptureCapability capability) {
    // Width and height default independently: 0x0 becomes 640x480, but 0x720 becomes 640x720.
    unsigned w = capability.width ? capability.width : 640, h = capability.height ? capability.height : 480;
    // Sizes must be even, as I420 stores chroma at half width and half height. 641x480 is refused,
    // 4096x4096 is still accepted.
    if (w > 4096 || h > 4096 || (w & 1) || (h & 1)) return fail(kViECaptureDeviceInvalidCapability);
    std::shared_ptr<video::CaptureDevice> dev;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = captures_.find(captureId);
        if (it == captures_.end()) return fail(kViECaptureDeviceDoesNotExist);
        dev = it->second.device;
    }
    dev->start(w, h, capability.maxFPS ? capability.maxFPS : 30);
    return ok();
}

int VideoEngineImpl::GIPSViE_StopCapture(int captureId) {
    std::shared_ptr<video::CaptureDevice> dev;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = captures_.find(captureId);
        if (it == captures_.end()) return fail(kViECaptureDeviceDoesNotExist);
        dev = it->second.device;
    }
    // Stopping an allocated camera that is not running is reported as an error, unlike
    // ReleaseCaptureDevice, which stops it regardless.
    if (!dev->running()) return fail(kViECaptureDeviceNotStarted);
    dev->stop();
    return ok();
}

// ---- Mix ----

int VideoEngineImpl::GIPSViE_CreateMix(unsigned int width, unsigned int height, int layout,
                                       unsigned int borderWidth, bool includeCSRCs) {
    if (layout != kViEMixLayoutGrid) return fail(kViENotSupported);
    KV_RESULT(mixer_.create(width, height, borderWidth, includeCSRCs));
}

int VideoEngineImpl::GIPSViE_DeleteMix() {
    KV_RESULT(mixer_.destroy());
}

int VideoEngineImpl::GIPSViE_SetNumberOfInputs(unsigned int inputs) {
    KV_RESULT(mixer_.setInputs(inputs));
}

int VideoEngineImpl::GIPSViE_AddCaptureDevice(int captureId, unsigned int position) {
    {
        // The lock covers only the table check and is dropped before the mixer is called.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!captures_.count(captureId)) return fail(kViECaptureDeviceDoesNotExist);
    }
    KV_RESULT(mixer_.addCapture(captureId, position));
}

int VideoEngineImpl::GIPSViE_AddChannel(int id, unsigned int position) {
    KV_CHANNEL_OR_FAIL(ch, id);
    // Picks the id under which this input is listed as a contributing source: the remote SSRC, or
    // a made-up one while that is 0. Channel 5 then gets 0x4B560005. Cameras use the same base
    // plus their capture id, and since those start at 1000 the two kinds don't collide.
    KV_RESULT(
        mixer_.addChannel(id, position, ch->remoteSsrc() ? ch->remoteSsrc() : 0x4B560000u + unsigned(id)));
}

int VideoEngineImpl::GIPSViE_RemoveChannel(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(mixer_.removeChannel(id));
}

// While the mix goes out on a channel, onCaptured no longer sends the connected camera's own
// pictures there; the connection itself stays and takes effect again after StopSendMixOnChannel.
int VideoEngineImpl::GIPSViE_SendMixOnChannel(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(mixer_.sendOn(id));
}

int VideoEngineImpl::GIPSViE_StopSendMixOnChannel(int id) {
    KV_CHANNEL_OR_FAIL(ch, id);
    KV_RESULT(mixer_.stopSendOn(id));
}

int VideoEngineImpl::GIPSViE_CreateDemuxer(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(id)) return fail(kViEInvalidChannelId);
    if (demuxers_.count(id)) return fail(kViEInvalidArgument);
    // operator[] inserts an empty layer map, which marks the demuxer as present. onDecoded cuts no
    // pictures until GetDemuxRenderId has added a layer.
    demuxers_[id];
    return ok();
}

int VideoEngineImpl::GIPSViE_DeleteDemuxer(int id) {
    std::map<unsigned, int> layers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channels_.count(id)) return fail(kViEInvalidChannelId);
        auto it = demuxers_.find(id);
        if (it == demuxers_.end()) return fail(kViEDemuxerNotCreated);
        layers.swap(it->second);
        demuxers_.erase(it);
    }
    return ok();
}

// Assigns a render id on the first request for a layer and returns the same one afterwards. Asking
// a fresh engine for layer 3, then 0, then 3 gives 2000, 2001 and 2000. The counter is shared by
// all channels and only grows, so a demuxer that is deleted and created again gets new ids.
int VideoEngineImpl::GIPSViE_GetDemuxRenderId(int id, unsigned int layer, int& renderId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!channels_.count(id)) return fail(kViEInvalidChannelId);
    auto it = demuxers_.find(id);
    if (it == demuxers_.end()) return fail(kViEDemuxerNotCreated);
    if (layer >= 16) return fail(kViEDemuxerInvalidLayer);
    auto l = it->second.find(layer);
    if (l == it->second.end()) l = it->second.emplace(layer, nextDemuxRenderId_++).first;
    renderId = l->second;
    return ok();
}

}  // namespace kv::mediakit
