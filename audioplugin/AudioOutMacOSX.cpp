#include "AudioOutMacOSX.h"

#include "VLocked.h"
#include "VQuiet.h"
#include "ZTLogLine.h"

#include <algorithm>
#include <cstring>

using namespace kv::audiodev;

std::atomic<int> AudioOutMacOSX::nOutUsed{0};
ZTStringConst const AudioOutMacOSX::ID{"AudioOutMacOSX"};

AudioOutMacOSX::AudioOutMacOSX(AudioDeviceId device, OutputUnit* outputUnit, uint32_t lead, uint32_t frame)
    : lock("AudioOut"),
      deviceId(device),
      unit(outputUnit),
      baseLead(lead),
      frameBytes(frame == 1 ? 1 : 2),
      leadBytes(lead) {
    ++nOutUsed;
    log(2, "created");
}

AudioOutMacOSX::~AudioOutMacOSX() {
    log(2, "released");
    stopUnit();
    unit->uninitialize();
    delete unit;
    --nOutUsed;
}

ZTString const* AudioOutMacOSX::classID() const {
    return ID;
}

ZTString const* AudioOutMacOSX::startPlaying() {
    {
        VLocked l(lock);
        writePos = readPos = 0;
        flowing = false;
        waited = 0;
        soundQueued = 0;
        padBytes = 0;
        surplus = 0;
        dry = false;
        leadBytes = baseLead;
        playedBytes = 0;
        calmSince = 0;
        underruns = 0;
    }
    if (unit->setRenderCallback({&AudioOutMacOSX::fillUnitBuffers, this}) != 0 || unit->start() != 0) {
        return BufferPlayError;
    }
    log(2, "started");
    return nullptr;
}

void AudioOutMacOSX::stopPlaying() {
    log(2, "stopping");
    stopUnit();
}

// A callback that does not come back within the unit's limit (it waits for this object's lock,
// held by whoever stops it) is left to finish on its own; the unit calls nothing more after it.
void AudioOutMacOSX::stopUnit() {
    UnitStatus const status = unit->stop();
    if (status == unitStatus::StopTimedOut)
        log(1, "stopping timed out; the playing thread is left to end by itself");
}

// A local sound is played whole: the ring's bytes up to its end are never trimmed, whatever comes
// after them.
int AudioOutMacOSX::sendWave(void const* data, unsigned long length) {
    VLocked l(lock);
    storeUnderLock(data, length);
    soundQueued = (writePos + kRingBytes - readPos) % kRingBytes;
    return 0;
}

// Received audio is due as it comes, and none of it is dropped here. Audio that finds the speaker
// dry after it ran out (the client's thread stood still while the speaker went on, then handed the
// recorder's backlog over at once) was due partly while the speaker played silence: it plays late
// by that much, and the delay it gained is reported as surplus for the playout to give back in its
// own moves (quiet stretches passed over, pitch periods in sound), so loud audio is never cut. A
// ring that holds more because the device's thread came late missed nothing: that thread plays its
// periods back to back and catches up.
int AudioOutMacOSX::sendReceived(void const* data, unsigned long length) {
    VLocked l(lock);
    uint32_t const before = (writePos + kRingBytes - readPos) % kRingBytes + padBytes;
    storeUnderLock(data, length);
    // More than a refill coming at once into a dry ring was due while it played silence: an
    // underrun. A single refill after a dry spell is audio starting again after a silence.
    if (dry && !underrunNoted && soundQueued == 0 &&
        (writePos + kRingBytes - readPos) % kRingBytes > leadBytes) {
        // Only a dry spell the widest lead would have played through asks for a wider one: a client
        // that stood still longer than that (a stall of the machine, a debugger) plays its gap
        // whatever the lead, and a lead widened for it would only add its delay to the rest of the
        // call.
        if (dryBytes + leadBytes <= kMaxLeads * baseLead) noteUnderrunUnderLock();
        underrunNoted = true;
    }
    measureSurplusUnderLock(before, uint32_t(length));
    return 0;
}

long AudioOutMacOSX::surplusBytes() {
    VLocked l(lock);
    return surplus;
}

// What the ring holds beyond what refills need is a delay it made: a lump a client that stood still
// handed over, a device thread that came back from a stall and skipped the periods it missed while
// the client's refills went on, a lead that underruns widened and that is no longer needed. At
// once, whatever lies beyond the lead and a refill is surplus: a ring that starts to flow holds its
// lead before its refills, and a lump given back leaves it where a start does, or music (which
// gives its surplus back only through the playout) would keep a period more after each stall than
// before the first. Over a second or two, so is what the ring never went below before a refill
// beyond a period (and the lead underruns added): watched that long, a refill's usual lateness
// shows in it. Its oldest part goes in a quiet moment
// (below about -36 dBFS, where a listener hears no cut), never sound; what sound keeps is
// reported, for the playout to give back with the rest of the delay, in pitch periods.
void AudioOutMacOSX::measureSurplusUnderLock(uint32_t before, uint32_t refill) {
    if (soundQueued > 0 || !flowing || periodBytes == 0) {
        lowSpans = 0;
        surplus = 0;
        return;
    }
    // A refill shorter or longer than a slice is the playout moving the delay: the levels seen
    // before it are no longer the ring's, and are watched again from here.
    if (refill % baseLead != 0) lowSpans = 0;
    uint64_t const span = uint64_t(baseLead) * kLowSpanLeads;
    if (lowSpans == 0 || playedBytes - lowSpanStart >= span) {
        lowBefore = lowSpans == 0 ? UINT32_MAX : lowNow;
        lowNow = UINT32_MAX;
        lowSpanStart = playedBytes;
        ++lowSpans;
    }
    lowNow = std::min(lowNow, before);
    uint32_t const queued = (writePos + kRingBytes - readPos) % kRingBytes;
    uint32_t const steady = leadBytes + std::min(refill, baseLead);
    uint32_t more = queued > steady ? queued - steady : 0;
    uint32_t const least = lowSpans >= 2 ? std::min(lowBefore, lowNow) : 0;
    uint32_t const keep = periodBytes + (leadBytes - baseLead);
    if (least > keep) more = std::max(more, std::min(least - keep, queued));
    more = more / frameBytes * frameBytes;
    // Silence still to be padded is the first to go: padding a quiet moment and dropping it again
    // would move the delay twice for nothing.
    uint32_t const unpadded = std::min(padBytes, more);
    padBytes -= unpadded;
    more -= unpadded;
    surplus = long(more);
    // A ring that started to flow with less than that period before its refills (where the first
    // refills fell against the device's periods) is one a refill a little later than those seen
    // leaves dry, and it would hold a period less than the same ring after any event that left it a
    // surplus: the delay of the start would not be the delay kept. It plays a period's silence more
    // in a quiet moment instead: silence added where there is quiet cuts nothing.
    // Only while the ring is short now too: a level the spans saw once is no reason to pad a ring
    // that a lump has filled since, and would be dropped again at the next refill.
    if (lowSpans >= 2 && least < keep && before < keep && padBytes == 0 && more == 0 && unpadded == 0) {
        uint32_t const missing = (keep - least) / frameBytes * frameBytes;
        if (missing > 0 && quietFront(missing) == missing) {
            log(3, "padding quiet front. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(missing));
            padBytes = missing;
            lowSpans = 0;
        }
        return;
    }
    uint32_t const quiet = quietFront(more);
    if (quiet == 0) return;
    log(3, "dropping quiet surplus. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(quiet));
    readPos = (readPos + quiet) % kRingBytes;
    surplus -= long(quiet);
    // The levels seen so far held what went: they are watched again from here.
    lowSpans = 0;
}

uint32_t AudioOutMacOSX::quietFront(uint32_t most) const {
    // Only a quiet moment counts, not a sample or two where loud sound crosses zero: dropping those
    // or padding silence before them would cut into the sound.
    uint32_t const moment = baseLead * kQuietMomentMs / kLeadMs / frameBytes * frameBytes;
    uint32_t const queued = (writePos + kRingBytes - readPos) % kRingBytes;
    uint32_t quiet = 0;
    while (quiet < std::max(most, moment) && quiet < queued) {
        uint32_t const at = (readPos + quiet) % kRingBytes;
        int const v = frameBytes == 2 ? int(int16_t(uint16_t(ring[at] | ring[(at + 1) % kRingBytes] << 8)))
                                      : (int(ring[at]) - 128) * 256;
        if (!quietSample(v)) break;
        quiet += frameBytes;
    }
    return quiet < moment ? 0 : std::min(quiet, most);
}

// A speaker that keeps running dry (its refills come late again and again: a loaded machine, no
// real-time priority) would play a gap and drop what it missed each time. After kUnderrunsToWiden
// underruns within kUnderrunWindowLeads leads of playing, the lead grows by one refill, up to
// kMaxLeads refills: the delay grows a little once, and the stand-stills fit in it from then on.
void AudioOutMacOSX::noteUnderrunUnderLock() {
    uint64_t const window = uint64_t(baseLead) * kUnderrunWindowLeads;
    if (underruns > 0 && playedBytes - underrunAt[0] > window) underruns = 0;
    calmSince = playedBytes;
    if (underruns < kUnderrunsToWiden) underrunAt[underruns++] = playedBytes;
    if (underruns < kUnderrunsToWiden) return;
    underruns = 0;
    if (leadBytes >= kMaxLeads * baseLead) return;
    leadBytes += baseLead;
    log(2, "lead widened to %d bytes after repeated underruns", int(leadBytes));
}

void AudioOutMacOSX::storeUnderLock(void const* data, unsigned long length) {
    unsigned long const left = AudioDevices::storeInRing(
        ring, kRingBytes, kGapBytes, readPos, writePos, static_cast<unsigned char const*>(data), length,
        [&](uint32_t take) {
            log(4, "filling. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(take));
        });
    if (left) log(3, "filling overflow. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(left));
}

unsigned long AudioOutMacOSX::queuedBytes() {
    VLocked l(lock);
    return (writePos + kRingBytes - readPos) % kRingBytes + padBytes;
}

// The unit's thread. The whole period is always filled: what the ring lacks is silence, so an
// underrun never hands the device a short buffer. Audio that found the ring empty plays once it has
// waited its lead, or once the ring holds the lead beyond this period (the refill after it came).
UnitStatus AudioOutMacOSX::fillUnitBuffers(void* self, uint32_t*, UnitTimeStamp const*, uint32_t, uint32_t,
                                           UnitBufferList* data) {
    auto* me = static_cast<AudioOutMacOSX*>(self);
    if (data->numberBuffers != 1)
        ZTLog(ZTLogError, "AudioOutMacOSX::fillUnitBuffers: mNumberBuffers=%d", int(data->numberBuffers));
    UnitBuffer& buffer = data->buffers[0];
    auto* out = static_cast<unsigned char*>(buffer.data);
    uint32_t const size = buffer.dataByteSize;
    uint32_t copied = 0;
    {
        VLocked l(me->lock);
        me->playedBytes += size;
        me->periodBytes = size;
        uint32_t const queued = (me->writePos + kRingBytes - me->readPos) % kRingBytes;
        if (me->dry && queued == 0) me->dryBytes += size;
        if (queued > 0) me->dry = false;
        // A lead underruns widened comes down a refill at a time once the machine kept pace that
        // long: what it then holds beyond the lead is surplus the playout gives back.
        if (me->leadBytes > me->baseLead &&
            me->playedBytes - me->calmSince >= uint64_t(me->baseLead) * kCalmLeads) {
            me->leadBytes -= me->baseLead;
            me->calmSince = me->playedBytes;
            me->lowSpans = 0;
            me->log(2, "lead narrowed to %d bytes: no underrun for a while", int(me->leadBytes));
        }
        if (!me->flowing && queued > 0 && (me->waited >= me->leadBytes || queued >= size + me->leadBytes)) {
            me->flowing = true;
            me->waited = 0;
        }
        uint32_t padded = 0;
        if (me->flowing && me->padBytes > 0) {
            padded = std::min(me->padBytes, size);
            std::memset(out, 0, padded);
            me->padBytes -= padded;
            copied = padded;
        }
        while (me->flowing && copied < size && me->readPos != me->writePos) {
            uint32_t const run =
                me->writePos > me->readPos ? me->writePos - me->readPos : kRingBytes - me->readPos;
            uint32_t const n = std::min(run, size - copied);
            me->log(4, "sending. Pos=%d-%d, lData=%d", int(me->readPos), int(me->writePos), int(n));
            std::memcpy(out + copied, me->ring + me->readPos, n);
            me->readPos = (me->readPos + n) % kRingBytes;
            copied += n;
        }
        me->soundQueued -= std::min(me->soundQueued, copied - padded);
        if (me->flowing && copied < size) {
            me->log(4, "ran dry. Pos=%d-%d, lData=%d", int(me->readPos), int(me->writePos), int(copied));
            me->flowing = false;
            me->dry = true;
            me->dryBytes = size - copied;
            me->underrunNoted = false;
        } else if (!me->flowing && queued > 0) {
            me->waited += size;
        }
        if (copied == 0) me->log(4, "sending zeros. Pos=%d-%d", int(me->readPos), int(me->writePos));
    }
    std::memset(out + copied, 0, size - copied);
    return 0;
}

void AudioOutMacOSX::setVolume(unsigned short volume) {
    float const gain = volume <= 1 ? 1.0f : 1.0f / float(volume);
    unit->setVolume(gain);
}

unsigned short AudioOutMacOSX::getVolume() {
    float const gain = unit->volume();
    if (gain >= 1.0f) return 1;
    // The gain is a float: 1 / (1.0f / 3) comes back as 2.9999998, so a hair is added before the
    // truncation, or setVolume(3) would read back as 2.
    if (gain >= 0.001f) return static_cast<unsigned short>(1.0 / double(gain) + 0.001);
    return 1000;
}
