// What peer 0 sends, kept for the loudspeaker in slices behind the jitter buffer, with long
// silences left out.
#include "VMediaChannel.h"

#include "VByteOrder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned kRecordSliceMs = 20;
constexpr unsigned long kMaxRecorded = 10485759;
// A recorder further behind than this (the thread was not scheduled, or the clock started again)
// drops what it missed instead of catching up slice by slice under the lock.
constexpr int kMaxRecordCatchUpMs = 1000;

}  // namespace

void VMediaChannel::startRecording() {
    lock.lock();
    recordingPosition = getCurrentMilliseconds();
    if (recordingPosition == 0) recordingPosition = 1;  // 0 means not recording
    silenceRun = recordSilenceMs;
    lock.unlock();
}

bool VMediaChannel::doAudioRecording(unsigned now) {
    VMediaLeg* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(0));
    if (!recordingPosition || !peer) return recorded.length != 0;
    int const behind = static_cast<int>(now - recordingPosition);
    if (behind < 0 || behind > kMaxRecordCatchUpMs) {
        // Ahead of the clock (it started again) or far behind it: record from now on.
        log(3, 0, "recording restarted: %d msec", behind);
        recordingPosition = now - recordDelayMs - kRecordSliceMs;
        if (recordingPosition == 0) recordingPosition = 1;
    }
    unsigned char buffer[1024];
    while (static_cast<int>(now - (recordingPosition + recordDelayMs + kRecordSliceMs)) > 0) {
        unsigned realMs = 0, level = 0;
        // The slice plays at its place in time whenever this thread got to it (a datagram woke it, or
        // its wait ran out, up to 10 ms apart): the playout's delay is measured at that place, or it
        // would move with the thread's timing and keep what it took up.
        unsigned const due = recordingPosition + recordDelayMs + kRecordSliceMs;
        unsigned long const sliceBytes =
            inputFormat.frameSize() * inputFormat.sampleRate / 1000 * kRecordSliceMs;
        unsigned long bytes = sliceBytes;
        peer->readSamples(due, recordingPosition, kRecordSliceMs, inputFormat, buffer, sizeof buffer, false,
                          100, &realMs, &level, speakerSurplus, &bytes);
        if (bytes == 0) bytes = sliceBytes;
        if (level < mixerThreshold)
            silenceRun += kRecordSliceMs;
        else
            silenceRun = 0;
        if (silenceRun >= recordSilenceMs) {
            log(4, 0, "silence not recorded (%d msec)", int(silenceRun));
        } else if (recorded.length > kMaxRecorded) {
            log(3, 0, "data not recorded: too long (%d bytes)", int(recorded.length));
        } else {
            recorded.appendBytes(buffer, bytes);
            int const moved = (int(sliceBytes) - int(bytes)) / int(std::max(1u, inputFormat.frameSize()));
            speakerSurplus -= moved;
            movedSinceHandedOut += moved;
        }
        recordingPosition += kRecordSliceMs;
        if (recordingPosition == 0) recordingPosition = kRecordSliceMs;
    }
    return recorded.length != 0;
}

unsigned VMediaChannel::recordingWaitMs(unsigned now, unsigned most) const {
    if (!recordingPosition) return most;
    int const left = static_cast<int>(recordingPosition + recordDelayMs + kRecordSliceMs + 1 - now);
    return static_cast<unsigned>(std::clamp(left, 1, static_cast<int>(most)));
}

bool VMediaChannel::readLocalStream(ZBMutableData& out) {
    out.setLength(0);
    lock.lock();
    bool const any = recorded.length != 0;
    if (any) {
        recorded.swapData(out);
        movedSinceHandedOut = 0;
        log(4, 0, "rec: %d bytes", int(out.length));
    }
    lock.unlock();
    return any;
}

void VMediaChannel::setSpeakerSurplus(long bytes) {
    lock.lock();
    long const frame = long(inputFormat.frameSize());
    speakerSurplus = frame > 0 ? int(bytes / frame) - movedSinceHandedOut : 0;
    lock.unlock();
}

void VMediaChannel::stopRecording(ZBMutableData* out) {
    lock.lock();
    recordingPosition = 0;
    if (out) generateWAVFile(*out, inputFormat);
    recorded.cut(0x8000);
    lock.unlock();
}

void VMediaChannel::clearRecorded() {
    lock.lock();
    recorded.cut(0x8000);
    lock.unlock();
}

void VMediaChannel::generateWAVFile(ZBMutableData& out, ZTWaveDescr const& format) {
    unsigned const align = (format.bitsPerSample * format.channels + 7u) / 8u;
    unsigned char header[44];
    std::memcpy(header, "RIFF", 4);
    putLE32(header + 4, static_cast<uint32_t>(36 + recorded.length));
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLE32(header + 16, 16);
    putLE16(header + 20, 1);
    putLE16(header + 22, format.channels);
    putLE32(header + 24, format.sampleRate);
    putLE32(header + 28, align * format.sampleRate);
    putLE16(header + 32, align);
    putLE16(header + 34, format.bitsPerSample);
    std::memcpy(header + 36, "data", 4);
    putLE32(header + 40, static_cast<uint32_t>(recorded.length));
    out.setLength(0);
    out.appendBytes(header, sizeof header);
    out.appendBytes(recorded.bytes, recorded.length);
}
