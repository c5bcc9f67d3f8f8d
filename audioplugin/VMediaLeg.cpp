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

#include <speex/speex_resampler.h>

ZTStringConst const VMediaLeg::ID{"VMediaLeg"};
ZTString const* VMediaLeg::theRTCPDomain = nullptr;
ZTSDictionary* VMediaLeg::codecPriorities = nullptr;

namespace {

constexpr int SmoothAdjustmentSlice = 20;
constexpr int SmoothAdjustmentDelta = 40;
constexpr int AvgReadTimerPackets = 50;
constexpr int JumpAdjustmentDelta = 1000;
constexpr char tRTCPNameTag[] = "MEDIA-";
constexpr unsigned lRTCPNameTag = 6;
constexpr unsigned long kMaxPayload = 2036;
constexpr unsigned long kMaxDecoded = 2048;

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

// A share of each read that may be skipped while a held-back reading catches up: a quarter, so a
// quiet stretch plays a quarter faster and a hold-back of a quarter second is given back within
// about a second of quiet.
constexpr unsigned kGiveBackShare = 4;
// Where no quiet comes, the reading takes up the sender's drift by resampling: at most this much
// faster or slower (a hundredth, a sixth of a semitone; real sound cards drift far less), so sound
// that never pauses (music, a noisy room) keeps its delay without a cut or a gap.
constexpr double kMostResampled = 0.01;
// What the clock rule planned on top of the drift is given back over about this long (samples per
// sample read: four seconds at any rate).
constexpr double kPlannedGivenBackReads = 4 * 8000;
// The drift measured over less than this (samples read: five seconds at 8000 Hz) is too uncertain to
// follow: a loaded machine that starves a sender or the channel for a moment moves the clock rule as
// drift does. Until then what the clock rule planned waits for quiet, as a stall's hold-back does.
constexpr uint64_t kDriftMeasuredFrom = 5 * 8000;
// Below this the ratio is no drift but the rounding of one: the stream is read as it is.
constexpr double kLeastResampled = 0.0001;
// The most samples one resampled read takes in.
constexpr unsigned kMostResampledIn = 1024;
// Reads in a row that found no quiet to move in before the stream is resampled (half a second).
constexpr unsigned kResampleAfterReads = 25;
// The speex resampler's quality (0-10): 4 keeps the voice band clean at little cost; its filter
// takes in up to this many samples beyond what it has played.
constexpr int kResamplerQuality = 4;
constexpr unsigned kResamplerLead = 40;
// Packets that come this soon after a re-sync (ms, under a packet time) are the rest of the burst
// that caused it.
constexpr unsigned kBurstMs = 10;
// Quiet enough to skip unheard: about -36 dBFS, below speech and above a microphone's hiss.
constexpr int kQuietPeak16 = 512;
constexpr int kQuietPeak8 = 2;
// How far before late audio the reading is moved back to it (ms): the rest of a burst that the
// network reordered comes meanwhile.
constexpr unsigned kLateMarginMs = 40;

// Whether the store's samples in [position, position + count) have all come and are all quiet.
bool quietStretch(ZBLegAudioSamples const& store, unsigned position, unsigned count) {
    unsigned char buffer[512];
    unsigned const b = store.bytesPerSample;
    while (count > 0) {
        unsigned const n = count < sizeof buffer / b ? count : unsigned(sizeof buffer / b);
        ZBLegAudioSamples::readInfo info{0, 0};
        store.readSlice(position, n, buffer, sizeof buffer, false, 100, info);
        if (info.samplesRead != n) return false;
        for (unsigned i = 0; i < n; ++i) {
            int const v =
                b == 2 ? int(int16_t(uint16_t(buffer[2 * i] | buffer[2 * i + 1] << 8))) : buffer[i] - 128;
            if (absolute(v) > (b == 2 ? kQuietPeak16 : kQuietPeak8)) return false;
        }
        position += n;
        count -= n;
    }
    return true;
}

}  // namespace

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
    windowLeast = windowMost = kNoClockDiff;
    windowCount = 0;
    std::fill(std::begin(windowSpreads), std::end(windowSpreads), uint16_t(0));
    jitterHold = 0;
    forgetDrift();
    offset = 0;
    readingKnown = false;
    heldBack = 0;
    holdInQuiet = 0;
    recentCount = 0;
    playedEnd = 0;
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

void VMediaLeg::restartStore(unsigned position) {
    store.writeIndex = 0;
    store.level = 0;
    store.putZeros(ZBLegAudioSamples::kRingBytes / store.bytesPerSample);
    store.endPosition = position;
}

void VMediaLeg::switchStoreWidth(ZTWaveDescr const& format) {
    unsigned const width = format.bitsPerSample / 8u;
    if (width == store.bytesPerSample || (width != 1 && width != 2)) return;
    store.bytesPerSample = static_cast<uint16_t>(width);
    restartStore(store.endPosition);
}

void VMediaLeg::resetBuffer(unsigned timestamp, unsigned localSamples) {
    offset = timestamp - localSamples;
    clockDiffEarliest = kNoClockDiff;
    windowLeast = windowMost = kNoClockDiff;
    forgetDrift();
    readingKnown = false;
    heldBack = 0;
    holdInQuiet = 0;
    recentCount = 0;
    playedEnd = timestamp;
    restartStore(timestamp);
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
        resetBuffer(timestamp, localSamples);
    }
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
    unsigned const perMs = format.sampleRate / 1000 ? format.sampleRate / 1000 : 1;
    auto const placeOf = [&] {
        return offset + (format.sampleRate / 100 * decoder->samplesToMilliseconds(timestamp - offset)) / 10;
    };
    unsigned position = placeOf();
    // Audio that comes after the recorder read past its place (a starved sender catching up, a
    // burst after a stall, in whatever order the network gives it back) is played late rather than
    // dropped: the reading moves back to it, in whole milliseconds so that positions keep their
    // grid, and a margin further, so that the rest of a reordered burst still comes before it is
    // read. Only over what the reading played as silence after the last received audio: moved back
    // over received audio, it would play that twice. Further back than half the store it would be
    // overwritten before it is read anyway.
    auto const late = static_cast<int32_t>(nextRead - position);
    auto const silent = static_cast<int32_t>(position - playedEnd);
    auto const half = static_cast<int32_t>(ZBLegAudioSamples::kRingBytes / store.bytesPerSample / 2);
    if (readingKnown && late > 0 && late <= half && silent >= 0) {
        unsigned const lateRounded = (static_cast<unsigned>(late) + perMs - 1) / perMs * perMs;
        int32_t const roomBefore = silent - static_cast<int32_t>(lateRounded - static_cast<unsigned>(late));
        int32_t const roomInStore = half - late;
        int32_t const roomForMargin = std::min(roomBefore, roomInStore);
        unsigned const margin =
            roomForMargin > 0
                ? std::min(kLateMarginMs * perMs, static_cast<unsigned>(roomForMargin) / perMs * perMs)
                : 0;
        unsigned const back = lateRounded + margin;
        offset -= back;
        nextRead -= back;
        heldBack += back;
        log(3, "inp:(%d,%h)%h %d ms late: reading held back", int(seq), timestamp, sender, int(back / perMs));
        position = placeOf();
    }
    unsigned const packetMs = decoder->samplesToMilliseconds(timestamp - offset);
    store.putSlice(position, decoded, n);
    recentSpans[recentCount++ % kRecentSpans] = {position,
                                                 position + static_cast<unsigned>(n / store.bytesPerSample)};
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

bool VMediaLeg::alignClock(ZTCodec const* decoder, unsigned timestamp, unsigned short seq,
                           unsigned localSamples, int received) {
    if (absolute(received) >= JumpAdjustmentDelta) {
        log(2, "inp:(%d,%h)%h clock diff=%d (%dms), re-synching", int(seq), timestamp, remoteSSRC,
            int(timestamp - localSamples), received);
        resetBuffer(timestamp, localSamples);
        return true;
    }
    // The rule is there for two sound cards whose clocks drift apart. Drift moves every packet;
    // the network only ever makes packets later (a stall's burst, jitter), so the packet it delayed
    // least shows the clocks, and late ones are no drift at all. What the reading is still to move
    // where the audio is quiet counts as moved.
    int const planned = received - static_cast<int>(decoder->samplesToMilliseconds(heldBack)) +
                        static_cast<int>(decoder->samplesToMilliseconds(holdInQuiet));
    if (planned > clockDiffEarliest) clockDiffEarliest = planned;
    measureJitter(planned, seq % AvgReadTimerPackets == 0, decoder->millisecondsToSamples(1));
    auto const clock = static_cast<int32_t>(timestamp - localSamples);
    if (windowClockEarliest == kNoClockDiff || clock > windowClockEarliest) windowClockEarliest = clock;
    if (seq % AvgReadTimerPackets != 0) return false;
    noteClockStep(localSamples, decoder->millisecondsToSamples(1));
    int const diff = clockDiffEarliest;
    clockDiffEarliest = kNoClockDiff;
    if (absolute(diff) < SmoothAdjustmentDelta) return false;
    int const k = (absolute(diff) / SmoothAdjustmentSlice) / 2;
    unsigned const samples = decoder->millisecondsToSamples(static_cast<unsigned>(SmoothAdjustmentSlice * k));
    // The stream running ahead of the reading, the reading moves on where the audio is quiet; the
    // stream coming too close, it moves back over quiet audio it has just played. Either first
    // takes back what is still planned the other way.
    uint32_t& against = diff > 0 ? holdInQuiet : heldBack;
    uint32_t& along = diff > 0 ? heldBack : holdInQuiet;
    unsigned const cancelled = against < samples ? against : samples;
    against -= cancelled;
    along += samples - cancelled;
    // A step the sender made is no drift: the move that takes it up waits for quiet, as a stall's
    // hold-back does, rather than have the stream resampled off pitch for seconds.
    int64_t const move = diff > 0 ? int64_t(samples) : -int64_t(samples);
    int64_t const ofStep = clockStepped * move > 0
                               ? (move > 0 ? std::min(clockStepped, move) : std::max(clockStepped, move))
                               : 0;
    clockStepped -= ofStep;
    countDrift(move - ofStep, localSamples, decoder->millisecondsToSamples(1));
    log(3, "inp:(%d,%h)%h avg clock diff=%dms, adjusting by %dms (%d)", int(seq), timestamp, remoteSSRC, diff,
        diff < 0 ? -SmoothAdjustmentSlice * k : SmoothAdjustmentSlice * k, int(samples));
    return false;
}

void VMediaLeg::countDrift(int64_t moved, unsigned localSamples, unsigned perMs) {
    windowMoved = moved;
    windowCounted = 0;
    int64_t counted = 0;
    if (moved < 0) {
        // A stream coming too close is followed at once: waiting, the reading would run out of
        // audio and play silence into sound.
        counted = moved;
        driftAhead = false;
        driftPending = 0;
    } else if (moved > 0) {
        // One move ahead alone may be a step too small to tell from jitter (a call resumed, a sound
        // started a packet or two ahead), and waiting costs only delay: a drift shows as a second
        // move the same way, no sooner than the fastest drift we follow needs to make one.
        bool const apart =
            localSamples - driftPendingAt >= unsigned(SmoothAdjustmentSlice / kMostResampled) * perMs;
        if (driftAhead) {
            counted = moved;
        } else if (driftPending > 0 && apart) {
            counted = driftPending + moved;
            driftAhead = true;
            driftPending = 0;
        } else {
            driftPending = moved;
            driftPendingAt = localSamples;
        }
    }
    if (counted > 0) clockAhead += static_cast<uint32_t>(counted);
    clockAhead = std::min(clockAhead, heldBack);
    clockPlanned += counted;
    windowCounted = counted;
}

void VMediaLeg::noteClockStep(unsigned localSamples, unsigned perMs) {
    int32_t const earliest = windowClockEarliest;
    windowClockEarliest = kNoClockDiff;
    int64_t const lastMoved = windowMoved, lastCounted = windowCounted;
    windowMoved = windowCounted = 0;
    if (earliest == kNoClockDiff) return;
    if (windowClockKnown) {
        // The most the fastest drift we follow moves the clocks over the window, and the clock
        // rule's unit for the grid of packet times the least delayed packet arrives on.
        int64_t const move = int64_t(earliest) - windowClock;
        double const drifted = kMostResampled * double(localSamples - windowEndSamples) +
                               double((SmoothAdjustmentSlice + 1) * perMs);
        if (double(std::abs(move)) > drifted) {
            // A step that began in the window before is one step with this one, and the move the
            // clock rule made for its start was no drift either.
            int64_t step = move + (windowMove * move > 0 ? windowMove : 0);
            if (lastMoved * move > 0) {
                step -= lastMoved;
                clockPlanned -= lastCounted;
                if (lastCounted > 0) clockAhead -= std::min<uint32_t>(clockAhead, uint32_t(lastCounted));
            }
            // A lone move ahead before it proves no drift either.
            if (move > 0) driftPending = 0;
            clockStepped += step;
            windowMove = 0;
            log(3, "inp: sender's clock stepped by %dms", int(move / int64_t(perMs ? perMs : 1)));
        } else {
            windowMove = move;
        }
    }
    windowClockKnown = true;
    windowClock = earliest;
    windowEndSamples = localSamples;
}

void VMediaLeg::measureJitter(int planned, bool windowEnds, unsigned perMs) {
    if (windowLeast == kNoClockDiff || planned < windowLeast) windowLeast = planned;
    if (windowMost == kNoClockDiff || planned > windowMost) windowMost = planned;
    if (!windowEnds) return;
    windowSpreads[windowCount++ % kJitterWindows] =
        static_cast<uint16_t>(std::min<int64_t>(int64_t(windowMost) - windowLeast, 0xFFFF));
    windowLeast = windowMost = kNoClockDiff;
    // The lower median: of two windows, a stall in one asks for no delay.
    unsigned const n = std::min(windowCount, kJitterWindows);
    uint16_t sorted[kJitterWindows];
    std::copy(windowSpreads, windowSpreads + n, sorted);
    std::nth_element(sorted, sorted + (n - 1) / 2, sorted + n);
    jitterHold = sorted[(n - 1) / 2] * perMs;
}

int VMediaLeg::readSamples(unsigned nowMs, unsigned fromMs, unsigned lengthMs, ZTWaveDescr const& format,
                           unsigned char* buffer, unsigned long size, bool mix, unsigned volume,
                           unsigned* realMs, unsigned* level) {
    if (realMs) *realMs = 0;
    if (level) *level = 0;
    unsigned const perTenMs = format.sampleRate / 100;
    if (lengthMs == 0 || perTenMs == 0) return 0;
    switchStoreWidth(format);
    unsigned const count = lengthMs * perTenMs / 10;
    unsigned const perMs = perTenMs / 10 ? perTenMs / 10 : 1;
    unsigned from = fromMs * perTenMs / 10 + offset;
    // A reading further behind than the store holds would read silence for good: it goes on from
    // the oldest audio held, in whole milliseconds so that positions keep their grid.
    auto const beforeStore =
        static_cast<int32_t>(store.endPosition - ZBLegAudioSamples::kRingBytes / store.bytesPerSample - from);
    if (readingKnown && beforeStore > 0) {
        auto const moved = (static_cast<uint32_t>(beforeStore) + perMs - 1) / perMs * perMs;
        offset += moved;
        from += moved;
        heldBack -= std::min(heldBack, moved);
        log(3, "rec(%h): reading moved on %d ms to the audio held", from, int(moved / perMs));
    }
    int const moved = moveWhereQuiet(from, count);
    unsigned start = from + static_cast<unsigned>(moved);
    // Quiet comes often in speech, and moving there is unheard; only sound that stays loud is
    // resampled, and only for what the clock rule planned: a stall's hold-back waits for quiet.
    if (moved != 0 || (clockAhead == 0 && holdInQuiet == 0))
        loudReads = 0;
    else if (loudReads < kResampleAfterReads)
        ++loudReads;
    double const ratio = loudReads >= kResampleAfterReads && store.bytesPerSample == 2 &&
                                 size >= 2ul * count && 2 * count <= kMostResampledIn
                             ? resampleRatio()
                             : 0;
    // The resampler takes in the filter's length beyond what it plays: only audio that has come, or
    // it would play silence where audio still comes and skip that audio.
    bool const resample =
        std::abs(ratio) >= kLeastResampled && static_cast<int32_t>(store.endPosition - start) >=
                                                  static_cast<int32_t>(count + count / 50 + kResamplerLead);
    // A resampled read goes on where the last one left off, a fraction of a sample past the grid,
    // unless the reading moved since.
    bool const goesOn =
        resample && resampling && moved == 0 && fromMs == resampleFromMs && from == resampleGrid;
    if (goesOn) start = resampleNext;
    resampling = goesOn;
    ZBLegAudioSamples::readInfo info{0, 0};
    unsigned const loud = resample ? readResampled(start, count, ratio, buffer, mix, volume, info)
                                   : store.readSlice(start, count, buffer, size, mix, volume, info);
    unsigned const real = info.samplesRead * 10 / perTenMs;
    unsigned const energy = count ? info.energy / count : 0;
    resampling = resample;
    nextRead = resample ? resampleNext : start + count;
    readingKnown = true;
    samplesSinceSync += count;
    notePlayed(start, nextRead);
    if (resample) {
        // The offset follows the resampled reading in whole milliseconds, as what the clock rule
        // planned moves, and stays at or behind it: once resampling ends, the reading goes on from
        // up to a millisecond before where it stood (the filter blurred those samples anyway)
        // rather than skip sound.
        auto const ahead = static_cast<int32_t>(nextRead - ((fromMs + lengthMs) * perTenMs / 10 + offset));
        auto const ms = static_cast<int32_t>(perMs);
        int32_t const whole = (ahead >= 0 ? ahead / ms : -((-ahead + ms - 1) / ms)) * ms;
        if (whole > 0) {
            uint32_t const planned = std::min(clockAhead, static_cast<uint32_t>(whole));
            offset += planned;
            clockAhead -= planned;
            heldBack -= std::min(heldBack, planned);
        } else if (whole < 0) {
            uint32_t const planned = std::min(holdInQuiet, static_cast<uint32_t>(-whole));
            offset -= planned;
            holdInQuiet -= planned;
        }
    }
    uint32_t const beyondJitter = heldBackBeyondJitter();
    if (info.samplesRead == 0 && beyondJitter > 0) {
        // Nothing received yet where the reading stands: the delay late audio added beyond what
        // the jitter asks for is given back here, where skipping cuts nothing.
        unsigned const step = beyondJitter < count ? beyondJitter : count;
        offset += step;
        nextRead += step;
        heldBack -= step;
        resampling = false;
    } else if (info.samplesRead == 0 && holdInQuiet > 0) {
        // Nor does moving back here play anything twice but silence.
        unsigned const step = holdInQuiet < count ? holdInQuiet : count;
        offset -= step;
        nextRead -= step;
        holdInQuiet -= step;
        resampling = false;
    }
    clockAhead = std::min(clockAhead, heldBack);
    resampleFromMs = fromMs + lengthMs;
    resampleGrid = resampleFromMs * perTenMs / 10 + offset;
    if (realMs) *realMs = real;
    if (level) *level = energy;
    int const dVirt = static_cast<int>(fromMs - nowMs);
    int const dRead = static_cast<int>(real - lengthMs);
    unsigned const shown = static_cast<unsigned>(size < 64 ? size : 64);
    log(5, "rec(%h-%h): dVirt=%4+dms, dRead=%4+dms, level=%4+d/%4+d (%d):%P", start, start + count, dVirt,
        dRead, int(energy), int(store.levelPeriod ? store.level / store.levelPeriod : 0), int(count), shown,
        buffer);
    if (real != lengthMs)
        log(3, "rec(%h-%h) noise=%d%%, dVirt=%4+dms, dRead=%4+dms", start, start + count,
            int((lengthMs - real) * 100 / lengthMs), dVirt, dRead);
    return static_cast<int>(loud * 10 / perTenMs);
}

void VMediaLeg::notePlayed(uint32_t start, uint32_t end) {
    unsigned const n = recentCount < kRecentSpans ? recentCount : kRecentSpans;
    for (unsigned i = 0; i < n; ++i) {
        Span const& span = recentSpans[i];
        if (static_cast<int32_t>(span.from - end) >= 0 || static_cast<int32_t>(span.to - start) <= 0)
            continue;
        uint32_t const played = static_cast<int32_t>(span.to - end) < 0 ? span.to : end;
        if (static_cast<int32_t>(played - playedEnd) > 0) playedEnd = played;
    }
}

int VMediaLeg::moveWhereQuiet(unsigned start, unsigned count) {
    unsigned const share = count / kGiveBackShare;
    uint32_t const beyondJitter = heldBackBeyondJitter();
    if (beyondJitter > 0) {
        // The stream runs normally again once the backlog late audio left stays ahead of the
        // reading: what of it lies in a quiet stretch is skipped, a little every read, until the
        // reading is where it stood before. Only audio that has come is skipped, and a read's worth
        // stays ahead, so a reading held back for a sender that stays late gives nothing back.
        unsigned step = share < beyondJitter ? share : beyondJitter;
        int32_t const spare =
            static_cast<int32_t>(store.endPosition - (start + count)) - static_cast<int32_t>(count);
        if (spare < static_cast<int32_t>(step)) step = spare > 0 ? static_cast<unsigned>(spare) : 0;
        if (step == 0 || !quietStretch(store, start, step + count)) return 0;
        offset += step;
        heldBack -= step;
        return static_cast<int>(step);
    }
    if (holdInQuiet > 0 && heldBack == 0) {
        // Back over quiet just played, into quiet still to play: a pause grows a little, unheard.
        unsigned const step = share < holdInQuiet ? share : holdInQuiet;
        if (step == 0 || !quietStretch(store, start - step, step + count)) return 0;
        offset -= step;
        holdInQuiet -= step;
        return -static_cast<int>(step);
    }
    return 0;
}

void VMediaLeg::ResamplerDeleter::operator()(SpeexResamplerState_* state) const {
    speex_resampler_destroy(state);
}

void VMediaLeg::forgetDrift() {
    clockAhead = 0;
    clockPlanned = 0;
    clockStepped = 0;
    windowClockKnown = false;
    windowMove = 0;
    windowMoved = windowCounted = 0;
    driftPending = 0;
    driftAhead = false;
    windowClockEarliest = kNoClockDiff;
    loudReads = 0;
    samplesSinceSync = 0;
    resampling = false;
    resynced = false;
}

double VMediaLeg::resampleRatio() const {
    // What the clock rule planned since the stream began, over the time it took, is the drift: the
    // reading follows it, and gives back or takes up what is still planned on top. Without a drift
    // that way, what the clock rule planned came of a moment's load, not of the clocks.
    if (samplesSinceSync < kDriftMeasuredFrom) return 0;
    double const drift = double(clockPlanned) / double(samplesSinceSync);
    double const planned = (double(clockAhead) - double(holdInQuiet)) / kPlannedGivenBackReads;
    if (drift * planned <= 0 || std::abs(drift) < kLeastResampled) return 0;
    return std::clamp(drift + planned, -kMostResampled, kMostResampled);
}

unsigned VMediaLeg::readResampled(unsigned start, unsigned count, double ratio, unsigned char* out, bool mix,
                                  unsigned volume, ZBLegAudioSamples::readInfo& info) {
    // The ratio in steps of the least one followed, so that the filter is not set up every read.
    constexpr spx_uint32_t den = 10000;
    auto const num = static_cast<spx_uint32_t>(std::lround((1 + ratio) * den));
    if (!resampler) {
        int err = 0;
        resampler.reset(speex_resampler_init_frac(1, num, den, num, den, kResamplerQuality, &err));
    } else {
        speex_resampler_set_rate_frac(resampler.get(), num, den, num, den);
    }
    SpeexResamplerState_* const state = resampler.get();
    if (!state) {
        info = {0, 0};
        resampleNext = start + count;
        return store.readSlice(start, count, out, 2ul * count, mix, volume, info);
    }
    spx_uint32_t const latency = static_cast<spx_uint32_t>(speex_resampler_get_input_latency(state));
    if (!resampling) {
        speex_resampler_reset_mem(state);
        speex_resampler_skip_zeros(state);
        resampleFed = start;
    }
    // A little more than the read needs, and the filter's half length the first time.
    unsigned const want = std::min(kMostResampledIn, count + count / 50 + latency + 8);
    unsigned char bytes[2 * kMostResampledIn];
    ZBLegAudioSamples::readInfo got{0, 0};
    store.readSlice(resampleFed, want, bytes, sizeof bytes, false, 100, got);
    spx_int16_t in[kMostResampledIn];
    for (unsigned i = 0; i < want; ++i)
        in[i] = static_cast<spx_int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    spx_int16_t played[kMostResampledIn] = {};
    spx_uint32_t inLength = want, outLength = count;
    speex_resampler_process_int(state, 0, in, &inLength, played, &outLength);
    resampleFed += inLength;
    resampleNext = resampleFed - latency;
    info = {std::min(count, static_cast<unsigned>(uint64_t(got.samplesRead) * count / want)), 0};
    unsigned loud = 0;
    for (unsigned i = 0; i < count; ++i, out += 2) {
        int v = (mix ? int(int16_t(uint16_t(out[0] | (out[1] << 8)))) : 0) +
                int(played[i]) * static_cast<int>(volume) / 100;
        if (v < -29000 || v >= 29000) ++loud;
        v = std::clamp(v, -32768, 32767);
        out[0] = static_cast<unsigned char>(v & 0xFF);
        out[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
        int const hi = v >> 8;
        info.energy += static_cast<unsigned>(hi * hi);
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
