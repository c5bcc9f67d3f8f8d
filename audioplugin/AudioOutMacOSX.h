// Output device: the media client's thread writes the leg's audio into a five-second ring, the
// unit's callback thread plays it out of the ring. The ring's lock is the only lock that thread
// takes.
//
// Audio comes in refills (20 ms slices) at moments the device's clock knows nothing of, while the
// device takes a period at a time. A ring that starts playing the moment its first audio lands runs
// dry as soon as a later refill comes a little later than that one did, and the silence played then
// is a gap in the sound that also leaves the delay longer for the rest of the call. So audio that
// finds the ring empty (at the start, after a silence the recorder left out, after a shortage)
// waits a lead of one refill before it plays: later refills may then come that much later without a
// gap. Nothing queued is ever dropped: received audio queued beyond the lead and a refill is delay
// the ring made, not the network (a lump a client that stood still handed over after the ring ran
// dry, a device thread that skipped the periods a stall made it miss), and the ring reports it as
// surplus: the playout gives it back with the rest of the delay it steers, in quiet stretches and
// pitch periods, so loud audio is never cut for it. A speaker that runs dry again and again (a
// loaded machine, no real-time priority) widens its lead rather than go on playing gaps, and
// narrows it again once the machine kept pace for some seconds; a dry spell longer than the widest
// lead covers is a gap whatever the lead, and asks for none. The ring keeps a period before its
// refills for the refills' own lateness; one that started with less (where its first refills fell
// against the device's periods) plays a period's silence more in a quiet moment, so that the delay
// a call starts with is the one it keeps after any event.
#pragma once

#include "AudioDevice.h"
#include "ZBLock.h"

#include <atomic>

class AudioOutMacOSX : public AudioOut {
  public:
    // Takes over `unit` (initialised, output enabled); `leadBytes` is the lead audio waits for in an
    // empty ring (a refill of the ring's format).
    // `frameBytes`: the bytes of one sample frame (1: 8-bit unsigned, 2: 16-bit signed).
    AudioOutMacOSX(kv::audiodev::AudioDeviceId device, kv::audiodev::OutputUnit* unit, uint32_t leadBytes,
                   uint32_t frameBytes = 2);
    ~AudioOutMacOSX() override;
    AudioOutMacOSX(AudioOutMacOSX const&) = delete;
    AudioOutMacOSX& operator=(AudioOutMacOSX const&) = delete;

    ZTString const* classID() const override;
    ZTString const* startPlaying() override;
    int sendWave(void const* data, unsigned long length) override;
    int sendReceived(void const* data, unsigned long length) override;
    unsigned long queuedBytes() override;
    long surplusBytes() override;
    void stopPlaying() override;
    void setVolume(unsigned short volume) override;
    unsigned short getVolume() override;

    static constexpr uint32_t kRingBytes = 80000;  // five seconds of 16-bit mono 8000 Hz
    static constexpr uint32_t kGapBytes = 16;      // kept free so that a full ring never looks empty
    static constexpr uint32_t kLeadMs = 20;        // a refill of the media client
    static constexpr unsigned kUnderrunsToWiden = 3;
    static constexpr unsigned kUnderrunWindowLeads = 500;  // ten seconds
    static constexpr uint32_t kMaxLeads = 4;
    static constexpr unsigned kLowSpanLeads = 50;  // a second: the span the ring's low level is taken over
    static constexpr unsigned kCalmLeads = 250;    // five seconds without an underrun narrow the lead
    static constexpr uint32_t kQuietMomentMs = 5;  // the least quiet the ring drops from or pads
    static std::atomic<int> nOutUsed;
    static ZTStringConst const ID;

    // The unit's render callback (`self` is the device): fills the whole buffer, silence where the
    // ring runs out or while audio waits for its lead.
    static kv::audiodev::UnitStatus fillUnitBuffers(void* self, uint32_t* flags,
                                                    kv::audiodev::UnitTimeStamp const* time, uint32_t bus,
                                                    uint32_t frames, kv::audiodev::UnitBufferList* data);

  private:
    void stopUnit();
    void storeUnderLock(void const* data, unsigned long length);
    void noteUnderrunUnderLock();
    // Takes the measure of what the ring holds beyond the lead and a refill, or beyond a
    // period (and another) before refills over the last spans; `before` is what it held as the
    // refill of `refill` bytes came.
    void measureSurplusUnderLock(uint32_t before, uint32_t refill);
    // The quiet bytes at the front of the ring, up to `most`, where they begin a quiet moment of at
    // least kQuietMomentMs; under the lock.
    uint32_t quietFront(uint32_t most) const;

    ZBLock lock;
    [[maybe_unused]] kv::audiodev::AudioDeviceId deviceId;  // the device the unit was opened on
    kv::audiodev::OutputUnit* unit;                         // owned
    unsigned char ring[kRingBytes];                         // guarded by lock
    uint32_t writePos = 0;                                  // guarded by lock
    uint32_t readPos = 0;                                   // guarded by lock
    uint32_t const baseLead;
    uint32_t const frameBytes;
    uint32_t periodBytes = 0;  // what the device took last time; guarded by lock
    uint32_t leadBytes;        // baseLead, widened by repeated underruns; guarded by lock
    // The bytes the device took so far (its clock), and when (in those bytes) the underruns counted
    // towards the next widening came.
    uint64_t playedBytes = 0;                     // guarded by lock
    uint64_t underrunAt[kUnderrunsToWiden] = {};  // guarded by lock
    unsigned underruns = 0;                       // guarded by lock
    bool underrunNoted = false;  // the last dry spell's, once audio came for it; guarded by lock
    // Whether the ring plays what it holds, or lets audio that found it empty wait for its lead; and
    // the silence played so far while audio waited.
    bool flowing = false;  // guarded by lock
    uint32_t waited = 0;   // guarded by lock
    // The bytes still to play up to the end of the last local sound queued; guarded by lock.
    uint32_t soundQueued = 0;
    // Whether the ring ran dry while it played and no audio came since, and the silence it played
    // since it ran dry.
    bool dry = false;       // guarded by lock
    uint32_t dryBytes = 0;  // guarded by lock
    // Since when (in played bytes) no underrun came and the lead was not narrowed; guarded by lock.
    uint64_t calmSince = 0;
    // What the ring held beyond its lead at the last refill (bytes); guarded by lock.
    long surplus = 0;
    // The least the ring held before a refill in the span under way and in the one before it, when
    // (in played bytes) the span under way started, and how many spans were watched since the ring
    // last started to flow or gave bytes back (0: none); guarded by lock.
    uint32_t lowNow = 0, lowBefore = 0;
    // Silence the device plays before the ring's next audio: what the ring's low level lacked of a
    // period, added in a quiet moment; guarded by lock.
    uint32_t padBytes = 0;
    uint64_t lowSpanStart = 0;
    unsigned lowSpans = 0;
};
