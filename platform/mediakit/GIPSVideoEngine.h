#pragma once
// The video half of the media-engine kit.
//
// Conventions shared by every interface below:
//  - results are 0 (or a count or value) on success and -1 on failure; after a failure the code
//    is read with GIPSViEBase::GIPSViE_LastError() (codes below);
//  - a sub-interface is obtained with <Interface>::GIPSViE_GetInterface(engine) and stays valid
//    until GIPSVideoEngine::Delete(engine);
//  - channel ids, capture ids and demultiplexed render ids come from disjoint ranges, so one
//    render id names exactly one picture;
//  - callbacks (renderers, observers) run on engine threads, never with an engine lock held;
//    RemoveRenderer and the Deregister* calls wait for a callback in flight before they return.
#include "GIPSVoiceEngine.h"

// Codes answered by GIPSViEBase::GIPSViE_LastError().
enum GIPSViE_ErrorCodes {
    kViENoError = 0,
    kViENotInitialized = 12000,
    kViEBaseVoEFailure = 12001,
    kViEInvalidChannelId = 12002,
    kViEChannelCreationFailed = 12003,
    kViEInvalidArgument = 12004,
    kViENotSupported = 12005,
    kViEAlreadySending = 12006,
    kViEAlreadyReceiving = 12007,
    kViECodecInvalidCodec = 12100,
    kViECodecNotReady = 12101,
    kViECaptureDeviceDoesNotExist = 12200,
    kViECaptureDeviceAlreadyAllocated = 12201,
    kViECaptureDeviceNotStarted = 12202,
    kViECaptureDeviceAlreadyConnected = 12203,
    kViECaptureDeviceNotConnected = 12204,
    kViECaptureDeviceInvalidCapability = 12205,
    kViERenderInvalidRenderId = 12300,
    kViERenderAlreadyExists = 12301,
    kViERenderNoRenderer = 12302,
    kViEMixNotCreated = 12400,
    kViEMixAlreadyCreated = 12401,
    kViEMixInvalidPosition = 12402,
    kViEDemuxerNotCreated = 12403,
    kViEDemuxerInvalidLayer = 12404,
    kViEEncryptionSrtpError = 12500,
    kViENetworkSocketError = 12600,
    kViENetworkInvalidPort = 12601,
    kViENetworkInvalidAddress = 12602,
    // The send destination cannot change while the channel sends; the previous one stays.
    kViENetworkAlreadySending = 12603,
    kViENetworkNotBound = 12604,
    kViENetworkLocalReceiverPortBusy = 12605,
    kViENetworkSendFailed = 12606,
};

// Raw picture formats. Renderers and the engine's own frames are I420: a luma plane of
// width x height bytes, then the U and V planes of (width / 2) x (height / 2) bytes each.
enum GIPSRawVideoType {
    kVideoI420 = 0,
    kVideoYV12 = 1,
    kVideoYUY2 = 2,
    kVideoUYVY = 3,
    kVideoIYUV = 4,
    kVideoARGB = 5,
    kVideoRGB24 = 6,
    kVideoRGB565 = 7,
    kVideoARGB4444 = 8,
    kVideoARGB1555 = 9,
    kVideoMJPEG = 10,
    kVideoUnknown = 11,
};

enum GIPSVideoCodecType {
    kVideoCodecH263 = 0,
    kVideoCodecH263_1998 = 1,
    kVideoCodecLSVX = 2,
    kVideoCodecH264 = 3,
    kVideoCodecH264SVC = 4,
    kVideoCodecI420 = 5,
    kVideoCodecRED = 6,
    kVideoCodecULPFEC = 7,
    kVideoCodecUnknown = 8,
};

// Named frame sizes. The numbering is fixed (callers step along it and store it); values outside
// 1 to 27 name no size.
enum GIPSVideoSize : int {
    kViESizeNone = 0,
    kViESQCIF = 1,      // 128 x 96
    kViEQQVGA = 2,      // 160 x 120
    kViEQCIF = 3,       // 176 x 144
    kViECGA = 4,        // 320 x 200
    kViEQVGA = 5,       // 320 x 240
    kViESIF = 6,        // 352 x 240
    kViEWQVGA = 7,      // 400 x 240
    kViECIF = 8,        // 352 x 288
    kViEW288P = 9,      // 512 x 288
    kViE448P = 10,      // 576 x 448
    kViEVGA = 11,       // 640 x 480
    kViE432P = 12,      // 720 x 432
    kViEW432P = 13,     // 768 x 432
    kViE4SIF = 14,      // 704 x 480
    kViEW448P = 15,     // 768 x 448
    kViENTSC = 16,      // 720 x 480
    kViEFW448P = 17,    // 800 x 448
    kViEWVGA = 18,      // 800 x 480
    kViECIF4 = 19,      // 704 x 576
    kViESVGA = 20,      // 800 x 600
    kViEW544P = 21,     // 960 x 544
    kViEW576P = 22,     // 1024 x 576
    kViEHD = 23,        // 960 x 720
    kViEXGA = 24,       // 1024 x 768
    kViEWHD = 25,       // 1280 x 720
    kViEFULL_HD = 26,   // 1440 x 1080
    kViEWFULL_HD = 27,  // 1920 x 1080
    kViENumberOfVideoSizes = 28,
};

struct GIPSVideoCodecH264 {
    unsigned char packetization;  // RFC 6184 packetization-mode: 0 single NAL units, 1 also FU-A
    unsigned char level;          // level_idc, e.g. 31 for 3.1
    unsigned char configParameters[128];
    unsigned char configParametersSize;
};

// Codecs other than H.264 read their settings as words.
struct GIPSVideoCodecGeneric {
    int word[2];
};

union GIPSVideoCodecUnion {
    GIPSVideoCodecH264 H264;
    GIPSVideoCodecGeneric generic;
};

struct GIPSVideoCodec {
    GIPSVideoCodecType codecType;
    char plName[32];
    unsigned char plType;
    unsigned short width;
    unsigned short height;
    unsigned int startBitrate;  // kbit/s
    unsigned int maxBitrate;    // kbit/s; 0 lets the engine choose from the size
    unsigned int minBitrate;    // kbit/s
    unsigned char maxFramerate;
    GIPSVideoCodecUnion codecSpecific;
};

// What a capture device is asked to deliver.
struct GIPSViE_CaptureCapability {
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned char maxFPS = 0;  // 0: the device's default (30)
    unsigned int expectedCaptureDelay = 0;
    int rawType = kVideoUnknown;
    int codecType = 0;
    bool interlaced = false;
};

// RTCP modes for GIPSViE_SetRTCPStatus.
enum GIPSViERTCPMode { kRtcpNone = 0, kRtcpCompound_RFC4585 = 1, kRtcpNonCompound_RFC5506 = 2 };

// How a receiver asks its peer for a key frame after loss.
enum GIPSViEKeyFrameRequestMethod {
    kViEKeyFrameRequestNone = 0,
    kViEKeyFrameRequestPliRtcp = 1,
    kViEKeyFrameRequestFirRtp = 2,
    kViEKeyFrameRequestFirRtcp = 3,
};

// Arrangement of a video mix.
enum GIPSViEMixLayout { kViEMixLayoutGrid = 1 };

class GIPSVideoEngine {
  public:
    static GIPSVideoEngine* Create();
    // Ends the engine and every interface obtained from it.
    static bool Delete(GIPSVideoEngine*& engine);

    // The kit's trace file, shared with the voice engine; missing folders of the path are created.
    // addFileCounter is accepted for the callers' sake; the file is always the one named.
    static int SetTraceFile(const char* fileNameUTF8, bool addFileCounter = false);
    static int SetEncryptedTraceFile(const char* fileNameUTF8, bool addFileCounter = false);

  protected:
    GIPSVideoEngine() = default;
    virtual ~GIPSVideoEngine() = default;
};

// Called on the engine's performance-monitor thread, once a second while the process's CPU load
// is above the alarm threshold. cpuLoad is a percentage of one core's worth of the whole machine
// (0..100).
class GIPSViEBaseObserver {
  public:
    virtual ~GIPSViEBaseObserver() = default;
    virtual void PerformanceAlarm(unsigned int cpuLoad) = 0;
};

// Receives the pictures of one render id (a capture id, a channel id or a demultiplexed render
// id) on the engine's render thread, between StartRender and StopRender. FrameSizeChange comes
// before the first frame and whenever the size changes; buffer stays valid only during the call.
class GIPSViEExternalRenderer {
  public:
    virtual ~GIPSViEExternalRenderer() = default;
    virtual int FrameSizeChange(unsigned int width, unsigned int height, unsigned int numberOfStreams) = 0;
    virtual int DeliverFrame(unsigned char* buffer, int bufferSize) = 0;
};

// Called on the network thread. name holds the four ASCII characters of the APP packet's name,
// the first in the high byte; data stays valid only during the call.
class GIPSViERTCPObserver {
  public:
    virtual ~GIPSViERTCPObserver() = default;
    virtual void OnApplicationDataReceived(int channel, unsigned char subType, unsigned int name,
                                           const char* data, unsigned short dataLengthInBytes) = 0;
};

// Called on the network thread when the received stream's SSRC or its CSRC list changes.
class GIPSViERTPObserver {
  public:
    virtual ~GIPSViERTPObserver() = default;
    virtual void IncomingSSRCChanged(int channel, unsigned int ssrc) = 0;
    virtual void IncomingCSRCChanged(int channel, unsigned int csrc, bool added) = 0;
};

// Called once a second on an engine thread while the channel sends; bitRate in kbit/s.
class GIPSViEEncoderObserver {
  public:
    virtual ~GIPSViEEncoderObserver() = default;
    virtual void OutgoingRate(int channel, unsigned int frameRate, unsigned int bitRate) = 0;
};

// Called on engine threads: rates once a second while the channel receives.
class GIPSViEDecoderObserver {
  public:
    virtual ~GIPSViEDecoderObserver() = default;
    virtual void IncomingCodecChanged(int channel, const GIPSVideoCodec& videoCodec) = 0;
    virtual void IncomingRate(int channel, unsigned int frameRate, unsigned int bitRate) = 0;
    virtual void RequestNewKeyFrame(int channel) = 0;
};

class GIPSViEBase {
  public:
    static GIPSViEBase* GIPSViE_GetInterface(GIPSVideoEngine* engine);
    // Video interfaces are not counted: they stay valid until GIPSVideoEngine::Delete, and releasing
    // one only answers 0. Kept so that callers can hand back what they obtained.
    virtual int GIPSViE_Release() = 0;

    virtual int GIPSViE_Init() = 0;
    // The voice engine whose channels video channels are connected to (for lip sync).
    virtual int GIPSViE_SetVoiceEngine(GIPSVoiceEngine* voiceEngine) = 0;
    virtual int GIPSViE_CreateChannel(int& channel) = 0;
    virtual int GIPSViE_DeleteChannel(int channel) = 0;
    virtual int GIPSViE_ConnectAudioChannel(int videoChannel, int audioChannel) = 0;
    virtual int GIPSViE_DisconnectAudioChannel(int videoChannel) = 0;
    virtual int GIPSViE_StartSend(int channel) = 0;
    virtual int GIPSViE_StopSend(int channel) = 0;
    virtual int GIPSViE_StartReceive(int channel) = 0;
    virtual int GIPSViE_StopReceive(int channel) = 0;
    virtual int GIPSViE_RegisterObserver(GIPSViEBaseObserver& observer) = 0;
    virtual int GIPSViE_DeregisterObserver() = 0;
    virtual int GIPSViE_GetVersion(char version[1024]) = 0;
    virtual int GIPSViE_LastError() = 0;

  protected:
    virtual ~GIPSViEBase() = default;
};

class GIPSViENetwork {
  public:
    static GIPSViENetwork* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    // rtcpPort 0: rtpPort + 1. A port in use answers -1 with kViENetworkLocalReceiverPortBusy.
    virtual int GIPSViE_SetLocalReceiver(int channel, unsigned short rtpPort, unsigned short rtcpPort = 0,
                                         const char* ipAddress = nullptr) = 0;
    // rtcpPort 0: rtpPort + 1. Media leave from the bound ports; the source ports are kept for
    // the caller's sake.
    virtual int GIPSViE_SetSendDestination(int channel, const char* ipAddress, unsigned short rtpPort,
                                           unsigned short rtcpPort = 0, unsigned short sourceRtpPort = 0,
                                           unsigned short sourceRtcpPort = 0) = 0;
    // The address of this host that the channel's packets leave from while its sockets listen on
    // every address (null or empty: the routing table's choice); kept across later binds. A text
    // that is no numeric address answers -1 with kViENetworkInvalidAddress.
    virtual int GIPSViE_SetSendSource(int channel, const char* ipAddress) = 0;
    // Where the channel takes RTP and RTCP from: the send destination, the peer's description's
    // address (`ipAddress` with its ports; null or empty: none; rtcpPort 0: rtpPort + 1) and the
    // source of the first valid RTP from elsewhere, kept while it is heard: from any address with
    // `learnSource` (no ICE: a peer behind a NAT sends from an address its description cannot
    // know), else only from another port of the peer's hosts. Packets from anywhere else are
    // dropped. Until set, any address is learnt. A text that is no numeric address answers -1 with
    // kViENetworkInvalidAddress.
    virtual int GIPSViE_SetPeerSources(int channel, const char* ipAddress, unsigned short rtpPort,
                                       unsigned short rtcpPort, bool learnSource) = 0;
    // The bytes as they are, from the channel's RTP or RTCP socket to the send destination;
    // RTCP packets on the RTCP socket go through SRTCP when the channel sends with it.
    virtual int GIPSViE_SendUDPPacket(int channel, const void* data, unsigned int length,
                                      int& transmittedBytes, bool useRtcpSocket = false) = 0;
    // As the voice engine's GIPSVE_SetStunResponder: the channel's STUN goes to `responder`.
    virtual int GIPSViE_SetStunResponder(int channel, GIPSVENetwork::StunResponder responder) = 0;

  protected:
    virtual ~GIPSViENetwork() = default;
};

class GIPSViERTP_RTCP {
  public:
    static GIPSViERTP_RTCP* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    virtual int GIPSViE_SetRTCPStatus(int channel, GIPSViERTCPMode mode) = 0;
    virtual int GIPSViE_GetRTCPStatus(int channel, GIPSViERTCPMode& mode) = 0;
    virtual int GIPSViE_SetTMMBRStatus(int channel, bool enable) = 0;
    virtual int GIPSViE_SetKeyFrameRequestMethod(int channel, GIPSViEKeyFrameRequestMethod method) = 0;
    // At most 255 bytes.
    virtual int GIPSViE_SetRTCPCName(int channel, const char rtcpCName[256]) = 0;
    virtual int GIPSViE_GetRemoteRTCPCName(int channel, char rtcpCName[256]) = 0;
    virtual int GIPSViE_GetLocalSSRC(int channel, unsigned int& ssrc) = 0;
    virtual int GIPSViE_GetRemoteSSRC(int channel, unsigned int& ssrc) = 0;
    // One packet in the channel's own stream: its SSRC, its next sequence number and the timestamp
    // of its last picture, from the RTP socket to the send destination, through SRTP when the
    // channel sends with it. Peers see no gap in the stream. At most 1024 payload bytes; the
    // destination must be set.
    virtual int GIPSViE_InsertExtraRTPPacket(int channel, unsigned char payloadType, bool markerBit,
                                             const char* payloadData, unsigned short payloadSize) = 0;
    virtual int GIPSViE_RegisterRTPObserver(int channel, GIPSViERTPObserver& observer) = 0;
    virtual int GIPSViE_DeregisterRTPObserver(int channel) = 0;
    virtual int GIPSViE_RegisterRTCPObserver(int channel, GIPSViERTCPObserver& observer) = 0;
    virtual int GIPSViE_DeregisterRTCPObserver(int channel) = 0;

  protected:
    virtual ~GIPSViERTP_RTCP() = default;
};

class GIPSViECodec {
  public:
    static GIPSViECodec* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    virtual int GIPSViE_NumberOfCodecs() = 0;
    virtual int GIPSViE_GetCodec(unsigned char listNumber, GIPSVideoCodec& videoCodec) = 0;
    virtual int GIPSViE_SetSendCodec(int channel, const GIPSVideoCodec& videoCodec) = 0;
    virtual int GIPSViE_GetSendCodec(int channel, GIPSVideoCodec& videoCodec) = 0;
    // A width or height of 0 takes the size from the stream.
    virtual int GIPSViE_SetReceiveCodec(int channel, const GIPSVideoCodec& videoCodec) = 0;
    virtual int GIPSViE_GetReceiveCodec(int channel, GIPSVideoCodec& videoCodec) = 0;
    virtual int GIPSViE_SendKeyFrame(int channel) = 0;
    virtual int GIPSViE_SetPacketLossBitrateAdaptationStatus(int channel, bool enable) = 0;
    // On: frames of another size than the send codec's are scaled; off: the encoder follows them.
    virtual int GIPSViE_SetImageScaleStatus(int channel, bool enable) = 0;
    // kbit/s the channel may send, from the peer's reports.
    virtual int GIPSViE_GetAvailableBandwidth(int channel, unsigned int& bandwidth) = 0;
    virtual int GIPSViE_RegisterEncoderObserver(int channel, GIPSViEEncoderObserver& observer) = 0;
    virtual int GIPSViE_DeregisterEncoderObserver(int channel) = 0;
    virtual int GIPSViE_RegisterDecoderObserver(int channel, GIPSViEDecoderObserver& observer) = 0;
    virtual int GIPSViE_DeregisterDecoderObserver(int channel) = 0;

  protected:
    virtual ~GIPSViECodec() = default;
};

class GIPSViEEncryption {
  public:
    static GIPSViEEncryption* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    // The key record of the voice engine's GIPSVEEncryption (GIPS_CipherTypes and friends).
    virtual int GIPSViE_EnableSRTPSend(int channel, int cipherType, int cipherKeyLength, int authType,
                                       int authKeyLength, int authTagLength, int securityLevel,
                                       const unsigned char key[30], bool useForRTCP = false) = 0;
    virtual int GIPSViE_DisableSRTPSend(int channel) = 0;
    virtual int GIPSViE_EnableSRTPReceive(int channel, int cipherType, int cipherKeyLength, int authType,
                                          int authKeyLength, int authTagLength, int securityLevel,
                                          const unsigned char key[30], bool useForRTCP = false) = 0;
    virtual int GIPSViE_DisableSRTPReceive(int channel) = 0;

  protected:
    virtual ~GIPSViEEncryption() = default;
};

class GIPSViEImageProcess {
  public:
    static GIPSViEImageProcess* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    virtual int GIPSViE_EnableColorEnhancement(int channel, bool enable) = 0;

  protected:
    virtual ~GIPSViEImageProcess() = default;
};

class GIPSViERender {
  public:
    static GIPSViERender* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    // renderId: a capture id (the local picture), a channel id or a demultiplexed render id.
    virtual int GIPSViE_AddRenderer(int renderId, GIPSRawVideoType videoInputFormat,
                                    GIPSViEExternalRenderer* renderer) = 0;
    // Returns once a delivery in flight to the renderer has returned; no call follows.
    virtual int GIPSViE_RemoveRenderer(int renderId) = 0;
    virtual int GIPSViE_StartRender(int renderId) = 0;
    virtual int GIPSViE_StopRender(int renderId) = 0;

  protected:
    virtual ~GIPSViERender() = default;
};

class GIPSViECapture {
  public:
    static GIPSViECapture* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    virtual int GIPSViE_NumberOfCaptureDevices() = 0;
    // Writes NUL-terminated texts, cut to the given lengths.
    virtual int GIPSViE_GetCaptureDevice(unsigned int listNumber, char* deviceNameUTF8,
                                         unsigned int deviceNameLength, char* uniqueIdUTF8,
                                         unsigned int uniqueIdLength) = 0;
    virtual int GIPSViE_AllocateCaptureDevice(const char* uniqueIdUTF8, unsigned int uniqueIdLength,
                                              int& captureId) = 0;
    virtual int GIPSViE_ReleaseCaptureDevice(int captureId) = 0;
    virtual int GIPSViE_ConnectCaptureDevice(int captureId, int videoChannel) = 0;
    virtual int GIPSViE_DisconnectCaptureDevice(int videoChannel) = 0;
    virtual int GIPSViE_StartCapture(
        int captureId, const GIPSViE_CaptureCapability capability = GIPSViE_CaptureCapability()) = 0;
    virtual int GIPSViE_StopCapture(int captureId) = 0;

  protected:
    virtual ~GIPSViECapture() = default;
};

class GIPSViEMix {
  public:
    static GIPSViEMix* GIPSViE_GetInterface(GIPSVideoEngine* engine);

    // One mix per engine: a picture of width x height composed of its inputs in a grid, with a
    // border of borderWidth pixels; with includeCSRCs the mix's packets carry one CSRC per input.
    virtual int GIPSViE_CreateMix(unsigned int width, unsigned int height, int layout = kViEMixLayoutGrid,
                                  unsigned int borderWidth = 1, bool includeCSRCs = true) = 0;
    virtual int GIPSViE_DeleteMix() = 0;
    virtual int GIPSViE_SetNumberOfInputs(unsigned int inputs) = 0;
    virtual int GIPSViE_AddCaptureDevice(int captureId, unsigned int position) = 0;
    virtual int GIPSViE_AddChannel(int channel, unsigned int position) = 0;
    virtual int GIPSViE_RemoveChannel(int channel) = 0;
    virtual int GIPSViE_SendMixOnChannel(int channel) = 0;
    virtual int GIPSViE_StopSendMixOnChannel(int channel) = 0;
    // A demuxer splits the mix a channel receives into one picture per layer, each with a render
    // id of its own.
    virtual int GIPSViE_CreateDemuxer(int channel) = 0;
    virtual int GIPSViE_DeleteDemuxer(int channel) = 0;
    virtual int GIPSViE_GetDemuxRenderId(int channel, unsigned int layer, int& renderId) = 0;

  protected:
    virtual ~GIPSViEMix() = default;
};
