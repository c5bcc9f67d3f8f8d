#pragma once
// One voice channel: its codecs, jitter buffer and telephone events over an RTP session
// (sockets, SRTP, RTCP and counters). Methods lock the channel's own mutex; the network thread enters through
// the socket handlers, the audio thread through pullPlayout/sendFrame/timerTick, API threads through the
// rest. None of them calls into the plug-in.
#include "ChannelStats.h"
#include "GIPSVoiceEngine.h"
#include "net/NetworkThread.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpSession.h"
#include "srtp/SrtpSession.h"
#include "voice/AudioCodec.h"
#include "voice/JitterBuffer.h"
#include "voice/Vqe.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::mediakit::voice {

class VoiceChannel : public std::enable_shared_from_this<VoiceChannel> {
  public:
    VoiceChannel(int id, net::NetworkThread& net);
    ~VoiceChannel();
    VoiceChannel(const VoiceChannel&) = delete;
    VoiceChannel& operator=(const VoiceChannel&) = delete;

    int id() const { return id_; }
    // Closes the sockets now; handlers in flight have returned when it does.
    void shutdown() { session_.close(); }
    // Each answers 0 or a VE_* code.
    int setLocalReceiver(int port, int rtcpPort, const char* ip);
    int setSendDestination(int port, const char* ip, int rtcpPort);
    int setSendSource(const char* ip);
    int setPeerSources(const char* ip, int rtpPort, int rtcpPort, bool learn);
    int startReceive();
    int stopReceive();
    int startPlayout();
    int stopPlayout();
    int startSend();
    int stopSend();
    int setHold(bool hold);
    int setSendCodec(const GIPS_CodecInst& codec);
    int getSendCodec(GIPS_CodecInst& codec);
    int getRecCodec(GIPS_CodecInst& codec);
    int setRecPayloadType(const GIPS_CodecInst& codec);
    int sendTelephoneEvent(int event, bool outOfBand, int lengthMs, int attenuationDb);
    int setTelephoneEventPayloadType(int pt);
    int telephoneEventPayloadType() const;
    int setRtcp(bool enable);
    bool rtcpOn() const;
    int setCname(const char* cname);
    std::string remoteCname() const;
    uint32_t localSsrc() const;
    uint32_t remoteSsrc() const;
    int insertExtraRtp(uint8_t pt, bool marker, const uint8_t* data, size_t len);
    int sendRaw(const void* data, size_t len, bool rtcpSocket, int& sent);
    void setStunResponder(GIPSVENetwork::StunResponder responder);
    int statistics(GIPS_CallStatistics& out);
    int rttSummary(GIPS_StatVal& out);
    int setDeadOrAlive(bool enable, int sampleSeconds);
    int deadOrAlive(int& dead, int& alive);
    int enableSrtp(bool send, const srtp::KeyRecord& key);
    void disableSrtp(bool send);

    void setInputMute(bool mute);
    bool inputMute() const;
    void setOutputScaling(float s);
    void setPan(float left, float right);
    void getPan(float& left, float& right) const;
    void setConference(bool on, bool csrcs);
    bool inConference() const;
    bool includesCsrcs() const;
    bool sending() const;
    bool playing() const;
    unsigned speechLevel() const;
    void rxLevels(int& speech, int& noise) const;

    // What the mixer needs of the channel for one tick, read under one lock.
    struct MixState {
        bool conference = false, sending = false, playing = false, muted = false;
        // What pullPlayout gave: 160 samples at 16 kHz, or, for a channel that has only had
        // narrowband audio and is in no conference, 80 at 8 kHz, which the mix brings to 16 kHz
        // once for all such channels.
        bool wide = true;
        float panLeft = 1.0f, panRight = 1.0f;
        float scaling = 1.0f;
        uint32_t remoteSsrc = 0;
    };
    MixState mixState() const;

    // Audio thread, every 10 ms. pullPlayout fills 10 ms of decoded audio (scaled), or silence
    // while not playing, at most 160 samples (see MixState::wide), and answers the mixer's view
    // of the channel read under the same lock.
    MixState pullPlayout(int16_t* out);
    // The microphone's 10 ms at 8 kHz, made once for every channel that sends it as it is, and
    // the state of the filter that made it, at the frame's start.
    struct HalvedFrame {
        const int16_t* samples = nullptr;  // 80
        const Downsampler2* before = nullptr;
    };
    // 160 samples to send; the channel packs them into packets of its codec's size. `halved`,
    // when given, is the same frame at 8 kHz.
    void sendFrame(const int16_t* frame, const uint32_t* csrcs, size_t csrcCount,
                   const HalvedFrame* halved = nullptr);
    void timerTick(uint64_t nowMs, int rtcpIntervalMs);

    ChannelCounters counters() const;
    std::vector<ReceivedEvent> receivedEvents() const;
    // The most recent decoded audio, at most `ms` of it (for the test probe).
    std::vector<int16_t> recentAudio(int ms) const;

  private:
    void onReadable(bool rtcpSocket);
    void handleRtp(uint8_t* data, int len);
    void handleRtcp(uint8_t* data, int len);
    // Whether a responder took the datagram as STUN (answered or not): it is no media then.
    bool answerStunLocked(const uint8_t* data, int len, bool rtcpSocket);
    void handleEvent(const uint8_t* payload, size_t len, uint32_t timestamp);
    void ensureSockets();
    void sendRtcpLocked(bool bye);
    void sendDtmfLocked(size_t frameRtpUnits);
    void fillInBandLocked(int16_t* frame);
    MixState mixStateLocked() const;
    void widenLocked();
    int decodeKind(int pt) const;

    struct Dtmf {
        int event = 0;
        bool outOfBand = true;
        int lengthMs = 0;
        int attenuation = 0;
    };

    const int id_;
    mutable std::mutex mutex_;
    rtp::RtpSession session_;

    // Answers STUN that reaches the sockets; empty: none.
    GIPSVENetwork::StunResponder stunResponder_;
    bool receiving_ = false, playing_ = false, sending_ = false, hold_ = false;
    bool conference_ = false, csrcs_ = false, muted_ = false;
    float scaling_ = 1.0f, panLeft_ = 1.0f, panRight_ = 1.0f;

    // Sending.
    const CodecInfo* sendInfo_;
    GIPS_CodecInst sendInst_{};
    std::unique_ptr<Encoder> encoder_;
    std::vector<int16_t> pending_;
    // pending_ at 8 kHz while every frame of it came halved, one after the other from one
    // filter: the state that filter started in, and where it stood after the last frame.
    std::vector<int16_t> pendingHalved_;
    bool halvedOk_ = false;
    Downsampler2 halvedStart_, halvedState_;
    size_t frameSamples16k_ = 320;
    uint32_t timestamp_;
    bool firstPacket_ = true;
    int tePayloadType_ = 101;
    std::deque<Dtmf> dtmfQueue_;
    bool dtmfActive_ = false;
    Dtmf dtmfNow_;
    uint32_t dtmfStartTs_ = 0, dtmfElapsed_ = 0;
    double inBandPhase1_ = 0, inBandPhase2_ = 0;
    int inBandSamplesLeft_ = 0;

    // Receiving.
    // Payload type to codec (-1: none), looked up for every packet.
    std::array<int8_t, 128> rxKind_;
    std::array<std::unique_ptr<Decoder>, kCodecKinds> decoders_;  // by CodecKind
    int lastRxPt_ = -1;
    // At 16 kHz once the channel is in a conference (its audio goes into the others' mixes) or
    // has received wideband audio; until then at 8 kHz, which spares each channel of a
    // narrowband call its own conversion.
    bool wide_ = false;
    JitterBuffer jitter_{30, 300, 8};
    LevelMeter meter_;
    std::vector<int16_t> history_;  // ring of the last second of decoded audio, at the channel's rate
    size_t historyPos_ = 0;
    std::vector<ReceivedEvent> events_;
    bool rxEventOpen_ = false;
    uint32_t rxEventTs_ = 0;
    uint64_t packetsThisSample_ = 0;

    // RTCP.
    bool rtcp_ = true;

    // Dead or alive.
    bool doa_ = false;
    int doaSampleMs_ = 2000;
    uint64_t nextDoaMs_ = 0;
    int dead_ = 0, alive_ = 0;
};

}  // namespace kv::mediakit::voice
