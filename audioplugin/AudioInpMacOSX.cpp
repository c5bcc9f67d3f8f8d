/*
 * Records audio from an input unit and hands it out in the target format. The unit's thread
 * renders each period and stores it in the ring at the device's rate; readWave, on the reader's
 * thread, runs the converter, which draws from the ring through pull. Both sides share only the
 * ring and its two positions, under the lock, and equal positions mean an empty ring. startReading
 * has to succeed before readWave gives anything, since it makes the converter.
 */
#include "AudioInpMacOSX.h"

#include "VLocked.h"

#include <algorithm>
#include <cstring>

using namespace kv::audiodev;

std::atomic<int> AudioInpMacOSX::nInpUsed{0};
ZTStringConst const AudioInpMacOSX::ID{"AudioInpMacOSX"};

AudioInpMacOSX::AudioInpMacOSX(AudioDeviceId device, OutputUnit* inputUnit, StreamFormat const& unitFmt,
                               StreamFormat const& targetFmt)
    : lock("AudioInp"), deviceId(device), unit(inputUnit), unitFormat(unitFmt), targetFormat(targetFmt) {
    ++nInpUsed;
    log(2, "created");
}

AudioInpMacOSX::~AudioInpMacOSX() {
    log(2, "released");
    // The callback uses both this object and the unit, so the unit is stopped before either is
    // torn down.
    stopUnit();
    unit->uninitialize();
    delete unit;
    converter.reset();
    --nInpUsed;
}

ZTString const* AudioInpMacOSX::classID() const {
    return ID;
}

ZTString const* AudioInpMacOSX::startReading() {
    {
        VLocked l(lock);
        // Empties the ring before the unit starts, so audio left from an earlier run is not read.
        writePos = readPos = 0;
    }
    int status = 0;
    try {
        converter =
            std::make_unique<RateConverter>(uint32_t(unitFormat.sampleRate),
                                            uint32_t(targetFormat.sampleRate), targetFormat.channelsPerFrame);
    } catch (std::exception const&) {
        status = unitStatus::FormatNotSupported;
    }
    // The converter is built with a single channel count and changes only the rate, so differing
    // counts are refused.
    if (status == 0 && unitFormat.channelsPerFrame != targetFormat.channelsPerFrame)
        status = unitStatus::FormatNotSupported;
    if (status == 0) status = unit->setInputCallback({&AudioInpMacOSX::storeUnitBuffers, this});
    if (status == 0) status = unit->start();
    if (status != 0) {
        log(1, "starting failed. errorCode=%d", status);
        // Without a converter readWave answers false, as it does before a start.
        converter.reset();
        return AudioInpBufferCreateError;
    }
    log(2, "started");
    return nullptr;
}

void AudioInpMacOSX::stopReading() {
    log(2, "stopping");
    stopUnit();
    converter.reset();
}

void AudioInpMacOSX::stopUnit() {
    if (unit->stop() == unitStatus::StopTimedOut)
        log(1, "stopping timed out; the recording thread is left to end by itself");
}

// The unit's thread: fetch the period's frames from the unit and keep them for readWave.
UnitStatus AudioInpMacOSX::storeUnitBuffers(void* self, uint32_t* flags, UnitTimeStamp const* time,
                                            uint32_t bus, uint32_t frames, UnitBufferList*) {
    auto* me = static_cast<AudioInpMacOSX*>(self);
    me->renderList.numberBuffers = 1;
    // The null data pointer leaves it to render to supply the memory, hence the check of b.data
    // afterwards.
    me->renderList.buffers[0] = {me->unitFormat.channelsPerFrame, frames * me->unitFormat.bytesPerFrame,
                                 nullptr};
    UnitStatus const status = me->unit->render(flags, time, kInputBus, frames, &me->renderList);
    UnitBuffer const& b = me->renderList.buffers[0];
    if (status != 0 || b.dataByteSize == 0 || !b.data) {
        me->log(1, "readWave failed: nNumberFrames=%d. errorCode=%d", int(frames), int(status));
        return status;
    }
    me->store(static_cast<unsigned char const*>(b.data), b.dataByteSize);
    return 0;
}

void AudioInpMacOSX::store(unsigned char const* bytes, uint32_t length) {
    VLocked l(lock);
    unsigned long const left = AudioDevices::storeInRing(
        ring, kRingBytes, kGapBytes, readPos, writePos, bytes, length, [&](uint32_t take) {
            log(4, "pushing. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(take));
        });
    if (left) {
        // The reader has fallen behind: only half a ring of what waits is kept, so the delay it
        // reads with stays bounded.
        log(3, "storing overflow. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(left));
        // The read position stays put, so the oldest half survives and the newest audio goes. With
        // readPos 200000 the write position becomes 331072 - 262144 = 68928.
        writePos = (readPos + kRingBytes / 2) % kRingBytes;
    }
}

// The converter's input: the run of whole frames from the read position towards the write
// position. It is copied out under the lock, because once the read position has moved past it the
// unit's thread may write there while the converter still reads.
int32_t AudioInpMacOSX::pull(uint32_t& frames, int16_t const*& data) {
    uint32_t const bpf = unitFormat.bytesPerFrame;
    VLocked l(lock);
    // A wrapped run ends at the ring's end and the rest comes with the next pull: from 262000 to
    // 100 it gives 144 bytes, then 100.
    uint32_t const run = writePos >= readPos ? writePos - readPos : kRingBytes - readPos;
    uint32_t bytes = std::min({run, frames * bpf, uint32_t(sizeof pulled)});
    // A partial frame stays in the ring until its remaining bytes arrive.
    bytes -= bytes % bpf;
    log(4, "pulling. Pos=%d-%d, lData=%d", int(readPos), int(writePos), int(bytes));
    if (bytes == 0) {
        frames = 0;
        return kNoInputData;
    }
    std::memcpy(pulled, ring + readPos, bytes);
    readPos = (readPos + bytes) % kRingBytes;
    frames = bytes / bpf;
    data = reinterpret_cast<int16_t const*>(pulled);
    return 0;
}

bool AudioInpMacOSX::readWave(ZBMutableData& out) {
    out.setLength(0);
    if (!converter) return false;
    uint32_t const bpf = targetFormat.bytesPerFrame;
    // One call gives at most 160 frames, 320 bytes for 16-bit mono, so a backlog takes several
    // calls.
    uint32_t const requested = std::min(bpf * 160, kConversionBytes);
    uint32_t frames = requested / bpf;
    RateConverter::InputProc const input = [this](uint32_t& n, int16_t const*& data) {
        return pull(n, data);
    };
    int32_t const status = converter->fill(input, reinterpret_cast<int16_t*>(conversion), frames);
    // Frames converted before the input ran dry are delivered whatever the status.
    out.appendBytes(conversion, frames * bpf);
    log(4, "converted: nReq=%d,size=%d", int(requested), int(frames * bpf));
    if (status != 0 && status != kNoInputData) log(1, "covertion failed. errorCode=%d", int(status));
    return out.length > 0;
}

bool AudioInpMacOSX::holdsAudio() {
    VLocked l(lock);
    return writePos != readPos;
}

int AudioInpMacOSX::openDevice() {
    return 0;
}

void AudioInpMacOSX::setVolume(unsigned short) {
    log(1, "setVolume operation is not supported");
}

unsigned short AudioInpMacOSX::getVolume() {
    return 1;
}
