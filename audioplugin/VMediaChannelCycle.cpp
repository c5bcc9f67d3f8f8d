// The processor thread's cycle: send what is due, receive one datagram and hand it to its peer,
// mix the local stream, then the slower RTCP reads and SDES reports.
#include "VMediaChannel.h"

#include "OSThread.h"
#include "VByteOrder.h"
#include "VQuiet.h"

#include <algorithm>

// --- the processor ---

void VMediaChannel::starter(ZTObject* self) {
    static_cast<VMediaChannel*>(self)->processor();
}

void VMediaChannel::checkTimer(unsigned boundary) {
    int const behind = static_cast<int>(boundary - sendingTimer);
    // A timer a little ahead of the clock (a sound's lead, a digit's last slot, a shorter preplay)
    // waits for the clock: set back, the packets after it would reuse timestamps already sent. Only
    // a clock that started again leaves it this far ahead.
    int const farAhead = static_cast<int>(packetTimeMs + preplayMs) + 1000;
    // A timer not seen before has no time that passed since it moved: far off, it goes to the clock.
    bool const firstSight = !timerWatched;
    timerWatched = true;
    if (sendingTimer != timerSeen) {
        timerSeen = sendingTimer;
        timerSeenAt = boundary;
    }
    if (-behind > farAhead || (firstSight && behind > 1000)) {
        if (!bridged) log(3, 0, "adjusting sender timer: %d", behind);
        sendingTimer = timerSeen = timerSeenAt = boundary;
    } else if (behind > 1000) {
        // A timer that fell behind (a microphone slower than this clock, a backlog sent late) and
        // then stood still while nothing came: the next packet's timestamp is the last one's and the
        // time that passed since, never more. Put on the clock at once, the stream would jump ahead
        // of its own audio by all it was behind, and the peer would hold that as delay.
        int const still = static_cast<int>(boundary - timerSeenAt) - static_cast<int>(packetTimeMs);
        int const step = std::min(behind, still);
        if (step <= 0) return;
        if (!bridged) log(3, 0, "adjusting sender timer: %d", step);
        sendingTimer += unsigned(step);
        timerSeen = sendingTimer;
        timerSeenAt = boundary;
    }
}

void VMediaChannel::alignTimerToSlots() {
    // Digits go in 20 ms packets whatever the audio's packet time: audio after one starts at the
    // next slot of its own.
    unsigned const within = sendingTimer % packetTimeMs;
    if (within) sendingTimer += packetTimeMs - within;
}

void VMediaChannel::sendStepUnderLock(unsigned now, unsigned& wait) {
    unsigned const b = slotBoundary(now);
    checkTimer(b);
    wait = 10;
    if (currentSound) {
        int const behind = static_cast<int>(b - sendingTimer);
        if (soundStarted) {
            // A timer left behind while nothing was sent is no backlog: the sound starts at the clock.
            soundStarted = false;
            if (behind > 0) sendingTimer = b;
        } else if (behind > kMaxCatchUpMs) {
            if (!bridged) log(3, 0, "sound %d ms late: skipped ahead", behind);
            sendingTimer = b;
        }
        // The microphone is not sent while a sound plays: what it wrote meanwhile is stale.
        localStream.empty();
        doAudioSpeaking(now);
        log(5, 0, "filled: %d", static_cast<int>(sendingTimer - now));
        int const lead = static_cast<int>(sendingTimer - now);
        if (currentSound && lead > static_cast<int>(preplayMs))
            wait = std::min<unsigned>(unsigned(lead) - preplayMs / 2, 10u);
        else if (currentSound)
            wait = 1;  // never a busy loop that retakes the lock at once
    }
    bool slotTaken = false;
    for (unsigned i = 0; i < peers.count(); ++i) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        unsigned duration = 0;
        int const code = peer->checkPendingEvent(now, duration);
        if (code >= 0) processEventUnderLock(peer, code, duration);
        // Digits are paced by the slot the clock stands in, so they start and go on the slot grid.
        bool const sent = peer->sendRTPEventPacket(rtpSocket, b, sendingTimer);
        if (!sent && !bridged && !peer->isSendingEvent() &&
            static_cast<int>(sendingTimer - peer->getLastSent()) >= sendSilencePeriodMsec) {
            sendSilence(peer);
            slotTaken = slotTaken || peer->getLastSent() == sendingTimer;
        }
    }
    alignTimerToSlots();
    // The keep-alive carried the timer's slot: a sound or the microphone starting next must not
    // send other audio under the same timestamp.
    if (slotTaken) sendingTimer += packetTimeMs;
}

void VMediaChannel::afterReceiveUnderLock(unsigned now) {
    if (bridged) return;
    if (!currentSound) doAudioMixing(now);
    if (recordingPosition) doAudioRecording(now);
}

void VMediaChannel::processor() {
    OSThread* me = OSThread::currentThread();
    if (me) {
        me->name = "MediaChannel";
        me->number = localAddress.port;
        statusText = &me->status;
    }
    log(2, 0, "processor started");
    if (ZTString const* error = OSThread::setHighPriority())
        log(1, 0, "failed to increase thread priority. %X", error);
    lastErrorLog = monotonicSeconds();
    lastSDES = lastErrorLog;
    lastRTCPRead = 0;
    errorCount = 0;
    unsigned char buffer[kMaxDatagram + 1];
    for (;;) {
        lock.lock();
        unsigned now = getCurrentMilliseconds();
        unsigned wait = 10;
        status("sending audio");
        sendStepUnderLock(now, wait);
        // Woken when the next slice is due rather than at a datagram or a wait's end that falls up
        // to 10 ms after it: the slice reaches the speaker that much sooner.
        wait = recordingWaitMs(now, wait);
        bool tell = !notices.empty();
        lock.unlock();
        if (tell) announce();

        status("reading data packet");
        unsigned long length = sizeof buffer;
        ZBInetPair from;
        ZTString const* error = rtpSocket.receivePacket(buffer, &length, &from, 0, wait);

        lock.lock();
        now = getCurrentMilliseconds();
        bool backOff = false;
        if (error) {
            backOff = receiveFailedUnderLock(error, from);
        } else {
            status("processing packet");
            parseRTP(buffer, length, from, now);
            errorCount = 0;
            takeQueuedUnderLock(buffer, now);
        }
        afterReceiveUnderLock(now);
        if (stopped) break;
        tell = !notices.empty();
        lock.unlock();
        if (tell) announce();
        if (backOff) {
            // Never under the lock: the client must reach the channel while this thread waits.
            status("sleeping on error");
            OSThread::delayInMilliseconds(200);
        }

        int64_t const seconds = monotonicSeconds();
        if (seconds - lastRTCPRead >= 2) {
            lastRTCPRead = seconds;
            readControlPackets(buffer, sizeof buffer, seconds);
        }
        if (seconds - lastSDES >= 15) {
            lock.lock();
            bool const quiet = bridged;
            lock.unlock();
            if (!quiet) {
                lastSDES = seconds;
                status("sending control packets");
                sendControlPackets();
            }
        }
    }
    log(2, 0, "processor finished");
    lock.conditionValue = 0;
    lock.unlock();
    release();
}

void VMediaChannel::takeQueuedUnderLock(unsigned char* buffer, unsigned now) {
    // Datagrams that queued while this thread was not scheduled are all taken before the recorder
    // reads on: taken one a cycle, their audio would land behind where it already read. A bounded
    // batch, and no wait: the socket is only asked for what it holds.
    for (int n = 0; n < kMaxQueuedBatch && !stopped; ++n) {
        unsigned long length = kMaxDatagram + 1;
        ZBInetPair from;
        if (rtpSocket.receivePacket(buffer, &length, &from, 0, 0)) return;
        parseRTP(buffer, length, from, now);
    }
}

bool VMediaChannel::receiveFailedUnderLock(ZTString const* error, ZBInetPair const& from) {
    int64_t const seconds = monotonicSeconds();
    if (error == OSSocket::ReadingTimeoutError) {
        if (!bridged) log(5, 0, "read time-out");
        errorCount = 0;
    } else if (stopped) {
        // An aborted receive on the way out.
    } else if (seconds - lastErrorLog >= 1) {
        log(1, 0, "inp: %T failed. %X", &from, error);
        lastErrorLog = seconds;
        errorCount = 0;
    } else if (error == OSSocket::ConnectionResetError) {
        log(5, 0, "inp: %T failed. %X", &from, error);
    } else if (++errorCount >= 10) {
        log(5, 0, "inp: %T failed, sleeping. %X", &from, error);
        errorCount = 0;
        return true;
    } else {
        log(5, 0, "inp: %T failed. %X", &from, error);
    }
    return false;
}

void VMediaChannel::readControlPackets(unsigned char* buffer, unsigned long size, int64_t seconds) {
    status("reading control packet");
    // A bounded batch: a flood on the control port must not keep the thread from the audio.
    for (int n = 0; n < 32; ++n) {
        unsigned long got = size;
        ZBInetPair sender;
        ZTString const* error = rtcpSocket.receivePacket(buffer, &got, &sender, 0, 0);
        if (error == OSSocket::ReadingTimeoutError) break;
        if (error) {
            if (seconds - lastErrorLog >= 2) {
                log(1, 0, "inp(ctrl): reading error. %X", error);
                lastErrorLog = seconds;
            }
            break;
        }
        status("processing control packet");
        receiveRTCP(buffer, got, sender);
    }
    rollUpStatistics();
}

void VMediaChannel::rollUpStatistics() {
    lock.lock();
    for (unsigned i = 0; i < peers.count(); ++i) static_cast<VMediaLeg*>(peers.objectAtIndex(i))->init(2);
    lock.unlock();
}

void VMediaChannel::sendControlPackets() {
    lock.lock();
    for (unsigned i = 0; i < peers.count(); ++i) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        if (!peer->local.options.receives || !peer->remote.address.isKnown() || !peer->remote.options.sends)
            continue;
        unsigned char packet[256];
        peer->sendRTCPPacket(rtcpSocket, packet, sizeof packet);
        log(4, peer->getPeerId(), "sending control packets");
    }
    lock.unlock();
}

// --- received datagrams ---

void VMediaChannel::receiveRTP(unsigned char const* data, unsigned long n, ZBInetPair const& from) {
    lock.lock();
    parseRTP(data, n, from, getCurrentMilliseconds());
    // Nearly every datagram leaves nothing to tell: the lock is not taken again for it.
    bool const tell = !notices.empty();
    lock.unlock();
    if (tell) announce();
}

void VMediaChannel::receiveRTCP(unsigned char const* data, unsigned long n, ZBInetPair const& from) {
    lock.lock();
    parseRTCP(data, n, from);
    lock.unlock();
}

void VMediaChannel::parseRTP(unsigned char const* data, unsigned long n, ZBInetPair const& from,
                             unsigned now) {
    unsigned const shown = static_cast<unsigned>(std::min<unsigned long>(n, 32));
    if (n > kMaxDatagram) {
        // The receive buffer is one byte longer than any datagram we take: this one was cut.
        log(3, 0, "inp: %T data too long(more than %d bytes), dropped", &from, int(kMaxDatagram));
        return;
    }
    if (n <= 11 || n < 12 + 4ul * (data[0] & 0x0F)) {
        if (!stopped) log(3, 0, "inp: %T data too short:%P", &from, shown, data);
        return;
    }
    if (bridged) {
        log(3, 0, "%T inp data ignored, bridged", &from);
        return;
    }
    unsigned long header = 12 + 4ul * (data[0] & 0x0F);
    if ((data[0] & 0x20) && n >= header + data[n - 1]) n -= data[n - 1];
    if ((data[0] & 0x10) && n >= header + 4) {
        unsigned long const grown = header + 4 + 4ul * be16(data + header + 2);
        if (grown <= n) header = grown;
    }
    VMediaLeg* peer = findPeer(from, false);
    if (!peer) {
        log(3, 0, "%T inp data dropped, unknown address", &from);
        return;
    }
    uint16_t const sequence = be16(data + 2);
    uint32_t const timestamp = be32(data + 4);
    uint32_t const ssrc = be32(data + 8);
    unsigned const type = data[1] & 0x7F;
    int const eventPayload = peer->remote.options.eventPayload;
    unsigned char const* payload = data + header;
    unsigned long const payloadLength = n - header;
    if (int(type) == eventPayload || (type == 101 && eventPayload < 0)) {
        status("processing event");
        unsigned duration = 0;
        int const code = peer->processEventPacket(data[1], payload, payloadLength, timestamp, sequence, ssrc,
                                                  now, duration);
        if (code >= 0)
            processEventUnderLock(peer, code, duration);
        else
            log(5, peer->getPeerId(), "rcv: DTMF packet ignored");
        return;
    }
    peer->processWavePacket(data[1], inputFormat, payload, payloadLength, timestamp, sequence, ssrc, now);
}

void VMediaChannel::parseRTCP(unsigned char const* data, unsigned long n, ZBInetPair const& from) {
    if (n > kMaxDatagram) {
        log(3, 0, "inp(ctrl): %T data too long(more than %d bytes), dropped", &from, int(kMaxDatagram));
        return;
    }
    VMediaLeg* peer = findPeer(from, true);
    if (!peer) {
        log(3, 0, "inp(ctrl): %T is unknown", &from);
        return;
    }
    log(5, peer->getPeerId(), "inp(ctrl):(%d)%P", int(n),
        static_cast<unsigned>(std::min<unsigned long>(n, 64)), data);
    unsigned long at = 0;
    while (at < n) {
        if (n - at < 4) {
            log(3, peer->getPeerId(), "inp(ctrl): length field error");
            return;
        }
        unsigned char const* p = data + at;
        unsigned long const words = be16(p + 2);
        unsigned long const span = 4 + 4 * words;
        if (span > n - at) {
            log(3, peer->getPeerId(), "inp(ctrl): length error");
            return;
        }
        unsigned long body = 4 * words;
        if ((p[0] & 0x20) && span > 4 && p[span - 1] < body) body -= p[span - 1];
        peer->processRTCPPacket(p[1], p[0] & 0x0F, p + 4, body);
        at += span;
    }
}

VMediaLeg* VMediaChannel::findPeer(ZBInetPair const& from, bool rtcp) {
    unsigned const n = peers.count();
    for (unsigned i = n; i-- > 0;) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        if (peer->remote.address.acceptRemote(from, rtcp, nullptr)) return peer;
    }
    for (unsigned i = n; i-- > 0;) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        bool changed = false;
        if (peer->remote.address.acceptRemote(from, rtcp, &changed)) {
            if (changed) log(2, peer->getPeerId(), "set:%T by media", &from);
            return peer;
        }
    }
    return nullptr;
}

void VMediaChannel::processEventUnderLock(VMediaLeg* peer, int code, unsigned durationMs) {
    log(2, peer->getPeerId(), "rcv: DTMF(%d-%d)", code, int(durationMs));
    if (stopped) return;
    if (owner) {
        notices.push_back({false, code, durationMs, peer->getPeerId()});
    } else if (peers.count() == 2) {
        auto* other = static_cast<VMediaLeg*>(peers.objectAtIndex(peers.objectAtIndex(0) == peer ? 1 : 0));
        log(2, other->getPeerId(), "rly: DTMF(%d-%d)", code, int(durationMs));
        other->enqueueDTMF(static_cast<unsigned char>(code), static_cast<unsigned short>(durationMs));
    }
}

// --- sending ---

void VMediaChannel::playToChannel(unsigned char const* data, unsigned long length, VMediaLeg* peer) {
    short payload = -1;
    ZTCodec* encoder = peer->getAudioEncoder(payload, outputFormat);
    if (!encoder) return;
    // Audio that does not follow the peer's last packet a packet time on (the first, one after a
    // pause, a digit, or a timer that moved on) starts a talkspurt: marked, so that the peer takes
    // its timestamp as the time that passed and not as the sender's clock moving.
    if (sendingTimer - peer->getLastSent() != packetTimeMs) payload = short(payload | 0x80);
    peer->sendWavePacket(rtpSocket, data, length, encoder, payload, sendingTimer);
}

void VMediaChannel::playToAll(unsigned char const* data, unsigned long length) {
    for (unsigned i = 0; i < peers.count(); ++i) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        if (!peer->local.options.sends || !peer->remote.address.isKnown() || !peer->remote.options.receives ||
            peer->isSendingEvent())
            continue;
        playToChannel(data, length, peer);
    }
}

void VMediaChannel::sendSilence(VMediaLeg* peer) {
    unsigned char zeros[kMaxDatagram] = {};
    unsigned long bytes = outputFormat.bitsPerSample / 8ul * outputFormat.channels * outputFormat.sampleRate /
                          100 * packetTimeMs / 10;
    playToChannel(zeros, std::min(bytes, kMaxDatagram), peer);
}

void VMediaChannel::doAudioMixing(unsigned now) {
    unsigned const b = slotBoundary(now);
    checkTimer(b);
    if (localStream.muted.load(std::memory_order_acquire)) {
        while (static_cast<int>(sendingTimer + packetTimeMs - b) <= 0) sendingTimer += packetTimeMs;
        return;
    }
    unsigned long const chunk =
        std::min<unsigned long>(outputFormat.channels * packetTimeMs * outputFormat.bitsPerSample / 8ul *
                                    outputFormat.sampleRate / 1000,
                                kMaxDatagram);
    unsigned char data[kMaxDatagram];
    // A backlog in the ring goes out no further ahead of the clock than a playing sound leaves the
    // timer: the sound's lead and its last packet. Measured against the slot the clock stands in,
    // the microphone's packets after a sound would wait for the slot to turn, each up to a packet's
    // time late, for the rest of the call.
    while (static_cast<int>(sendingTimer - now) <= static_cast<int>(preplayMs + packetTimeMs) &&
           localStream.readData(data, chunk)) {
        // A timer ahead of the clock by more than a sound's lead (a microphone whose clock runs
        // faster than this machine's, the backlog of a client that stood still while a sound had
        // the timer ahead) would soon hold the microphone's audio back, and its queue would stay as
        // delay: a quiet packet goes unsent instead, the timer staying where it was.
        if (static_cast<int>(sendingTimer - now) > static_cast<int>(preplayMs) && quietPcm16(data, chunk)) {
            log(5, 0, "rdr: quiet packet dropped, timer %d ms ahead", static_cast<int>(sendingTimer - now));
            continue;
        }
        log(5, 0, "rdr: vDelta=%d (%d)%P", static_cast<int>(b - sendingTimer), int(chunk), 16u, data);
        playToAll(data, chunk);
        sendingTimer += packetTimeMs;
    }
}
