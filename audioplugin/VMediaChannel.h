// One RTP endpoint of the audio-only plug-in: a local RTP/RTCP port pair, its peers (one VMediaLeg
// each, keyed by a small id) and the processor thread that, in cycles of at most about 10 ms, sends
// what is due (the local stream, a sound being played, telephone events, keep-alive silence),
// receives one RTP packet and hands it to its peer, records what peer 0 sends, reads RTCP every 2 s
// and sends SDES every 15 s.
//
// The channel lock guards every field and everything inside the peers. The local stream ring is the
// exception: the media client writes it without the lock, the processor reads it under the lock.
#pragma once

#include "OSSocket.h"
#include "VMediaLeg.h"
#include "VWaveData.h"
#include "ZBData.h"
#include "ZBLock.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The owner of a channel, told of received digits and of the end of a played sound. The plug-in
// makes its channels without one. Told one at a time and in order, never under the channel's lock
// (a callback may call the channel from any thread), on the processor thread or on the thread that
// handed the channel a datagram or asked it to end a sound; none starts once stop() was called. A
// callback must not stop the channel itself: stop() waits for the processor.
class VMediaMaster {
  public:
    virtual char const* ownerName() = 0;
    virtual int ownerNumber() = 0;
    virtual void dtmfReceived(int code, unsigned durationMs, unsigned peerId) = 0;
    virtual void playingFinished(int unused) = 0;
    virtual ~VMediaMaster() = default;
};

// One second of outgoing audio between the media client (the only writer) and the processor (the
// only reader). Each side owns its position and publishes it with release; one byte stays free.
struct outStream {
    explicit outStream(uint32_t bytes);
    ~outStream();
    outStream(outStream const&) = delete;
    outStream& operator=(outStream const&) = delete;

    // Writer side. False when the ring has no room for all of it (a muted ring drops and accepts).
    bool storeData(unsigned char const* bytes, unsigned long n);
    void setMuted(bool muted);
    // Reader side (under the channel lock).
    bool readData(unsigned char* out, unsigned long n);
    uint32_t held();
    void empty();

    std::atomic<bool> muted{false};
    unsigned char* buffer;
    uint32_t size;
    std::atomic<uint32_t> readPosition{0};
    std::atomic<uint32_t> writePosition{0};
    // Unmuting empties the ring up to where the writer stood; the reader does it.
    std::atomic<bool> flushPending{false};
    std::atomic<uint32_t> flushTo{0};
};

class VMediaChannel : public ZTObject {
  public:
    static void init();
    static void retire();
    // A running channel, or NULL with the error. The registry holds its reference: closeAndRelease ends it.
    static VMediaChannel* create(VMediaMaster* owner, ZBInetAddr const* address, bool withPeer,
                                 bool listAsFree, ZTString const*& error);

    // A channel that is not registered nor opened: its peers can be made and datagrams handed to it
    // (the fuzzing entry). create() is the way for real use.
    explicit VMediaChannel(VMediaMaster* owner = nullptr);
    ~VMediaChannel() override;
    VMediaChannel(VMediaChannel const&) = delete;
    VMediaChannel& operator=(VMediaChannel const&) = delete;

    ZTString const* classID() const override;

    ZTString const* open(ZBInetAddr const* address);
    void stop();
    void closeAndRelease();
    void reset();

    bool hasPeer(unsigned id);
    ZTString const* createPeer(unsigned id, char const* note);
    ZTString const* removePeer(unsigned id, char const* note);
    ZTString const* mutePeer(unsigned id, bool mute);
    // PeerNotFoundError, DTMFQueueFullError or NULL.
    ZTString const* enqueueDTMF(unsigned id, unsigned char code, unsigned short ms);
    void setInbandRead(unsigned id, bool on);
    ZTString const* processPeerRemoteSDP(VSDP* sdp, int id, bool reselect);
    VSDP* composePeerLocalSDP(int id, bool offerAll, ZTString const*& error);
    VSDP* getPeerRemoteSDP(int id, bool* unused);
    bool setPeerLocalHold(int id, bool hold);
    int getInputLevel(int id);
    bool supportsRTPDTMF(int id);

    void setPreplay(unsigned ms);
    void setMixerDelay(unsigned ms);
    void setMixerThreshold(unsigned level);
    void setRecordSilence(unsigned ms);
    void setBridgedMode(bool bridged);
    // Without the channel lock: the media client's side of the local stream.
    void setLocalMute(bool muted);
    ZTString const* sendLocalStream(char const* data, unsigned long length);

    // --- sounds played to the peers ---
    ZTString const* playWave(ZBData const* bytes, int loopMs, int offsetMs);
    void interruptPlaying();
    bool playFinal();
    void glueNextSound();
    void reportPlayingFinished();

    // --- received audio for the loudspeaker ---
    void startRecording();
    bool readLocalStream(ZBMutableData& out);
    // What the speaker holds beyond its lead (bytes of the input format; below 0, what it lacks of
    // it), as it stands once all that `readLocalStream` handed out is in it: the recorder gives it
    // back (takes it up) through the playout's moves, by the length of the slices it makes.
    void setSpeakerSurplus(long bytes);
    void stopRecording(ZBMutableData* out);
    void clearRecorded();
    void generateWAVFile(ZBMutableData& out, ZTWaveDescr const& format);

    void playToChannel(unsigned char const* data, unsigned long length, VMediaLeg* peer);
    void wakeupInput() {}
    void attachTranscoder(VMediaLeg*) {}

    void log(int level, unsigned peerId, char const* format, ...) const;

    // Milliseconds of the channel clock (monotonic; it starts again at 0 every 10 hours).
    unsigned getCurrentMilliseconds() const;

    // One received datagram, as the processor hands it on: takes the channel lock. Longer than
    // kMaxDatagram bytes means the receive cut it, and it is dropped.
    void receiveRTP(unsigned char const* data, unsigned long n, ZBInetPair const& from);
    void receiveRTCP(unsigned char const* data, unsigned long n, ZBInetPair const& from);

    // --- read by tests ---
    unsigned getChannelId() const { return channelId; }
    unsigned short getRTPPort() const { return localAddress.port; }
    ZBInetPair getLocalAddress() const { return localAddress; }
    unsigned getSendingTimer();
    unsigned getPacketTime();
    unsigned getRecordingPosition();
    bool isPlaying();
    bool isRunning();
    VMediaLeg* peerForTest(unsigned id);  // borrowed; under no lock: only while the thread is stopped
    // A peer's received, lost and reordered packet counts (all 0 without the peer).
    void peerCounts(unsigned id, uint32_t& received, uint32_t& lost, uint32_t& reordered);

    static constexpr unsigned long kMaxDatagram = 1024;
    // A sound's packets missed while the processor was starved go out late, in order and with their
    // own timestamps, so the peer hears all of it. Beyond this the peer's jitter buffer would drop
    // them as too late anyway and the burst would only flood it: the sender skips ahead instead, as
    // a real-time stream does.
    static constexpr int kMaxCatchUpMs = 300;

    static ZTStringConst const ID;
    static ZTErrorConst const DuplicateMediaLegIDError, TooManyMediaLegsError, UnknownMediaLegIDError,
        PeerNotFoundError, SDPDataMissingError, SDPNotGeneratedError, MediaChannelOverrunError,
        WaveSlotBusyError, DTMFQueueFullError;
    static ZTWaveDescr const outputFormat;
    static ZTWaveDescr const inputFormat;

    static int32_t DefaultMillisecsInPacket;
    static int32_t DefaultPreplayInMsecs;
    static int32_t DefaultSkipRecordedSilenceMsecs;
    static int32_t DefaultMixerDelayInMsecs;
    static int32_t LeavePlayingMsec;
    static int32_t sendSilencePeriodMsec;
    static int32_t theMediaUDPTOS;

    // Test seams: shifts the channel clock of every channel by this many milliseconds; while
    // clockHeldAtMs is not negative, the clock stands at that monotonic reading (shift added), so a
    // test moves it alone, whatever the machine's load does to the processor.
    static std::atomic<int64_t> clockShiftMs;
    static std::atomic<int64_t> clockHeldAtMs;
    // Registry counters (under the registry lock).
    static uint32_t activeChannels();

  private:
    // Whole seconds of the clock under the channel clock (it never steps).
    static int64_t monotonicSeconds();
    // Sets one of the tuning values under the lock and logs a change with `format` (one %d).
    void changeSetting(uint32_t& setting, unsigned value, char const* format);
    static void starter(ZTObject* self);
    void processor();
    void sendStepUnderLock(unsigned now, unsigned& waitMs);
    void afterReceiveUnderLock(unsigned now);
    // Logs a failed receive (above the debug level at most once a second); true when ten in a row
    // failed and the thread should back off.
    bool receiveFailedUnderLock(ZTString const* error, ZBInetPair const& from);
    void readControlPackets(unsigned char* buffer, unsigned long size, int64_t seconds);
    // Parses the datagrams already waiting on the RTP socket, at most kMaxQueuedBatch of them;
    // `buffer` holds kMaxDatagram + 1 bytes.
    void takeQueuedUnderLock(unsigned char* buffer, unsigned now);
    static constexpr int kMaxQueuedBatch = 50;
    // What the processor is doing, for the thread list.
    void status(char const* text) {
        if (statusText) statusText->store(text);
    }
    void parseRTP(unsigned char const* data, unsigned long n, ZBInetPair const& from, unsigned now);
    void parseRTCP(unsigned char const* data, unsigned long n, ZBInetPair const& from);
    void processEventUnderLock(VMediaLeg* peer, int code, unsigned durationMs);
    VMediaLeg* findPeer(ZBInetPair const& from, bool rtcp);
    VMediaLeg* peerById(unsigned id) const;
    // The peer, or NULL with `missing` (one %d, the id) logged.
    VMediaLeg* peerOrLog(unsigned id, char const* missing) const;
    // Moves the sending timer on when it is far behind the clock, by no more than the time that
    // passed since it last moved; puts it back on the clock when it is far ahead after the clock
    // started again; never sets it back otherwise.
    void checkTimer(unsigned boundary);
    // Moves the sending timer on to the next slot boundary when a digit left it between two.
    void alignTimerToSlots();
    unsigned slotBoundary(unsigned now) const { return now - now % packetTimeMs; }
    void doAudioMixing(unsigned now);
    void playToAll(unsigned char const* data, unsigned long length);
    void sendSilence(VMediaLeg* peer);
    void sendControlPackets();
    void rollUpStatistics();
    void doAudioSpeaking(unsigned now);
    bool doAudioRecording(unsigned now);
    // How long the processor may wait for a datagram before the next slice is due to be read, at
    // most `most` (at least 1).
    unsigned recordingWaitMs(unsigned now, unsigned most) const;
    void reportEnd();
    void soundEnded();
    // Tells the owner what was collected under the lock; called without it.
    void announce();
    void closeSockets();

    mutable ZBLock lock;
    uint32_t channelId = 0;
    ZBInetPair localAddress;
    uint16_t rtcpPort = 0;
    bool portsReserved = false;
    OSDatagramSocket rtpSocket;
    OSDatagramSocket rtcpSocket;
    std::atomic<char const*>* statusText = nullptr;
    int64_t startSeconds;
    VMediaMaster* owner;
    ZBIntDictionary peers;
    uint32_t sendingTimer = 0;
    // The sending timer as the last check saw it, and when (channel clock, slot boundary) it was
    // last seen to move.
    uint32_t timerSeen = 0;
    uint32_t timerSeenAt = 0;
    bool timerWatched = false;
    VWaveData* currentSound = nullptr;
    VWaveData* nextSound = nullptr;
    bool endReported = false;
    bool finalRequested = false;
    bool soundStarted = false;
    uint32_t preplayMs;
    uint32_t recordSilenceMs;
    uint32_t mixerDelayMs;
    uint32_t mixerThreshold = 0;
    uint32_t packetTimeMs;
    uint32_t recordDelayMs = 40;
    ZBMutableData recorded;
    bool stopped = true;
    bool bridged = false;
    uint32_t recordingPosition = 0;
    uint32_t silenceRun = 0;
    // The speaker's surplus still to move (samples), and what the slices made since the recording
    // was last handed out moved of it: the speaker's next word on its level does not count those.
    int speakerSurplus = 0;
    int movedSinceHandedOut = 0;
    outStream localStream{16000};
    // Processor bookkeeping (monotonic seconds).
    int64_t lastErrorLog = 0;
    int64_t lastRTCPRead = 0;
    int64_t lastSDES = 0;
    unsigned errorCount = 0;
    unsigned waitMs = 10;
    // What the owner is still to be told, and whether a thread is telling it.
    struct Notice {
        bool finished;
        int code;
        unsigned durationMs;
        unsigned peerId;
    };
    std::vector<Notice> notices;
    bool announcing = false;
};
