// One peer of a media channel: the state of one RTP session with one remote party. It builds and
// sends RTP (audio and telephone events) and RTCP SDES packets, takes received audio through the
// negotiated decoder into a jitter store positioned by the sender's timestamps, keeps the sender's
// clock aligned with ours, recognises DTMF (RFC 4733 events or tones in the audio) and keeps
// statistics for itself and for the process.
//
// Every member runs under the owning channel's lock; the leg takes ZTLock::quickLock (statistics)
// and its remote description's lock inside it, never the other way round.
#pragma once

#include "OSSocket.h"
#include "RTPMedia.h"
#include "ZTAudioSamples.h"

#include <cstdint>
#include <memory>

class VPlayout;

struct VMediaLegStatistics {
    uint32_t nActiveLegs = 0;
    uint64_t nTotalLegs = 0;
    uint64_t totalBytesSent = 0;
    uint64_t totalBytesReceived = 0;
    uint64_t totalPacketsSent = 0;
    uint64_t totalPacketsReceived = 0;
    uint64_t totalPacketsLost = 0;
    uint64_t totalPacketsReordered = 0;
    uint64_t totalDTMFSent = 0;
    uint64_t totalDTMFReceived = 0;
};

class VMediaLeg : public ZTObject {
  public:
    VMediaLeg(unsigned channelId, unsigned peerId, unsigned lastSentMs);
    ~VMediaLeg() override;
    VMediaLeg(VMediaLeg const&) = delete;
    VMediaLeg& operator=(VMediaLeg const&) = delete;

    ZTString const* classID() const override;

    // 0 construction, 1 reset (new SSRC, descriptions cleaned), 2 statistics roll-up, -1 destruction.
    void init(int mode);

    // --- sending; `packet` has the 12 header bytes in front of the payload, `length` counts them ---
    ZTString const* sendRTPPacket(OSDatagramSocket& socket, unsigned char* packet, unsigned long length,
                                  short payloadType, unsigned timestamp, unsigned nowMs);
    ZTString const* sendWavePacket(OSDatagramSocket& socket, unsigned char const* data, unsigned long length,
                                   ZTCodec* encoder, short payloadType, unsigned timerMs);
    ZTString const* sendRTCPPacket(OSDatagramSocket& socket, unsigned char* buffer, unsigned long size);

    // --- receiving ---
    void processWavePacket(unsigned char markerAndType, ZTWaveDescr const& format,
                           unsigned char const* payload, unsigned long length, unsigned timestamp,
                           unsigned short sequence, unsigned ssrc, unsigned nowMs);
    // Received audio for channel-clock [fromMs, fromMs + lengthMs); silence where nothing arrived.
    // `nowMs` is the moment the slice is due on the channel's clock, which the playout measures its
    // delay at: not when the reading thread got to it.
    // `speakerSurplus` (samples of `format`; below 0, what the speaker lacks of its lead) is given
    // back, or taken up, by making a shorter (longer) slice, up to `size`; `made` (bytes) tells how
    // long it came out.
    int readSamples(unsigned nowMs, unsigned fromMs, unsigned lengthMs, ZTWaveDescr const& format,
                    unsigned char* buffer, unsigned long size, bool mix, unsigned volume, unsigned* realMs,
                    unsigned* level, int speakerSurplus = 0, unsigned long* made = nullptr);
    void resetBuffer(unsigned timestamp, unsigned localSamples);
    // One packet of a compound RTCP datagram: `body` follows its 4-byte header.
    void processRTCPPacket(unsigned char type, unsigned count, unsigned char const* body,
                           unsigned long length);

    void setMuted(bool muted);
    bool setLocalHold(bool hold);
    unsigned getLevelPeriod(ZTWaveDescr const& format) const;
    void setLevelPeriod(ZTWaveDescr const& format, unsigned ms);
    // The level of what was heard lately; it falls to 0 when nothing comes.
    unsigned getInputLevel(unsigned nowMs, ZTWaveDescr const& format) const;
    ZTCodec* getAudioEncoder(short& payloadType, ZTWaveDescr const& format);

    // --- descriptions ---
    ZTString const* processRemoteSDP(VSDP* sdp, bool reselect, unsigned short& packetSamples);
    // Merges `table` (codec name -> priority) into the process-wide priorities.
    static void setKnownCodecs(ZTSDictionary const* table);
    // Drops the table at the media layer's stop.
    static void retireKnownCodecs();
    // The peer's description names a telephone-event payload.
    bool supportsRTPDTMF() const { return remote.isSet && remote.options.eventPayload >= 0; }

    // --- DTMF ---
    // False when the queue is full (the event is dropped).
    bool enqueueDTMF(unsigned char code, unsigned short ms);
    // Sends the event packets that are due by `nowMs`; true when it sent one. The channel gives the
    // start of the slot its clock stands in, so that an event starts on the slot grid.
    bool sendRTPEventPacket(OSDatagramSocket& rtp, unsigned nowMs, unsigned& timer);
    int processEventPacket(unsigned char markerAndType, unsigned char const* payload, unsigned long length,
                           unsigned timestamp, unsigned short sequence, unsigned ssrc, unsigned nowMs,
                           unsigned& durationMs);
    int checkPendingEvent(unsigned nowMs, unsigned& durationMs);
    void detectInbandDTMF(unsigned nowMs);
    void setInbandDTMF(bool on) { inbandDTMF = on; }
    bool isSendingEvent() const { return sendCode >= 0; }
    unsigned pendingEvents() const { return queueCount; }

    void log(int level, char const* format, ...) const;

    // --- read by the channel ---
    uint32_t getSSRC() const { return ssrc; }
    uint16_t getSequence() const { return sequence; }
    // Remote RTP timestamp minus our sample clock: where received audio lands on the channel clock.
    uint32_t getTimestampOffset() const { return offset; }
    unsigned getLastSent() const { return lastSent; }
    unsigned getPeerId() const { return peerId; }
    bool isReceiving() const { return receiving; }
    uint32_t getPacketsLost() const { return packetsLost; }
    uint32_t getPacketsReordered() const { return packetsReordered; }
    uint32_t getPacketsReceived() const { return packetsReceived; }

    static VMediaLegStatistics statistics();
    // Test seam: the SSRC handed out last (the next leg gets this + 1).
    static void setNextSSRC(uint32_t last);

    static ZTStringConst const ID;
    static ZTString const* theRTCPDomain;   // set by the channel's start, before any leg exists
    static ZTSDictionary* codecPriorities;  // replaced whole by setKnownCodecs

    RemoteDescr remote;
    LocalDescr local;

  private:
    class StoreSource;
    bool errorLogDue();
    void restartStore(unsigned position);
    // A telephone event's span of the stream, `duration` samples from `timestamp` on the sender's
    // clock: what the audio in its place would have been.
    void noteEventSpan(unsigned timestamp, unsigned duration, unsigned sender);
    void switchStoreWidth(ZTWaveDescr const& format);
    // A playout for the channel's rate, going on where the last one read.
    void usePlayoutRate(unsigned sampleRate);
    void resetSession();
    void rollUp();
    // Answers whether the stream re-synced.
    // The packet's timestamp with what the sender's clock moved taken off; notes a new move.
    // A talkspurt's first packet (its marker set) stands where its timestamp says.
    unsigned followSendersClock(ZTCodec const* decoder, unsigned timestamp, unsigned short seq,
                                unsigned nowMs, bool talkspurt);
    bool alignClock(ZTCodec const* decoder, unsigned timestamp, unsigned short sequence,
                    unsigned localSamples, int received);
    // Mixes `count` played samples into `out` at the store's width and `volume`; answers the loud
    // ones and adds up the energy as the store's reads do.
    unsigned writeOut(int16_t const* played, unsigned count, unsigned char* out, bool mix, unsigned volume,
                      uint32_t& energy) const;
    void sendOneEventPacket(OSDatagramSocket& rtp);
    // Whether the sending timer moves with audio still coming (it stands near the clock or moved
    // lately), rather than standing still without audio.
    bool timerFlowing(unsigned nowMs, unsigned timer) const;
    // Whether the sending timer is past the event's slots, once its last packet went.
    bool eventSlotsPassed(unsigned nowMs, unsigned& timer) const;
    bool startNextEvent(unsigned timer, unsigned nowMs);
    short eventPayloadToSend() const;
    int reportReceived(int code, unsigned& durationMs, unsigned ms);

    uint32_t channelId;
    uint32_t peerId;
    uint64_t bytesSent = 0, bytesSentRolled = 0;
    uint64_t bytesReceived = 0, bytesReceivedRolled = 0;
    uint32_t packetsReceived = 0, packetsReceivedRolled = 0;
    uint32_t packetsLost = 0, packetsLostRolled = 0;
    uint32_t packetsReordered = 0, packetsReorderedRolled = 0;
    uint16_t packetsSentRolled = 0;  // the sequence number at the last roll-up
    uint32_t dtmfReceived = 0, dtmfSent = 0;
    bool localHold = false;
    uint32_t lastErrorLog = 0;
    uint32_t lastHeardMs = 0;  // channel clock of the latest audio taken in

    // Received event: RFC 4733 packets or tones found in the audio.
    int16_t rcvCode = -1;
    bool rcvReported = false;
    bool rcvLastMarker = false;
    uint32_t rcvTimestamp = 0;
    uint16_t rcvLastSequence = 0;  // for tones: analysed packets without one since the last
    uint16_t rcvDuration = 0;      // timestamp units for packets, milliseconds for tones
    uint32_t rcvLastTime = 0;

    // Event being sent and the queue behind it.
    int16_t sendCode = -1;
    bool sendFirstDone = false;
    uint16_t sendTotalMs = 0;
    uint16_t sendSentMs = 0;
    uint32_t sendStartMs = 0;       // the sending timer when the event started: its RTP timestamp
    uint32_t sendSlotMs = 0;        // channel clock at which the next packet of the event is due
    uint32_t sendTimerAtStart = 0;  // the sending timer when the event started, to see it move
    // The sending timer as last seen and the clock when it was last seen to move.
    bool timerSeenKnown = false;
    uint32_t timerSeen = 0;
    uint32_t timerMovedMs = 0;
    struct QueuedEvent {
        int16_t code;
        uint16_t ms;
    } queue[10] = {};
    uint32_t queueCount = 0;

    bool receiving = true;
    bool inbandDTMF = false;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t offset = 0;
    uint16_t expectedSequence = 0;
    uint32_t remoteSSRC = 0;
    // The clock difference of the packet the network delayed least since the last sequence number
    // divisible by 50 (ms); kNoClockDiff before the first.
    static constexpr int32_t kNoClockDiff = INT32_MIN;
    int32_t clockDiffEarliest = kNoClockDiff;
    // Where the packets received last lie in the store: which of its samples came, for the playout
    // to wait on audio still due rather than play a reordered packet's place as silence.
    struct Span {
        uint32_t from;
        uint32_t to;
    };
    static constexpr unsigned kRecentSpans = 128;  // over two seconds of packets: more than the store holds
    Span recentSpans[kRecentSpans] = {};
    unsigned recentCount = 0;
    // Just past the newest audio received; the store's end may lie further on, past a telephone
    // event's span.
    uint32_t audioEnd = 0;
    // The clock rate of the audio received last (its timestamps' and a telephone event's), 0 before.
    unsigned receivedClockRate = 0;
    // The clock when the stream last re-synced: the rest of the burst that did it comes within
    // moments and moves the reading on with it.
    bool resynced = false;
    uint32_t resyncedMs = 0;
    // How far the sender's timestamps moved (its clock jumped, its sequence numbers unbroken) since
    // the stream was sourced: taken off every timestamp, so that the stream goes on where it was.
    // The last packet in sequence: where its audio ended (timestamp, moves taken off), when it came
    // and how long it was (ms); `inSequence` once one came.
    uint32_t timestampMoved = 0;
    uint32_t lastEndStamp = 0;
    uint32_t lastCameMs = 0;
    unsigned lastLengthMs = 0;
    bool inSequence = false;
    // Owned: what plays the received audio, made for the channel's rate when audio first comes.
    std::unique_ptr<VPlayout> playout;
    unsigned playoutRate = 0;
    uint32_t lastSent;
    ZBLegAudioSamples store;
};
