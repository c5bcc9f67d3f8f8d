// Telephone events of a leg: sending RFC 4733 events from a queue of 10, and recognising received
// ones from RFC 4733 packets or from DTMF tones in the received audio.
#include "VMediaLeg.h"

#include "VByteOrder.h"

namespace {

constexpr unsigned SendAbandonEventMsec = 200;
constexpr unsigned kQueueSize = 10;
constexpr unsigned kEventPacketMs = 20;
// A slot this far from the clock means the channel clock wrapped (every 10 hours) or the thread
// stood still; the event then goes on from now instead of waiting hours or bursting.
constexpr int kSlotJumpMs = 1000;
// A sending timer at most this far behind the clock, or one that moved this recently, belongs to
// audio still coming (a microphone hands its audio over a device buffer late, often more than this
// late); otherwise it stood still without audio.
constexpr int kTimerFlowingMs = 100;

// 256 x 2cos(2 pi k / 92) for the bin k nearest each DTMF frequency, over 92 samples at 8000 Hz.
constexpr unsigned dtmfCoeff256Y[4] = {437, 418, 397, 374};  // 697, 770, 852, 941 Hz
constexpr unsigned dtmfCoeff256X[4] = {295, 266, 203, 138};  // 1209, 1336, 1477, 1633 Hz
constexpr int dtmfCodes[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};
constexpr unsigned kGoertzelBlock = 92;
constexpr unsigned kToneThreshold = 120;

// The strongest of four filters, the first on a tie; -1 when none reaches the threshold.
int strongest(ZBLegAudioSamples const& store, unsigned const (&coefficients)[4]) {
    int best = -1;
    unsigned bestPower = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned const m = store.calcGoertzel(kGoertzelBlock, coefficients[i]) / 1000;
        if (best < 0 || m > bestPower) {
            best = i;
            bestPower = m;
        }
    }
    return bestPower < kToneThreshold ? -1 : best;
}

}  // namespace

bool VMediaLeg::enqueueDTMF(unsigned char code, unsigned short ms) {
    if (queueCount >= kQueueSize) {
        log(1, "failed to enqueue DTMF(%d), %d events pending", int(code), int(queueCount));
        return false;
    }
    queue[queueCount++] = {code, ms};
    log(4, "DTMF(%d-%d) enqueued (%d stacked)", int(code), int(ms), int(queueCount));
    return true;
}

// Events go to the peer under the payload number it declared for receiving them (its description's
// telephone-event); before any description, under the number we advertise.
short VMediaLeg::eventPayloadToSend() const {
    if (remote.options.eventPayload >= 0) return remote.options.eventPayload;
    return local.options.eventPayload >= 0 ? local.options.eventPayload : short(101);
}

bool VMediaLeg::startNextEvent(unsigned timer, unsigned nowMs) {
    while (queueCount > 0) {
        QueuedEvent const head = queue[0];
        --queueCount;
        for (unsigned i = 0; i < queueCount; ++i) queue[i] = queue[i + 1];
        // A peer whose description has no telephone-event would take the packets for audio.
        if (remote.isSet && remote.options.eventPayload < 0) {
            log(3, "DTMF(%d-%d) dropped: peer takes no telephone events", int(head.code), int(head.ms));
            continue;
        }
        sendCode = head.code;
        sendTotalMs = head.ms < 10000 ? head.ms : uint16_t(10000);
        // While audio comes the event takes the timer's slots: the audio it stands for is left out,
        // and the audio after it goes on with timestamps that keep their pace with the sender's
        // clock. Started ahead of the timer, the event would put every later packet that much
        // ahead of its time. The timer stands still while there is no audio to send, though; an
        // event started from where it stood would go out in one burst. It starts in the present
        // slot then (the caller's clock reading is a slot boundary).
        sendStartMs = sendSlotMs = timerFlowing(nowMs, timer) ? timer : nowMs;
        sendTimerAtStart = timer;
        sendSentMs = 0;
        sendFirstDone = false;
        ++dtmfSent;
        return true;
    }
    return false;
}

void VMediaLeg::sendOneEventPacket(OSDatagramSocket& rtp) {
    sendSentMs = static_cast<uint16_t>(sendSentMs + kEventPacketMs < sendTotalMs ? sendSentMs + kEventPacketMs
                                                                                 : sendTotalMs);
    unsigned char packet[16];
    packet[12] = static_cast<unsigned char>(sendCode);
    packet[13] = sendSentMs < sendTotalMs ? 0x0F : 0x8F;
    unsigned const duration = (sendSentMs * 8u) & 0xFFFF;
    putBE16(packet + 14, duration);
    short const type = static_cast<short>(eventPayloadToSend() | (sendFirstDone ? 0 : 0x80));
    sendRTPPacket(rtp, packet, sizeof packet, type, sendStartMs * 8, sendSlotMs);
    sendFirstDone = true;
    sendSlotMs += kEventPacketMs;
}

bool VMediaLeg::eventSlotsPassed(unsigned nowMs, unsigned& timer) const {
    // The audio that came meanwhile moves the shared sending timer over the event's slots, each
    // one once, and is left out for this peer until the timer is past the event: the audio after
    // it starts behind it. A microphone hands its audio over late, so the event may have gone out
    // before the timer got there. A timer that stood still meanwhile (no audio) is moved past the
    // event.
    auto const behind = static_cast<int32_t>(sendSlotMs - timer);
    if (behind <= 0) return true;
    bool const moved = timer != sendTimerAtStart ||
                       (timerSeenKnown && static_cast<int32_t>(nowMs - timerMovedMs) <= kTimerFlowingMs);
    if (moved && timerFlowing(nowMs, timer)) return false;
    timer = sendSlotMs;
    return true;
}

bool VMediaLeg::timerFlowing(unsigned nowMs, unsigned timer) const {
    return static_cast<int32_t>(nowMs - timer) <= kTimerFlowingMs ||
           (timerSeenKnown && static_cast<int32_t>(nowMs - timerMovedMs) <= kTimerFlowingMs);
}

bool VMediaLeg::sendRTPEventPacket(OSDatagramSocket& rtp, unsigned nowMs, unsigned& timer) {
    if (timerSeenKnown && timer != timerSeen) timerMovedMs = nowMs;
    timerSeen = timer;
    timerSeenKnown = true;
    bool sent = false;
    for (;;) {
        if (sendCode >= 0 && sendSentMs < sendTotalMs) {
            auto const lag = static_cast<int32_t>(nowMs - sendSlotMs);
            if (lag <= -kSlotJumpMs || lag >= kSlotJumpMs) {
                sendSlotMs = nowMs;
            } else if (lag < 0) {
                return sent;  // the next packet's slot has not come yet
            }
            sendOneEventPacket(rtp);
            sent = true;
            continue;  // further slots already due are sent at once
        }
        if (sendCode >= 0) {
            if (!eventSlotsPassed(nowMs, timer)) return sent;
            log(4, "DTMF(%d-%d) sent", int(sendCode), int(sendTotalMs));
            sendCode = -1;
        }
        if (!startNextEvent(timer, nowMs)) return sent;
    }
}

int VMediaLeg::reportReceived(int code, unsigned& durationMs, unsigned ms) {
    durationMs = ms;
    ++dtmfReceived;
    return code;
}

int VMediaLeg::processEventPacket(unsigned char markerAndType, unsigned char const* payload,
                                  unsigned long length, unsigned timestamp, unsigned short seq,
                                  unsigned sender, unsigned nowMs, unsigned& durationMs) {
    unsigned const shown = static_cast<unsigned>(length);
    log(5, "inp:(%d,%h)%h(%d):(%d)%P", int(seq), timestamp, sender, int(markerAndType & 0x7F), shown, shown,
        payload);
    if (length < 4) return -1;
    if (rcvCode != -1 && static_cast<uint16_t>(rcvLastSequence - seq) <= 99) return -1;
    bool const marker = (markerAndType & 0x80) != 0;
    uint16_t const window = rcvLastMarker ? 3 : 5;
    auto const gap = static_cast<uint16_t>(seq - rcvLastSequence);
    rcvLastSequence = seq;
    unsigned duration = be16(payload + 2);
    unsigned const swapped = le16(payload + 2);
    // Some senders write the duration little-endian; a value too long for an event that reads as a
    // whole number of 20 ms packets the other way round is taken that way.
    if (duration > 8191 && swapped % 160 == 0) duration = swapped;
    noteEventSpan(timestamp, duration, sender);
    if (seq == expectedSequence) ++expectedSequence;

    bool same = payload[0] == rcvCode && duration >= rcvDuration && gap < window;
    if (same && marker) {
        if (timestamp == rcvTimestamp || (duration > rcvDuration && rcvLastMarker)) {
            if (!rcvLastMarker || timestamp != rcvTimestamp) log(3, "'new event' tag for an old event");
        } else {
            same = false;
        }
    }
    int answer = -1;
    if (!same) {
        if (rcvCode == -1 || rcvReported) {
            log(5, "new DTMF(%d) started", int(rcvCode));
        } else if (rcvDuration < 200) {
            log(3, "abandoned DTMF(%d) dropped: duration=%d", int(rcvCode), int(rcvDuration));
        } else if (payload[1] & 0x80) {
            log(3, "abandoned DTMF(%d) dropped: got 'end'-packet for a new inpEvent", int(rcvCode));
        } else {
            log(3, "abandoned DTMF(%d) reported on new", int(rcvCode));
            answer = reportReceived(rcvCode, durationMs, rcvDuration / 8u);
        }
        rcvReported = false;
    }
    rcvTimestamp = same ? timestamp : 0;
    rcvCode = payload[0];
    rcvDuration = static_cast<uint16_t>(duration);
    rcvLastTime = nowMs;
    rcvLastMarker = marker;
    if ((payload[1] & 0x80) && !rcvReported) {
        rcvReported = true;
        answer = reportReceived(rcvCode, durationMs, duration / 8);
    }
    return answer;
}

int VMediaLeg::checkPendingEvent(unsigned nowMs, unsigned& durationMs) {
    if (rcvCode == -1 || rcvReported) return -1;
    if (remote.options.eventPayload >= 0) {
        if (nowMs - rcvLastTime < SendAbandonEventMsec) return -1;
        log(3, "rcv: DTMF(%d-%d) abandoned, reporting", int(rcvCode), int(rcvDuration / 8u));
        rcvReported = true;
        return reportReceived(rcvCode, durationMs, rcvDuration / 8u);
    }
    if (rcvLastSequence <= 3 && nowMs - rcvLastTime < 100) return -1;
    log(4, "rcv: DTMF(%d-%d) inband", int(rcvCode), int(rcvDuration));
    rcvReported = true;
    int const code = rcvCode;
    rcvCode = -1;
    return reportReceived(code, durationMs, rcvDuration);
}

void VMediaLeg::detectInbandDTMF(unsigned nowMs) {
    int const column = strongest(store, dtmfCoeff256X);
    int const row = column < 0 ? -1 : strongest(store, dtmfCoeff256Y);
    if (row < 0) {
        if (rcvCode != -1) ++rcvLastSequence;
        return;
    }
    int const code = dtmfCodes[row][column];
    if (code == rcvCode && nowMs - rcvLastTime <= 149) {
        rcvDuration = static_cast<uint16_t>(rcvDuration + (nowMs - rcvLastTime));
        rcvLastTime = nowMs;
    } else {
        rcvCode = static_cast<int16_t>(code);
        rcvDuration = 0;
        rcvLastTime = nowMs;
        rcvReported = false;
    }
    rcvLastSequence = 0;
    log(5, "inband DTMF: %d-%d", code, int(rcvDuration));
}
