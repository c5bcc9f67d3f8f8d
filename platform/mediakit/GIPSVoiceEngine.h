#pragma once
// The voice half of the media-engine kit.
//
// Conventions shared by every interface below:
//  - results are 0 (or a count or value) on success and -1 on failure; after a failure the code
//    is read with GIPSVEBase::GIPSVE_LastError() (codes in GIPSVEErrors.h);
//  - a sub-interface is obtained with <Interface>::GIPSVE_GetInterface(engine) and handed back
//    with GIPSVE_Release(), which answers the references still held on the engine;
//  - channel numbers come from GIPSVEBase::GIPSVE_CreateChannel();
//  - callbacks into the plug-in (OutStream, InStream) run on the engine's audio thread, never with
//    an engine lock held, and Stop*/Deregister* calls wait for a callback in flight to return.
#include "GIPSVEErrors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::mediakit {
class VoiceEngineImpl;
}

struct GIPS_CodecInst {
    int pltype;       // RTP payload type
    char plname[32];  // codec name, e.g. "PCMU"
    int plfreq;       // clock rate in Hz
    int pacsize;      // samples per packet at plfreq
    int channels;
    int rate;  // bits per second (for L16: bytes per second)
};

// Receive-side statistics of a channel, with the round-trip time measured from the peer's reports.
struct GIPS_CallStatistics {
    unsigned short fractionLost;  // RFC 3550 fraction lost, 0..255, since the previous report
    unsigned int cumulativeLost;
    unsigned int extendedMax;
    unsigned int jitterSamples;  // interarrival jitter in RTP timestamp units
    int rttMs;                   // -1 until a report block about our stream came back
    int bytesSent;
    int packetsSent;
    int bytesReceived;
    int packetsReceived;
};

// Minimum, maximum and average of a measured quantity over the call.
struct GIPS_StatVal {
    int min;
    int max;
    int average;
};

// Where the engine records a call: a 44-byte header area comes first, then 16-bit samples.
class OutStream {
  public:
    virtual ~OutStream() = default;
    virtual bool Write(const void* buf, int len) = 0;
    virtual int Rewind() { return -1; }
};

// A sound the engine plays: with file format 1 the stream delivers a whole WAV image (header
// first). Read answers the bytes delivered (0 at the end); Rewind answers 0 to play again.
class InStream {
  public:
    virtual ~InStream() = default;
    virtual int Read(void* buf, int len) = 0;
    virtual int Rewind() { return -1; }
};

// File formats for the InStream overloads.
enum GIPS_FileFormats { FILE_PCM_16KHZ = 0, FILE_WAV = 1 };

class GIPSVoiceEngine {
  public:
    static GIPSVoiceEngine* Create();
    // Refuses (false) while sub-interfaces are still held, unless told to ignore them.
    static bool Delete(GIPSVoiceEngine*& engine, bool ignoreRefCounters = false);

    // Process-wide trace: lines of the enabled kinds go to the file (appended to).
    static int SetTraceFile(const char* fileNameUTF8, bool addFileCounter = false);
    static int SetEncryptedTraceFile(const char* fileNameUTF8, bool addFileCounter = false);
    static int SetTraceFilter(unsigned int filter);

  protected:
    GIPSVoiceEngine() = default;
    virtual ~GIPSVoiceEngine() = default;
};

// Trace kinds for SetTraceFilter.
enum GIPS_TraceLevel {
    GIPS_TRACE_STATE = 0x0001,
    GIPS_TRACE_WARNING = 0x0002,
    GIPS_TRACE_ERROR = 0x0004,
    GIPS_TRACE_CRITICAL = 0x0008,
    GIPS_TRACE_API = 0x0010,
    GIPS_TRACE_DEBUG = 0x0800,
    GIPS_TRACE_ALL = 0xFFFF
};

class GIPSVEBase {
  public:
    static GIPSVEBase* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_Init() = 0;
    virtual int GIPSVE_Terminate() = 0;
    virtual int GIPSVE_CreateChannel() = 0;
    virtual int GIPSVE_DeleteChannel(int channel) = 0;
    // Binds the RTP socket (and the RTCP one, port + 1 when rtcpPort is -1); a port in use
    // answers -1 with VE_SOCKET_ERROR_PORT_BUSY.
    virtual int GIPSVE_SetLocalReceiver(int channel, int port, int rtcpPort = -1,
                                        const char* ipAddr = nullptr,
                                        const char* multiCastAddr = nullptr) = 0;
    virtual int GIPSVE_SetSendDestination(int channel, int port, const char* ipAddr, int sourcePort = -1,
                                          int rtcpPort = -1) = 0;
    // The address of this host that the channel's packets leave from while its sockets listen on
    // every address (null or empty: the routing table's choice); kept across later binds. A text
    // that is no numeric address answers -1 with VE_INVALID_IP_ADDRESS.
    virtual int GIPSVE_SetSendSource(int channel, const char* ipAddr) = 0;
    // Where the channel takes RTP and RTCP from: the send destination, the peer's description's
    // address (`ipAddr` with its ports; null or empty: none; rtcpPort 0: rtpPort + 1) and the
    // source of the first valid RTP from elsewhere, kept while it is heard: from any address with
    // `learnSource` (no ICE: a peer behind a NAT sends from an address its description cannot
    // know), else only from another port of the peer's hosts. Packets from anywhere else are
    // dropped. Until set, any address is learnt. A text that is no numeric address answers -1 with
    // VE_INVALID_IP_ADDRESS.
    virtual int GIPSVE_SetPeerSources(int channel, const char* ipAddr, int rtpPort, int rtcpPort,
                                      bool learnSource) = 0;
    virtual int GIPSVE_StartReceive(int channel) = 0;
    virtual int GIPSVE_StopReceive(int channel) = 0;
    virtual int GIPSVE_StartPlayout(int channel) = 0;
    virtual int GIPSVE_StopPlayout(int channel) = 0;
    virtual int GIPSVE_StartSend(int channel) = 0;
    virtual int GIPSVE_StopSend(int channel) = 0;
    // Conference members hear the microphone and each other; includeCSRCs lists the members whose
    // audio is in a packet.
    virtual int GIPSVE_SetConferenceStatus(int channel, bool enable, bool includeCSRCs = false,
                                           bool includeVoiceActivity = false) = 0;
    // On hold a channel sends nothing (mode 0) and plays nothing.
    virtual int GIPSVE_SetOnHoldStatus(int channel, bool enable, int mode = 0) = 0;
    // Fills at most 1024 bytes: "<name> <version>...\r\n<build line>\n".
    virtual int GIPSVE_GetVersion(char version[1024]) = 0;
    virtual int GIPSVE_LastError() = 0;

  protected:
    virtual ~GIPSVEBase() = default;
};

class GIPSVECodec {
  public:
    static GIPSVECodec* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_NumOfCodecs() = 0;
    virtual int GIPSVE_GetCodec(int index, GIPS_CodecInst& codec) = 0;
    virtual int GIPSVE_SetSendCodec(int channel, const GIPS_CodecInst& codec) = 0;
    virtual int GIPSVE_GetSendCodec(int channel, GIPS_CodecInst& codec) = 0;
    // The codec of the last media packet received.
    virtual int GIPSVE_GetRecCodec(int channel, GIPS_CodecInst& codec) = 0;
    // Maps the codec's name and clock rate to the payload type it arrives with. Not while receiving.
    virtual int GIPSVE_SetRecPayloadType(int channel, const GIPS_CodecInst& codec) = 0;

  protected:
    virtual ~GIPSVECodec() = default;
};

class GIPSVEDTMF {
  public:
    static GIPSVEDTMF* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    // Events 0..15 (digits, *, #, A..D). Out of band: RFC 4733 packets; in band: the DTMF tone pair
    // in the sent audio. lengthMs 100..2000, attenuationDb 0..36.
    virtual int GIPSVE_SendTelephoneEvent(int channel, int eventCode, bool outOfBand = true,
                                          int lengthMs = 160, int attenuationDb = 10) = 0;
    virtual int GIPSVE_SetSendTelephoneEventPayloadType(int channel, unsigned char type) = 0;
    virtual int GIPSVE_GetSendTelephoneEventPayloadType(int channel, unsigned char& type) = 0;

  protected:
    virtual ~GIPSVEDTMF() = default;
};

class GIPSVEVQE {
  public:
    static GIPSVEVQE* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_SetNSStatus(bool enable, int mode = 0) = 0;
    virtual int GIPSVE_GetNSStatus(bool& enabled, int& mode) = 0;
    virtual int GIPSVE_SetAGCStatus(bool enable, int mode = 0) = 0;
    virtual int GIPSVE_GetAGCStatus(bool& enabled, int& mode) = 0;
    // Modes: 0 keep the previous one, 1 default, 2 conference, 3 AEC, 4 AES, 5 AECM.
    // aesMode 0..6, aesAttenuation 0..32 dB.
    virtual int GIPSVE_SetECStatus(bool enable, int mode = 0, int aesMode = 0, int aesAttenuation = 28) = 0;
    virtual int GIPSVE_GetECStatus(bool& enabled, int& mode, int& aesMode, int& aesAttenuation) = 0;
    virtual int GIPSVE_SetMetricsStatus(bool enable) = 0;
    virtual int GIPSVE_GetMetricsStatus(bool& enabled) = 0;
    // Levels in dBov (negative) of received and sent speech and of the noise around it.
    virtual int GIPSVE_GetSpeechMetrics(int& levelRx, int& levelTx) = 0;
    virtual int GIPSVE_GetNoiseMetrics(int& levelRx, int& levelTx) = 0;
    // Echo return loss, its enhancement, residual echo return loss and the NLP's A-weighted
    // figure, in dB; -1 while metrics are off.
    virtual int GIPSVE_GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) = 0;

  protected:
    virtual ~GIPSVEVQE() = default;
};

class GIPSVEVolumeControl {
  public:
    static GIPSVEVolumeControl* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    // Levels 0..256 scale the sound linearly (255 and 256 leave it unchanged).
    virtual int GIPSVE_SetSpeakerVolume(unsigned int level) = 0;
    virtual int GIPSVE_GetSpeakerVolume(unsigned int& level) = 0;
    virtual int GIPSVE_SetMicVolume(unsigned int level) = 0;
    virtual int GIPSVE_GetMicVolume(unsigned int& level) = 0;
    // channel -1: every channel, present and future.
    virtual int GIPSVE_SetInputMute(int channel, bool enable) = 0;
    virtual int GIPSVE_GetInputMute(int channel, bool& enabled) = 0;
    // Level of the audio received on the channel, 0..9 (channel -1: the whole output).
    virtual int GIPSVE_GetSpeechOutputLevel(int channel, unsigned int& level) = 0;
    // 0.0..10.0 applied to the channel's decoded audio.
    virtual int GIPSVE_SetChannelOutputVolumeScaling(int channel, float scaling) = 0;
    // Stereo gains 0.0..1.0 of the channel in the output mix.
    virtual int GIPSVE_SetOutputVolumePan(int channel, float left, float right) = 0;

  protected:
    virtual ~GIPSVEVolumeControl() = default;
};

class GIPSVEFile {
  public:
    static GIPSVEFile* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    // Records the microphone and everything played out, mixed, as L16 mono at the codec's clock
    // rate (16000 or 8000); the stream first gets a 44-byte header area of zeros.
    virtual int GIPSVE_StartRecordingCall(OutStream* stream, GIPS_CodecInst* compression = nullptr) = 0;
    virtual int GIPSVE_StopRecordingCall() = 0;

    virtual int GIPSVE_StartPlayingFileLocally(int channel, InStream* stream, int format = FILE_WAV,
                                               float volumeScaling = 1.0f, int startPointMs = 0,
                                               int stopPointMs = 0) = 0;
    virtual int GIPSVE_StopPlayingFileLocally(int channel) = 0;
    // 1 while playing, 0 when not, -1 for a bad channel.
    virtual int GIPSVE_IsPlayingFileLocally(int channel) = 0;

    virtual int GIPSVE_StartPlayingFileAsMicrophone(int channel, InStream* stream,
                                                    bool mixWithMicrophone = false, int format = FILE_WAV,
                                                    float volumeScaling = 1.0f) = 0;
    virtual int GIPSVE_StopPlayingFileAsMicrophone(int channel) = 0;
    virtual int GIPSVE_IsPlayingFileAsMicrophone(int channel) = 0;

  protected:
    virtual ~GIPSVEFile() = default;
};

class GIPSVEHardware {
  public:
    static GIPSVEHardware* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_GetNumOfRecordingDevices(int& devices) = 0;
    virtual int GIPSVE_GetNumOfPlayoutDevices(int& devices) = 0;
    // Names and ids are written NUL-terminated into 128-byte buffers; -1 past the last device.
    virtual int GIPSVE_GetRecordingDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
    virtual int GIPSVE_GetPlayoutDeviceName(int index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
    // Takes effect at once, also during a call. stereoChannel is kept for the caller's sake.
    virtual int GIPSVE_SetRecordingDevice(int index, int stereoChannel = 2) = 0;
    virtual int GIPSVE_SetPlayoutDevice(int index) = 0;

  protected:
    virtual ~GIPSVEHardware() = default;
};

class GIPSVENetwork {
  public:
    static GIPSVENetwork* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    // Every sampleTimeSeconds the channel counts itself alive (packets arrived) or dead.
    virtual int GIPSVE_SetPeriodicDeadOrAliveStatus(int channel, bool enable, int sampleTimeSeconds = 2) = 0;
    // Sends the bytes as they are from the channel's RTP or RTCP socket to the send destination.
    virtual int GIPSVE_SendUDPPacket(int channel, const void* data, unsigned int length,
                                     int& transmittedBytes, bool useRtcpSocket = false) = 0;
    // Answers the STUN requests (RFC 5389: two zero bits, then the magic cookie) that reach one
    // of the channel's sockets, such as a peer's consent checks after ICE (RFC 7675): given the
    // datagram and whether it came to the RTCP socket, it answers the bytes that go back from
    // that socket to its send destination, or none. It runs on the network thread and must not
    // call the engine. Empty (the default): STUN is dropped like any datagram that is no media.
    using StunResponder =
        std::function<std::vector<uint8_t>(const uint8_t* data, size_t length, bool rtcpSocket)>;
    virtual int GIPSVE_SetStunResponder(int channel, StunResponder responder) = 0;

  protected:
    virtual ~GIPSVENetwork() = default;
};

class GIPSVERTP_RTCP {
  public:
    static GIPSVERTP_RTCP* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_SetRTCPStatus(int channel, bool enable) = 0;
    virtual int GIPSVE_GetRTCPStatus(int channel, bool& enabled) = 0;
    // At most 255 bytes.
    virtual int GIPSVE_SetRTCP_CNAME(int channel, const char cName[256]) = 0;
    virtual int GIPSVE_GetRemoteRTCP_CNAME(int channel, char cName[256]) = 0;
    virtual int GIPSVE_GetLocalSSRC(int channel, unsigned int& ssrc) = 0;
    // 0 until a packet of the peer arrived.
    virtual int GIPSVE_GetRemoteSSRC(int channel, unsigned int& ssrc) = 0;
    // Sent in the channel's own sequence and SSRC (and through SRTP when on); the channel must
    // be sending.
    virtual int GIPSVE_InsertExtraRTPPacket(int channel, unsigned char payloadType, bool markerBit,
                                            const char* payloadData, unsigned short payloadSize) = 0;
    virtual int GIPSVE_GetRTCPStatistics(int channel, GIPS_CallStatistics& stats) = 0;

  protected:
    virtual ~GIPSVERTP_RTCP() = default;
};

class GIPSVECallReport {
  public:
    static GIPSVECallReport* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    virtual int GIPSVE_GetRoundTripTimeSummary(int channel, GIPS_StatVal& delaysMs) = 0;
    virtual int GIPSVE_GetDeadOrAliveSummary(int channel, int& numOfDeadDetections,
                                             int& numOfAliveDetections) = 0;

  protected:
    virtual ~GIPSVECallReport() = default;
};

// Values of the SRTP key record.
enum GIPS_CipherTypes { CIPHER_NULL = 0, CIPHER_AES_128_COUNTER_MODE = 1 };
enum GIPS_AuthenticationTypes { AUTH_NULL = 0, AUTH_HMAC_SHA1 = 3 };
enum GIPS_SecurityLevels {
    NO_PROTECTION = 0,
    ENCRYPTION = 1,
    AUTHENTICATION = 2,
    ENCRYPTION_AND_AUTHENTICATION = 3
};

class GIPSVEEncryption {
  public:
    static GIPSVEEncryption* GIPSVE_GetInterface(GIPSVoiceEngine* engine);
    virtual int GIPSVE_Release() = 0;

    // key: 30 bytes, master key then master salt. Tag length 4 gives AES_CM_128_HMAC_SHA1_32,
    // 10 gives AES_CM_128_HMAC_SHA1_80. With useForRTCP false, RTCP goes in the clear.
    virtual int GIPSVE_EnableSRTPSend(int channel, int cipherType, int cipherKeyLength, int authType,
                                      int authKeyLength, int authTagLength, int securityLevel,
                                      const unsigned char key[30], bool useForRTCP = false) = 0;
    virtual int GIPSVE_DisableSRTPSend(int channel) = 0;
    virtual int GIPSVE_EnableSRTPReceive(int channel, int cipherType, int cipherKeyLength, int authType,
                                         int authKeyLength, int authTagLength, int securityLevel,
                                         const unsigned char key[30], bool useForRTCP = false) = 0;
    virtual int GIPSVE_DisableSRTPReceive(int channel) = 0;

  protected:
    virtual ~GIPSVEEncryption() = default;
};
