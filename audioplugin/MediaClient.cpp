/*
 * Runs one audio leg together with the process-wide settings behind it. createClient() makes the
 * RTP channel, then the speaker output, starts that output and last detaches the processor thread.
 * From then on the thread carries the audio: microphone waves go to the channel, and received
 * audio or a local sound goes to the speaker. The host's calls swap the input and the local sound
 * under the lock the thread holds for part of its cycle, while the closed and outputStopped flags
 * are atomic because the thread also reads them outside it. close() ends the thread, and the
 * destructor gives up the devices and the channel.
 */
#include "MediaClient.h"

#include "OSSocket.h"
#include "OSThread.h"
#include "VClock.h"
#include "VLocked.h"
#include "VLog.h"
#include "VProtocolPort.h"
#include "VSDP.h"
#include "ZBArray.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTXML.h"

#include <strings.h>
#include <cstdarg>
#include <cstring>
#include <ctime>

ZTStringConst const MediaClient::ID{"MediaClient"};
ZTErrorConst const MediaClient::BadLocalIPError{"Illegal local IP Address"};
ZTErrorConst const MediaClient::BadLocalPortsError{"Illegal port range"};
ZTErrorConst const MediaClient::BadVolumeError{"Illegal volume"};
// Stands after the three errors because statics of one file are constructed in the order they are
// written.
static ZTErrorRegistrar const clientErrors{&MediaClient::BadLocalIPError, &MediaClient::BadLocalPortsError,
                                           &MediaClient::BadVolumeError};

// The address handed to new channels. setLocalIP() changes it, while FirstLocalIPAddr keeps what
// init() found, so that there is something to go back to.
ZBInetAddr MediaClient::LocalMediaIPAddr;
ZBInetAddr MediaClient::FirstLocalIPAddr;
std::atomic<int64_t> MediaClient::clockShiftMs{0};
unsigned MediaClient::closeWaitSeconds = 5;
std::atomic<bool> MediaClient::holdProcessorsForTest{false};
std::atomic<int> MediaClient::processorsHeldForTest{0};

namespace {

constexpr unsigned kCycleMs = 20;
// How often the client looks for received audio while the speaker holds less than a cycle of it.
constexpr int64_t kPollMs = 2;
// Twice the cycle, so a playing local sound is fed about every second cycle.
constexpr unsigned kSoundStepMs = 40;
// Has to hold one sound step in the input format: 2048 bytes over 40 ms leave room for 51 bytes
// per millisecond. A longer step or a richer format needs a larger buffer.
constexpr unsigned long kSoundBufferBytes = 2048;

int64_t clientMs() {
    return monotonicMs(MediaClient::clockShiftMs.load());
}

void closeLog() {
    VLog::retireMain();
}

}  // namespace

// --- process-wide ---

void MediaClient::init() {
    // The socket layer's default address wins over the first one listed, but is looked at only
    // when the list is not empty. With no address found, or one that cannot be read, both
    // addresses stay blank and the start goes on.
    OSSocket::init();
    ZBArray addresses;
    OSSocket::getAllIPAddresses(addresses, nullptr);
    FirstLocalIPAddr = ZBInetAddr();
    if (addresses.count() == 0) {
        ZTLog(ZTLogError, "no local IP detected");
    } else if (!OSSocket::defaultAddress.isZero()) {
        FirstLocalIPAddr = OSSocket::defaultAddress;
    } else if (auto const* first = dynamic_cast<ZTString const*>(addresses.objectAtIndex(0))) {
        if (!FirstLocalIPAddr.readFromString(first->getText())) FirstLocalIPAddr = ZBInetAddr();
    }
    LocalMediaIPAddr = FirstLocalIPAddr;
    VMediaChannel::init();
}

// Undoes init() in reverse order. The log is closed last, so the two layers can still write to it
// while they stop.
void MediaClient::retire() {
    VMediaChannel::retire();
    OSSocket::retire();
    closeLog();
}

// Null or unreadable text is refused and leaves the address as it was. A zero address is no error:
// it brings back the one init() found.
ZTString const* MediaClient::setLocalIP(char const* text) {
    ZBInetAddr address;
    if (!text || !address.readFromString(text)) return BadLocalIPError;
    LocalMediaIPAddr = address.isZero() ? FirstLocalIPAddr : address;
    return nullptr;
}

ZTString const* MediaClient::setLocalPorts(long first, long last, bool rotate) {
    // At least two ports are needed: 5000 to 5001 passes, 5000 to 5000 does not. The test comes
    // before the casts, so a negative number cannot turn into a huge unsigned one.
    if (first < 1 || first >= last || last > 65535) return BadLocalPortsError;
    VProtocolPort* pool = VProtocolPort::udpPorts;
    if (!pool || !pool->setPorts(unsigned(first), unsigned(last), rotate)) return BadLocalPortsError;
    return nullptr;
}

// The kind is matched without regard to case. An unknown or null kind answers false and leaves
// `out` untouched.
bool MediaClient::listDevices(char const* kind, ZBMutableData& out) {
    if (!kind) return false;
    if (::strcasecmp(kind, "audioInput") == 0) {
        AudioInp::listDevices(out);
        return true;
    }
    if (::strcasecmp(kind, "audioOutput") == 0) {
        AudioOut::listDevices(out);
        return true;
    }
    return false;
}

void MediaClient::setLogLevel(short level) {
    int const current = globalLogLevel.load();
    if (level == current) return;
    // A level below 0 means no log at all, so the log is opened or closed only when the level
    // crosses that border: -1 to 2 opens it, 2 to 5 just stores the number. It is opened before
    // the new level is stored, so that lines let through by that level find it open.
    if (current < 0 && level >= 0) VLog::initMain();
    if (current >= 0 && level < 0) closeLog();
    globalLogLevel.store(level);
}

char const* MediaClient::getVersion() {
    return "1.0.8.0";
}

// Reads one event and an optional "-" with a duration. "5-200" gives event 5 for 200 ms, "#" gives
// 11 for the default 120 ms, and "B-5" gives 13 for 200 ms, because a duration outside 10 to 999
// is replaced by 200. Empty text gives event 0 for 120 ms.
void MediaClient::parseDTMF(char const* text, unsigned long length, unsigned char& event,
                            unsigned short& ms) {
    char const* p = text;
    char const* const end = text + length;
    event = 0;
    ms = 120;
    if (p < end) {
        char const c = *p;
        if (c == '*') {
            event = 10;
            ++p;
        } else if (c == '#') {
            event = 11;
            ++p;
        } else if (c >= 'A' && c <= 'D') {
            event = static_cast<unsigned char>(12 + (c - 'A'));
            ++p;
        } else {
            // The number is cut to its low byte, so 300 becomes event 44. Reading it has to move
            // `p` past the digits, or the "-" below would not be found.
            event = static_cast<unsigned char>(ZBText::readNumber(p, end) & 0xFF);
        }
    }
    if (p < end && *p == '-') {
        ++p;
        int const value = ZBText::readNumber(p, end);
        ms = value >= 10 && value <= 999 ? static_cast<unsigned short>(value) : 200;
    }
}

// --- life ---

MediaClient::MediaClient(char const* legName)
    : lock("MediaClient"), name(ZTString::newString(legName ? legName : "")), startMs(clientMs()) {}

MediaClient* MediaClient::createClient(char const* legName, char const* inputDevice, char const* outputDevice,
                                       ZTString const*& error) {
    error = nullptr;
    auto* client = new MediaClient(legName);
    client->channel = VMediaChannel::create(nullptr, &LocalMediaIPAddr, true, false, error);
    if (!client->channel) {
        client->log(1, "failed to create RTP channel: %X", error);
    } else {
        char const* device = outputDevice && *outputDevice ? outputDevice : nullptr;
        client->output = AudioOut::createChannel(device, VMediaChannel::outputFormat, error);
        if (!client->output) client->log(1, "failed to create audio out channel: %X", error);
    }
    // The output counts as stopped until now, so this call is what starts the device. It runs
    // before the thread exists, and a speaker that will not start fails the whole creation.
    if (!error) error = client->setOutVolume(1);
    if (!error && inputDevice && *inputDevice) client->inputDeviceName = ZTString::newString(inputDevice);
    if (!error) {
        // The thread takes the same lock in its first cycle, so it cannot get into that cycle
        // before the condition value says that it runs.
        VLocked held(client->lock);
        // The thread's own reference: a close that gives up waiting for it must not free the channel
        // and the devices it goes on using. It lets go of it when it ends.
        client->retain();
        error = OSThread::detachThread(starter, client, 0, false);
        if (!error)
            client->lock.conditionValue = 1;
        else
            client->release();
    }
    if (error) {
        if (client->lock.conditionValue == 0 && client->channel && client->output) {
            // Only a failed thread start gets here with both made.
            client->log(1, "failed to detach a thread. %X", error);
        }
        // With no thread running, close() only marks the client closed and returns at once. The
        // release then drops the creator's reference, and the destructor frees whatever had been
        // made.
        client->close();
        client->release();
        return nullptr;
    }
    return client;
}

MediaClient::~MediaClient() {
    // Does nothing when the host has closed the client already. It stands before the releases
    // because it may still use the devices, and the name for a log line.
    close();
    if (output) output->release();
    if (input) input->release();
    if (channel) channel->closeAndRelease();
    // close() has dropped the sound that was playing then; this lets go of one set after it.
    if (localSound) localSound->release();
    name->release();
    if (inputDeviceName) inputDeviceName->release();
}

ZTString const* MediaClient::classID() const {
    return ID;
}

void MediaClient::close() {
    lock.lock();
    if (closed) {
        lock.unlock();
        return;
    }
    if (localSound) localSound->release();
    localSound = nullptr;
    // Set under the lock, together with the reading of the condition value, so a second call
    // returns early and a client whose thread never started is not waited for.
    closed = true;
    bool const running = lock.conditionValue != 0;
    AudioInp* in = input;
    lock.unlock();
    if (!running) return;
    // The devices are stopped with the lock free, since the thread needs it to reach its check of
    // the closed flag.
    if (output) output->stopPlaying();
    if (in) in->stopReading();
    OSThread::delayInMilliseconds(300);
    // The processor sees the flag within one cycle; a device call that never returns must not hold
    // the host (and with it the library's shutdown) for ever.
    unsigned const deadline = OSGMTTime::syncTimeUnderLock() + closeWaitSeconds;
    // The lock is held afterwards whether the thread ended or the deadline passed, hence the
    // unlock in both cases. With the default of 5 seconds the host is held for little more than
    // that, the 300 ms above included.
    if (!lock.lockWhenConditionAlwaysLock(0, deadline)) log(0, "processor thread did not end in time");
    lock.unlock();
}

void MediaClient::starter(ZTObject* self) {
    static_cast<MediaClient*>(self)->processor();
}

// --- the processor thread ---

void MediaClient::processor() {
    // A refused priority is logged and the thread runs on without it.
    if (ZTString const* error = OSThread::setHighPriority()) log(4, "no raised priority: %X", error);
    ZBMutableData work;
    channel->setMixerThreshold(0);
    channel->startRecording();
    int64_t cycleStart = clientMs();
    for (;;) {
        // The test hold stands before the lock is taken, so the host's calls can still get in. A
        // close() made meanwhile waits until its deadline.
        if (holdProcessorsForTest.load()) {
            ++processorsHeldForTest;
            while (holdProcessorsForTest.load()) OSThread::delayInMilliseconds(1);
            --processorsHeldForTest;
        }
        lock.lock();
        // Leaves the loop with the lock held; the lines after the loop count on that when they
        // clear the condition value and unlock.
        if (closed) break;
        if (input) {
            // Takes everything the microphone has ready, not just one slice. A slice that cannot
            // be sent is logged and dropped, and the next one is tried.
            while (input->readWave(work)) {
                if (ZTString const* error =
                        channel->sendLocalStream(reinterpret_cast<char const*>(work.bytes), work.length))
                    log(1, "failed to submit audio data. %X", error);
            }
        }
        if (closed) break;
        if (localSound) playLocalSoundUnderLock(work);
        // Asked after the sound step, so the cycle in which the sound ends already plays received
        // audio.
        bool const replaced = localSound != nullptr;
        lock.unlock();
        // The local sound replaces what is received while it plays: what came meanwhile is dropped,
        // or it would wait behind the sound and play late.
        if (replaced)
            channel->readLocalStream(work);
        else
            playReceived(work);
        cycleStart = waitForNextCycle(cycleStart, replaced, work);
    }
    // Lets a waiting close() go on. The release comes after the unlock because it may free the
    // client, and the lock with it.
    lock.conditionValue = 0;
    lock.unlock();
    // The last reference when the host's close gave up waiting and the leg was released since: the
    // client goes here, on this thread.
    release();
}

void MediaClient::playReceived(ZBMutableData& work) {
    // Received audio is taken from the channel even while the output is stopped, and thrown away,
    // so it does not pile up and play late once the speaker starts again. The closed flag is read
    // here without the lock, so a close() ends a long drain.
    while (!closed && channel->readLocalStream(work)) {
        if (!outputStopped) output->sendReceived(work.bytes, work.length);
    }
    // Told once what was handed out is in the speaker: a surplus a stall left there is given back
    // by the playout, never cut.
    if (!outputStopped) channel->setSpeakerSurplus(output->surplusBytes());
}

// Cycles are paced on the clock, so the work they do does not make them drift. The recorder hands
// out received audio a slice at a time at moments of its own; while the speaker holds less than a
// slice, a slice that comes goes to it within kPollMs rather than at the next cycle, or the
// speaker could run dry waiting for it. What the microphone makes starts a cycle within kPollMs:
// held to the next cycle, it would be up to a cycle older on the wire.
int64_t MediaClient::waitForNextCycle(int64_t cycleStart, bool replaced, ZBMutableData& work) {
    // The answer is the due time, not the time of waking, so a late cycle is made good. From a
    // start at 1000 the next is due at 1020: at 1035 the answer is still 1020 and the cycle after
    // it is due at 1040, but at 1041 the delay exceeds one cycle and counting starts again from
    // 1041.
    int64_t const due = cycleStart + kCycleMs;
    for (;;) {
        int64_t const now = clientMs();
        int64_t const left = due - now;
        // A thread that was not scheduled for a whole cycle starts its cycles again from now.
        if (left < -int64_t(kCycleMs)) return now;
        if (left <= 0 || closed) return due;
        bool listening = false;
        {
            VLocked held(lock);
            listening = input != nullptr;
            if (listening && input->holdsAudio()) return now;
        }
        // Bytes in one cycle of speaker audio: 2-byte frames at 8000 Hz would make 16 bytes per
        // millisecond and 320 per cycle.
        unsigned long const cycleBytes = VMediaChannel::outputFormat.frameSize() *
                                         VMediaChannel::outputFormat.sampleRate / 1000 * kCycleMs;
        bool const low = !replaced && !outputStopped && output->queuedBytes() < cycleBytes;
        bool const poll = low || listening;
        // Sleeps for the whole rest of the cycle when nothing needs watching. With 15 ms left and
        // polling it sleeps 2 ms, with 1 ms left just that one.
        OSThread::delayInMilliseconds(int(poll && left > kPollMs ? kPollMs : left));
        if (low) playReceived(work);
    }
}

// Brings the sound up to the clock in steps of 40 ms. A new sound is 60 ms behind: the first pass
// plays one step, leaves 20 ms, and the next step is due 20 ms later. After a stall, several steps
// are made in one pass.
void MediaClient::playLocalSoundUnderLock(ZBMutableData& work) {
    uint32_t const now = getCurrentMilliseconds();
    work.setLength(kSoundBufferBytes);
    // Signed differences: the position starts 60 ms behind a clock that may itself be below 60 or
    // about to wrap.
    while (int32_t(now - localSoundPosition) >= int32_t(kSoundStepMs)) {
        unsigned long const made =
            localSound->readWave(work.bytes, kSoundBufferBytes, kSoundStepMs, VMediaChannel::inputFormat);
        // With the output stopped the step is skipped but the position still moves on, so a sound
        // ends on time though nobody hears it.
        if (made > 0 && !outputStopped) output->sendWave(work.bytes, made);
        if (!localSound->advancePosition(kSoundStepMs)) {
            localSound->release();
            localSound = nullptr;
            log(2, "local sound finished");
            break;
        }
        localSoundPosition += kSoundStepMs;
    }
    work.setLength(0);
}

// --- operations of the host's thread ---

int64_t MediaClient::clockMs() const {
    return clientMs() - startMs;
}

unsigned MediaClient::getCurrentMilliseconds() const {
    // Keeps the low 32 bits: 4294967300 ms reads as 4.
    return static_cast<unsigned>(static_cast<uint64_t>(clockMs()));
}

bool MediaClient::isActivated() {
    VLocked held(lock);
    return input != nullptr;
}

bool MediaClient::hasLocalSound() {
    VLocked held(lock);
    return localSound != nullptr;
}

// The device is opened and started without the lock, so the processor's cycles are not held up by
// it, and it becomes `input` only once it is reading. An active leg answers success and changes
// nothing.
ZTString const* MediaClient::activateSession() {
    {
        VLocked held(lock);
        if (input) return nullptr;
    }
    ZTString const* error = nullptr;
    AudioInp* in = AudioInp::createChannel(inputDeviceName ? inputDeviceName->getText() : nullptr,
                                           VMediaChannel::inputFormat, error);
    if (!in) {
        log(1, "failed to create audio inp channel: %X", error);
        return error;
    }
    // Below 0 no volume has been asked for, and the device keeps its own.
    if (inputVolume >= 0) in->setVolume(static_cast<unsigned short>(inputVolume));
    if (int const rc = in->openDevice(); rc != 0) {
        error = AudioInpDeviceCreateError;
        log(1, "failed to open audio inp channel: %X", error);
        in->release();
        return error;
    }
    if ((error = in->startReading()) != nullptr) {
        log(1, "failed to start audio inp channel: %X", error);
        in->stopReading();
        in->release();
        return error;
    }
    VLocked held(lock);
    log(2, "activated");
    input = in;
    return nullptr;
}

// Taking the pointer out under the lock is enough to part the processor from the device, because
// it touches `input` only under that lock. The slow stop can then run with the lock free.
void MediaClient::deactivateSession() {
    AudioInp* in = nullptr;
    {
        VLocked held(lock);
        in = input;
        input = nullptr;
    }
    if (!in) return;
    in->stopReading();
    in->release();
    log(2, "deactivated");
}

// Nothing is written to `out` when the SDP cannot be composed; the error goes no further than this
// method.
void MediaClient::getLocalSDP(ZBMutableData& out, bool asXML, bool offerAll) {
    ZTString const* error = nullptr;
    VSDP* sdp = channel->composePeerLocalSDP(0, offerAll, error);
    if (!sdp) return;
    if (asXML) {
        if (ZTXML* xml = sdp->convertToXML(nullptr)) {
            xml->convertToText(out, nullptr, 0);
            xml->release();
        }
    } else {
        sdp->composeText(out, nullptr, 0);
    }
    sdp->release();
}

ZTString const* MediaClient::setRemoteSDP(ZBData const& bytes, bool asXML) {
    ZTString const* error = nullptr;
    VSDP* sdp = nullptr;
    if (asXML) {
        ZTXML* xml = ZTXML::parseText(reinterpret_cast<char const*>(bytes.bytes), bytes.length, true, error);
        if (!xml) return error;
        sdp = VSDP::convertFromXML(xml, error);
        xml->release();
    } else {
        sdp = VSDP::parse(reinterpret_cast<char const*>(bytes.bytes), bytes.length, error);
    }
    if (!sdp) return error ? error : VMediaChannel::SDPDataMissingError.get();
    // A local sound, such as a ringing tone, ends once the SDP has been read, even if the channel
    // then refuses it. Text that cannot be read leaves the sound playing.
    playSoundToLocal(nullptr, 0);
    error = channel->processPeerRemoteSDP(sdp, 0, true);
    sdp->release();
    if (error) log(1, "failed to process remote SDP: %X", error);
    return error;
}

// A volume of 0 or less stops the device instead of playing silence, and the next positive one
// starts it again. When that start fails, the output still counts as stopped, so a later call
// tries once more.
ZTString const* MediaClient::setOutVolume(short volume) {
    log(2, "setting out volume to %d", int(volume));
    if (outputStopped) {
        if (volume <= 0) return nullptr;
        if (ZTString const* error = output->startPlaying()) {
            log(0, "failed to start audio output: %X", error);
            return error;
        }
        outputStopped = false;
        output->setVolume(static_cast<unsigned short>(volume));
        return nullptr;
    }
    if (volume <= 0) {
        output->stopPlaying();
        outputStopped = true;
    } else {
        output->setVolume(static_cast<unsigned short>(volume));
    }
    return nullptr;
}

unsigned short MediaClient::getOutVolume() {
    return output ? output->getVolume() : 0;
}

ZTString const* MediaClient::setInpVolume(short volume) {
    VLocked held(lock);
    // Kept for activateSession() too, so a volume set before the leg is activated is not lost.
    inputVolume = volume;
    if (input) input->setVolume(static_cast<unsigned short>(volume));
    return nullptr;
}

unsigned short MediaClient::getInpVolume() {
    VLocked held(lock);
    return input ? input->getVolume() : 0;
}

int MediaClient::getInpLevel() {
    return channel->getInputLevel(0);
}

ZTString const* MediaClient::sendDTMF(ZBData const& digits) {
    unsigned char event = 0;
    unsigned short ms = 120;
    parseDTMF(reinterpret_cast<char const*>(digits.bytes), digits.length, event, ms);
    return channel->enqueueDTMF(0, event, ms);
}

ZTString const* MediaClient::setHold(bool hold) {
    log(1, "%s", hold ? "hold" : "resume");
    channel->setPeerLocalHold(0, hold);
    return nullptr;
}

// The file is read before the lock is taken, so the processor does not wait for it, and a bad file
// leaves the present sound playing. A null `sound` just stops it.
ZTString const* MediaClient::playSoundToLocal(ZBData const* sound, int loopMs) {
    VWaveData* wave = nullptr;
    if (sound) {
        ZTString const* error = nullptr;
        wave = VWaveData::readFromFile(sound, error);
        if (!wave) return error;
        if (loopMs > 0) wave->setLoopMSecs(loopMs);
    }
    VLocked held(lock);
    if (localSound) localSound->release();
    localSound = wave;
    // May go below zero and wrap: at 10 ms it becomes 4294967246, and the signed difference is
    // still 60.
    localSoundPosition = getCurrentMilliseconds() - 60;
    log(2, "local sound %s", wave ? "set" : "reset");
    return nullptr;
}

ZTString const* MediaClient::playSoundToRemote(ZBData const* sound, int loopMs) {
    if (sound) return channel->playWave(sound, loopMs, 0);
    channel->interruptPlaying();
    return nullptr;
}

void MediaClient::log(int level, char const* format, ...) const {
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    VLog::mainLogV("CLIENT", nullptr, name->getText(), level, format, arguments);
    va_end(arguments);
}
