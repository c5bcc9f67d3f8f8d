// The peers of a channel as its clients reach them: each call takes the channel lock.
#include "VMediaChannel.h"

namespace {

constexpr unsigned kMaxPeers = 1000;

}  // namespace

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
