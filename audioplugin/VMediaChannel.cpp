// The channel's registry, its life (ports, sockets, the thread's start and end), its clock and
// settings. The processor's cycle, the peers, the sounds and the recorder have sources of their own.
#include "VMediaChannel.h"

#include "OSThread.h"
#include "VClock.h"
#include "VLocked.h"
#include "VLog.h"
#include "VProtocolPort.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

// Makes RTP channels, keeps them in a process-wide registry and takes them down again. init() must
// run before create(), which registers a channel, gives it a first peer if asked, then lets open()
// bind a port pair and start the processor thread. closeAndRelease() goes the other way: stop()
// waits for the thread, then the registry drops its references, which may destroy the object. One
// lock guards the registry and another each channel; the local stream ring passes audio from the
// media client through atomic positions instead.
ZTStringConst const VMediaChannel::ID{"VMediaChannel"};
ZTErrorConst const VMediaChannel::DuplicateMediaLegIDError{"duplicate media leg ID"};
ZTErrorConst const VMediaChannel::TooManyMediaLegsError{"too many media legs"};
ZTErrorConst const VMediaChannel::UnknownMediaLegIDError{"unknown media leg ID"};
ZTErrorConst const VMediaChannel::PeerNotFoundError{"Media peer not found"};
ZTErrorConst const VMediaChannel::SDPDataMissingError{"SDP data missing"};
ZTErrorConst const VMediaChannel::SDPNotGeneratedError{"failed to compose local SDP"};
ZTErrorConst const VMediaChannel::MediaChannelOverrunError{"Media output overrun"};
ZTErrorConst const VMediaChannel::WaveSlotBusyError{"wave slot is busy"};
ZTErrorConst const VMediaChannel::DTMFQueueFullError{"too many DTMF events pending"};
static ZTErrorRegistrar const channelErrors{
    &VMediaChannel::DuplicateMediaLegIDError, &VMediaChannel::TooManyMediaLegsError,
    &VMediaChannel::UnknownMediaLegIDError,   &VMediaChannel::PeerNotFoundError,
    &VMediaChannel::SDPDataMissingError,      &VMediaChannel::SDPNotGeneratedError,
    &VMediaChannel::MediaChannelOverrunError, &VMediaChannel::WaveSlotBusyError,
    &VMediaChannel::DTMFQueueFullError};

ZTWaveDescr const VMediaChannel::outputFormat{16, 1, 8000};
ZTWaveDescr const VMediaChannel::inputFormat{16, 1, 8000};

// Preplay, recorded silence, mixer delay and packet time are copied by the constructor, so a
// change here reaches channels made later and not those already running. A packet time of 0 or
// less becomes 20.
int32_t VMediaChannel::DefaultMillisecsInPacket = 20;
int32_t VMediaChannel::DefaultPreplayInMsecs = 60;
int32_t VMediaChannel::DefaultSkipRecordedSilenceMsecs = 200;
int32_t VMediaChannel::DefaultMixerDelayInMsecs = 100;
int32_t VMediaChannel::LeavePlayingMsec = 200;
int32_t VMediaChannel::sendSilencePeriodMsec = 200;
// Below 0 leaves the socket's type of service as the system set it.
int32_t VMediaChannel::theMediaUDPTOS = -1;
std::atomic<int64_t> VMediaChannel::clockShiftMs{0};
std::atomic<int64_t> VMediaChannel::clockHeldAtMs{-1};

namespace {

// The largest reading is 35,999,999 ms, which fits 32 bits with room to spare.
constexpr unsigned kClockWrapSeconds = 36000;
constexpr unsigned kAttempts = 11;

// Guards the registries and counters below. Being null also tells activeChannels() and retire()
// that there is nothing to look at.
ZBLock* mainLock = nullptr;
// This list takes over the reference a channel is created with, while the free list is given its
// channels by the retaining call. Both use the channel id as key.
ZBIntDictionary* allChannels = nullptr;
ZBIntDictionary* freeChannels = nullptr;
uint32_t nActiveChannels = 0;
uint64_t nTotalChannels = 0;
uint32_t nextJobID = 0;

// The shift is added to a held clock too, so a test can freeze the time and still step it.
int64_t channelMs() {
    int64_t const held = VMediaChannel::clockHeldAtMs.load();
    int64_t const shift = VMediaChannel::clockShiftMs.load();
    return held >= 0 ? held + shift : monotonicMs(shift);
}

}  // namespace

int64_t VMediaChannel::monotonicSeconds() {
    return channelMs() / 1000;
}

// --- the local stream ring ---

outStream::outStream(uint32_t bytes) : buffer(new unsigned char[bytes]), size(bytes) {}

outStream::~outStream() {
    delete[] buffer;
}

// Takes the whole block or none of it. One byte stays free because equal positions mean an empty
// ring: with size 16000, write position 15990 and read position 10, 15980 bytes are held and the
// room is 19.
bool outStream::storeData(unsigned char const* bytes, unsigned long n) {
    if (muted.load(std::memory_order_acquire)) return true;
    uint32_t const w = writePosition.load(std::memory_order_relaxed);
    uint32_t const r = readPosition.load(std::memory_order_acquire);
    uint32_t const room = (r + size - w - 1) % size;
    if (n > room) return false;
    // A block that meets the end of the buffer goes on at its start: 320 bytes at position 15900
    // are copied as 100 and 220, and the write position becomes 220.
    uint32_t const first = std::min<uint32_t>(static_cast<uint32_t>(n), size - w);
    std::memcpy(buffer + w, bytes, first);
    std::memcpy(buffer, bytes + first, n - first);
    // Published after both copies, so a reader that sees the new position also sees the bytes
    // before it.
    writePosition.store(static_cast<uint32_t>((w + n) % size), std::memory_order_release);
    return true;
}

// Called on the writer's thread, as it relies on the write position standing still. Muting leaves
// the queued bytes where they are; unmuting marks them to be dropped, even when the ring was not
// muted.
void outStream::setMuted(bool value) {
    if (!value) {
        // What the writer held when it unmuted is stale; the reader drops it on its next read.
        flushTo.store(writePosition.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // The release makes the position stored just before visible to the reader that takes the
        // flag.
        flushPending.store(true, std::memory_order_release);
    }
    muted.store(value, std::memory_order_release);
}

// Not a plain query: it carries out a pending flush by moving the read position, so it belongs to
// the reader alone.
uint32_t outStream::held() {
    if (flushPending.exchange(false, std::memory_order_acquire))
        readPosition.store(flushTo.load(std::memory_order_relaxed), std::memory_order_release);
    uint32_t const w = writePosition.load(std::memory_order_acquire);
    uint32_t const r = readPosition.load(std::memory_order_relaxed);
    return (w + size - r) % size;
}

bool outStream::readData(unsigned char* out, unsigned long n) {
    if (held() < n) return false;
    // Loaded after held(), which may just have moved it.
    uint32_t const r = readPosition.load(std::memory_order_relaxed);
    uint32_t const first = std::min<uint32_t>(static_cast<uint32_t>(n), size - r);
    std::memcpy(out, buffer + r, first);
    std::memcpy(out + first, buffer, n - first);
    // Hands the space back to the writer, so it must follow the copies: earlier, new audio could
    // overwrite bytes still being read.
    readPosition.store(static_cast<uint32_t>((r + n) % size), std::memory_order_release);
    return true;
}

void outStream::empty() {
    // Uses up a pending flush first. Left for later, it would set the read position back to an
    // older place and bring dropped audio to life again.
    held();
    readPosition.store(writePosition.load(std::memory_order_acquire), std::memory_order_release);
}

// --- class-wide ---

void VMediaChannel::init() {
    mainLock = new ZBLock("VMediaChannel");
    allChannels = new ZBIntDictionary;
    freeChannels = new ZBIntDictionary;
    VMediaLeg::setKnownCodecs(nullptr);
    auto* table = new ZTSDictionary;
    // Mu-law and A-law stay out of the table; the other codecs in the list are entered by name.
    for (ZTCodecClass* c = ZTCodecClass::codecList; c; c = c->next)
        if (c != &ZTCodecClass::uLaw && c != &ZTCodecClass::aLaw) table->setNumberForKey(301, c->name);
    VMediaLeg::setKnownCodecs(table);
    table->release();
    VProtocolPort::udpPorts = new VProtocolPort("UDPPorts", 50000);
    VProtocolPort::udpPorts->setPorts(50000, 50099, false);
    static ZTStringConst const domain{"KVPPhone"};
    VMediaLeg::theRTCPDomain = domain.get();
}

void VMediaChannel::retire() {
    if (!mainLock) return;
    mainLock->lock();
    // With the pointer cleared, closeAndRelease() skips the free list, and this thread can walk it
    // without the registry lock.
    ZBIntDictionary* free = freeChannels;
    freeChannels = nullptr;
    mainLock->unlock();
    if (free) {
        // Each close takes the registry lock; the list is ours now.
        while (free->count()) {
            auto* channel = static_cast<VMediaChannel*>(free->objectAtIndex(0));
            // Keeps the channel alive once its list entry is gone, since closeAndRelease() still
            // has to run on it.
            channel->retain();
            free->removeObjectAtIndex(0);
            channel->closeAndRelease();
            channel->release();
        }
        delete free;
    }
    mainLock->lock();
    ZBIntDictionary* all = allChannels;
    allChannels = nullptr;
    mainLock->unlock();
    delete all;
    VMediaLeg::retireKnownCodecs();
    // Comes after the channels are let go: their destructor returns its port pair only while this
    // object exists.
    if (VProtocolPort::udpPorts) VProtocolPort::udpPorts->release();
    VProtocolPort::udpPorts = nullptr;
    delete mainLock;
    mainLock = nullptr;
}

uint32_t VMediaChannel::activeChannels() {
    if (!mainLock) return 0;
    mainLock->lock();
    uint32_t const n = nActiveChannels;
    mainLock->unlock();
    return n;
}

VMediaChannel* VMediaChannel::create(VMediaMaster* owner, ZBInetAddr const* address, bool withPeer,
                                     bool listAsFree, ZTString const*& error) {
    error = nullptr;
    auto* channel = new VMediaChannel(owner);
    // Registered before it is opened, so that a failed open can be undone by the same
    // closeAndRelease() that ends a working channel.
    mainLock->lock();
    channel->channelId = ++nextJobID;
    allChannels->setObjectForKeyNoRetain(channel, static_cast<int>(channel->channelId));
    if (listAsFree) freeChannels->setObjectForKey(channel, static_cast<int>(channel->channelId));
    ++nActiveChannels;
    ++nTotalChannels;
    mainLock->unlock();
    if (withPeer) {
        // Added before open() starts the processor, while no other thread walks the peers.
        auto* peer = new VMediaLeg(channel->channelId, 0,
                                   channel->getCurrentMilliseconds() - unsigned(sendSilencePeriodMsec));
        channel->peers.setObjectForKeyNoRetain(peer, 0);
    }
    if ((error = channel->open(address)) != nullptr) {
        // A channel whose open failed is still marked stopped, so this waits for no thread and
        // just undoes the registration and the count.
        channel->closeAndRelease();
        return nullptr;
    }
    VMediaLeg* peer = channel->peerById(0);
    if (owner) {
        if (peer)
            channel->log(2, 0, "created(%h) for %s-%6d, audio port %T", peer->getSSRC(), owner->ownerName(),
                         owner->ownerNumber(), &channel->localAddress);
        else
            channel->log(2, 0, "created(empty) for %s-%6d, audio port %T", owner->ownerName(),
                         owner->ownerNumber(), &channel->localAddress);
    } else if (peer) {
        channel->log(2, 0, "created(%h), audio port %T", peer->getSSRC(), &channel->localAddress);
    } else {
        channel->log(2, 0, "created(empty), audio port %T", &channel->localAddress);
    }
    return channel;
}

// --- life ---

VMediaChannel::VMediaChannel(VMediaMaster* master)
    : lock("VMediaChannel"),
      startSeconds(monotonicSeconds()),
      owner(master),
      preplayMs(unsigned(DefaultPreplayInMsecs)),
      recordSilenceMs(unsigned(DefaultSkipRecordedSilenceMsecs)),
      mixerDelayMs(unsigned(DefaultMixerDelayInMsecs)),
      packetTimeMs(unsigned(DefaultMillisecsInPacket > 0 ? DefaultMillisecsInPacket : 20)) {}

VMediaChannel::~VMediaChannel() {
    // The sockets close before the ports go back, so whoever reserves the pair next does not find
    // it still bound here.
    closeSockets();
    if (portsReserved && VProtocolPort::udpPorts)
        VProtocolPort::udpPorts->releasePorts(localAddress.port, true);
    if (currentSound) currentSound->release();
    if (nextSound) nextSound->release();
    log(2, 0, "released");
    peers.removeAll();
}

ZTString const* VMediaChannel::classID() const {
    return ID;
}

void VMediaChannel::closeSockets() {
    for (OSDatagramSocket* s : {&rtpSocket, &rtcpSocket}) {
        // The exchange leaves -1 behind, so a second call, such as the destructor's after a failed
        // open, cannot close a descriptor number that has since been given to something else.
        int const old = s->fd.exchange(-1);
        if (old != -1) OSSocket::close(old);
    }
}

// Tries up to kAttempts port pairs, RTP on the reserved port and RTCP on the one above. Another
// try is made only when an address is in use; other errors end it at once. Each failing path
// before portsReserved is set gives back the pair it holds.
ZTString const* VMediaChannel::open(ZBInetAddr const* address) {
    ZBInetPair rtp;
    if (address) rtp.address = *address;
    unsigned short previous = 0;
    bool havePrevious = false;
    ZTString const* error = nullptr;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        unsigned short port = 0;
        if (ZTString const* reserveError = VProtocolPort::udpPorts->reservePorts(port, true)) {
            if (havePrevious) VProtocolPort::udpPorts->releasePorts(previous, true);
            return reserveError;
        }
        // The pair that failed is held until the next is reserved; returned sooner, it could be
        // handed out again at once.
        if (havePrevious) VProtocolPort::udpPorts->releasePorts(previous, true);
        previous = port;
        havePrevious = true;
        rtp.port = port;
        ZBInetPair rtcp = rtp;
        rtcp.port = static_cast<uint16_t>(port + 1);
        error = rtpSocket.open(rtp, false);
        if (!error) {
            error = rtcpSocket.open(rtcp, false);
            // RTP may have opened before RTCP failed, and the next attempt opens both anew.
            if (error) closeSockets();
        }
        if (!error) break;
        if (error != OSSocket::AddressInUseError) {
            VProtocolPort::udpPorts->releasePorts(port, true);
            return error;
        }
    }
    if (error) {
        VProtocolPort::udpPorts->releasePorts(previous, true);
        return error;
    }
    // From here on the destructor returns the ports, also when the thread fails to start.
    portsReserved = true;
    lock.lock();
    localAddress = rtp;
    rtcpPort = static_cast<uint16_t>(rtp.port + 1);
    lock.unlock();
    if (theMediaUDPTOS >= 0) {
        if (ZTString const* tosError = rtpSocket.setTOS(static_cast<unsigned char>(theMediaUDPTOS)))
            log(1, 0, "failed to set TOS(%d). %X", int(theMediaUDPTOS), tosError);
    }
    lock.lock();
    unsigned const now = getCurrentMilliseconds();
    unsigned const b = slotBoundary(now);
    // The timer is only moved forward, to the start of the current slot: at 1234 ms with 20 ms
    // packets, that is 1220. The signed difference keeps the comparison right across a 32-bit
    // wrap.
    if (static_cast<int>(sendingTimer - b) < 0) sendingTimer = b;
    stopped = false;
    // 1 stands for a running thread and 0 for none; stop() waits for the 0. It is set before the
    // thread starts, under the lock the processor needs for its first cycle.
    lock.conditionValue = 1;
    retain();  // the thread's
    ZTString const* threadError = OSThread::detachThread(starter, this, 0, false);
    if (threadError) {
        lock.conditionValue = 0;
        stopped = true;
    }
    lock.unlock();
    // No thread exists to drop the reference taken for it.
    if (threadError) release();
    return threadError;
}

// Call it without the channel lock and not from the processor, whose end it waits for. A caller
// that finds the channel already stopped returns without waiting.
void VMediaChannel::stop() {
    lock.lock();
    if (stopped) {
        lock.unlock();
        return;
    }
    stopped = true;
    log(4, 0, "closing");
    bool const running = lock.conditionValue != 0;
    lock.unlock();
    if (!running) return;
    // Wakes a processor blocked in a receive, which then sees the stopped flag.
    rtpSocket.abortPending();
    rtcpSocket.abortPending();
    lock.lockWhenConditionAlwaysLock(0, ZBLock::noDeadline);
    lock.unlock();
}

void VMediaChannel::closeAndRelease() {
    stop();
    mainLock->lock();
    // Copied out because the channel may be gone once its last entry is removed; after that only
    // locals and statics are touched.
    int const key = static_cast<int>(channelId);
    // The free list comes first, as the entry in the other one may hold the last reference.
    ZBIntDictionary* registries[] = {freeChannels, allChannels};
    // The registry entry holds the creation reference: its removal may end the channel, so the
    // counter goes down first.
    --nActiveChannels;
    for (ZBIntDictionary* d : registries) {
        if (!d) continue;
        int const i = d->findKey(key);
        if (i >= 0) d->removeObjectAtIndex(unsigned(i));
    }
    mainLock->unlock();
}

void VMediaChannel::reset() {
    lock.lock();
    if (VMediaLeg* peer = peerById(0)) peer->init(1);
    log(2, 0, "channel reset");
    lock.unlock();
}

// Seconds count from the channel's start, but the milliseconds are the clock's own, so a new
// channel begins between 0 and 999. Started at second 100, a clock of 36,105,250 ms gives 36005
// seconds, wrapped to 5, and so 5250. Adding the wrap before the second remainder keeps a clock
// shifted back before the start from going negative.
unsigned VMediaChannel::getCurrentMilliseconds() const {
    int64_t const ms = channelMs();
    int64_t const seconds = ms / 1000 - startSeconds;
    uint64_t const wrapped = uint64_t(seconds % kClockWrapSeconds + kClockWrapSeconds) % kClockWrapSeconds;
    return static_cast<unsigned>(wrapped * 1000 + uint64_t(ms % 1000));
}

void VMediaChannel::log(int level, unsigned peerId, char const* format, ...) const {
    if (level > globalLogLevel.load(std::memory_order_relaxed)) return;
    va_list arguments;
    va_start(arguments, format);
    VLog::mediaLogV(channelId, peerId, level, format, arguments);
    va_end(arguments);
}

// --- settings ---

void VMediaChannel::changeSetting(uint32_t& setting, unsigned value, char const* format) {
    // An unchanged value is not logged. The setters below bring values into range first, so a
    // mixer delay of 5 is stored, and logged, as 20.
    VLocked held(lock);
    if (value == setting) return;
    setting = value;
    log(2, 0, format, int(value));
}

void VMediaChannel::setPreplay(unsigned ms) {
    changeSetting(preplayMs, std::min(ms, 2000u), "preplay=%d msec");
}

void VMediaChannel::setMixerDelay(unsigned ms) {
    changeSetting(mixerDelayMs, std::clamp(ms, 20u, 2000u), "mixer delay=%d msec");
}

void VMediaChannel::setMixerThreshold(unsigned level) {
    changeSetting(mixerThreshold, std::min(level, 2000u), "mixer treshold=%d");
}

void VMediaChannel::setRecordSilence(unsigned ms) {
    changeSetting(recordSilenceMs, std::min(ms, 600000u), "record silence length=%dmsec");
}

void VMediaChannel::setBridgedMode(bool value) {
    lock.lock();
    // A repeated call must do nothing: saving twice would overwrite the options kept for the
    // return. Leaving bridged mode undoes whatever changed in peer 0's remote options meanwhile.
    if (value != bridged) {
        bridged = value;
        if (VMediaLeg* peer = peerById(0)) {
            if (value)
                peer->remote.savedOptions = peer->remote.options;
            else
                peer->remote.options = peer->remote.savedOptions;
        }
        log(2, 0, "%s", value ? "bridged" : "unbridged");
    }
    lock.unlock();
}

void VMediaChannel::setLocalMute(bool muted) {
    // Takes no channel lock, so it has to come from the thread that calls sendLocalStream().
    localStream.setMuted(muted);
}

ZTString const* VMediaChannel::sendLocalStream(char const* data, unsigned long length) {
    // On overrun none of the block was stored.
    if (!localStream.storeData(reinterpret_cast<unsigned char const*>(data), length))
        return MediaChannelOverrunError;
    // A whole packet leaves as soon as the microphone has made it: left to the processor, it would
    // wait out the processor's receive as well, up to 10 ms more on every packet's age.
    lock.lock();
    // Reads the ring on the client's thread, which the channel lock permits, as the processor
    // reads under it too. Less than a packet stays queued: 20 ms is 320 bytes. While a sound
    // plays, the processor discards the microphone's audio instead.
    if (!stopped && !bridged && !currentSound) doAudioMixing(getCurrentMilliseconds());
    lock.unlock();
    return nullptr;
}

// --- test reads ---

unsigned VMediaChannel::getSendingTimer() {
    VLocked held(lock);
    return sendingTimer;
}

unsigned VMediaChannel::getPacketTime() {
    VLocked held(lock);
    return packetTimeMs;
}

unsigned VMediaChannel::getRecordingPosition() {
    VLocked held(lock);
    return recordingPosition;
}

bool VMediaChannel::isPlaying() {
    VLocked held(lock);
    return currentSound != nullptr;
}

bool VMediaChannel::isRunning() {
    VLocked held(lock);
    return lock.conditionValue != 0;
}

VMediaLeg* VMediaChannel::peerForTest(unsigned id) {
    VLocked held(lock);
    return peerById(id);
}

void VMediaChannel::peerCounts(unsigned id, uint32_t& received, uint32_t& lost, uint32_t& reordered) {
    // Held across all three reads, so the counts belong to the same moment.
    VLocked held(lock);
    VMediaLeg* peer = peerById(id);
    received = peer ? peer->getPacketsReceived() : 0;
    lost = peer ? peer->getPacketsLost() : 0;
    reordered = peer ? peer->getPacketsReordered() : 0;
}
