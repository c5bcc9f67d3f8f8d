#pragma once
// The voice engine behind the kit's interfaces: one object that is every sub-interface, with a
// reference count for GIPSVE_GetInterface/GIPSVE_Release.
//
// Threads: one audio clock thread (10 ms ticks: capture, processing, encoding and sending,
// decoding, mixing, playout, recording) and one network thread (all sockets). Locks: mutex_
// guards the engine's own state; each channel has its own; callbackMutex_ is held only by the
// audio thread while it calls the plug-in's streams, so that stopping a stream can wait for a
// call in flight without any API lock being held across a callback.
#include "GIPSVoiceEngine.h"
#include "net/NetworkThread.h"
#include "voice/FilePlayer.h"
#include "voice/VoiceChannel.h"
#include "voice/Vqe.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include "AudioDevices.h"

namespace kv::mediakit {

class VoiceEngineImpl final : public GIPSVoiceEngine,
                              public GIPSVEBase,
                              public GIPSVECodec,
                              public GIPSVEDTMF,
                              public GIPSVEVQE,
                              public GIPSVEVolumeControl,
                              public GIPSVEFile,
                              public GIPSVEHardware,
                              public GIPSVENetwork,
                              public GIPSVERTP_RTCP,
                              public GIPSVECallReport,
                              public GIPSVEEncryption {
  public:
    static constexpr int kMaxChannels = 2048;

    VoiceEngineImpl();
    ~VoiceEngineImpl() override;

    VoiceEngineImpl* addRef();
    int refCount() const { return refs_.load(); }
    int GIPSVE_Release() override;

    // Base
    int GIPSVE_Init() override;
    int GIPSVE_Terminate() override;
    int GIPSVE_CreateChannel() override;
    int GIPSVE_DeleteChannel(int channel) override;
    int GIPSVE_SetLocalReceiver(int channel, int port, int rtcpPort, const char* ipAddr,
                                const char* multiCastAddr) override;
    int GIPSVE_SetSendDestination(int channel, int port, const char* ipAddr, int sourcePort,
                                  int rtcpPort) override;
    int GIPSVE_SetSendSource(int channel, const char* ipAddr) override;
    int GIPSVE_SetPeerSources(int channel, const char* ipAddr, int rtpPort, int rtcpPort,
                              bool learnSource) override;
    int GIPSVE_StartReceive(int channel) override;
    int GIPSVE_StopReceive(int channel) override;
    int GIPSVE_StartPlayout(int channel) override;
    int GIPSVE_StopPlayout(int channel) override;
    int GIPSVE_StartSend(int channel) override;
    int GIPSVE_StopSend(int channel) override;
    int GIPSVE_SetConferenceStatus(int channel, bool enable, bool includeCSRCs,
                                   bool includeVoiceActivity) override;
    int GIPSVE_SetOnHoldStatus(int channel, bool enable, int mode) override;
    int GIPSVE_GetVersion(char version[1024]) override;
    int GIPSVE_LastError() override { return lastError_.load(); }

    // Codec
    int GIPSVE_NumOfCodecs() override;
    int GIPSVE_GetCodec(int index, GIPS_CodecInst& codec) override;
    int GIPSVE_SetSendCodec(int channel, const GIPS_CodecInst& codec) override;
    int GIPSVE_GetSendCodec(int channel, GIPS_CodecInst& codec) override;
    int GIPSVE_GetRecCodec(int channel, GIPS_CodecInst& codec) override;
    int GIPSVE_SetRecPayloadType(int channel, const GIPS_CodecInst& codec) override;

    // DTMF
    int GIPSVE_SendTelephoneEvent(int channel, int eventCode, bool outOfBand, int lengthMs,
                                  int attenuationDb) override;
    int GIPSVE_SetSendTelephoneEventPayloadType(int channel, unsigned char type) override;
    int GIPSVE_GetSendTelephoneEventPayloadType(int channel, unsigned char& type) override;

    // VQE
    int GIPSVE_SetNSStatus(bool enable, int mode) override;
    int GIPSVE_GetNSStatus(bool& enabled, int& mode) override;
    int GIPSVE_SetAGCStatus(bool enable, int mode) override;
    int GIPSVE_GetAGCStatus(bool& enabled, int& mode) override;
    int GIPSVE_SetECStatus(bool enable, int mode, int aesMode, int aesAttenuation) override;
    int GIPSVE_GetECStatus(bool& enabled, int& mode, int& aesMode, int& aesAttenuation) override;
    int GIPSVE_SetMetricsStatus(bool enable) override;
    int GIPSVE_GetMetricsStatus(bool& enabled) override;
    int GIPSVE_GetSpeechMetrics(int& levelRx, int& levelTx) override;
    int GIPSVE_GetNoiseMetrics(int& levelRx, int& levelTx) override;
    int GIPSVE_GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) override;

    // Volume
    int GIPSVE_SetSpeakerVolume(unsigned int level) override;
    int GIPSVE_GetSpeakerVolume(unsigned int& level) override;
    int GIPSVE_SetMicVolume(unsigned int level) override;
    int GIPSVE_GetMicVolume(unsigned int& level) override;
    int GIPSVE_SetInputMute(int channel, bool enable) override;
    int GIPSVE_GetInputMute(int channel, bool& enabled) override;
    int GIPSVE_GetSpeechOutputLevel(int channel, unsigned int& level) override;
    int GIPSVE_SetChannelOutputVolumeScaling(int channel, float scaling) override;
    int GIPSVE_SetOutputVolumePan(int channel, float left, float right) override;

    // File
    int GIPSVE_StartRecordingCall(OutStream* stream, GIPS_CodecInst* compression) override;
    int GIPSVE_StopRecordingCall() override;
    int GIPSVE_StartPlayingFileLocally(int channel, InStream* stream, int format, float volumeScaling,
                                       int startPointMs, int stopPointMs) override;
    int GIPSVE_StopPlayingFileLocally(int channel) override;
    int GIPSVE_IsPlayingFileLocally(int channel) override;
    int GIPSVE_StartPlayingFileAsMicrophone(int channel, InStream* stream, bool mixWithMicrophone, int format,
                                            float volumeScaling) override;
    int GIPSVE_StopPlayingFileAsMicrophone(int channel) override;
    int GIPSVE_IsPlayingFileAsMicrophone(int channel) override;

    // Hardware
    int GIPSVE_GetNumOfRecordingDevices(int& devices) override;
    int GIPSVE_GetNumOfPlayoutDevices(int& devices) override;
    int GIPSVE_GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) override;
    int GIPSVE_GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) override;
    int GIPSVE_SetRecordingDevice(int index, int stereoChannel) override;
    int GIPSVE_SetPlayoutDevice(int index) override;

    // Network
    int GIPSVE_SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds) override;
    int GIPSVE_SendUDPPacket(int channel, const void* data, unsigned int length, int& transmittedBytes,
                             bool useRtcpSocket) override;
    int GIPSVE_SetStunResponder(int channel, StunResponder responder) override;

    // RTP/RTCP
    int GIPSVE_SetRTCPStatus(int channel, bool enable) override;
    int GIPSVE_GetRTCPStatus(int channel, bool& enabled) override;
    int GIPSVE_SetRTCP_CNAME(int channel, const char cName[256]) override;
    int GIPSVE_GetRemoteRTCP_CNAME(int channel, char cName[256]) override;
    int GIPSVE_GetLocalSSRC(int channel, unsigned int& ssrc) override;
    int GIPSVE_GetRemoteSSRC(int channel, unsigned int& ssrc) override;
    int GIPSVE_InsertExtraRTPPacket(int channel, unsigned char payloadType, bool markerBit,
                                    const char* payloadData, unsigned short payloadSize) override;
    int GIPSVE_GetRTCPStatistics(int channel, GIPS_CallStatistics& stats) override;

    // Call report
    int GIPSVE_GetRoundTripTimeSummary(int channel, GIPS_StatVal& delaysMs) override;
    int GIPSVE_GetDeadOrAliveSummary(int channel, int& numOfDeadDetections,
                                     int& numOfAliveDetections) override;

    // Encryption
    int GIPSVE_EnableSRTPSend(int channel, int cipherType, int cipherKeyLength, int authType,
                              int authKeyLength, int authTagLength, int securityLevel,
                              const unsigned char key[30], bool useForRTCP) override;
    int GIPSVE_DisableSRTPSend(int channel) override;
    int GIPSVE_EnableSRTPReceive(int channel, int cipherType, int cipherKeyLength, int authType,
                                 int authKeyLength, int authTagLength, int securityLevel,
                                 const unsigned char key[30], bool useForRTCP) override;
    int GIPSVE_DisableSRTPReceive(int channel) override;

    // For the test probe.
    std::shared_ptr<voice::VoiceChannel> channel(int id);
    void setManualClock(bool manual);
    void runTicks(int ticks);
    void setRtcpInterval(int ms) { rtcpIntervalMs_ = ms; }
    int setCaptureLocator(const std::string& locator);
    int setPlayoutLocator(const std::string& locator);
    std::vector<int16_t> recentOutput(int ms);
    // The microphone after processing, as the channels send it.
    std::vector<int16_t> recentMicrophone(int ms);
    // A room that brings the played sound back into the microphone `delayMs` later (10 ms at
    // the least; 0 takes the room away), scaled by `gain`.
    void setRoomEcho(int delayMs, float gain);
    bool echoPathFound();

  private:
    int fail(int code, const char* what);
    std::shared_ptr<voice::VoiceChannel> findChannel(int id);
    int channelResult(int channel, const char* what, const std::function<int(voice::VoiceChannel&)>& op);
    void startThreads();
    void stopThreads();
    void audioLoop();
    void tick();
    // The steps of one tick, in their order.
    struct TickSources;
    // Answers the delay from playing a frame to hearing it in the microphone, as the devices have it.
    int captureMicrophone(int16_t* mic);
    void addRoomEcho(int16_t* mic);
    void snapshotSources(TickSources& src);
    void mixPlayout(TickSources& src, float* left, float* right);
    void sendChannels(TickSources& src, const int16_t* mic);
    void sendChannel(TickSources& src, size_t i, size_t conferenceCount, const int16_t* mic);
    void playOut(const float* left, const float* right, int16_t* out);
    static void recordCall(const TickSources& src, const int16_t* mic, const int16_t* out);
    void runTimers(const TickSources& src, uint64_t nowMs);
    void retireEndedPlayers(const TickSources& src);
    void waitForCallbacks();
    int openDevices();

    struct Players {
        std::shared_ptr<voice::FilePlayer> local, mic;
    };

    std::atomic<int> refs_{0};
    std::atomic<int> lastError_{0};
    std::mutex mutex_;
    std::atomic<bool> initialized_{false};
    int nextChannelId_ = 0;
    std::map<int, std::shared_ptr<voice::VoiceChannel>> channels_;
    std::map<int, Players> players_;
    bool muteAll_ = false;
    std::unique_ptr<net::NetworkThread> net_;
    voice::Vqe vqe_;
    voice::LevelMeter outMeter_;

    // Devices: chosen under mutex_, used by the audio thread under deviceMutex_.
    std::mutex deviceMutex_;
    int recordingIndex_ = 0, playoutIndex_ = 0;
    std::string captureOverride_, playoutOverride_;
    std::unique_ptr<audiodev::CaptureDevice> capture_;
    std::unique_ptr<audiodev::PlayoutDevice> playout_;
    std::atomic<unsigned> micLevel_{255}, speakerLevel_{255};

    OutStream* recording_ = nullptr;  // borrowed until StopRecordingCall
    int recordingRate_ = 16000;

    std::mutex callbackMutex_;
    std::atomic<std::thread::id> callbackThread_{};
    std::thread audioThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> manualClock_{false};
    std::mutex clockMutex_;  // serialises ticks between the clock thread and a stepping test
    std::condition_variable clockWake_;
    std::atomic<uint64_t> ticks_{0};
    std::atomic<int> rtcpIntervalMs_{5000};
    // Scratch of the audio thread, kept to spare allocations on every tick.
    std::vector<int16_t> decoded_;
    std::vector<voice::VoiceChannel::MixState> mix_;
    // The microphone at 8 kHz, made once a tick for all the G.711 channels that send it.
    voice::Downsampler2 micHalver_;
    // The narrowband channels' part of the output, mixed at 8 kHz and brought to 16 kHz once a
    // tick for all of them. They run every tick, so that their state follows the mix.
    voice::Upsampler2 narrowLeft_, narrowRight_;
    // The last second of the output mix and of the processed microphone.
    struct SampleHistory {
        std::vector<int16_t> ring = std::vector<int16_t>(16000, 0);
        size_t pos = 0;
        void add(const int16_t* samples, size_t count);
        std::vector<int16_t> recent(size_t count) const;
    };
    std::mutex historyMutex_;
    SampleHistory outHistory_, micHistory_;
    std::atomic<int> roomDelayMs_{0};
    std::atomic<float> roomGain_{0.0f};
};

}  // namespace kv::mediakit
