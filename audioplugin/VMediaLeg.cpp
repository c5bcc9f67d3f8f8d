#include "VMediaLeg.h"

#include "VByteOrder.h"
#include "VLog.h"
#include "ZBLock.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "VPlayout.h"

ZTStringConst const VMediaLeg::ID{"VMediaLeg"};
ZTString const* VMediaLeg::theRTCPDomain = nullptr;
ZTSDictionary* VMediaLeg::codecPriorities = nullptr;

namespace {

constexpr int SmoothAdjustmentSlice = 20;
constexpr int SmoothAdjustmentDelta = 40;
constexpr int AvgReadTimerPackets = 50;
constexpr int JumpAdjustmentDelta = 1000;
// A packet in sequence whose timestamp lies this much further on than the time that passed since
// the last one (or any earlier than where that one ended, by this much) is the sender's clock
// moving, not the network (ms).
constexpr int64_t kClockJumpAheadMs = 60;
constexpr int64_t kClockJumpBackMs = 10;
constexpr char tRTCPNameTag[] = "MEDIA-";
constexpr unsigned lRTCPNameTag = 6;
constexpr unsigned long kMaxPayload = 2036;
constexpr unsigned long kMaxDecoded = 2048;
// The most samples one read plays (20 ms at 48000 Hz and more).
constexpr unsigned kMostRead = 2048;
// Packets that come this soon after a re-sync (ms, under a packet time) are the rest of the burst
// that caused it.
constexpr unsigned kBurstMs = 10;

// RFC 3550 wants SSRCs chosen at random: two plug-ins on one host, or one restarted, must not
// send the same one. Each process starts at its own random place and counts up from there.
uint32_t randomSSRCStart() {
    std::random_device device;
    return static_cast<uint32_t>(device());
}

// Guarded by ZTLock::quickLock.
uint32_t nextSSRC = randomSSRCStart();
VMediaLegStatistics totals;

struct QuickLock {
    QuickLock() {
        if (ZTLock::quickLock) ZTLock::quickLock->lock();
    }
    ~QuickLock() {
        if (ZTLock::quickLock) ZTLock::quickLock->unlock();
    }
    QuickLock(QuickLock const&) = delete;
    QuickLock& operator=(QuickLock const&) = delete;
};

ZBInetPair pairOf(ZBInetV6 const& address, uint16_t port) {
    ZBInetPair pair;
    pair.address = address;
    pair.port = port;
    return pair;
}

int absolute(int v) {
    return v < 0 ? -v : v;
}

}  // namespace

// The store as the playout reads it: 16-bit samples whatever its width, and which of them came (the
// store cannot tell a lost packet's silence from audio; the spans of the packets received last
// can). Audio older than the oldest span noted came, as far as the store still holds it.
class VMediaLeg::StoreSource final : public VPlayoutSource {
  public:
    explicit StoreSource(VMediaLeg const& owner) : leg(owner) {}
    unsigned pull(uint32_t position, unsigned count, int16_t* out) const override {
        ZBLegAudioSamples const& ring = leg.store;
        unsigned char bytes[2 * 512];
        unsigned const n = std::min(count, 512u);
        ZBLegAudioSamples::readInfo info{0, 0};
        ring.readSlice(position, n, bytes, sizeof bytes, false, 100, info);
        for (unsigned k = 0; k < n; ++k)
            out[k] = ring.bytesPerSample == 2 ? int16_t(uint16_t(bytes[2 * k] | bytes[2 * k + 1] << 8))
                                              : int16_t((int(bytes[k]) - 128) * 256);
        for (unsigned k = n; k < count; ++k) out[k] = 0;
        if (info.samplesRead == 0) return 0;
        return std::min<unsigned>(cameOf(position, n), info.samplesRead);
    }
    bool came(uint32_t position, unsigned count) const override {
        // What the store still holds: no further back than its ring, no further on than its end.
        auto const ring = static_cast<int32_t>(ZBLegAudioSamples::kRingBytes / leg.store.bytesPerSample);
        if (static_cast<int32_t>(leg.store.endPosition - position) > ring ||
            static_cast<int32_t>(leg.store.endPosition - (position + count)) < 0)
            return false;
        return cameOf(position, count) == count;
    }
    uint32_t end() const override { return leg.audioEnd; }
    uint32_t filled() const override { return leg.store.endPosition; }

  private:
    // How many of samples [position, position + n) the packets noted brought.
    unsigned cameOf(uint32_t position, unsigned n) const {
        unsigned const spans = std::min(leg.recentCount, kRecentSpans);
        uint32_t const end = position + n;
        uint32_t oldest = end;
        uint64_t came = 0;
        for (unsigned i = 0; i < spans; ++i) {
            Span const& span = leg.recentSpans[i];
            if (static_cast<int32_t>(span.from - oldest) < 0) oldest = span.from;
            uint32_t const from = static_cast<int32_t>(span.from - position) > 0 ? span.from : position;
            uint32_t const to = static_cast<int32_t>(span.to - end) < 0 ? span.to : end;
            if (static_cast<int32_t>(to - from) > 0) came += to - from;
        }
        if (leg.recentCount >= kRecentSpans && static_cast<int32_t>(oldest - position) > 0)
            came += std::min<uint32_t>(oldest - position, n);
        return static_cast<unsigned>(std::min<uint64_t>(came, n));
    }

    VMediaLeg const& leg;
};

VMediaLeg::VMediaLeg(unsigned channel, unsigned peer, unsigned lastSentMs)
    : channelId(channel), peerId(peer), lastSent(lastSentMs) {
    store.levelPeriod = 400;
    store.bytesPerSample = 1;
    store.level = 0;
    store.endPosition = 0;
    store.writeIndex = 0;
    store.putZeros(ZBLegAudioSamples::kRingBytes);
    init(0);
}

VMediaLeg::~VMediaLeg() {
    init(-1);
}

ZTString const* VMediaLeg::classID() const {
    return ID;
}

void VMediaLeg::setNextSSRC(uint32_t last) {
    QuickLock hold;
    nextSSRC = last;
}

VMediaLegStatistics VMediaLeg::statistics() {
    QuickLock hold;
    return totals;
}

void VMediaLeg::init(int mode) {
    {
        QuickLock hold;
        if (mode == 0 || mode == 1) ssrc = ++nextSSRC;
        if (mode == 0) {
            ++totals.nActiveLegs;
            ++totals.nTotalLegs;
        }
        if (mode == -1) --totals.nActiveLegs;
        if (mode == 1 || mode == 2 || mode == -1) rollUp();
    }
    if (mode == 0 || mode == 1 || mode == -1) resetSession();
    if (mode == 1) {
        remote.clean();
        local.clean();
    }
}

// Under quickLock.
void VMediaLeg::rollUp() {
    totals.totalBytesSent += bytesSent - bytesSentRolled;
    bytesSentRolled = bytesSent;
    totals.totalBytesReceived += bytesReceived - bytesReceivedRolled;
    bytesReceivedRolled = bytesReceived;
    totals.totalPacketsReceived += packetsReceived - packetsReceivedRolled;
    packetsReceivedRolled = packetsReceived;
    totals.totalPacketsLost += packetsLost - packetsLostRolled;
    packetsLostRolled = packetsLost;
    totals.totalPacketsReordered += packetsReordered - packetsReorderedRolled;
    packetsReorderedRolled = packetsReordered;
    totals.totalPacketsSent += static_cast<uint16_t>(sequence - packetsSentRolled);
    packetsSentRolled = sequence;
    totals.totalDTMFReceived += dtmfReceived;
    totals.totalDTMFSent += dtmfSent;
    dtmfReceived = dtmfSent = 0;
}

void VMediaLeg::resetSession() {
    clockDiffEarliest = kNoClockDiff;
    resynced = false;
    offset = 0;
    recentCount = 0;
    playout.reset();
    expectedSequence = 0;
    remoteSSRC = 0;
    lastErrorLog = 0;
    queueCount = 0;
    receiving = true;
    localHold = false;
    rcvCode = -1;
    rcvReported = rcvLastMarker = false;
    sendCode = -1;
    sendFirstDone = false;
}

void VMediaLeg::log(int level, char const* format, ...) const {
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    VLog::mediaLogV(channelId, peerId, level, format, arguments);
    va_end(arguments);
}

bool VMediaLeg::errorLogDue() {
    unsigned const now = ZTGMTTime();
    if (lastErrorLog != 0 && now - lastErrorLog < 2) return false;
    lastErrorLog = now;
    return true;
}

// --- sending ---

ZTString const* VMediaLeg::sendRTPPacket(OSDatagramSocket& socket, unsigned char* packet,
                                         unsigned long length, short payloadType, unsigned timestamp,
                                         unsigned nowMs) {
    if (!local.options.sends || !remote.address.isKnown() || !remote.options.receives || length < 12)
        return nullptr;
    packet[0] = 0x80;
    packet[1] = static_cast<unsigned char>(payloadType);
    putBE16(packet + 2, ++sequence);
    putBE32(packet + 4, timestamp);
    putBE32(packet + 8, ssrc);
    unsigned const payloadLength = static_cast<unsigned>(length - 12);
    log(5, "out:(%d,%h)%h(%d):(%d)%P", sequence, timestamp, ssrc, payloadType & 0xFF, payloadLength,
        payloadLength, packet + 12);
    lastSent = nowMs;
    ZBInetPair const to = pairOf(remote.address.address, remote.address.rtpPort);
    if (remote.address.latching && remote.address.rtpPort == 0) {
        if (errorLogDue()) log(3, "out: packet to %T dropped: NATed port still unknown", &to);
        return nullptr;
    }
    if (ZTString const* error = socket.sendPacket(packet, length, to)) {
        if (errorLogDue()) log(1, "out: sending to %T failed. %X", &to, error);
        return error;
    }
    bytesSent += length;
    if (sequence % 100 == 0)
        log(4, "out:(%d,%h)%h: %D bytes sent in %d packets", sequence, timestamp, ssrc, &bytesSent,
            int(uint16_t(sequence - packetsSentRolled)));
    return nullptr;
}

ZTString const* VMediaLeg::sendWavePacket(OSDatagramSocket& socket, unsigned char const* data,
                                          unsigned long length, ZTCodec* encoder, short payloadType,
                                          unsigned timerMs) {
    if (!encoder) return nullptr;
    unsigned char packet[12 + kMaxPayload];
    unsigned long room = kMaxPayload;
    encoder->process(data, length, packet + 12, room);
    return sendRTPPacket(socket, packet, 12 + (kMaxPayload - room), payloadType,
                         encoder->millisecondsToSamples(timerMs), timerMs);
}

ZTString const* VMediaLeg::sendRTCPPacket(OSDatagramSocket& socket, unsigned char* buffer,
                                          unsigned long size) {
    char cname[256];
    char* end = cname + sizeof cname - 1;
    char* p = ZTPutString(tRTCPNameTag, cname, end);
    p = ZTPutFixedNumber(channelId % 100000, p, 5);
    if (peerId != 0) {
        *p++ = '-';
        p = ZTPutFixedNumber(peerId % 100, p, 2);
    }
    p = ZTPutSymbol('@', p, end);
    if (theRTCPDomain) p = ZTPutString(theRTCPDomain->getText(), p, end);
    // The item length is one byte and the buffer is the caller's: the text is cut to fit both.
    unsigned long textLength = static_cast<unsigned long>(p - cname);
    if (size < 16) return nullptr;
    if (textLength > size - 11) textLength = size - 11;
    unsigned long const total = (10 + textLength + 4) & ~3ul;
    std::memset(buffer, 0, total);
    buffer[0] = 0x81;
    buffer[1] = 202;
    putBE16(buffer + 2, static_cast<unsigned>(total / 4 - 1));
    putBE32(buffer + 4, ssrc);
    buffer[8] = 1;
    buffer[9] = static_cast<unsigned char>(textLength);
    std::memcpy(buffer + 10, cname, textLength);
    static_assert(lRTCPNameTag == sizeof tRTCPNameTag - 1);
    uint16_t const port = remote.address.rtcpPort  ? remote.address.rtcpPort
                          : remote.address.rtpPort ? static_cast<uint16_t>(remote.address.rtpPort + 1)
                                                   : 0;
    ZBInetPair const to = pairOf(remote.address.address, port);
    if (port == 0) {
        if (errorLogDue()) log(3, "out: ctrl packet to %T dropped: NATed port still unknown", &to);
        return nullptr;
    }
    log(5, "out ctrl:(%d)%P", int(total), unsigned(total), buffer);
    if (ZTString const* error = socket.sendPacket(buffer, total, to)) {
        if (errorLogDue()) log(1, "out: ctrl writing to %T failed. %X", &to, error);
        return error;
    }
    return nullptr;
}

// --- receiving ---

// --- receiving ---

void VMediaLeg::restartStore(unsigned position) {
    store.writeIndex = 0;
    store.level = 0;
    store.putZeros(ZBLegAudioSamples::kRingBytes / store.bytesPerSample);
    store.endPosition = position;
    audioEnd = position;
}

void VMediaLeg::switchStoreWidth(ZTWaveDescr const& format) {
    unsigned const width = format.bitsPerSample / 8u;
    if (width == store.bytesPerSample || (width != 1 && width != 2)) return;
    store.bytesPerSample = static_cast<uint16_t>(width);
    restartStore(store.endPosition);
}

void VMediaLeg::usePlayoutRate(unsigned sampleRate) {
    if (sampleRate == 0 || (playout && playoutRate == sampleRate)) return;
    bool const started = playout && playout->started();
    uint32_t const position = started ? playout->position() : 0;
    playout = std::make_unique<VPlayout>(sampleRate);
    playoutRate = sampleRate;
    if (started) playout->restart(position);
}

void VMediaLeg::resetBuffer(unsigned timestamp, unsigned localSamples) {
    offset = timestamp - localSamples;
    clockDiffEarliest = kNoClockDiff;
    resynced = false;
    recentCount = 0;
    restartStore(timestamp);
    if (playout) playout->restart(timestamp);
}

void VMediaLeg::processWavePacket(unsigned char markerAndType, ZTWaveDescr const& format,
                                  unsigned char const* payload, unsigned long length, unsigned timestamp,
                                  unsigned short seq, unsigned sender, unsigned nowMs) {
    int const pt = markerAndType & 0x7F;
    unsigned const shown = static_cast<unsigned>(length);
    log(5, "inp:(%d,%h)%h(%d):(%d)%P", int(seq), timestamp, sender, pt, shown, shown, payload);
    bytesReceived += length + 12;
    ++packetsReceived;
    if (packetsReceived % 100 == 0)
        log(4, "inp:(%d,%h)%h: %D bytes received in %d packets(%d lost)", int(seq), timestamp, sender,
            &bytesReceived, int(packetsReceived), int(packetsLost));
    if (!receiving) return;
    ZTCodec* decoder = remote.getDecoderByCodecNum(static_cast<short>(pt), format);
    if (!decoder) {
        log(3, "inp:(%d,%h)%h(%d): unknown codec: (%d)%P", int(seq), timestamp, sender, pt, shown, shown,
            payload);
        return;
    }
    lastHeardMs = nowMs;
    usePlayoutRate(format.sampleRate);
    unsigned const localSamples = decoder->millisecondsToSamples(nowMs);
    if (sender != remoteSSRC || (seq == 0 && expectedSequence != 0) ||
        static_cast<uint16_t>(seq - expectedSequence + 100) > 200) {
        if (remoteSSRC == 0)
            log(2, "inp:(%d,%h)%h sourced", int(seq), timestamp, sender);
        else
            log(2, "inp:(%d,%h)%h re-sourced: (%d)%h expected", int(seq), timestamp, sender,
                int(expectedSequence), remoteSSRC);
        remoteSSRC = sender;
        expectedSequence = seq;
        timestampMoved = 0;
        inSequence = false;
        resetBuffer(timestamp, localSamples);
    }
    timestamp = followSendersClock(decoder, timestamp, seq, nowMs, (markerAndType & 0x80) != 0);
    switchStoreWidth(format);
    if (seq != expectedSequence) {
        auto const d = static_cast<int16_t>(seq - expectedSequence);
        if (d > 0 && d <= 99) {
            packetsLost += static_cast<uint32_t>(d);
        } else if (d < 0 && static_cast<uint16_t>(expectedSequence - seq) <= 99) {
            if (packetsLost > 0) --packetsLost;
            ++packetsReordered;
        }
    }
    unsigned char decoded[kMaxDecoded];
    unsigned long room = sizeof decoded;
    decoder->process(payload, length, decoded, room);
    unsigned long const n = sizeof decoded - room;
    // Whole milliseconds from the offset, so that the clock rule's moves of it leave every packet
    // where it was.
    unsigned const position =
        offset + (format.sampleRate / 100 * decoder->samplesToMilliseconds(timestamp - offset)) / 10;
    unsigned const packetMs = decoder->samplesToMilliseconds(timestamp - offset);
    receivedClockRate = decoder->millisecondsToSamples(1000);
    store.putSlice(position, decoded, n);
    // A store that started again elsewhere (a packet far from the last) takes the audio end along.
    uint32_t const packetEnd = position + static_cast<unsigned>(n / store.bytesPerSample);
    // The newest packet in sequence so far (a reordered one leaves it where its successors took it).
    if (static_cast<int16_t>(seq + 1 - expectedSequence) > 0 || !inSequence) {
        unsigned const samples = static_cast<unsigned>(n / store.bytesPerSample);
        lastLengthMs = format.sampleRate ? samples * 1000 / format.sampleRate : 0;
        lastEndStamp = timestamp + decoder->millisecondsToSamples(lastLengthMs);
        lastCameMs = nowMs;
        inSequence = true;
    }
    if (static_cast<int32_t>(packetEnd - audioEnd) > 0 ||
        static_cast<int32_t>(audioEnd - store.endPosition) > 0)
        audioEnd = packetEnd;
    recentSpans[recentCount++ % kRecentSpans] = {position,
                                                 position + static_cast<unsigned>(n / store.bytesPerSample)};
    // The first audio of a stream is where its reading starts.
    if (!playout->started()) playout->restart(position);
    playout->arrived(position, packetEnd, nowMs);
    int const received = static_cast<int>(packetMs - nowMs);
    unsigned const shownDecoded = static_cast<unsigned>(n < 64 ? n : 64);
    log(5, "inp(%h-%h): dRecv=%dms, level=%d:(%d)%P", position, store.endPosition, received, int(store.level),
        int(n), shownDecoded, decoded);
    if (remote.options.eventPayload < 0 || inbandDTMF) detectInbandDTMF(nowMs);
    if (resynced && nowMs - resyncedMs <= kBurstMs && received > 0) {
        // The stream re-synced on the oldest audio of a burst that a long stall held: the reading
        // goes on with its newest, at the delay the stream had, instead of holding back all the
        // stall kept and re-synching once more a second into it.
        offset += decoder->millisecondsToSamples(static_cast<unsigned>(received));
        playout->moveTo(position);
        log(3, "inp:(%d,%h)%h %d ms ahead after re-synching: reading moved on", int(seq), timestamp, sender,
            received);
    } else if (alignClock(decoder, timestamp, seq, localSamples, received)) {
        // Only audio that came a second late is a stall's; a sender a second ahead (one that
        // starts late and sends what it owes at once) is heard late, all of it.
        resynced = received < 0;
        resyncedMs = nowMs;
    }
    // A packet that comes after its successors leaves the sequence where they took it.
    if (static_cast<int16_t>(seq + 1 - expectedSequence) > 0)
        expectedSequence = static_cast<uint16_t>(seq + 1);
}

// A packet that follows the last one in sequence was sent right after it: its timestamp lies where
// that one's audio ended, later by no more than the time that passed between the two (a sender
// that paused, or marked the packet as a talkspurt's first: its timestamp then tells the time that
// passed). Off that by more than the network's jitter can explain, the sender's clock moved (a timer
// that caught up, a clock set anew): the stream is anchored again where it was, the move taken off this
// timestamp and those after it, and the pause the time explains kept. Waited out as a late packet
// the move would be silence and delay for seconds; laid where it points, audio back over audio.
unsigned VMediaLeg::followSendersClock(ZTCodec const* decoder, unsigned timestamp, unsigned short seq,
                                       unsigned nowMs, bool talkspurt) {
    timestamp -= timestampMoved;
    if (!inSequence || seq != expectedSequence || talkspurt) return timestamp;
    unsigned const perSecond = decoder->millisecondsToSamples(1000);
    if (perSecond == 0) return timestamp;
    auto const gap = static_cast<int32_t>(timestamp - lastEndStamp);
    int64_t const gapMs = int64_t(gap) * 1000 / perSecond;
    int64_t const passedMs =
        std::max<int64_t>(0, int64_t(static_cast<int32_t>(nowMs - lastCameMs)) - int64_t(lastLengthMs));
    int64_t const movedMs = gapMs - passedMs;
    // The network may bring two packets closer by its whole jitter, twice over where one came late
    // and the next early.
    int64_t const jitterMs = playout && playoutRate ? int64_t(playout->jitter()) * 1000 / playoutRate : 0;
    if (movedMs < kClockJumpAheadMs + 2 * jitterMs && gapMs > -int64_t(kClockJumpBackMs)) return timestamp;
    int64_t const keptMs = std::clamp<int64_t>(gapMs, 0, passedMs);
    uint32_t const moved = static_cast<uint32_t>(gap) - decoder->millisecondsToSamples(unsigned(keptMs));
    log(2, "inp:(%d,%h)%h timestamps moved %d ms, sequence unbroken: stream anchored again", int(seq),
        timestamp, remoteSSRC, int(movedMs));
    timestampMoved += moved;
    return timestamp - moved;
}

void VMediaLeg::noteEventSpan(unsigned timestamp, unsigned duration, unsigned sender) {
    timestamp -= timestampMoved;
    // The sender leaves its audio out for as long as an event lasts, so nothing else will come for
    // the event's span: it has come, as silence, and the reading plays it at its pace instead of
    // waiting for it as for a late packet and playing the rest of the call that much later.
    if (!playout || !playout->started() || sender != remoteSSRC || receivedClockRate < 100 ||
        playoutRate < 100)
        return;
    unsigned const perTenMs = playoutRate / 100, clockPerTenMs = receivedClockRate / 100;
    auto const at = [&](unsigned t) {
        return offset + (perTenMs * ((t - offset) * 10 / clockPerTenMs)) / 10;
    };
    uint32_t const from = at(timestamp), to = at(timestamp + duration);
    uint32_t const start = static_cast<int32_t>(from - store.endPosition) > 0 ? from : store.endPosition;
    auto const count = static_cast<int32_t>(to - start);
    // Only what has not come yet, and never further than the store holds (a span far off belongs to
    // no audio of this stream).
    auto const ring = static_cast<int32_t>(ZBLegAudioSamples::kRingBytes / store.bytesPerSample);
    if (count <= 0 || static_cast<int32_t>(to - store.endPosition) >= ring / 2) return;
    unsigned char silence[kMaxDecoded];
    std::memset(silence, store.bytesPerSample == 1 ? 128 : 0, sizeof silence);
    unsigned const most = unsigned(sizeof silence) / store.bytesPerSample;
    for (uint32_t p = start; p != to;) {
        unsigned const n = std::min<unsigned>(most, to - p);
        store.putSlice(p, silence, n * store.bytesPerSample);
        p += n;
    }
    recentSpans[recentCount++ % kRecentSpans] = {start, to};
}

bool VMediaLeg::alignClock(ZTCodec const* decoder, unsigned timestamp, unsigned short seq,
                           unsigned localSamples, int received) {
    if (absolute(received) >= JumpAdjustmentDelta) {
        log(2, "inp:(%d,%h)%h clock diff=%d (%dms), re-synching", int(seq), timestamp, remoteSSRC,
            int(timestamp - localSamples), received);
        resetBuffer(timestamp, localSamples);
        return true;
    }
    // The rule keeps the offset on the sender's clock as the packet the network delayed least shows
    // it (the network only ever makes packets later), so that a second's difference means a stall
    // and not a drift that added up. Its moves are whole milliseconds and leave every packet's place
    // in the store, and with it the reading, as they were: the playout takes up the delay.
    if (received > clockDiffEarliest) clockDiffEarliest = received;
    if (seq % AvgReadTimerPackets != 0) return false;
    int const diff = clockDiffEarliest;
    clockDiffEarliest = kNoClockDiff;
    if (absolute(diff) < SmoothAdjustmentDelta) return false;
    int const k = (absolute(diff) / SmoothAdjustmentSlice) / 2;
    unsigned const samples = decoder->millisecondsToSamples(static_cast<unsigned>(SmoothAdjustmentSlice * k));
    offset += diff > 0 ? samples : 0u - samples;
    log(3, "inp:(%d,%h)%h avg clock diff=%dms, adjusting by %dms (%d)", int(seq), timestamp, remoteSSRC, diff,
        diff < 0 ? -SmoothAdjustmentSlice * k : SmoothAdjustmentSlice * k, int(samples));
    return false;
}

int VMediaLeg::readSamples(unsigned nowMs, unsigned fromMs, unsigned lengthMs, ZTWaveDescr const& format,
                           unsigned char* buffer, unsigned long size, bool mix, unsigned volume,
                           unsigned* realMs, unsigned* level, int speakerSurplus, unsigned long* made) {
    if (realMs) *realMs = 0;
    if (level) *level = 0;
    if (made) *made = 0;
    unsigned const perTenMs = format.sampleRate / 100;
    if (lengthMs == 0 || perTenMs == 0) return 0;
    switchStoreWidth(format);
    usePlayoutRate(format.sampleRate);
    unsigned const b = store.bytesPerSample;
    unsigned const count = std::min({lengthMs * perTenMs / 10, kMostRead, unsigned(size / b)});
    unsigned const perMs = perTenMs / 10 ? perTenMs / 10 : 1;
    unsigned const room = std::min(kMostRead, unsigned(size / b));
    unsigned produced = count;
    int16_t played[kMostRead];
    unsigned received = 0;
    uint32_t const start = playout->position();
    if (playout->started()) {
        // A reading further behind than the store holds would read silence for good: it goes on
        // from the oldest audio held, in whole milliseconds.
        auto const ring = static_cast<int32_t>(ZBLegAudioSamples::kRingBytes / b);
        auto const ahead = static_cast<int32_t>(store.endPosition - start);
        if (ahead > ring) {
            auto const moved = (static_cast<uint32_t>(ahead - ring) + perMs - 1) / perMs * perMs;
            playout->moveTo(start + moved);
            log(3, "rec(%h): reading moved on %d ms to the audio held", start + moved, int(moved / perMs));
        } else if (ahead < -ring) {
            // The store started again far from the reading (the clocks started again): a stream of
            // its own, read from where the channel's clock maps, with nothing of the old one's
            // measure (its positions lie a clock's turn away). The clock may stand just short of its
            // turn, so the mapping keeps its sign.
            auto const mapped = static_cast<uint32_t>(
                int64_t(offset) + int64_t(static_cast<int32_t>(fromMs)) * int64_t(perTenMs) / 10);
            playout->restart(mapped);
            log(3, "rec(%h): reading moved on %d ms to the audio held", mapped,
                int(int32_t(mapped - start) / int(perMs)));
        }
        received = playout->read(StoreSource(*this), played, count, nowMs, speakerSurplus, room);
        produced = playout->produced();
    } else {
        std::fill(played, played + count, int16_t(0));
    }
    ZBLegAudioSamples::readInfo info{0, 0};
    unsigned const loud = writeOut(played, produced, buffer, mix, volume, info.energy);
    if (made) *made = produced * b;
    unsigned const real = received * 10 / perTenMs;
    unsigned const energy = produced ? info.energy / produced : 0;
    if (realMs) *realMs = real;
    if (level) *level = energy;
    int const dVirt = static_cast<int>(fromMs - nowMs);
    int const dRead = static_cast<int>(real - lengthMs);
    unsigned const shown = static_cast<unsigned>(size < 64 ? size : 64);
    uint32_t const end = playout->position();
    log(5, "rec(%h-%h): dVirt=%4+dms, dRead=%4+dms, level=%4+d/%4+d (%d):%P", start, end, dVirt, dRead,
        int(energy), int(store.levelPeriod ? store.level / store.levelPeriod : 0), int(count), shown, buffer);
    if (real != lengthMs)
        log(3, "rec(%h-%h) noise=%d%%, dVirt=%4+dms, dRead=%4+dms", start, end,
            int((lengthMs - real) * 100 / lengthMs), dVirt, dRead);
    return static_cast<int>(loud * 10 / perTenMs);
}

unsigned VMediaLeg::writeOut(int16_t const* played, unsigned count, unsigned char* out, bool mix,
                             unsigned volume, uint32_t& energy) const {
    // As the store's own reads mix, scale and count: loud near full scale, the energy of the high byte.
    unsigned loud = 0;
    auto const vol = static_cast<int>(volume);
    for (unsigned i = 0; i < count; ++i) {
        if (store.bytesPerSample == 2) {
            int v = (mix ? int(int16_t(uint16_t(out[0] | (out[1] << 8)))) : 0) + int(played[i]) * vol / 100;
            if (v < -29000 || v >= 29000) ++loud;
            v = std::clamp(v, -32768, 32767);
            out[0] = static_cast<unsigned char>(v & 0xFF);
            out[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
            out += 2;
            int const hi = v >> 8;
            energy += static_cast<unsigned>(hi * hi);
        } else {
            int v = (mix ? int(*out) - 128 : 0) + (int(played[i]) >> 8) * vol / 100;
            if (v < -112 || v > 111) ++loud;
            v = std::clamp(v, -128, 127);
            *out++ = static_cast<unsigned char>(v + 128);
            energy += static_cast<unsigned>(v * v);
        }
    }
    return loud;
}

void VMediaLeg::processRTCPPacket(unsigned char type, unsigned count, unsigned char const* body,
                                  unsigned long length) {
    unsigned const shown = static_cast<unsigned>(length);
    unsigned const n = count & 0x0F;
    switch (type) {
        case 200:  // sender report: 20 bytes of sender info after the SSRC, then 24 per report block
            if (length < 24 + 24ul * n) {
                log(3, "SR packet(rc=%d) too short:%P", int(n), shown, body);
                return;
            }
            {
                unsigned long long ntp = uint64_t(be32(body + 4)) << 32 | be32(body + 8);
                log(4, "sender(%h) report: NTP(%D)=%h, %d in %d packets", be32(body), &ntp, be32(body + 12),
                    int(be32(body + 20)), int(be32(body + 16)));
            }
            return;
        case 201:
            if (length < 4 + 24ul * n) {
                log(3, "RR packet(rc=%d) too short:%P", int(n), shown, body);
                return;
            }
            log(4, "receiver(%h) report", be32(body));
            return;
        case 202: {
            unsigned long at = 0;
            for (unsigned chunk = 0; chunk < n && at + 4 <= length; ++chunk) {
                uint32_t const source = be32(body + at);
                at += 4;
                while (at < length && body[at] != 0) {
                    if (at + 2 > length || at + 2 + body[at + 1] > length) return;
                    unsigned const itemLength = body[at + 1];
                    log(4, "source(%h) (%d):%p", source, int(body[at]), itemLength, body + at + 2);
                    at += 2 + itemLength;
                }
                at = (at + 4) & ~3ul;  // the zero type ends the chunk, padded to 32 bits
            }
            return;
        }
        case 203: {
            if (length < 4ul * n) {
                log(3, "BYE packet(rc=%d) too short:%P", int(n), shown, body);
                return;
            }
            unsigned long const reasonAt = 4ul * n;
            unsigned reasonLength = 0;
            if (reasonAt < length) {
                reasonLength = body[reasonAt];
                if (reasonAt + 1 + reasonLength > length)
                    reasonLength = static_cast<unsigned>(length - reasonAt - 1);
            }
            log(2, "bye(%h) report: %d elems.%p", n ? be32(body) : 0u, int(n), reasonLength,
                reasonLength ? body + reasonAt + 1 : body);
            return;
        }
        case 204:
            if (length <= 7) {
                log(3, "APP packet too short:%P", shown, body);
                return;
            }
            log(4, "APP(%h) packet(%p-%d):%P", be32(body), 4u, body + 4, int(count & 0x1F),
                static_cast<unsigned>(length - 8), body + 8);
            return;
        case 207:
            if (length <= 3) {
                log(3, "XR packet too short:%P", shown, body);
                return;
            }
            log(4, "XR(%h) packet(%d):%P", be32(body), int(length), static_cast<unsigned>(length - 4),
                body + 4);
            return;
        default:
            log(3, "unknown RTCP packet: PT=%d", int(type));
    }
}

void VMediaLeg::setMuted(bool muted) {
    receiving = !muted;
    log(2, "%s", muted ? "muted" : "unmuted");
}

bool VMediaLeg::setLocalHold(bool hold) {
    if (hold == localHold) return false;
    localHold = hold;
    local.options.receives = !hold;
    log(2, "local hold %s", hold ? "set" : "reset");
    return true;
}

unsigned VMediaLeg::getLevelPeriod(ZTWaveDescr const& format) const {
    unsigned const perTenMs = format.sampleRate / 100;
    return perTenMs ? store.levelPeriod * 10 / perTenMs : 0;
}

void VMediaLeg::setLevelPeriod(ZTWaveDescr const& format, unsigned ms) {
    unsigned samples = ms * (format.sampleRate / 100) / 10;
    if (samples < 100) samples = 100;
    if (samples > 10000) samples = 10000;
    store.levelPeriod = samples;
}

// How long the input level stays when nothing comes: about the audio/video plug-in's peak hold.
constexpr int kLevelHoldMs = 100;

// The store's level moves only when audio comes: with nothing more coming (the peer holds, or its
// leg is gone) it would stay where the last packet left it. After a hold that rides out a late
// packet or two, it falls over a level period as the store's own level falls over a gap.
unsigned VMediaLeg::getInputLevel(unsigned nowMs, ZTWaveDescr const& format) const {
    if (!store.levelPeriod) return 0;
    unsigned const level = store.level / store.levelPeriod;
    int const silentMs = static_cast<int>(nowMs - lastHeardMs) - kLevelHoldMs;
    if (silentMs <= 0) return level;
    unsigned const periodMs = getLevelPeriod(format);
    unsigned const silent = static_cast<unsigned>(silentMs);
    return silent < periodMs ? level * (periodMs - silent) / periodMs : 0;
}

ZTCodec* VMediaLeg::getAudioEncoder(short& payloadType, ZTWaveDescr const& format) {
    return local.getEncoder(payloadType, format);
}

// --- descriptions ---

ZTString const* VMediaLeg::processRemoteSDP(VSDP* sdp, bool reselect, unsigned short& packetSamples) {
    packetSamples = 0;
    rcvCode = -1;
    rcvReported = false;
    ZTString const* error = remote.processSDP(sdp, reselect);
    if (!error && reselect) {
        error = local.selectCodec(remote.media, false);
        if (ZTCodecClass const* c = local.getSelectedCodecClass()) packetSamples = c->fixedSamples;
    }
    if (error) {
        log(1, "SDP cannot be set. %X", error);
        return error;
    }
    bool const known = remote.address.isKnown();
    local.options.receives = !localHold && known && remote.options.sends;
    local.options.sends = known && remote.options.receives;
    ZBInetPair const address = pairOf(remote.address.address, remote.address.rtpPort);
    if (!remote.media) {
        log(2, "set:%T SDP(noaudio)", &address);
        return nullptr;
    }
    int ids[3] = {-1, -1, -1};
    ZTString const* names[3] = {nullptr, nullptr, nullptr};
    for (unsigned i = 0; i < 3 && i < remote.media->codecs.count(); ++i) {
        ZTSDictionary const* f = remote.media->codecs.sDictionaryAtIndex(i);
        ids[i] = static_cast<int>(f->numberValueForCKey(VSDPMedia::keyCodecID->getText()));
        ZTObject* name = f->objectForKey(VSDPMedia::keyCodecName->getText());
        if (name && name->classID() == ZTString::ID.get()) names[i] = static_cast<ZTString const*>(name);
    }
    log(2, "set:%T SDP(%d=DTMF %d=%@,%d=%@,%d=%@)%@ <-> (%@)%@", &address, int(remote.options.eventPayload),
        ids[0], names[0], ids[1], names[1], ids[2], names[2], remote.options.getDirection(nullptr),
        local.getSelectedCodeName(), local.options.getDirection(nullptr));
    return nullptr;
}
