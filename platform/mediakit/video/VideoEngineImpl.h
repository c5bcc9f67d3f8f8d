/*
 * Declares the single object that answers every video sub-interface, with the tables that tie
 * channels, cameras, voice links and demuxers together by integer id. API calls either change
 * these tables or forward to a channel, the mixer or the render thread; pictures come back in
 * through onCaptured and onDecoded. Init has to precede CreateChannel, and a channel or camera
 * must exist before it can be connected. Most calls return 0 or -1, with the reason kept for
 * GIPSViE_LastError.
 */
#pragma once
// The video engine behind the kit's interfaces: one object that is every sub-interface.
//
// Threads: one network thread (all sockets), one render thread (external renderers), one thread
// per running camera (capture, mix, encode and send), and one process thread (RTCP timers, rate
// callbacks, the performance monitor). mutex_ guards the engine's tables; each channel has its
// own lock; observerMutex_ is held only while the base observer runs.
#include "GIPSVideoEngine.h"
#include "net/NetworkThread.h"
#include "video/CaptureDevice.h"
#include "video/RenderThread.h"
#include "video/VideoChannel.h"
#include "video/VideoMixer.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kv::mediakit {

// Being one object, all sub-interfaces share the same tables and the same last error. Never hold
// mutex_ while stopping a camera or shutting down a channel: their callbacks take it.
class VideoEngineImpl final : public GIPSVideoEngine,
                              public GIPSViEBase,
                              public GIPSViENetwork,
                              public GIPSViERTP_RTCP,
                              public GIPSViECodec,
                              public GIPSViEEncryption,
                              public GIPSViEImageProcess,
                              public GIPSViERender,
                              public GIPSViECapture,
                              public GIPSViEMix {
  public:
    // Disjoint id ranges: the render keeps every kind in one table.
    static constexpr int kMaxChannels = 1000;
    // Equal to kMaxChannels, so channel ids end at 999 just before the first camera. Raising one
    // without the other would let a renderer receive pictures from two sources.
    static constexpr int kFirstCaptureId = 1000;
    // Also the upper limit for capture ids: allocation refuses to go past 1999. Demuxer ids have
    // no upper limit of their own.
    static constexpr int kFirstDemuxRenderId = 2000;

    VideoEngineImpl();
    ~VideoEngineImpl() override;

    // Base
    int GIPSViE_Release() override { return 0; }
    int GIPSViE_Init() override;
    int GIPSViE_SetVoiceEngine(GIPSVoiceEngine* voiceEngine) override;
    // Fails until GIPSViE_Init has succeeded, and when all 1000 ids are in use.
    int GIPSViE_CreateChannel(int& channel) override;
    int GIPSViE_DeleteChannel(int channel) override;
    // Needs a voice engine set beforehand through GIPSViE_SetVoiceEngine.
    int GIPSViE_ConnectAudioChannel(int videoChannel, int audioChannel) override;
    int GIPSViE_DisconnectAudioChannel(int videoChannel) override;
    int GIPSViE_StartSend(int channel) override;
    int GIPSViE_StopSend(int channel) override;
    int GIPSViE_StartReceive(int channel) override;
    int GIPSViE_StopReceive(int channel) override;
    int GIPSViE_RegisterObserver(GIPSViEBaseObserver& observer) override;
    int GIPSViE_DeregisterObserver() override;
    int GIPSViE_GetVersion(char version[1024]) override;
    // The code of the latest call on the whole engine, not per channel or thread. A successful
    // call resets it to 0, so read it right after the failure.
    int GIPSViE_LastError() override { return lastError_.load(); }

    // Network
    int GIPSViE_SetLocalReceiver(int channel, unsigned short rtpPort, unsigned short rtcpPort,
                                 const char* ipAddress) override;
    int GIPSViE_SetSendDestination(int channel, const char* ipAddress, unsigned short rtpPort,
                                   unsigned short rtcpPort, unsigned short sourceRtpPort,
                                   unsigned short sourceRtcpPort) override;
    int GIPSViE_SetSendSource(int channel, const char* ipAddress) override;
    int GIPSViE_SetPeerSources(int channel, const char* ipAddress, unsigned short rtpPort,
                               unsigned short rtcpPort, bool learnSource) override;
    // transmittedBytes is 0 after a failed channel lookup.
    int GIPSViE_SendUDPPacket(int channel, const void* data, unsigned int length, int& transmittedBytes,
                              bool useRtcpSocket) override;
    int GIPSViE_SetStunResponder(int channel, GIPSVENetwork::StunResponder responder) override;

    // RTP/RTCP
    int GIPSViE_SetRTCPStatus(int channel, GIPSViERTCPMode mode) override;
    int GIPSViE_GetRTCPStatus(int channel, GIPSViERTCPMode& mode) override;
    int GIPSViE_SetTMMBRStatus(int channel, bool enable) override;
    // Accepts none and PLI over RTCP; other methods are reported as not supported.
    int GIPSViE_SetKeyFrameRequestMethod(int channel, GIPSViEKeyFrameRequestMethod method) override;
    int GIPSViE_SetRTCPCName(int channel, const char rtcpCName[256]) override;
    int GIPSViE_GetRemoteRTCPCName(int channel, char rtcpCName[256]) override;
    int GIPSViE_GetLocalSSRC(int channel, unsigned int& ssrc) override;
    int GIPSViE_GetRemoteSSRC(int channel, unsigned int& ssrc) override;
    int GIPSViE_InsertExtraRTPPacket(int channel, unsigned char payloadType, bool markerBit,
                                     const char* payloadData, unsigned short payloadSize) override;
    int GIPSViE_RegisterRTPObserver(int channel, GIPSViERTPObserver& observer) override;
    int GIPSViE_DeregisterRTPObserver(int channel) override;
    int GIPSViE_RegisterRTCPObserver(int channel, GIPSViERTCPObserver& observer) override;
    int GIPSViE_DeregisterRTCPObserver(int channel) override;

    // Codec
    int GIPSViE_NumberOfCodecs() override;
    int GIPSViE_GetCodec(unsigned char listNumber, GIPSVideoCodec& videoCodec) override;
    int GIPSViE_SetSendCodec(int channel, const GIPSVideoCodec& videoCodec) override;
    int GIPSViE_GetSendCodec(int channel, GIPSVideoCodec& videoCodec) override;
    int GIPSViE_SetReceiveCodec(int channel, const GIPSVideoCodec& videoCodec) override;
    int GIPSViE_GetReceiveCodec(int channel, GIPSVideoCodec& videoCodec) override;
    int GIPSViE_SendKeyFrame(int channel) override;
    int GIPSViE_SetPacketLossBitrateAdaptationStatus(int channel, bool enable) override;
    // Only false is accepted, as pictures are never scaled to the codec's size.
    int GIPSViE_SetImageScaleStatus(int channel, bool enable) override;
    int GIPSViE_GetAvailableBandwidth(int channel, unsigned int& bandwidth) override;
    int GIPSViE_RegisterEncoderObserver(int channel, GIPSViEEncoderObserver& observer) override;
    int GIPSViE_DeregisterEncoderObserver(int channel) override;
    int GIPSViE_RegisterDecoderObserver(int channel, GIPSViEDecoderObserver& observer) override;
    int GIPSViE_DeregisterDecoderObserver(int channel) override;

    // Encryption
    int GIPSViE_EnableSRTPSend(int channel, int cipherType, int cipherKeyLength, int authType,
                               int authKeyLength, int authTagLength, int securityLevel,
                               const unsigned char key[30], bool useForRTCP) override;
    int GIPSViE_DisableSRTPSend(int channel) override;
    int GIPSViE_EnableSRTPReceive(int channel, int cipherType, int cipherKeyLength, int authType,
                                  int authKeyLength, int authTagLength, int securityLevel,
                                  const unsigned char key[30], bool useForRTCP) override;
    int GIPSViE_DisableSRTPReceive(int channel) override;

    // Image processing
    int GIPSViE_EnableColorEnhancement(int channel, bool enable) override;

    // Render
    int GIPSViE_AddRenderer(int renderId, GIPSRawVideoType videoInputFormat,
                            GIPSViEExternalRenderer* renderer) override;
    int GIPSViE_RemoveRenderer(int renderId) override;
    int GIPSViE_StartRender(int renderId) override;
    int GIPSViE_StopRender(int renderId) override;

    // Capture
    int GIPSViE_NumberOfCaptureDevices() override;
    // Either buffer may be null when the caller wants just the other string.
    int GIPSViE_GetCaptureDevice(unsigned int listNumber, char* deviceNameUTF8, unsigned int deviceNameLength,
                                 char* uniqueIdUTF8, unsigned int uniqueIdLength) override;
    // Takes the unique id or the device name. The camera stays idle until GIPSViE_StartCapture.
    int GIPSViE_AllocateCaptureDevice(const char* uniqueIdUTF8, unsigned int uniqueIdLength,
                                      int& captureId) override;
    // Also drops every channel connection of this camera, then stops it.
    int GIPSViE_ReleaseCaptureDevice(int captureId) override;
    int GIPSViE_ConnectCaptureDevice(int captureId, int videoChannel) override;
    int GIPSViE_DisconnectCaptureDevice(int videoChannel) override;
    // Zero fields mean defaults: 640, 480 and 30 frames per second.
    int GIPSViE_StartCapture(int captureId, const GIPSViE_CaptureCapability capability) override;
    int GIPSViE_StopCapture(int captureId) override;

    // Mix
    int GIPSViE_CreateMix(unsigned int width, unsigned int height, int layout, unsigned int borderWidth,
                          bool includeCSRCs) override;
    int GIPSViE_DeleteMix() override;
    int GIPSViE_SetNumberOfInputs(unsigned int inputs) override;
    int GIPSViE_AddCaptureDevice(int captureId, unsigned int position) override;
    int GIPSViE_AddChannel(int channel, unsigned int position) override;
    int GIPSViE_RemoveChannel(int channel) override;
    int GIPSViE_SendMixOnChannel(int channel) override;
    int GIPSViE_StopSendMixOnChannel(int channel) override;
    int GIPSViE_CreateDemuxer(int channel) override;
    int GIPSViE_DeleteDemuxer(int channel) override;
    // Needs GIPSViE_CreateDemuxer first and takes layers 0 to 15. The returned id is then used
    // with GIPSViE_AddRenderer.
    int GIPSViE_GetDemuxRenderId(int channel, unsigned int layer, int& renderId) override;

    // Test probe.
    void injectCpuLoad(int load) { injectedLoad_ = load; }
    // Takes effect at the next load check, at most about a second later.
    void setAlarmThreshold(unsigned percent) { alarmThreshold_ = percent; }
    // Returns 0 for an unknown channel too, so a zero doesn't prove that the channel exists.
    unsigned framesDecoded(int channelId);

  private:
    int fail(int code);
    int ok();
    std::shared_ptr<video::VideoChannel> channel(int id);
    void onCaptured(int captureId, video::FramePtr frame);
    void onDecoded(int channel, video::FramePtr frame);
    void processLoop();
    unsigned measureCpuLoad();

    // One allocated camera. The device is shared so that start and stop can use it after mutex_ is
    // released, even if the entry is erased meanwhile.
    struct Capture {
        std::shared_ptr<video::CaptureDevice> device;
    };

    // Atomic because it is written both with and without mutex_ held.
    std::atomic<int> lastError_{0};
    // Not recursive: a method that holds it must not call channel().
    std::mutex mutex_;
    bool initialized_ = false;
    GIPSVoiceEngine* voiceEngine_ = nullptr;  // borrowed
    std::map<int, std::shared_ptr<video::VideoChannel>> channels_;
    std::map<int, int> audioChannels_;  // video channel -> voice channel
    std::map<int, Capture> captures_;
    // Keyed by channel, so a channel has one camera at most, while the same capture id may appear
    // under several channels.
    std::map<int, int> connections_;                   // video channel -> capture id
    // An empty inner map means the demuxer exists but no layer was asked for yet.
    std::map<int, std::map<unsigned, int>> demuxers_;  // channel -> layer -> render id
    // Counts up only, so an id held by a caller after release never refers to another camera.
    int nextCaptureId_ = kFirstCaptureId;
    int nextDemuxRenderId_ = kFirstDemuxRenderId;
    video::VideoMixer mixer_;

    std::mutex observerMutex_;
    // Borrowed, and guarded by observerMutex_ rather than mutex_, so an observer may call engine
    // methods that take mutex_.
    GIPSViEBaseObserver* observer_ = nullptr;
    // A negative value means the real load is measured; 0 and above replaces the measurement.
    std::atomic<int> injectedLoad_{-1};
    std::atomic<unsigned> alarmThreshold_{75};
    // Touched only by the process thread through measureCpuLoad, hence no lock. Zero wall time
    // means there is no earlier sample.
    uint64_t lastCpuUs_ = 0, lastWallUs_ = 0;

    // Channels refer to this thread, yet it is destroyed before channels_, because members go in
    // reverse order. The destructor therefore empties channels_ first.
    std::unique_ptr<net::NetworkThread> net_;
    video::RenderThread render_;
    // Guards just processQuit_, and is what processWake_ waits on; it is separate from mutex_ so
    // that waiting never blocks API calls.
    std::mutex processMutex_;
    std::condition_variable processWake_;
    bool processQuit_ = false;
    // Started in the constructor's body and joined first in the destructor, so it runs only while
    // the other members are alive.
    std::thread process_;
};

}  // namespace kv::mediakit
