// Sounds played to every peer: one playing and one queued behind it, glued without a gap.
#include "VMediaChannel.h"

ZTString const* VMediaChannel::playWave(ZBData const* bytes, int loopMs, int offsetMs) {
    ZTString const* error = nullptr;
    // Parsing needs no channel state, so it runs before the lock and doesn't hold up the audio.
    // From here on the sound must either go into a slot or be released.
    VWaveData* sound = VWaveData::readFromFile(bytes, error);
    if (!sound) return error;
    sound->setLoopMSecs(loopMs);
    sound->setPositionMSecs(offsetMs);
    lock.lock();
    if (nextSound) {
        log(1, 0, "cannot start playing: nextData is not empty");
        lock.unlock();
        sound->release();
        return WaveSlotBusyError;
    }
    ZTWaveDescr const format = sound->format();
    // Falls back to 1 so that the division in the log line can't be by zero.
    unsigned const frame = format.frameSize() ? format.frameSize() : 1;
    log(4, 0, "audio loaded%S %d samples, %d/sec%s", currentSound ? "glued" : nullptr,
        int(sound->getPlayableLength() / frame), int(format.sampleRate), "");
    if (loopMs != 0 || offsetMs != 0) log(4, 0, "loop=%dmsec, offset=%dmsec", loopMs, offsetMs);
    if (currentSound) {
        // endReported stays as it is, since it still describes the current sound; soundEnded
        // clears it when this one moves up.
        nextSound = sound;
    } else {
        currentSound = sound;
        endReported = false;
        soundStarted = true;
    }
    lock.unlock();
    return nullptr;
}

void VMediaChannel::interruptPlaying() {
    lock.lock();
    // With a sound queued, only that one is dropped and the current one plays on; a second call
    // then stops the current one. Clearing endReported lets the current sound report its end
    // again, now that the slot is free.
    if (nextSound) {
        nextSound->release();
        nextSound = nullptr;
        endReported = false;
        log(4, 0, "interrupted(next)");
    } else if (currentSound) {
        currentSound->setStop(true);
        log(4, 0, "interrupted");
    }
    lock.unlock();
}

bool VMediaChannel::playFinal() {
    lock.lock();
    bool answer = true;
    // False means only that nothing is playing. The request is recorded only once the end has been
    // reported and no sound is queued.
    if (!currentSound)
        answer = false;
    else if (nextSound)
        log(0, 0, "cannot finalize playing: nextData is not empty");
    else if (!endReported)
        log(0, 0, "cannot finalize playing: completedEvent has not been sent");
    else
        finalRequested = true;
    lock.unlock();
    return answer;
}

void VMediaChannel::glueNextSound() {
    lock.lock();
    if (currentSound) soundEnded();
    lock.unlock();
    // Called after the unlock, because announce takes the lock itself and calls the owner without
    // it.
    announce();
}

void VMediaChannel::reportPlayingFinished() {
    lock.lock();
    reportEnd();
    lock.unlock();
    announce();
}

// Needs the lock held. It only queues the notice, and announce delivers it later; endReported is
// set even when there is nobody to tell.
void VMediaChannel::reportEnd() {
    if (owner && !stopped) {
        log(4, 0, "reporting end of playing");
        notices.push_back({true, 0, 0, 0});
    }
    endReported = true;
}

void VMediaChannel::announce() {
    lock.lock();
    // The thread already telling the owner tells ours too, after its own: the order stays.
    if (announcing) {
        lock.unlock();
        return;
    }
    announcing = true;
    while (!notices.empty() && !stopped) {
        // Copied and erased before the unlock, since other threads may add notices while the owner
        // runs. The owner can call back into the channel: a nested announce returns at once, and
        // this loop delivers what it added.
        Notice const notice = notices.front();
        notices.erase(notices.begin());
        lock.unlock();
        if (notice.finished)
            owner->playingFinished(0);
        else
            owner->dtmfReceived(notice.code, notice.durationMs, notice.peerId);
        lock.lock();
    }
    if (stopped) notices.clear();
    announcing = false;
    lock.unlock();
}

// Needs the lock held and a current sound. After playFinal the end is reported a second time, now
// that the sound has really finished; otherwise it is reported only if that hasn't happened yet.
void VMediaChannel::soundEnded() {
    if (finalRequested) {
        finalRequested = false;
        endReported = false;
    }
    if (!endReported) reportEnd();
    log(4, 0, "playing ended%S", nextSound ? "glued" : nullptr);
    currentSound->release();
    currentSound = nextSound;
    nextSound = nullptr;
    if (currentSound) endReported = false;
}

void VMediaChannel::doAudioSpeaking(unsigned now) {
    status("composing audio packet");
    if (static_cast<int>(now + preplayMs - sendingTimer) < 0) return;
    unsigned char buffer[2048];
    // Sends ahead until sendingTimer passes now + preplayMs. With now 1000, preplayMs 60, 20 ms
    // packets and the timer at 1040, packets go out for 1040 and 1060, and 1080 waits. The signed
    // difference keeps this right when the clock wraps.
    while (currentSound && static_cast<int>(sendingTimer - (now + preplayMs)) <= 0) {
        status("composing audio");
        if (currentSound->getLoop() != 0)
            log(5, 0, "loop length=%dmsec virt=%d current=%d", currentSound->getLoopMSecs(),
                currentSound->getRPositionMSecs(), currentSound->getPositionMSecs());
        unsigned long const got = currentSound->readWave(buffer, sizeof buffer, packetTimeMs, outputFormat);
        if (got) playToAll(buffer, got);
        if (currentSound->advancePosition(packetTimeMs)) {
            // Reported ahead of the end, which gives the client time to queue the next sound
            // before this one runs out.
            if (!endReported && currentSound->aboutToComplete(unsigned(LeavePlayingMsec))) reportEnd();
        } else {
            soundEnded();
        }
        // Steps by the packet time rather than from now, so late wakeups don't stretch the sound.
        // A sound moved up by soundEnded takes the very next packet, without a gap.
        sendingTimer += packetTimeMs;
    }
}
