#include "VMediaChannel.h"

#include "OSThread.h"
#include "VLog.h"
#include "VProtocolPort.h"
#include "ZBText.h"
#include "ZTDate.h"
#include "ZTString.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>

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

int32_t VMediaChannel::DefaultMillisecsInPacket = 20;
int32_t VMediaChannel::DefaultPreplayInMsecs = 60;
int32_t VMediaChannel::DefaultSkipRecordedSilenceMsecs = 200;
int32_t VMediaChannel::DefaultMixerDelayInMsecs = 100;
int32_t VMediaChannel::LeavePlayingMsec = 200;
int32_t VMediaChannel::sendSilencePeriodMsec = 200;
int32_t VMediaChannel::theMediaUDPTOS = -1;
std::atomic<int64_t> VMediaChannel::clockShiftMs{0};

namespace {

constexpr unsigned kMaxPeers = 1000;
constexpr unsigned kRecordSliceMs = 20;
constexpr unsigned long kMaxRecorded = 10485759;
// A recorder further behind than this (the thread was not scheduled, or the clock started again)
// drops what it missed instead of catching up slice by slice under the lock.
constexpr int kMaxRecordCatchUpMs = 1000;
constexpr unsigned kClockWrapSeconds = 36000;
constexpr unsigned kAttempts = 11;

ZBLock* mainLock = nullptr;
ZBIntDictionary* allChannels = nullptr;
ZBIntDictionary* freeChannels = nullptr;
uint32_t nActiveChannels = 0;
uint64_t nTotalChannels = 0;
uint32_t nextJobID = 0;

// Milliseconds of a clock that never steps: a wall clock set back or forward must neither stall the
// recorder nor make it loop.
int64_t monotonicMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000 + VMediaChannel::clockShiftMs.load();
}

int64_t monotonicSeconds() {
    return monotonicMs() / 1000;
}

uint16_t be16(unsigned char const* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(unsigned char const* p) {
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
void putLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void putLE16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

}  // namespace

// --- the local stream ring ---

outStream::outStream(uint32_t bytes) : buffer(new unsigned char[bytes]), size(bytes) {}

outStream::~outStream() {
    delete[] buffer;
}

bool outStream::storeData(unsigned char const* bytes, unsigned long n) {
    if (muted.load(std::memory_order_acquire)) return true;
    uint32_t const w = writePosition.load(std::memory_order_relaxed);
    uint32_t const r = readPosition.load(std::memory_order_acquire);
    uint32_t const room = (r + size - w - 1) % size;
    if (n > room) return false;
    uint32_t const first = std::min<uint32_t>(static_cast<uint32_t>(n), size - w);
    std::memcpy(buffer + w, bytes, first);
    std::memcpy(buffer, bytes + first, n - first);
    writePosition.store(static_cast<uint32_t>((w + n) % size), std::memory_order_release);
    return true;
}

void outStream::setMuted(bool value) {
    if (!value) {
        // What the writer held when it unmuted is stale; the reader drops it on its next read.
        flushTo.store(writePosition.load(std::memory_order_relaxed), std::memory_order_relaxed);
        flushPending.store(true, std::memory_order_release);
    }
    muted.store(value, std::memory_order_release);
}

uint32_t outStream::held() {
    if (flushPending.exchange(false, std::memory_order_acquire))
        readPosition.store(flushTo.load(std::memory_order_relaxed), std::memory_order_release);
    uint32_t const w = writePosition.load(std::memory_order_acquire);
    uint32_t const r = readPosition.load(std::memory_order_relaxed);
    return (w + size - r) % size;
}

bool outStream::readData(unsigned char* out, unsigned long n) {
    if (held() < n) return false;
    uint32_t const r = readPosition.load(std::memory_order_relaxed);
    uint32_t const first = std::min<uint32_t>(static_cast<uint32_t>(n), size - r);
    std::memcpy(out, buffer + r, first);
    std::memcpy(out + first, buffer, n - first);
    readPosition.store(static_cast<uint32_t>((r + n) % size), std::memory_order_release);
    return true;
}

void outStream::empty() {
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
    ZBIntDictionary* free = freeChannels;
    freeChannels = nullptr;
    mainLock->unlock();
    if (free) {
        // Each close takes the registry lock; the list is ours now.
        while (free->count()) {
            auto* channel = static_cast<VMediaChannel*>(free->objectAtIndex(0));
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
    mainLock->lock();
    channel->channelId = ++nextJobID;
    allChannels->setObjectForKeyNoRetain(channel, static_cast<int>(channel->channelId));
    if (listAsFree) freeChannels->setObjectForKey(channel, static_cast<int>(channel->channelId));
    ++nActiveChannels;
    ++nTotalChannels;
    mainLock->unlock();
    if (withPeer) {
        auto* peer = new VMediaLeg(channel->channelId, 0,
                                   channel->getCurrentMilliseconds() - unsigned(sendSilencePeriodMsec));
        channel->peers.setObjectForKeyNoRetain(peer, 0);
    }
    if ((error = channel->open(address)) != nullptr) {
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
        int const old = s->fd.exchange(-1);
        if (old != -1) OSSocket::close(old);
    }
}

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
        if (havePrevious) VProtocolPort::udpPorts->releasePorts(previous, true);
        previous = port;
        havePrevious = true;
        rtp.port = port;
        ZBInetPair rtcp = rtp;
        rtcp.port = static_cast<uint16_t>(port + 1);
        error = rtpSocket.open(rtp, false);
        if (!error) {
            error = rtcpSocket.open(rtcp, false);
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
    if (static_cast<int>(sendingTimer - b) < 0) sendingTimer = b;
    stopped = false;
    lock.conditionValue = 1;
    retain();  // the thread's
    ZTString const* threadError = OSThread::detachThread(starter, this, 0, false);
    if (threadError) {
        lock.conditionValue = 0;
        stopped = true;
    }
    lock.unlock();
    if (threadError) release();
    return threadError;
}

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
    rtpSocket.abortPending();
    rtcpSocket.abortPending();
    lock.lockWhenConditionAlwaysLock(0, ZBLock::noDeadline);
    lock.unlock();
}

void VMediaChannel::closeAndRelease() {
    stop();
    mainLock->lock();
    int const key = static_cast<int>(channelId);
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

unsigned VMediaChannel::getCurrentMilliseconds() const {
    int64_t const ms = monotonicMs();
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

// --- peers ---

VMediaLeg* VMediaChannel::peerById(unsigned id) const {
    return static_cast<VMediaLeg*>(peers.objectForKey(static_cast<int>(id)));
}

bool VMediaChannel::hasPeer(unsigned id) {
    lock.lock();
    bool const found = peerById(id) != nullptr;
    lock.unlock();
    return found;
}

ZTString const* VMediaChannel::createPeer(unsigned id, char const* note) {
    lock.lock();
    ZTString const* error = nullptr;
    if (peerById(id)) {
        log(1, 0, "cannot create peer %d: duplicate ID", int(id));
        error = DuplicateMediaLegIDError;
    } else if (peers.count() >= kMaxPeers) {
        log(1, 0, "cannot create peer %d: too many(%d) peers already exist", int(id), int(peers.count()));
        error = TooManyMediaLegsError;
    } else {
        auto* peer = new VMediaLeg(channelId, id, sendingTimer - unsigned(sendSilencePeriodMsec));
        peers.setObjectForKeyNoRetain(peer, static_cast<int>(id));
        log(2, id, "peer(%h) added%S", peer->getSSRC(), note);
    }
    lock.unlock();
    return error;
}

ZTString const* VMediaChannel::removePeer(unsigned id, char const* note) {
    if (id == 0) return UnknownMediaLegIDError;
    lock.lock();
    int const i = peers.findKey(static_cast<int>(id));
    ZTString const* error = nullptr;
    if (i < 0) {
        log(1, 0, "cannot remove peer %d%S: not found", int(id), note);
        error = UnknownMediaLegIDError;
    } else {
        log(2, id, "peer(%h) removed%S", peerById(id)->getSSRC(), note);
        peers.removeObjectAtIndex(unsigned(i));
    }
    lock.unlock();
    return error;
}

ZTString const* VMediaChannel::mutePeer(unsigned id, bool mute) {
    lock.lock();
    VMediaLeg* peer = peerById(id);
    if (peer)
        peer->setMuted(mute);
    else
        log(1, 0, mute ? "cannot mute peer %d: not found" : "cannot unmute peer %d: not found", int(id));
    lock.unlock();
    return peer ? nullptr : static_cast<ZTString const*>(UnknownMediaLegIDError);
}

ZTString const* VMediaChannel::enqueueDTMF(unsigned id, unsigned char code, unsigned short ms) {
    ZTString const* error = nullptr;
    lock.lock();
    if (VMediaLeg* peer = peerById(id)) {
        if (!peer->enqueueDTMF(code, ms)) error = DTMFQueueFullError;
    } else {
        log(1, 0, "cannot enqueue DTMF for peer %d: not found", int(id));
        error = PeerNotFoundError;
    }
    lock.unlock();
    return error;
}

void VMediaChannel::setInbandRead(unsigned id, bool on) {
    lock.lock();
    if (VMediaLeg* peer = peerById(id))
        peer->setInbandDTMF(on);
    else
        log(1, 0, "cannot set DTMF read mode for peer %d: not found", int(id));
    lock.unlock();
}

ZTString const* VMediaChannel::processPeerRemoteSDP(VSDP* sdp, int id, bool reselect) {
    lock.lock();
    ZTString const* error = nullptr;
    VMediaLeg* peer = peerById(unsigned(id));
    if (!peer) {
        log(1, 0, "SDP not set: peer %d not found", id);
        error = PeerNotFoundError;
    } else if (!sdp) {
        error = SDPDataMissingError;
    } else {
        unsigned short samples = 0;
        error = peer->processRemoteSDP(sdp, reselect, samples);
        if (!error && samples > 0) {
            unsigned const ms = samples * 10u / 80u;
            if (ms != 0 && ms != packetTimeMs) {
                packetTimeMs = ms;
                log(2, unsigned(id), "switching packet size to %dmsec", int(ms));
            }
        }
    }
    lock.unlock();
    return error;
}

VSDP* VMediaChannel::composePeerLocalSDP(int id, bool offerAll, ZTString const*& error) {
    lock.lock();
    error = nullptr;
    VSDP* sdp = nullptr;
    VMediaLeg* peer = peerById(unsigned(id));
    if (!peer) {
        log(1, 0, "SDP not generated: peer %d not found", id);
        error = PeerNotFoundError;
    } else if ((sdp = peer->local.generateSDP(localAddress, peer->remote, offerAll)) == nullptr) {
        log(1, unsigned(id), "SDP not generated");
        error = SDPNotGeneratedError;
    } else {
        log(2, unsigned(id), "local SDP generated");
    }
    lock.unlock();
    return sdp;
}

VSDP* VMediaChannel::getPeerRemoteSDP(int id, bool*) {
    lock.lock();
    if (peerById(unsigned(id)))
        log(1, unsigned(id), "remote SDP is absent");
    else
        log(1, 0, "SDP not retrieved: peer %d not found", id);
    lock.unlock();
    return nullptr;
}

bool VMediaChannel::setPeerLocalHold(int id, bool hold) {
    lock.lock();
    VMediaLeg* peer = peerById(unsigned(id));
    bool changed = false;
    if (peer)
        changed = peer->setLocalHold(hold);
    else
        log(1, 0, "Local Hold not set: peer %d not found", id);
    lock.unlock();
    return changed;
}

int VMediaChannel::getInputLevel(int id) {
    lock.lock();
    VMediaLeg* peer = peerById(unsigned(id));
    int level = 0;
    if (peer)
        level = static_cast<int>(peer->getInputLevel());
    else
        log(1, 0, "input level not read: peer %d not found", id);
    lock.unlock();
    return level;
}

bool VMediaChannel::supportsRTPDTMF(int id) {
    lock.lock();
    VMediaLeg* peer = peerById(unsigned(id));
    bool const supports = peer && peer->supportsRTPDTMF();
    if (!peer) log(1, 0, "supportsRTPDTMF failed: peer %d not found", id);
    lock.unlock();
    return supports;
}

// --- settings ---

void VMediaChannel::setPreplay(unsigned ms) {
    ms = std::min(ms, 2000u);
    lock.lock();
    if (ms != preplayMs) {
        preplayMs = ms;
        log(2, 0, "preplay=%d msec", int(ms));
    }
    lock.unlock();
}

void VMediaChannel::setMixerDelay(unsigned ms) {
    ms = std::clamp(ms, 20u, 2000u);
    lock.lock();
    if (ms != mixerDelayMs) {
        mixerDelayMs = ms;
        log(2, 0, "mixer delay=%d msec", int(ms));
    }
    lock.unlock();
}

void VMediaChannel::setMixerThreshold(unsigned level) {
    level = std::min(level, 2000u);
    lock.lock();
    if (level != mixerThreshold) {
        mixerThreshold = level;
        log(2, 0, "mixer treshold=%d", int(level));
    }
    lock.unlock();
}

void VMediaChannel::setRecordSilence(unsigned ms) {
    ms = std::min(ms, 600000u);
    lock.lock();
    if (ms != recordSilenceMs) {
        recordSilenceMs = ms;
        log(2, 0, "record silence length=%dmsec", int(ms));
    }
    lock.unlock();
}

void VMediaChannel::setBridgedMode(bool value) {
    lock.lock();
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
    localStream.setMuted(muted);
}

ZTString const* VMediaChannel::sendLocalStream(char const* data, unsigned long length) {
    if (!localStream.storeData(reinterpret_cast<unsigned char const*>(data), length))
        return MediaChannelOverrunError;
    return nullptr;
}

// --- test reads ---

unsigned VMediaChannel::getSendingTimer() {
    lock.lock();
    unsigned const t = sendingTimer;
    lock.unlock();
    return t;
}

unsigned VMediaChannel::getPacketTime() {
    lock.lock();
    unsigned const t = packetTimeMs;
    lock.unlock();
    return t;
}

unsigned VMediaChannel::getRecordingPosition() {
    lock.lock();
    unsigned const t = recordingPosition;
    lock.unlock();
    return t;
}

bool VMediaChannel::isPlaying() {
    lock.lock();
    bool const playing = currentSound != nullptr;
    lock.unlock();
    return playing;
}

bool VMediaChannel::isRunning() {
    lock.lock();
    bool const running = lock.conditionValue != 0;
    lock.unlock();
    return running;
}

VMediaLeg* VMediaChannel::peerForTest(unsigned id) {
    lock.lock();
    VMediaLeg* peer = peerById(id);
    lock.unlock();
    return peer;
}

void VMediaChannel::peerCounts(unsigned id, uint32_t& received, uint32_t& lost, uint32_t& reordered) {
    lock.lock();
    VMediaLeg* peer = peerById(id);
    received = peer ? peer->getPacketsReceived() : 0;
    lost = peer ? peer->getPacketsLost() : 0;
    reordered = peer ? peer->getPacketsReordered() : 0;
    lock.unlock();
}

// --- the processor ---

void VMediaChannel::starter(ZTObject* self) {
    static_cast<VMediaChannel*>(self)->processor();
}

void VMediaChannel::checkTimer(unsigned boundary, unsigned now, bool toBoundary) {
    int const behind = static_cast<int>(boundary - sendingTimer);
    int const ahead = static_cast<int>(sendingTimer - boundary);
    if (behind > 1000 || ahead > static_cast<int>(packetTimeMs + preplayMs)) {
        if (!bridged) log(3, 0, "adjusting sender timer: %d", behind);
        sendingTimer = toBoundary ? boundary : now;
    }
}

void VMediaChannel::sendStepUnderLock(unsigned now, unsigned& wait) {
    unsigned const b = slotBoundary(now);
    checkTimer(b, now, false);
    wait = 10;
    if (currentSound) {
        if (static_cast<int>(sendingTimer - b) < 0) sendingTimer = b;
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
    for (unsigned i = 0; i < peers.count(); ++i) {
        auto* peer = static_cast<VMediaLeg*>(peers.objectAtIndex(i));
        unsigned duration = 0;
        int const code = peer->checkPendingEvent(now, duration);
        if (code >= 0) processEventUnderLock(peer, code, duration);
        bool const sent = peer->sendRTPEventPacket(rtpSocket, now, sendingTimer);
        if (!sent && !bridged && !peer->isSendingEvent() &&
            static_cast<int>(sendingTimer - peer->getLastSent()) >= sendSilencePeriodMsec)
            sendSilence(peer);
    }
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
    auto status = [this](char const* text) {
        if (statusText) statusText->store(text);
    };
    unsigned char buffer[kMaxDatagram + 1];
    for (;;) {
        lock.lock();
        unsigned now = getCurrentMilliseconds();
        unsigned wait = 10;
        status("sending audio");
        sendStepUnderLock(now, wait);
        lock.unlock();

        status("reading data packet");
        unsigned long length = sizeof buffer;
        ZBInetPair from;
        ZTString const* error = rtpSocket.receivePacket(buffer, &length, &from, 0, wait);

        lock.lock();
        now = getCurrentMilliseconds();
        bool backOff = false;
        if (error) {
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
                backOff = true;
            } else {
                log(5, 0, "inp: %T failed. %X", &from, error);
            }
        } else {
            status("processing packet");
            parseRTP(buffer, length, from, now);
            errorCount = 0;
        }
        afterReceiveUnderLock(now);
        if (stopped) break;
        lock.unlock();
        if (backOff) {
            // Never under the lock: the client must reach the channel while this thread waits.
            status("sleeping on error");
            OSThread::delayInMilliseconds(200);
        }

        int64_t const seconds = monotonicSeconds();
        if (seconds - lastRTCPRead >= 2) {
            lastRTCPRead = seconds;
            status("reading control packet");
            for (int n = 0; n < 32; ++n) {
                unsigned long got = sizeof buffer;
                ZBInetPair sender;
                ZTString const* rtcpError = rtcpSocket.receivePacket(buffer, &got, &sender, 0, 0);
                if (rtcpError == OSSocket::ReadingTimeoutError) break;
                if (rtcpError) {
                    if (seconds - lastErrorLog >= 2) {
                        log(1, 0, "inp(ctrl): reading error. %X", rtcpError);
                        lastErrorLog = seconds;
                    }
                    break;
                }
                status("processing control packet");
                receiveRTCP(buffer, got, sender);
            }
            rollUpStatistics();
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
    lock.unlock();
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
        if (statusText) statusText->store("processing event");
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
        owner->dtmfReceived(code, durationMs, peer->getPeerId());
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
    checkTimer(b, now, true);
    if (localStream.muted.load(std::memory_order_acquire)) {
        while (static_cast<int>(sendingTimer + packetTimeMs - b) <= 0) sendingTimer += packetTimeMs;
        return;
    }
    unsigned long const chunk =
        std::min<unsigned long>(outputFormat.channels * packetTimeMs * outputFormat.bitsPerSample / 8ul *
                                    outputFormat.sampleRate / 1000,
                                kMaxDatagram);
    unsigned char data[kMaxDatagram];
    // A backlog in the ring goes out no further ahead of the clock than a playing sound would.
    while (static_cast<int>(sendingTimer - b) <= static_cast<int>(preplayMs) &&
           localStream.readData(data, chunk)) {
        log(5, 0, "rdr: vDelta=%d (%d)%P", static_cast<int>(b - sendingTimer), int(chunk), 16u, data);
        playToAll(data, chunk);
        sendingTimer += packetTimeMs;
    }
}

// --- sounds ---

ZTString const* VMediaChannel::playWave(ZBData const* bytes, int loopMs, int offsetMs) {
    ZTString const* error = nullptr;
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
    unsigned const frame = format.frameSize() ? format.frameSize() : 1;
    log(4, 0, "audio loaded%S %d samples, %d/sec%s", currentSound ? "glued" : nullptr,
        int(sound->getPlayableLength() / frame), int(format.sampleRate), "");
    if (loopMs != 0 || offsetMs != 0) log(4, 0, "loop=%dmsec, offset=%dmsec", loopMs, offsetMs);
    if (currentSound) {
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
}

void VMediaChannel::reportPlayingFinished() {
    lock.lock();
    reportEnd();
    lock.unlock();
}

void VMediaChannel::reportEnd() {
    if (owner && !stopped) {
        log(4, 0, "reporting end of playing");
        owner->playingFinished(0);
    }
    endReported = true;
}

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
    if (statusText) statusText->store("composing audio packet");
    if (static_cast<int>(now + preplayMs - sendingTimer) < 0) return;
    unsigned char buffer[2048];
    while (currentSound && static_cast<int>(sendingTimer - (now + preplayMs)) <= 0) {
        if (statusText) statusText->store("composing audio");
        if (currentSound->getLoop() != 0)
            log(5, 0, "loop length=%dmsec virt=%d current=%d", currentSound->getLoopMSecs(),
                currentSound->getRPositionMSecs(), currentSound->getPositionMSecs());
        unsigned long const got = currentSound->readWave(buffer, sizeof buffer, packetTimeMs, outputFormat);
        if (got) playToAll(buffer, got);
        if (currentSound->advancePosition(packetTimeMs)) {
            if (!endReported && currentSound->aboutToComplete(unsigned(LeavePlayingMsec))) reportEnd();
        } else {
            soundEnded();
        }
        sendingTimer += packetTimeMs;
    }
}

// --- recording ---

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
        peer->readSamples(now, recordingPosition, kRecordSliceMs, inputFormat, buffer, sizeof buffer, false,
                          100, &realMs, &level);
        unsigned long const bytes = inputFormat.frameSize() * inputFormat.sampleRate / 1000 * kRecordSliceMs;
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
        }
        recordingPosition += kRecordSliceMs;
        if (recordingPosition == 0) recordingPosition = kRecordSliceMs;
    }
    return recorded.length != 0;
}

bool VMediaChannel::readLocalStream(ZBMutableData& out) {
    out.setLength(0);
    lock.lock();
    bool const any = recorded.length != 0;
    if (any) {
        recorded.swapData(out);
        log(4, 0, "rec: %d bytes", int(out.length));
    }
    lock.unlock();
    return any;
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
